// linkgauge: measures the internet connection against the maker's test servers.
#include "cli/runner/Program.h"
#include "cli/service/ConfigurationRequest.h"

int main(int argc, char** argv)
{
    return Tavro::Linkgauge::runProgram(argc, argv, Tavro::Linkgauge::defaultConfigurationUrl());
}
