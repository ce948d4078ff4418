// linkgauge: measures the internet connection against the maker's test servers.
#include "cli/runner/Program.h"
#include "cli/service/ConfigurationRequest.h"
#include "cli/service/SettingsStorage.h"
#include "platform/process/ProcessEnd.h"

namespace {

// The settings file is read before main, before anything can log. Here rather than in the
// library, so that no test program reads the user's home just by starting. The standard streams
// are mended before this runs (cli/runner/Program.cpp).
[[maybe_unused]] const auto& g_settingsStorageAtStart = Tavro::CLI::globalSettingsStorage();

}  // namespace

int main(int argc, char** argv)
{
    // Not a return: the program ends through the one ending, which checks that its output was
    // written, while engine threads may still run.
    Tavro::endProcess(Tavro::Linkgauge::runProgram(argc, argv, Tavro::Linkgauge::defaultConfigurationUrl()));
}
