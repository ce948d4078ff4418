#pragma once

#include <memory>

namespace Tavro {
class SuiteContext;
}  // namespace Tavro

namespace Tavro::Http {
class IFactory;
}  // namespace Tavro::Http

namespace Tavro::Result {
struct TestResult;
}  // namespace Tavro::Result

namespace Tavro::Linkgauge {

struct ConfigurationRecord;

// Allocates the legacy test's sample table (once per process, never freed); false when memory
// runs out.
bool allocateLegacySampleTable();

// The legacy HTTP test's two flows, latency then threads; 0 when both ran, else 1 (logged).
int runLegacyHttpTest(SuiteContext& context, const ConfigurationRecord& configuration,
                      std::shared_ptr<Http::IFactory> requestFactory, Result::TestResult& result);

}  // namespace Tavro::Linkgauge
