/*
 * Gives the run's download and upload speeds in kilobits per second, where a uploadMeasureMethod
 * of 1 picks the client's upload and any other value picks the server's.
 */
#include "result/TestResult.h"

namespace Tavro::Result {

int64_t TestResult::downloadKbps() const
{
    return toKbps(download.speed);
}

int64_t TestResult::uploadKbps() const
{
    return toKbps(uploadMeasureMethod == 1 ? clientUpload.speed : serverUpload.speed);
}

}  // namespace Tavro::Result
