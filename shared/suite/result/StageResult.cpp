#include "result/StageResult.h"

#include "platform/log/Logger.h"

namespace Tavro::Result {

int64_t toKbps(int64_t bytesPerSecond)
{
    return bytesPerSecond / 125;
}

void StageResult::logTotals(const std::string& stageName) const
{
    if (elapsedMicros > 0 && bytes > 0) {
        TAVRO_LOG(LogLevel::Info, "total %s bytes: %lld", stageName.c_str(), static_cast<long long>(bytes));
        TAVRO_LOG(LogLevel::Info, "total %s stage duration: %f ms", stageName.c_str(),
                  static_cast<double>(elapsedMicros) / 1000.0);
    }
}

}  // namespace Tavro::Result
