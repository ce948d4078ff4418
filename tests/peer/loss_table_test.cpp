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
        {"LOSS 5 3 to\x01k\n", false},        // control bytes in the token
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

    // The client's form of each valid datagram reads back the same.
    for (const auto& c : cases) {
        if (auto parsed = parseLossDatagram(c.text)) {
            EXPECT_EQ(parseLossDatagram(Tavro::Peer::formatLossDatagram(*parsed)), parsed) << c.text;
        }
    }
    EXPECT_EQ(Tavro::Peer::formatLossDatagram({42, 7, "TOK", 1700000000000001}),
              "LOSS 42 7 TOK 1700000000000001\n");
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
    auto t = table.announce("T");
    auto u = table.announce("U");
    for (int sequence : {0, 1, 2, 2, 7, 1, 3}) {
        ASSERT_EQ(table.record("T", 11, sequence, false).size(), 1u);
    }
    table.record("T", 22, 50, false);  // another sender of the same token
    table.record("U", 11, 9, false);   // the same client id under another token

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
        auto announcement = table.announce("T");
        std::int64_t deliveries = 0;
        for (int sequence = 0; sequence < c.sent; ++sequence) {
            deliveries += static_cast<std::int64_t>(table.record("T", 1, sequence, false).size());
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
    auto announcement = table.announce("T");
    auto deliveries = table.record("T", 1, 4, false);
    ASSERT_EQ(deliveries.size(), 2u);
    EXPECT_EQ(deliveries[0].received, 1);
    EXPECT_EQ(deliveries[0].duplicates, 0);
    EXPECT_EQ(deliveries[1].received, 2);
    EXPECT_EQ(deliveries[1].duplicates, 1);
    EXPECT_EQ(deliveries[1].highest, 4);
}

TEST(LossTable, CountsATokenOnlyWhileAConnectionAnnouncesIt)
{
    LossTable table(0.0, 0.0);
    // Unannounced: ignored without a stamp; with one, counted apart for the echo only.
    EXPECT_TRUE(table.record("T", 1, 0, false).empty());
    auto echoes = table.record("T", 1, 1, true);
    ASSERT_EQ(echoes.size(), 1u);
    EXPECT_EQ(echoes[0].received, 1);
    EXPECT_EQ(table.counts("T", 1).received, 0);

    {
        auto first = table.announce("T");
        LossTable::Announcement second;
        second = table.announce("T");  // two connections greeted with it
        LossTable::Announcement moved(std::move(second));
        table.record("T", 1, 0, false);
        table.record("T", 1, 1, true);
        EXPECT_EQ(table.counts("T", 1).received, 2);
        moved = LossTable::Announcement();  // one of them closes
        table.record("T", 1, 2, false);
        EXPECT_EQ(table.counts("T", 1).received, 3);
    }
    // The last one closed: the counts are gone, and new datagrams do not count.
    EXPECT_TRUE(table.record("T", 1, 3, false).empty());
    EXPECT_EQ(table.counts("T", 1).received, 0);
    EXPECT_EQ(table.trackedBlocks(), 1u);  // the echo sender's only
}

TEST(LossTable, SpoofedSendersNeitherPushOutNorFalsifyAnAnnouncedOne)
{
    LossTable table(0.0, 0.0);
    auto real = table.announce("REAL");
    for (int sequence = 0; sequence < 10; ++sequence) {
        table.record("REAL", 7, sequence, false);
        for (int i = 0; i < 100; ++i) {
            std::string spoofed = "spoof-" + std::to_string(sequence * 100 + i);
            table.record(spoofed, 7, 1'000'000 + i, false);
            table.record(spoofed, 7, 1'000'000 + i, true);
        }
    }
    LossCounts counts = table.counts("REAL", 7);
    EXPECT_EQ(counts.received, 10);
    EXPECT_EQ(counts.duplicates, 0);
    EXPECT_EQ(counts.highest, 9);

    // Past its sender limit a token forgets its least recently heard sender, not the busy one.
    for (std::int32_t client = 100; client < 100 + static_cast<std::int32_t>(LossTable::kMaxSendersPerToken);
         ++client) {
        table.record("REAL", client, 0, false);
        table.record("REAL", 7, 10, false);
    }
    EXPECT_EQ(table.counts("REAL", 7).received,
              10 + static_cast<std::int64_t>(LossTable::kMaxSendersPerToken));
    EXPECT_EQ(table.counts("REAL", 100).received, 0);

    // Announcements are bounded too: past the limit a greeting is not counted.
    std::vector<LossTable::Announcement> many;
    for (std::size_t i = 1; i < LossTable::kMaxAnnouncedTokens; ++i) {
        many.push_back(table.announce("token-" + std::to_string(i)));
        ASSERT_TRUE(many.back().active());
    }
    EXPECT_FALSE(table.announce("one-too-many").active());
    EXPECT_TRUE(table.announce("REAL").active());  // a token already announced still is
}

TEST(LossTable, RemembersTheSequencesSeenInBoundedBlocks)
{
    LossTable table(0.0, 0.0);
    {
        auto announcement = table.announce("T");
        // A high number takes one block, not a bitmap up to it, and its duplicate is recognised.
        table.record("T", 1, 2'000'000'000, false);
        table.record("T", 1, 2'000'000'000, false);
        LossCounts counts = table.counts("T", 1);
        EXPECT_EQ(counts.received, 2);
        EXPECT_EQ(counts.duplicates, 1);
        EXPECT_EQ(counts.highest, 2'000'000'000);
        EXPECT_EQ(table.trackedBlocks(), 1u);

        // One number in each of ever more blocks: remembered up to the sender's limit, counted
        // beyond it.
        const std::int32_t blocks = static_cast<std::int32_t>(LossTable::kMaxBlocksPerSender) + 100;
        for (std::int32_t block = 0; block < blocks; ++block) {
            table.record("T", 2, block * LossTable::kBlockSequences, false);
        }
        EXPECT_EQ(table.counts("T", 2).received, blocks);
        EXPECT_EQ(table.trackedBlocks(), 1 + LossTable::kMaxBlocksPerSender);
    }
    EXPECT_EQ(table.trackedBlocks(), 0u) << "the blocks go with the last announcement";

    // Echo senders have a budget of their own: spraying them does not take the announced one's.
    for (std::int32_t i = 0; i < 40'000; ++i) {
        table.record("echo-" + std::to_string(i % LossTable::kMaxEchoSenders), 1,
                     i * LossTable::kBlockSequences, true);
    }
    EXPECT_LE(table.trackedBlocks(), LossTable::kMaxEchoBlocks);
    auto announcement = table.announce("T");
    table.record("T", 1, 5, false);
    table.record("T", 1, 5, false);
    EXPECT_EQ(table.counts("T", 1).duplicates, 1);
}

}  // namespace
