#pragma once

#include <memory>

namespace Tavro {
class IServerSelectionListener;
class SuiteContext;
}  // namespace Tavro

namespace Tavro::Linkgauge {

// Chooses the test server by latency (the engine's server selection) and leaves the ranked result
// in the context; the listener ends the process when no candidate answers.
void runLatencySelection(SuiteContext& context, std::shared_ptr<IServerSelectionListener> listener);

}  // namespace Tavro::Linkgauge
