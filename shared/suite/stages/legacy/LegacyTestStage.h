#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "http/IFactory.h"
#include "stages/legacy/LegacyHttpTask.h"

namespace Tavro::Http {

// The work a legacy task runs on its thread.
class LegacyTestStage {
public:
    virtual ~LegacyTestStage() = default;
    virtual void run(LegacyHttpTask* task) = 0;
};

using LegacyStageFunction = void (*)(LegacyHttpTask* task, std::shared_ptr<IFactory>& factory);

// A stage made of one stage function and the HTTP request factory it is handed.
class LegacyHttpTestStage : public LegacyTestStage {
public:
    LegacyHttpTestStage(LegacyStageFunction function, std::shared_ptr<IFactory> factory);
    void run(LegacyHttpTask* task) override;

private:
    LegacyStageFunction m_function;
    std::shared_ptr<IFactory> m_factory;
};

// The stage functions. Each writes its task's bytes, elapsedMs and speed under the flow mutex;
// a worker error goes to the task's error (reportTaskError), a fatal failure is logged and leaves
// the task's status at LegacyExit::Fatal (failTask). Each ends early once the flow asks its
// workers to stop.

// Downloads `downloadFile` next to the task's URL, again and again for durationSeconds, over a
// hand-made HTTP/1.1 exchange on the task's raw connection; the factory is not used.
void runDownload(LegacyHttpTask* task, std::shared_ptr<IFactory>& factory);
// Times requestCount GET requests of "latency.txt" next to the URL; leaves the average in
// g_legacyHttpLatency.
void runLatency(LegacyHttpTask* task, std::shared_ptr<IFactory>& factory);
// POSTs a generated form body to the URL, again and again for durationSeconds (at least once),
// counting the sizes the server reports after "size=".
void runUpload(LegacyHttpTask* task, std::shared_ptr<IFactory>& factory);

// Opens the task's raw connection to its addresses and port, closing the one it replaces. A
// failure is a fatal report named after the system error ("ConnectionRefusedException", ...).
LegacyExit connectTask(LegacyHttpTask& task);

// Timeouts of the requests: the latency requests have 15 s; an upload request has the stage's
// duration, but never less than this, since a zero timeout would mean none.
constexpr std::int64_t kLegacyLatencyTimeoutMs = 15'000;
constexpr std::int64_t kLegacyMinUploadTimeoutMs = 1'000;
// The latency document and the upload reply are small; a larger body is refused.
constexpr std::int64_t kLegacyMaxResponseBytes = 64 * 1024;

// The upload's form body: "&entry1=" + 80 letters, "&entry2=" + 80 letters, ... while the body is
// at most 200,000 characters: 2210 entries, 200,003 characters.
std::string buildUploadBody();
constexpr std::size_t kLegacyUploadBodyLimit = 200'000;

// The number after the first "size=" of an upload reply, 1 to 2,147,483,647; 0 when there is no
// such number.
std::int64_t uploadSizeOf(const std::string& body);

}  // namespace Tavro::Http
