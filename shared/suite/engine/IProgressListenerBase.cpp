/*
 * Empty bodies for the three pure events and for onInvalidTimestamp, so a listener deriving from
 * this base overrides only what it handles.
 */
#include "engine/IProgressListener.h"

namespace Tavro {

void IProgressListenerBase::onProgress(std::shared_ptr<Suite>, const Reading&) {}

void IProgressListenerBase::onStageCompleted(std::shared_ptr<Suite>, const Reading&) {}

void IProgressListenerBase::onError(std::shared_ptr<Suite>, const Error&) {}

void IProgressListenerBase::onInvalidTimestamp(std::shared_ptr<Suite>, const InvalidTimestampNotice&) {}

}  // namespace Tavro
