/*
 * Adapts a plain stage function to LegacyTestStage: run passes the task and the stored factory, by
 * reference, to the function.
 */
#include "stages/legacy/LegacyTestStage.h"

namespace Tavro::Http {

LegacyHttpTestStage::LegacyHttpTestStage(LegacyStageFunction function, std::shared_ptr<IFactory> factory)
    : m_function(function), m_factory(std::move(factory))
{
}

void LegacyHttpTestStage::run(LegacyHttpTask* task)
{
    m_function(task, m_factory);
}

}  // namespace Tavro::Http
