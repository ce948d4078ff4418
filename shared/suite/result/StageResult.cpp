/*
 * Holds the rules shared by stage results: when an upload figure counts as measured, the
 * conversion to kilobits per second, and the logging of a stage's totals.
 */
#include "result/StageResult.h"

#include "platform/log/Logger.h"

namespace Tavro::Result {

namespace {

bool isMeasured(int64_t speed, int64_t bytes, int64_t elapsedMicros)
{
    // All three must be above 0; a zero or negative value in any one of them makes the figure
    // unmeasured.
    return speed > 0 && bytes > 0 && elapsedMicros > 0;
}

}  // namespace

bool isMeasuredUpload(const Reading& reading)
{
    return isMeasured(reading.m_speed, reading.m_bytes, reading.m_elapsedMicros);
}

bool isMeasuredUpload(const StageResult& upload)
{
    return isMeasured(upload.speed, upload.bytes, upload.elapsedMicros);
}

int64_t toKbps(int64_t bytesPerSecond)
{
    // A byte is 8 bits and a kilobit is 1000 bits, hence the division by 125: 1,000,000 bytes per
    // second gives 8000.
    return bytesPerSecond / 125;
}

void StageResult::logTotals(const std::string& stageName) const
{
    if (elapsedMicros > 0 && bytes > 0) {
        TAVRO_LOG(LogLevel::Info, "total %s bytes: %lld", stageName.c_str(), static_cast<long long>(bytes));
        // Microseconds are printed as milliseconds, so 2,500,000 µs is logged as 2500.000000 ms.
        TAVRO_LOG(LogLevel::Info, "total %s stage duration: %f ms", stageName.c_str(),
                  static_cast<double>(elapsedMicros) / 1000.0);
    }
}

}  // namespace Tavro::Result
