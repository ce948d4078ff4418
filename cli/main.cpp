#include <cstdio>

#include "platform/host/Identity.h"

// For now the program only introduces itself; the options and the run come with the application.
int main()
{
    std::printf("Linkgauge by Tavro %s %s\n\n", Tavro::CLI::versionLine().c_str(),
                Tavro::CLI::platformText().c_str());
    std::printf("The official command line client for testing the speed and performance\n");
    std::printf("of your internet connection.\n");
    return 0;
}
