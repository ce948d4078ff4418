/*
 * Parses the peer's command line into PeerOptions. optionTable maps each option name to whether it
 * takes a value and to a function that validates and stores it. That function returns an empty
 * string when the value is taken, or the expected form otherwise. parsePeerOptions walks argv,
 * accepts both --name=value and --name value, and stops at the first error. It adds the default
 * listen address only when no --listen was given.
 */
#include "peer/PeerOptions.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "peer/ControlCommand.h"

namespace Tavro::Peer {

namespace {

// The whole text must be a decimal number from low to high. from_chars rejects an empty string, a
// leading '+', trailing characters such as in "12x", and values beyond int64. `out` is left
// untouched on failure.
bool parseInt(std::string_view text, std::int64_t low, std::int64_t high, std::int64_t& out)
{
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
        return false;
    }
    out = value;
    return true;
}

bool parseRate(const std::string& text, double& out)
{
    // Needed because strtod on "" stops at the start, which is also the end of an empty string, so
    // an empty rate would pass as 0.
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    // The end check rejects trailing text such as "0.5x". The negated comparison also rejects NaN,
    // which fails every comparison.
    if (end != text.c_str() + text.size() || !(value >= 0.0 && value <= 1.0)) {
        return false;
    }
    out = value;
    return true;
}

}  // namespace

// The ranges stated here repeat those the option table enforces, such as 1..60 for
// --config-transfer-seconds, so a change to one needs the same change to the other.
std::string peerUsage()
{
    return "Usage: linkgauge-peer [options]\n"
           "A local test server for linkgauge: TCP control protocol and UDP packet loss on the\n"
           "same port. Prints one \"linkgauge-peer ready on ADDRESS...\" line once it listens;\n"
           "stops on SIGINT or SIGTERM. LOSS datagrams count for PLOSS only while a connection\n"
           "that greeted with their token (HI TOKEN) is open; stamped ones are answered with\n"
           "RECV either way.\n"
           "\n"
           "  --listen HOST:PORT            listen address, repeatable (default 127.0.0.1:8080;\n"
           "                                port 0 picks a free port; IPv6 as [::1]:PORT)\n"
           "  --max-connections-per-address N\n"
           "                                connections one client address may hold open at once\n"
           "                                (1..256, default 64; the server holds 256 in all)\n"
           "Fault switches:\n"
           "  --refuse-encryption           answer an encrypted HI with a plain ERROR line\n"
           "  --no-upload-stats             do not offer UPLOAD_STATS\n"
           "  --ping-delay MS               wait MS milliseconds before each PING reply\n"
           "  --udp-drop-rate R             ignore this share (0..1) of each sender's LOSS datagrams\n"
           "  --udp-duplicate-rate R        take this share (0..1) of them twice\n"
           "                                (rates are exact and deterministic: 0.25 = every 4th)\n"
           "                                Combined, the duplicates are drawn from the datagrams\n"
           "                                that were not dropped, and the received count includes\n"
           "                                them; the client subtracts the duplicates. 100 sent with\n"
           "                                drop 0.25 and duplicate 0.5: 75 kept, received 112 with\n"
           "                                37 duplicates, so 75 count as arrived.\n"
           "  --close-after-download BYTES  close a connection once it was sent BYTES of DOWNLOAD data\n"
           "  --malformed-hello KIND        three-tokens, two-part-version or non-numeric-version\n"
           "  --error-on COMMAND            answer COMMAND with ERROR, repeatable (e.g. PING)\n"
           "  --silent                      accept connections and never answer\n"
           "  --help                        print this text\n"
           "Legacy HTTP services (plain HTTP on a port of their own: GET .../latency.txt,\n"
           "GET .../random4000x4000.jpg, POST to any other path answered \"size=BYTES\"):\n"
           "  --http-listen HOST:PORT       serve them there, repeatable (default: not served)\n"
           "  --http-status CODE            answer every service request with status CODE\n"
           "  --http-no-length              send the download body without Content-Length\n"
           "  --http-close-mid-body         cut the download body halfway and close the connection\n"
           "Configuration and result services (HTTPS with a self-signed certificate, for a whole\n"
           "local linkgauge run: GET /api/cli/config names this peer's endpoints as the servers and\n"
           "sends results back to POST /api/results, answered with a result id and share URL):\n"
           "  --services HOST:PORT          serve them there (numeric host; default: not served)\n"
           "  --services-certificate FILE   write their certificate there (for --ca-certificate)\n"
           "  --services-config-file FILE   write the configuration document there as well\n"
           "  --config-transfer-seconds N   download and upload durations in the document (1..60)\n"
           "  --config-result-format KIND   json or form: how the document asks for the upload\n"
           "  --config-consent-days N       ask for privacy consent every N days (0: never)\n"
           "  --result-status CODE          answer every upload with status CODE\n"
           "  --result-garbage              answer uploads with JSON that does not parse\n";
}

