/*
 * Gathers facts about the host, asking the system again on every call. It supplies the host name,
 * the settings folder under HOME and the uname text, running the uname command when the call
 * fails. It also derives two ids from the host name and a device id hashed from the hardware
 * address of the interface that routes to the web host.
 */
#include "cli/service/HostFacts.h"

#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "platform/crypto/Sha256.h"
#include "platform/host/Identity.h"
#include "platform/net/SocketFactory.h"

namespace Tavro::CLI {

namespace {

constexpr std::uint16_t kDiscardPort = 9;

bool isBlank(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

std::string hostName()
{
    std::array<char, 256> buffer{};
    // The buffer starts zeroed and one byte is held back, so even a truncated name still ends in a
    // terminator.
    if (::gethostname(buffer.data(), buffer.size() - 1) != 0) {
        return "";
    }
    return std::string(buffer.data());
}

std::filesystem::path settingsDirectory()
{
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        return {};
    }
    return std::filesystem::path(home) / ".config" / "tavro";
}

std::string commandOutput(const std::string& command)
{
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return "";
    }
    std::string output;
    std::array<char, 128> chunk{};
    // Reads 128-byte pieces until end of stream; a longer line simply arrives over several reads.
    while (std::fgets(chunk.data(), static_cast<int>(chunk.size()), pipe) != nullptr) {
        output += chunk.data();
    }
    ::pclose(pipe);
    // Trims white space at both ends, such as the newline a command prints: " Linux x86_64\n"
    // becomes "Linux x86_64".
    std::size_t begin = 0;
    while (begin < output.size() && isBlank(output[begin])) {
        ++begin;
    }
    std::size_t end = output.size();
    while (end > begin && isBlank(output[end - 1])) {
        --end;
    }
    return output.substr(begin, end - begin);
}

std::string unameText()
{
    std::string name;
    std::string machine;
    std::string release;
    std::string version;
    if (!unameFields(name, machine, release, version)) {
        return commandOutput("uname -srvpm");
    }
    return name + " " + release + " " + version + " " + machine;
}

std::pair<std::string, std::string> deriveHostIds(const std::string& text)
{
    const std::string sid = sha256Hex(text);
    std::string hid;
    hid.reserve(text.size());
    unsigned char accumulator = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // sid is 64 hex characters, so for text longer than that, only the text's own bytes feed
        // the XOR after index 63.
        if (i < sid.size()) {
            accumulator ^= static_cast<unsigned char>(sid[i]);
        }
        accumulator ^= static_cast<unsigned char>(text[i]);
        hid += static_cast<char>(accumulator);
    }
    return {hid, sid};
}

std::string deviceId(const std::string& webHost)
{
    SocketFactory socketFactory;
    return deviceId(socketFactory, webHost);
}

std::string deviceId(ISocketFactory& socketFactory, const std::string& webHost)
{
    // Port 9 only chooses the route; the returned text is the digest of the address, not the
    // address itself.
    return sha256Hex(socketFactory.localInterfaceFor(webHost, kDiscardPort).macAddr);
}

}  // namespace Tavro::CLI
