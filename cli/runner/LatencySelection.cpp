#include "cli/runner/LatencySelection.h"

#include "config/ServerSelectionResult.h"
#include "config/SuiteContext.h"
#include "engine/IServerSelectionListener.h"

namespace Tavro::Linkgauge {

void runLatencySelection(SuiteContext& context, std::shared_ptr<IServerSelectionListener> listener)
{
    // TODO(engine selection): run Tavro::ServerSelection here once the engine has it. Until then
    // no server can be measured, which the listener reports like a selection without answers.
    listener->onSelectionStart(0);
    context.setServerSelectionResult(ServerSelectionResult());
    listener->onSelectionFailed(context.serverSelectionResult());
}

}  // namespace Tavro::Linkgauge
