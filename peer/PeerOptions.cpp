#include "peer/PeerOptions.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "peer/ControlCommand.h"

namespace Tavro::Peer {

namespace {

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
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !(value >= 0.0 && value <= 1.0)) {
        return false;
    }
    out = value;
    return true;
}

}  // namespace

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

ParsedOptions parsePeerOptions(int argc, const char* const* argv)
{
    ParsedOptions parsed;
    PeerOptions& options = parsed.options;

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool hasInlineValue = false;
        if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
            hasInlineValue = true;
        }
        auto takeValue = [&]() -> bool {
            if (hasInlineValue) {
                return true;
            }
            if (i + 1 >= argc) {
                parsed.error = "missing value for " + arg;
                return false;
            }
            value = argv[++i];
            return true;
        };
        auto refuse = [&](const std::string& why) {
            parsed.error = "invalid value for " + arg + ": " + why;
            return parsed;
        };
        auto isFlag = [&](const char* name) {
            if (arg != name) {
                return false;
            }
            if (hasInlineValue) {
                parsed.error = std::string(name) + " takes no value";
            }
            return true;
        };

        if (isFlag("--help")) {
            parsed.help = true;
        } else if (isFlag("--refuse-encryption")) {
            options.refuseEncryption = true;
        } else if (isFlag("--no-upload-stats")) {
            options.noUploadStats = true;
        } else if (isFlag("--silent")) {
            options.silent = true;
        } else if (isFlag("--http-no-length")) {
            options.httpNoLength = true;
        } else if (isFlag("--http-close-mid-body")) {
            options.httpCloseMidBody = true;
        } else if (arg == "--http-listen") {
            if (!takeValue()) {
                return parsed;
            }
            if (value.empty()) {
                return refuse("empty address");
            }
            options.httpListen.push_back(value);
        } else if (arg == "--http-status") {
            std::int64_t status = 0;
            if (!takeValue()) {
                return parsed;
            }
            if (!parseInt(value, 100, 599, status)) {
                return refuse("a status from 100 to 599 expected");
            }
            options.httpStatus = static_cast<int>(status);
        } else if (arg == "--listen") {
            if (!takeValue()) {
                return parsed;
            }
            if (value.empty()) {
                return refuse("empty address");
            }
            options.listen.push_back(value);
        } else if (arg == "--max-connections-per-address") {
            if (!takeValue()) {
                return parsed;
            }
            std::int64_t count = 0;
            if (!parseInt(value, 1, static_cast<std::int64_t>(options.maxConnections), count)) {
                return refuse("a count from 1 to 256 expected");
            }
            options.maxConnectionsPerAddress = static_cast<std::size_t>(count);
        } else if (arg == "--ping-delay") {
            if (!takeValue()) {
                return parsed;
            }
            if (!parseInt(value, 0, 60'000, options.pingDelayMs)) {
                return refuse("milliseconds from 0 to 60000 expected");
            }
        } else if (arg == "--udp-drop-rate" || arg == "--udp-duplicate-rate") {
            if (!takeValue()) {
                return parsed;
            }
            double& rate = arg == "--udp-drop-rate" ? options.udpDropRate : options.udpDuplicateRate;
            if (!parseRate(value, rate)) {
                return refuse("a number from 0 to 1 expected");
            }
        } else if (arg == "--close-after-download") {
            if (!takeValue()) {
                return parsed;
            }
            if (!parseInt(value, 1, INT64_MAX, options.closeAfterDownloadBytes)) {
                return refuse("a positive byte count expected");
            }
        } else if (arg == "--malformed-hello") {
            if (!takeValue()) {
                return parsed;
            }
            if (value == "three-tokens") {
                options.malformedHello = MalformedHello::ThreeTokens;
            } else if (value == "two-part-version") {
                options.malformedHello = MalformedHello::TwoPartVersion;
            } else if (value == "non-numeric-version") {
                options.malformedHello = MalformedHello::NonNumericVersion;
            } else {
                return refuse("three-tokens, two-part-version or non-numeric-version expected");
            }
        } else if (isFlag("--result-garbage")) {
            options.services.resultGarbage = true;
        } else if (arg == "--services" || arg == "--services-certificate" ||
                   arg == "--services-config-file") {
            if (!takeValue()) {
                return parsed;
            }
            if (value.empty()) {
                return refuse("empty value");
            }
            (arg == "--services"               ? options.services.listen
             : arg == "--services-certificate" ? options.services.certificateFile
                                               : options.services.configFile) = value;
        } else if (arg == "--config-transfer-seconds" || arg == "--config-consent-days" ||
                   arg == "--result-status") {
            if (!takeValue()) {
                return parsed;
            }
            const bool status = arg == "--result-status";
            const bool seconds = arg == "--config-transfer-seconds";
            std::int64_t number = 0;
            if (!parseInt(value,
                          status    ? 100
                          : seconds ? 1
                                    : 0,
                          status    ? 599
                          : seconds ? 60
                                    : 36'500,
                          number)) {
                return refuse(status    ? "a status from 100 to 599 expected"
                              : seconds ? "seconds from 1 to 60 expected"
                                        : "days from 0 to 36500 expected");
            }
            (status    ? options.services.resultStatus
             : seconds ? options.services.transferSeconds
                       : options.services.consentDays) = static_cast<int>(number);
        } else if (arg == "--config-result-format") {
            if (!takeValue()) {
                return parsed;
            }
            if (value != "json" && value != "form") {
                return refuse("json or form expected");
            }
            options.services.resultFormat = value;
        } else if (arg == "--error-on") {
            if (!takeValue()) {
                return parsed;
            }
            if (!isKnownCommand(value)) {
                return refuse("unknown command");
            }
            options.errorCommands.insert(value);
        } else {
            parsed.error = "unknown option " + arg;
            return parsed;
        }
        if (!parsed.error.empty()) {
            return parsed;
        }
    }
    if (options.listen.empty()) {
        options.listen.push_back("127.0.0.1:8080");
    }
    return parsed;
}

}  // namespace Tavro::Peer
