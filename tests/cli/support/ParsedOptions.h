/*
 * Builds a main-style argument vector with the flavour as its first entry, then registers and
 * parses options into an Options object it owns, and parsing callbacks reach that object through a
 * static pointer.
 */
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cli/options/Options.h"

namespace Linkgauge::CliTest {

// Parses arguments into a fresh Options object of the given flavour (the process's own options are
// left alone).
class ParsedOptions {
public:
    ParsedOptions(const char* flavour, std::vector<std::string> arguments)
        : m_options(flavour), m_arguments(std::move(arguments))
    {
        m_arguments.insert(m_arguments.begin(), flavour);
        for (auto& argument : m_arguments) {
            // These pointers point into the strings of m_arguments, so that vector must not change
            // after this loop.
            m_argv.push_back(argument.data());
        }
        // A null entry ends the vector as it does for main; the count passed to parseArguments
        // excludes it.
        m_argv.push_back(nullptr);
        // Set before parsing because the callback is a plain function with no object; a later
        // ParsedOptions redirects it.
        s_current = &m_options;
        m_options.registerOptions();
        m_options.parseArguments(static_cast<int>(m_arguments.size()), m_argv.data(),
                                 &ParsedOptions::callback);
    }

    Tavro::Linkgauge::Options* operator->() { return &m_options; }
    Tavro::Linkgauge::Options& operator*() { return m_options; }
    Tavro::Linkgauge::Options* get() { return &m_options; }

private:
    static int callback(Tavro::CLI::OptionParser* parser, const Tavro::CLI::OptionRecord* record,
                        const char* argument)
    {
        return s_current->handleOption(parser, record, argument);
    }

    static inline Tavro::Linkgauge::Options* s_current = nullptr;
    Tavro::Linkgauge::Options m_options;
    std::vector<std::string> m_arguments;
    std::vector<char*> m_argv;
};

}  // namespace Linkgauge::CliTest
