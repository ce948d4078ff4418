// Cost of one command line through the encryptor, each way.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "engine/protocol/CommandEncryptor.h"
#include "platform/crypto/AESEncryptor.h"
#include "platform/threads/PosixThreadFactory.h"

namespace {

// Each call builds its own encryptor; the decode case uses seeds 1 and 2 for the two sides.
std::unique_ptr<Tavro::CommandEncryptor> encryptor(std::uint32_t seed)
{
    auto e = std::make_unique<Tavro::CommandEncryptor>(std::make_shared<Tavro::AESEncryptor>(),
                                                       std::make_shared<Tavro::Posix::ThreadFactory>(), seed);
    e->setMode(true, 0);
    return e;
}

const std::string kPing = "PING 1700000000000000\n";

void CommandEncryptorEncodePing(benchmark::State& state)
{
    auto client = encryptor(1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(client->encode(kPing.data(), kPing.size(), true));
    }
    // One item per iteration, so the report reads as command lines per second.
    state.SetItemsProcessed(state.iterations());
}

void CommandEncryptorDecodePing(benchmark::State& state)
{
    auto client = encryptor(1);
    auto peer = encryptor(2);
    // Encoded once outside the loop, so each iteration times only the peer side's decode of the
    // same wire bytes.
    auto wire = client->encode(kPing.data(), kPing.size(), true);
    for (auto _ : state) {
        benchmark::DoNotOptimize(peer->decode(wire, true));
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(CommandEncryptorEncodePing);
BENCHMARK(CommandEncryptorDecodePing);