namespace {

// Stores an option's value; empty when it is taken, else what was expected. A switch gets "".
using Apply = std::function<std::string(PeerOptions&, const std::string&)>;

// A row with a null apply is --help, which parsePeerOptions handles itself.
struct OptionRow {
    std::string_view name;
    bool takesValue;
    Apply apply;
};

// A whole number from low to high into out.
template <typename Number>
std::string number(const std::string& text, std::int64_t low, std::int64_t high, Number& out,
                   const char* expected)
{
    // The cast to the field's type happens only after the range check has passed.
    std::int64_t value = 0;
    if (!parseInt(text, low, high, value)) {
        return expected;
    }
    out = static_cast<Number>(value);
    return "";
}

std::string notEmpty(const std::string& text, std::string& out, const char* what)
{
    if (text.empty()) {
        return std::string("empty ") + what;
    }
    out = text;
    return "";
}

// A switch: sets the flag that `field` names.
Apply turnOn(bool& (*field)(PeerOptions&))
{
    // Taking an accessor that returns a reference lets one helper serve every flag field; each
    // captureless lambda below converts to that function pointer.
    return [field](PeerOptions& options, const std::string&) {
        field(options) = true;
        return std::string();
    };
}

std::string rate(const std::string& text, double& out)
{
    return parseRate(text, out) ? "" : "a number from 0 to 1 expected";
}

const std::vector<OptionRow>& optionTable()
{
    // Built on first use and never freed, like the DOWNLOAD buffer.
    static const auto& table = *new std::vector<OptionRow>{
        {"--help", false, nullptr},
        {"--listen", true,
         [](PeerOptions& o, const std::string& v) {
             // Appends first, so every --listen adds one address in the order given.
             o.listen.emplace_back();
             return notEmpty(v, o.listen.back(), "address");
         }},
        {"--max-connections-per-address", true,
         [](PeerOptions& o, const std::string& v) {
             // The upper bound is read from maxConnections at parse time, so the per-address limit
             // can never exceed the total.
             return number(v, 1, static_cast<std::int64_t>(o.maxConnections), o.maxConnectionsPerAddress,
                           "a count from 1 to 256 expected");
         }},
        {"--refuse-encryption", false, turnOn([](PeerOptions& o) -> bool& { return o.refuseEncryption; })},
        {"--no-upload-stats", false, turnOn([](PeerOptions& o) -> bool& { return o.noUploadStats; })},
        {"--ping-delay", true,
         [](PeerOptions& o, const std::string& v) {
             return number(v, 0, 60'000, o.pingDelayMs, "milliseconds from 0 to 60000 expected");
         }},
        {"--udp-drop-rate", true,
         [](PeerOptions& o, const std::string& v) { return rate(v, o.udpDropRate); }},
        {"--udp-duplicate-rate", true,
         [](PeerOptions& o, const std::string& v) { return rate(v, o.udpDuplicateRate); }},
        {"--close-after-download", true,
         [](PeerOptions& o, const std::string& v) {
             return number(v, 1, INT64_MAX, o.closeAfterDownloadBytes, "a positive byte count expected");
         }},
        {"--malformed-hello", true,
         [](PeerOptions& o, const std::string& v) -> std::string {
             // Names must match exactly, case included.
             static const std::pair<std::string_view, MalformedHello> kinds[] = {
                 {"three-tokens", MalformedHello::ThreeTokens},
                 {"two-part-version", MalformedHello::TwoPartVersion},
                 {"non-numeric-version", MalformedHello::NonNumericVersion}};
             for (const auto& [name, kind] : kinds) {
                 if (v == name) {
                     o.malformedHello = kind;
                     return "";
                 }
             }
             return "three-tokens, two-part-version or non-numeric-version expected";
         }},
        {"--error-on", true,
         [](PeerOptions& o, const std::string& v) -> std::string {
             if (!isKnownCommand(v)) {
                 return "unknown command";
             }
             // Each --error-on adds one more command.
             o.errorCommands.insert(v);
             return "";
         }},
        {"--silent", false, turnOn([](PeerOptions& o) -> bool& { return o.silent; })},
        {"--http-listen", true,
         [](PeerOptions& o, const std::string& v) {
             o.httpListen.emplace_back();
             return notEmpty(v, o.httpListen.back(), "address");
         }},
        {"--http-status", true,
         [](PeerOptions& o, const std::string& v) {
             return number(v, 100, 599, o.httpStatus, "a status from 100 to 599 expected");
         }},
        {"--http-no-length", false, turnOn([](PeerOptions& o) -> bool& { return o.httpNoLength; })},
        {"--http-close-mid-body", false, turnOn([](PeerOptions& o) -> bool& { return o.httpCloseMidBody; })},
        {"--services", true,
         [](PeerOptions& o, const std::string& v) { return notEmpty(v, o.services.listen, "value"); }},
        {"--services-certificate", true,
         [](PeerOptions& o, const std::string& v) {
             return notEmpty(v, o.services.certificateFile, "value");
         }},
        {"--services-config-file", true,
         [](PeerOptions& o, const std::string& v) { return notEmpty(v, o.services.configFile, "value"); }},
        {"--config-transfer-seconds", true,
         [](PeerOptions& o, const std::string& v) {
             return number(v, 1, 60, o.services.transferSeconds, "seconds from 1 to 60 expected");
         }},
        {"--config-result-format", true,
         [](PeerOptions& o, const std::string& v) -> std::string {
             // Only the exact lower-case words are accepted.
             if (v != "json" && v != "form") {
                 return "json or form expected";
             }
             o.services.resultFormat = v;
             return "";
         }},
        {"--config-consent-days", true,
         [](PeerOptions& o, const std::string& v) {
             // 0 turns the consent request off.
             return number(v, 0, 36'500, o.services.consentDays, "days from 0 to 36500 expected");
         }},
        {"--result-status", true,
         [](PeerOptions& o, const std::string& v) {
             return number(v, 100, 599, o.services.resultStatus, "a status from 100 to 599 expected");
         }},
        {"--result-garbage", false, turnOn([](PeerOptions& o) -> bool& { return o.services.resultGarbage; })},
    };
    return table;
}

}  // namespace

ParsedOptions parsePeerOptions(int argc, const char* const* argv)
{
    ParsedOptions parsed;
    // argv[0], the program name, is skipped.
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        std::optional<std::string> inlineValue;
        // Only arguments starting with "--" are split, at the first '='. "--ping-delay=250" gives
        // name "--ping-delay" and value "250", and "--listen=[::1]:80" keeps "[::1]:80" whole. An
        // argument like "foo=bar" is looked up as is and is reported as unknown.
        if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            inlineValue = name.substr(eq + 1);
            name.resize(eq);
        }
        const auto& table = optionTable();
        const auto row =
            std::find_if(table.begin(), table.end(), [&](const OptionRow& r) { return r.name == name; });
        if (row == table.end()) {
            parsed.error = "unknown option " + name;
            return parsed;
        }
        std::string value;
        if (!row->takesValue) {
            // A switch written as "--silent=1" is an error rather than ignoring the value.
            if (inlineValue) {
                parsed.error = name + " takes no value";
                return parsed;
            }
        } else if (inlineValue) {
            value = *inlineValue;
        } else if (i + 1 < argc) {
            // The next argument is always taken as the value, even one starting with "--":
            // "--listen --silent" makes "--silent" the address.
            value = argv[++i];
        } else {
            parsed.error = "missing value for " + name;
            return parsed;
        }
        if (!row->apply) {
            // Parsing goes on after --help, so a later bad option still produces an error.
            parsed.help = true;
            continue;
        }
        if (std::string refused = row->apply(parsed.options, value); !refused.empty()) {
            parsed.error = "invalid value for " + name + ": " + refused;
            return parsed;
        }
    }
    // The first --listen replaces the default rather than adding to it.
    if (parsed.options.listen.empty()) {
        parsed.options.listen.push_back("127.0.0.1:8080");
    }
    return parsed;
}

}  // namespace Tavro::Peer
