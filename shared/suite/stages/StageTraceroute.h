#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "stages/framework/Stage.h"

namespace Tavro {

// A reply to "TRACEROUTE", decoded.
struct TracerouteReply {
    bool isError = false;
    // The result, or the error text: an "ERROR" reply loses a trailing "\r\n" when it has one.
    std::string text;
};

TracerouteReply parseTracerouteReply(const std::string& decoded);

// Asks the test server to trace the route to the configured destination host ("TRACEROUTE
// <host>", with " CONFIG <text>" when the configuration carries one) and logs the text it
// returns. One exchange; completion only on success. Built for stage type 5; no configuration
// of this program asks for it.
class StageTraceroute : public Stage {
public:
    static constexpr int kMissingHostCode = 8;
    static constexpr std::size_t kReplyBytes = 4096;

    StageTraceroute(std::shared_ptr<IStageSuite> suite, const Config::Stage& config,
                    std::shared_ptr<ConnectionResolver> resolver,
                    std::shared_ptr<ThroughputCalculator> calculator,
                    std::weak_ptr<IProgressListener> listener);
    ~StageTraceroute() override;

    void run() override;
    int errorCode() const override { return 6; }

    static std::string commandLine(const std::string& host, const std::string& config);
};

}  // namespace Tavro
