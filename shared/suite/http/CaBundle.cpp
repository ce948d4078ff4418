/*
 * Finds a CA certificate bundle by trying a fixed list of well-known paths in order and returning
 * the first that opens; when none opens, it warns and lists every tried path on standard error.
 */
#include "http/CaBundle.h"

#include <cstdio>
#include <fstream>

#include "platform/log/Logger.h"

namespace Tavro::Http {

const std::vector<std::string>& caBundleCandidates()
{
    // Allocated once and never freed, so the list stays valid through static destruction at exit.
    static const auto& candidates = *new std::vector<std::string>{
        "/etc/ssl/certs/ca-certificates.crt",
        "/etc/pki/tls/certs/ca-bundle.crt",
        "/usr/share/ssl/certs/ca-bundle.crt",
        "/usr/local/share/certs/ca-root-nss.crt",
        "/etc/ssl/cert.pem",
    };
    return candidates;
}

std::string findCaBundle()
{
    return findCaBundle(caBundleCandidates());
}

std::string findCaBundle(const std::vector<std::string>& candidates)
{
    for (const auto& candidate : candidates) {
        // Opening the file is the only test; its content is not checked.
        std::ifstream file(candidate);
        if (file.is_open()) {
            return candidate;
        }
    }
    TAVRO_LOG(LogLevel::Warning, "unable to find CA certificates bundle; searched the following paths:");
    for (const auto& candidate : candidates) {
        std::fprintf(stderr, "%s - NOT FOUND\n", candidate.c_str());
    }
    std::fflush(stderr);
    return std::string();
}

}  // namespace Tavro::Http
