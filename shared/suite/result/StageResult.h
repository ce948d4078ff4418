#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "stats/Reading.h"

namespace Tavro::Result {

// Bytes per second to kilobits per second, integer division truncating toward zero.
int64_t toKbps(int64_t bytesPerSecond);

// One stage's final figures.
struct StageResult {
    double latency = 0.0;  // milliseconds; latency stage only
    double jitter = 0.0;   // milliseconds; latency stage only
    int64_t speed = 0;     // bytes per second
    int64_t elapsedMicros = 0;
    std::string startTime;  // ISO-8601 UTC
    std::string endTime;
    int64_t bytes = 0;
    uint8_t connections = 0;  // connection count at the stage's end
    ReadingCompletion completion;
    std::deque<ThroughputSample> samples;

    // Logs the byte total and the duration at info level, when both are above 0.
    void logTotals(const std::string& stageName) const;
};

// Whether a server's upload figure was measured: bytes moved over some time, at a speed above 0.
// A server that reports a growing byte count with no elapsed time (or time without bytes) has
// measured nothing; its figure is not the upload's, and the client's stands. One rule for the
// reading that becomes the upload's figure and for the result that is stored and uploaded.
bool isMeasuredUpload(const Reading& reading);
bool isMeasuredUpload(const StageResult& upload);

}  // namespace Tavro::Result
