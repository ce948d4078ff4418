// Cutting server URLs and "host:port" texts. parseUrl refuses texts longer than its bound, keeps
// the pieces it cuts whole (the base URL and the file give back the URL without its query), and a
// URL built again from the pieces cuts into the same pieces. splitHostPort keeps everything before
// the first separator as the host, takes a port only from a port part that is a number, and a
// text built again from its result splits into the same.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "config/HostPort.h"
#include "config/UrlParts.h"

using Linkgauge::Fuzz::check;

namespace {

bool sameParts(const Tavro::UrlParts& a, const Tavro::UrlParts& b)
{
    return a.scheme == b.scheme && a.host == b.host && a.path == b.path && a.file == b.file &&
           a.port == b.port;
}

void checkUrl(const std::string& url, std::int32_t defaultPort)
{
    const Tavro::UrlParts parts = Tavro::parseUrl(url, defaultPort);
    if (parts.host.empty()) {
        check(parts.scheme.empty() && parts.path.empty() && parts.file.empty() && parts.baseUrl.empty() &&
                  parts.port == defaultPort,
              "a refused URL left pieces");
        return;
    }
    check(url.size() <= Tavro::kMaxUrlLength, "a URL over the bound was cut");
    check(parts.baseUrl + parts.file == url.substr(0, url.find('?')), "the pieces do not give the URL back");
    check(!parts.baseUrl.empty() && parts.baseUrl.back() == '/', "the base URL does not end in /");
    check(parts.file.find('/') == std::string::npos, "the file holds a /");

    const std::string built =
        parts.scheme + "://" + parts.host + ":" + std::to_string(parts.port) + parts.path + parts.file;
    if (built.size() <= Tavro::kMaxUrlLength) {
        check(sameParts(Tavro::parseUrl(built, defaultPort), parts), "a built URL cuts differently");
    }
}

void checkHostPort(const std::string& text, std::int32_t defaultPort, char separator)
{
    const Tavro::HostPort split = Tavro::splitHostPort(text, defaultPort, separator);
    const std::size_t first = text.find(separator);
    check(split.host == text.substr(0, first), "the host is not the text before the separator");
    if (split.port != defaultPort) {
        check(first != std::string::npos, "a port without a separator");
        const std::size_t second = text.find(separator, first + 1);
        const std::string portText =
            text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
        check(portText.find_first_not_of("+-0123456789") == std::string::npos,
              "a port from a part that is no number");
    }
    const Tavro::HostPort again =
        Tavro::splitHostPort(split.host + separator + std::to_string(split.port), defaultPort, separator);
    check(again.host == split.host && again.port == split.port, "a built host:port splits differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const auto defaultPort = input.ConsumeIntegral<std::int32_t>();
    // A digit or sign as separator would run into the port that the rebuilt text puts after it.
    char separator = input.ConsumeBool() ? ':' : input.ConsumeIntegral<char>();
    if ((separator >= '0' && separator <= '9') || separator == '+' || separator == '-') {
        separator = ':';
    }
    const std::string text = input.ConsumeRemainingBytesAsString();
    checkUrl(text, defaultPort);
    // Long URLs too, past the bound, without a corpus of megabytes.
    checkUrl(text + std::string(Tavro::kMaxUrlLength, text.empty() ? '/' : text.back()), defaultPort);
    checkHostPort(text, defaultPort, separator);
    return 0;
}
