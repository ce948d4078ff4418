#pragma once

#include <string>

#include "platform/net/BindSpec.h"

namespace Tavro::Http {

// The process-wide libcurl set-up and the request settings the application chooses. Exactly one
// exists; it owns libcurl's global initialisation and clean-up. Requests copy its settings when
// they are made, so set them before the first request.
class CurlConfig {
public:
    CurlConfig();
    ~CurlConfig();
    CurlConfig(const CurlConfig&) = delete;
    CurlConfig& operator=(const CurlConfig&) = delete;

    // Interface kind: "if!" + name; address kind: "host!" + address; none: the empty text.
    void setInterface(const BindSpec& binding);
    void setCaCertificatePath(const std::string& path);
    bool isVerbose() const { return m_verbose; }
    void setVerbose(bool verbose) { m_verbose = verbose; }
    bool isInitialized() const { return m_initialized; }
    const std::string& interface() const { return m_interface; }
    const std::string& caCertificatePath() const { return m_caCertificatePath; }

private:
    bool m_verbose = false;
    bool m_initialized = false;
    std::string m_interface;
    std::string m_caCertificatePath;
};

}  // namespace Tavro::Http
