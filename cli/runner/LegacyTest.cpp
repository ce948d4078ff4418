#include "cli/runner/LegacyTest.h"

#include "platform/log/Logger.h"

namespace Tavro::Linkgauge {

bool allocateLegacySampleTable()
{
    // TODO(legacy HTTP test): the flows' own table, once the engine has them.
    return true;
}

int runLegacyHttpTest(SuiteContext& /*context*/, const ConfigurationRecord& /*configuration*/,
                      std::shared_ptr<Http::IFactory> /*requestFactory*/, Result::TestResult& /*result*/)
{
    // TODO(legacy HTTP test): CreateHTTPLatencyTestFlow, then CreateHTTPThreadsFlow, once the
    // engine has them. Until then the test reports failure: no upload, no final output.
    TAVRO_LOG(LogLevel::Error, "CreateHTTPLatencyTestFlow(): failed");
    return 1;
}

}  // namespace Tavro::Linkgauge
