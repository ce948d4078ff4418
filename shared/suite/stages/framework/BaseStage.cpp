/*
 * Holds the calculator, suite and configuration that every threaded stage shares, and gives the
 * suite's listener as the default report target.
 */
#include "stages/framework/BaseStage.h"

#include <utility>

#include "engine/Suite.h"

namespace Tavro {

BaseStage::BaseStage(std::shared_ptr<ThroughputCalculator> calculator, std::shared_ptr<Suite> suite,
                     const Config::Stage& config)
    : m_calculator(std::move(calculator)), m_suite(std::move(suite)), m_config(config)
{
}

BaseStage::~BaseStage() = default;

std::shared_ptr<IProgressListener> BaseStage::progressListener()
{
    // The constructor's rule that the suite is not empty is what makes this unchecked dereference
    // hold.
    return m_suite->progressListener();
}

}  // namespace Tavro
