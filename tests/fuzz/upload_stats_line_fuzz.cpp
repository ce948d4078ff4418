// The server's upload-statistics stream as the metadata stage reads it: any bytes, in any pieces,
// give the same samples as when they come at once, never a crash; an accepted line means exactly
// its numbers, and they are usable (not negative, the time fits in microseconds). The stream's
// samples are within what a transfer can reach, and fed to the companion's calculator as the
// stage feeds them (with the tick's updates between), no speed is negative and nothing overflows
// (the sanitizer ends the run on an overflow); the same holds for raw figures of any size.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/DynamicSettings.h"
#include "engine/StableStop.h"
#include "engine/ThroughputCalculator.h"
#include "fuzz/FuzzSupport.h"
#include "platform/threads/PosixThreadFactory.h"
#include "platform/time/SuiteClock.h"
#include "stages/StageMetadata.h"
#include "support/FakeSystemClock.h"

namespace {

using Linkgauge::Fuzz::check;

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

void checkSpeeds(const Tavro::Reading& reading)
{
    check(reading.m_speed >= 0 && reading.m_sampleSpeed >= 0 && reading.m_peakWindowSpeed >= 0 &&
              reading.m_averageSpeed >= 0,
          "a reading's speed is negative");
    for (const Tavro::ThroughputSample& sample : reading.m_samples) {
        check(sample.speed >= 0, "a sample's speed is negative");
    }
}

// The upload-statistics companion's calculator: server side, short enough for the figures to
// move progress, with per-thread samples and a stable stop that watches.
std::shared_ptr<Tavro::ThroughputCalculator> companionCalculator(
    const std::shared_ptr<Tavro::SuiteClock>& clock, std::int64_t maxBytesPerConnection,
    std::uint16_t seconds)
{
    Tavro::Config::StableStopSettings stableStop;
    stableStop.isReportEnabled = true;
    return std::make_shared<Tavro::ThroughputCalculator>(
        std::make_shared<Tavro::Posix::ThreadFactory>(), clock,
        std::make_shared<Tavro::StableStop>(stableStop), maxBytesPerConnection, seconds, 0, 4, 6, true, 100,
        0);
}

// Each figure as setTotals, the clock moving on by a step the input chooses, and the tick's frozen
// update after it.
void feed(FuzzedDataProvider& steps, const std::vector<Tavro::UploadStatsSample>& samples,
          const std::vector<std::pair<std::int64_t, std::int64_t>>& raw)
{
    auto system = std::make_shared<Tavro::Testing::FakeSystemClock>();
    system->setMonotonicMicros(5'000'000'000);
    auto clock = std::make_shared<Tavro::SuiteClock>(Tavro::SuiteClock::Monotonic, system);
    const auto calculator = companionCalculator(clock, steps.ConsumeIntegral<std::int64_t>(),
                                                steps.ConsumeIntegralInRange(1, 30));
    auto step = [&] {
        system->advanceMicros(steps.ConsumeIntegralInRange<std::int64_t>(0, 2'000'000));
        calculator->update(0, true);
        checkSpeeds(calculator->snapshot());
        system->advanceMicros(steps.ConsumeIntegralInRange<std::int64_t>(0, 2'000'000));
    };
    for (const Tavro::UploadStatsSample& sample : samples) {
        calculator->setTotals(sample.bytes, sample.elapsedMillis * 1000);
        checkSpeeds(calculator->snapshot());
        step();
    }
    for (const auto& [bytes, elapsed] : raw) {
        calculator->setTotals(bytes, elapsed);
        checkSpeeds(calculator->snapshot());
        step();
    }
    calculator->refresh();
    checkSpeeds(calculator->snapshot());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string whole(reinterpret_cast<const char*>(data), size);

    // One line.
    if (const std::optional<Tavro::UploadStatsSample> sample = Tavro::parseUploadStatsLine(whole)) {
        check(sample->bytes >= 0 && sample->elapsedMillis >= 0, "an accepted line has a negative number");
        check(sample->elapsedMillis <= std::numeric_limits<std::int64_t>::max() / 1000,
              "an accepted line's time does not fit in microseconds");
        const std::string again = "{\"t\":\"u\",\"b\":" + std::to_string(sample->bytes) +
                                  ",\"e\":" + std::to_string(sample->elapsedMillis) +
                                  ",\"i\":" + std::to_string(sample->index) + "}";
        const std::optional<Tavro::UploadStatsSample> reread = Tavro::parseUploadStatsLine(again);
        check(reread && same({*reread}, {*sample}), "an accepted line does not mean exactly its numbers");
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
    check(same(got, expected), "the stream in pieces gave other samples than at once");
    check(inPieces.overflowed() == atOnce.overflowed(),
          "the stream in pieces overflowed otherwise than at once");

    for (const Tavro::UploadStatsSample& sample : expected) {
        check(sample.bytes <= Tavro::ThroughputCalculator::kMaxTransferBytes,
              "a sample's bytes exceed what a transfer can reach");
        check(sample.elapsedMillis * 1000 <= Tavro::ThroughputCalculator::kMaxTransferMicros,
              "a sample's time exceeds what a transfer can reach");
    }
    // The same bytes read as raw figures, any size and sign, for the calculator's own saturation.
    FuzzedDataProvider figures(data, size);
    std::vector<std::pair<std::int64_t, std::int64_t>> raw;
    while (figures.remaining_bytes() >= 2 * sizeof(std::int64_t) && raw.size() < 64) {
        const auto bytes = figures.ConsumeIntegral<std::int64_t>();
        raw.emplace_back(bytes, figures.ConsumeIntegral<std::int64_t>());
    }
    FuzzedDataProvider steps(data, size);
    feed(steps, expected, raw);
    return 0;
}
