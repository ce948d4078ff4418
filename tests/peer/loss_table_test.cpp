#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "peer/LossDatagram.h"
#include "peer/LossTable.h"

namespace {

using Tavro::Peer::LossCounts;
using Tavro::Peer::LossTable;
using Tavro::Peer::parseLossDatagram;

struct DatagramCase {
    const char* text;
    bool valid;
    std::int32_t clientId = 0;
    std::int32_t sequence = 0;
    const char* token = "";
    std::optional<std::int64_t> stamp = std::nullopt;
};

TEST(LossDatagram, ParsesTheClientFormsAndRejectsGarbage)
{
    const DatagramCase cases[] = {
        {"LOSS 1234567 0 7F3A-TOKEN\n", true, 1234567, 0, "7F3A-TOKEN", std::nullopt},
        {"LOSS 2147483647 99 tok 1700000000123456\n", true, 2147483647, 99, "tok", 1700000000123456},
        {"LOSS 5 3 tok -42", true, 5, 3, "tok", -42},   // no line end, negative clock
        {"LOSS 5 3 \n", true, 5, 3, "", std::nullopt},  // greeting without an id: empty token
        {"LOSS 5 3  77\n", true, 5, 3, "", 77},
        {"LOSS 5 -1 tok\n", false},  // negative sequence
        {"LOSS 5 3\n", false},       // no token
        {"LOSS 5 3 tok 1 extra\n", false},
        {"LOSS x 3 tok\n", false},
        {"LOSS 5 3 tok 12ab\n", false},
        {"LOSS 99999999999 3 tok\n", false},  // client id beyond 32 bits
        {"RECV 1 2 [3 4 5]\n", false},
        {"", false},
        {"\xff\xfe\x00 garbage", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parseLossDatagram(c.text);
        ASSERT_EQ(parsed.has_value(), c.valid);
        if (c.valid) {
            EXPECT_EQ(parsed->clientId, c.clientId);
            EXPECT_EQ(parsed->sequence, c.sequence);
            EXPECT_EQ(parsed->token, c.token);
            EXPECT_EQ(parsed->stamp, c.stamp);
        }
    }
    EXPECT_FALSE(parseLossDatagram("LOSS 1 1 " + std::string(200, 'a')).has_value());
}

TEST(LossDatagram, RecvAndPlossPutTheirCountsInTheirOwnOrders)
{
    LossCounts counts{10, 1, 12};  // received, duplicates, highest
    EXPECT_EQ(Tavro::Peer::formatRecv(4, 1700000000123456, counts), "RECV 4 1700000000123456 [10 12 1]\n");
    EXPECT_EQ(Tavro::Peer::formatPloss(counts), "PLOSS 10 1 12\n");
    EXPECT_EQ(Tavro::Peer::formatPloss(LossCounts{}), "PLOSS 0 0 -1\n");
    // The client reads signed 32-bit numbers.
    EXPECT_EQ(Tavro::Peer::formatPloss(LossCounts{5'000'000'000, 0, 3}), "PLOSS 2147483647 0 3\n");
}

TEST(LossTable, CountsEveryArrivalAndDetectsDuplicatesPerSender)
{
    LossTable table(0.0, 0.0);
    for (int sequence : {0, 1, 2, 2, 7, 1, 3}) {
        ASSERT_EQ(table.record("T", 11, sequence).size(), 1u);
    }
    table.record("T", 22, 50);  // another sender of the same token
    table.record("U", 11, 9);   // the same client id under another token

    LossCounts first = table.counts("T", 11);
    EXPECT_EQ(first.received, 7);
    EXPECT_EQ(first.duplicates, 2);
    EXPECT_EQ(first.highest, 7);

    // Without a client id the token's latest sender answers.
    LossCounts latest = table.counts("T", std::nullopt);
    EXPECT_EQ(latest.received, 1);
    EXPECT_EQ(latest.highest, 50);

    LossCounts none = table.counts("nobody", std::nullopt);
    EXPECT_EQ(none.received, 0);
    EXPECT_EQ(none.highest, -1);
}

TEST(LossTable, DropAndDuplicateRatesAreExactPerSender)
{
    struct RateCase {
        double drop;
        double duplicate;
        int sent;
        std::int64_t received;  // duplicates included
        std::int64_t duplicates;
    };
    const RateCase cases[] = {
        {0.25, 0.0, 100, 75, 0}, {0.0, 0.5, 100, 150, 50},
        {0.1, 0.1, 100, 99, 9},  // 90 delivered, every tenth of those doubled
        {1.0, 0.0, 10, 0, 0},    {0.0, 1.0, 10, 20, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "drop " << c.drop << " duplicate " << c.duplicate);
        LossTable table(c.drop, c.duplicate);
        std::int64_t deliveries = 0;
        for (int sequence = 0; sequence < c.sent; ++sequence) {
            deliveries += static_cast<std::int64_t>(table.record("T", 1, sequence).size());
        }
        LossCounts counts = table.counts("T", 1);
        EXPECT_EQ(counts.received, c.received);
        EXPECT_EQ(counts.duplicates, c.duplicates);
        EXPECT_EQ(deliveries, c.received);
    }
}

TEST(LossTable, EachDeliveryReportsTheCountsSoFar)
{
    LossTable table(0.0, 1.0);
    auto deliveries = table.record("T", 1, 4);
    ASSERT_EQ(deliveries.size(), 2u);
    EXPECT_EQ(deliveries[0].received, 1);
    EXPECT_EQ(deliveries[0].duplicates, 0);
    EXPECT_EQ(deliveries[1].received, 2);
    EXPECT_EQ(deliveries[1].duplicates, 1);
    EXPECT_EQ(deliveries[1].highest, 4);
}

TEST(LossTable, StaysBoundedAgainstHugeSequencesAndManySenders)
{
    LossTable table(0.0, 0.0);
    // Beyond the tracked range: counted, never taken for a duplicate, no bitmap of that size.
    table.record("T", 1, 2'000'000'000);
    table.record("T", 1, 2'000'000'000);
    LossCounts counts = table.counts("T", 1);
    EXPECT_EQ(counts.received, 2);
    EXPECT_EQ(counts.duplicates, 0);
    EXPECT_EQ(counts.highest, 2'000'000'000);

    // Past the sender limit the least recently heard sender is forgotten, not the busy one.
    for (std::size_t i = 0; i < LossTable::kMaxSenders + 10; ++i) {
        table.record("flood-" + std::to_string(i), 1, 0);
        table.record("T", 1, 5);
    }
    EXPECT_GT(table.counts("T", 1).received, 2);
    EXPECT_EQ(table.counts("flood-0", 1).received, 0);
    EXPECT_EQ(table.counts("flood-" + std::to_string(LossTable::kMaxSenders + 9), 1).received, 1);
}

}  // namespace
