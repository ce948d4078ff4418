// The server's upload-statistics stream as the metadata stage reads it: any bytes, in any pieces,
// give the same samples as when they come at once, never a crash; an accepted line means exactly
// its numbers, and they are usable (not negative, the time fits in microseconds).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "stages/StageMetadata.h"

namespace {

void check(bool holds)
{
    if (!holds) {
        __builtin_trap();
    }
}

bool same(const std::vector<Tavro::UploadStatsSample>& a, const std::vector<Tavro::UploadStatsSample>& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].bytes != b[i].bytes || a[i].elapsedMillis != b[i].elapsedMillis ||
            a[i].index != b[i].index) {
            return false;
        }
    }
    return true;
}

std::string identity(const std::string& line)
{
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string whole(reinterpret_cast<const char*>(data), size);

    // One line.
    if (const std::optional<Tavro::UploadStatsSample> sample = Tavro::parseUploadStatsLine(whole)) {
        check(sample->bytes >= 0 && sample->elapsedMillis >= 0);
        check(sample->elapsedMillis <= std::numeric_limits<std::int64_t>::max() / 1000);
        const std::string again = "{\"t\":\"u\",\"b\":" + std::to_string(sample->bytes) +
                                  ",\"e\":" + std::to_string(sample->elapsedMillis) +
                                  ",\"i\":" + std::to_string(sample->index) + "}";
        const std::optional<Tavro::UploadStatsSample> reread = Tavro::parseUploadStatsLine(again);
        check(reread && same({*reread}, {*sample}));
    }

    // The stream, at once and in pieces.
    Tavro::UploadStatsStream atOnce(identity);
    const std::vector<Tavro::UploadStatsSample> expected = atOnce.append(data, size);
    Tavro::UploadStatsStream inPieces(identity);
    std::vector<Tavro::UploadStatsSample> got;
    FuzzedDataProvider cuts(data, size);
    std::size_t offset = 0;
    while (offset < size) {
        const std::size_t piece = 1 + cuts.ConsumeIntegralInRange<std::size_t>(0, size - offset - 1);
        const std::vector<Tavro::UploadStatsSample> some = inPieces.append(data + offset, piece);
        got.insert(got.end(), some.begin(), some.end());
        offset += piece;
    }
    check(same(got, expected));
    check(inPieces.overflowed() == atOnce.overflowed());
    return 0;
}
