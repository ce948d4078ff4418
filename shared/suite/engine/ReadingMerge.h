#pragma once

#include <optional>

#include "stats/Reading.h"

namespace Tavro {

// The reading an upload reports when the server counts its bytes too (the upload-statistics
// companion). A pure function: the threaded stage hands in both snapshots, start times and server
// list already set on the client's.
//
// A server reading without progress is no figure (the server has sent no totals, or its figure
// was withdrawn), nor is one that has not measured an upload (Result::isMeasuredUpload: a byte
// count with no elapsed time, say): the result is the client's reading unchanged. Otherwise, with
// serverPrimary, the server's reading is the result: it carries the client's as its snapshot and
// takes from it what only the client knows (stage type, packet counts, latency statistics, server
// list). Without serverPrimary the client's reading is the result, carrying the server's as its
// snapshot.
Reading mergeReadings(const Reading& client, const std::optional<Reading>& server, bool serverPrimary);

}  // namespace Tavro
