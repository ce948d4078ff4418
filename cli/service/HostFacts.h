#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "BuildSettings.h"

namespace Tavro {
class ISocketFactory;
}  // namespace Tavro

namespace Tavro::CLI {

// What the client tells the configuration and result services about the host, and where its
// settings live. Nothing is cached: every call looks again.

// gethostname; empty when the call fails.
std::string hostName();

// $HOME/.config/tavro. Without HOME (or with an empty one) the path is empty: the settings then
// live in memory only.
std::filesystem::path settingsDirectory();

// Runs the command through the shell and returns its standard output without leading and trailing
// white space; empty when the command cannot be started.
std::string commandOutput(const std::string& command);

// "<system> <release> <version> <machine>" from uname; the output of "uname -srvpm" when the call
// fails.
std::string unameText();

// {hid, sid} of a text (the host name): sid is the lower-case hex SHA-256 of the text; hid is as
// long as the text, each byte the running XOR of the text's bytes and of sid's first 64
// characters. hid bytes are arbitrary (zero included): encode before sending.
std::pair<std::string, std::string> deriveHostIds(const std::string& text);

// The hex SHA-256 of the hardware address of the interface that routes to the web host (UDP port
// 9; nothing is sent). No route or no address gives the digest of the empty text.
std::string deviceId(const std::string& webHost = BuildSettings::kWebHost);
std::string deviceId(ISocketFactory& socketFactory, const std::string& webHost);

}  // namespace Tavro::CLI
