#include "cli/options/Options.h"

namespace Tavro::Linkgauge {

Options& globalOptions()
{
    // Read by engine threads until the process ends, so never destroyed.
    static Options& options = *new Options("linkgauge");
    return options;
}

int optionCallback(CLI::OptionParser* parser, const CLI::OptionRecord* record, const char* argument)
{
    return globalOptions().handleOption(parser, record, argument);
}

namespace {

// Built before main, like the rest of the process-wide state.
[[maybe_unused]] const Options& g_optionsAtStart = globalOptions();

}  // namespace

}  // namespace Tavro::Linkgauge
