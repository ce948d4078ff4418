#pragma once

#include <memory>

#include "platform/net/BindSpec.h"

namespace Tavro {
class ISystemClock;
class SuiteContext;
}  // namespace Tavro

namespace Tavro::Http {
class CurlConfig;
}  // namespace Tavro::Http

namespace Tavro::Result {
struct TestResult;
}  // namespace Tavro::Result

namespace Tavro::Linkgauge {

class IEventListener;
class Options;
struct ConfigurationRecord;

// The Runner's hook into the front end: shapes the HTTP client and applies the downloaded
// configuration to the engine configuration, the outputter and the test result. Main thread only.
class AppEventHandler {
public:
    // Asks the options for the bind choice, which ends the process (3) when both "--interface"
    // and "--ip" were given. The options outlive the handler.
    explicit AppEventHandler(const Options& options);
    virtual ~AppEventHandler();

    // Every later request binds like the test sockets and uses the "--ca-certificate" file.
    virtual void configureHttp(Http::CurlConfig& curlConfig);
    // "--servers" prints the list and ends the process with 0. Otherwise the bind choice,
    // durations and update rate go into the engine configuration and the configuration facts into
    // the test result.
    virtual void onConfiguration(SuiteContext& context, ConfigurationRecord& configuration,
                                 const std::shared_ptr<IEventListener>& outputter,
                                 Result::TestResult& result);

    // The clock that dates the configuration and the consent (a real one by default).
    void setClock(std::shared_ptr<ISystemClock> clock);

protected:
    std::int64_t nowSeconds() const;

    const Options* m_options;
    BindSpec m_bindSpec;
    std::shared_ptr<ISystemClock> m_clock;
};

}  // namespace Tavro::Linkgauge
