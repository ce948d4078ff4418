// Loopback throughput of one control connection in each direction, measured the way the client
// drives the peer: DOWNLOAD with one request ahead, UPLOAD of a counted payload then one reply.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "BenchPeer.h"

namespace {

// Size of each read or payload write; larger transfers are moved in pieces of this size.
constexpr std::size_t kClientBuffer = 1 << 20;

// Any non-empty reply line counts as accepted; -1 means the connect, the send or the reply failed.
int greet()
{
    int fd = BenchPeer::connectControl();
    const std::string hi = "HI bench\n";
    if (fd < 0 || !BenchPeer::sendAll(fd, hi.data(), hi.size()) || BenchPeer::readLine(fd).empty()) {
        return -1;
    }
    return fd;
}

void PeerDownloadOneConnection(benchmark::State& state)
{
    const std::int64_t block = state.range(0);
    int fd = greet();
    if (fd < 0) {
        state.SkipWithError("no connection to the peer");
        return;
    }
    std::vector<char> buffer(kClientBuffer);
    const std::string request = "DOWNLOAD " + std::to_string(block) + "\n";
    // Priming request: each iteration then sends the next request before reading the current
    // block, so the peer always has one request queued and never waits on the client.
    BenchPeer::sendAll(fd, request.data(), request.size());  // one request ahead
    for (auto _ : state) {
        if (!BenchPeer::sendAll(fd, request.data(), request.size()) ||
            !BenchPeer::readExactly(fd, block, buffer.data(), buffer.size())) {
            state.SkipWithError("download broke off");
            break;
        }
    }
    // Each completed iteration counts one whole block, e.g. 100 iterations at 8<<20 report
    // 838860800 bytes.
    state.SetBytesProcessed(state.iterations() * block);
    ::close(fd);
}

void PeerUploadOneConnection(benchmark::State& state)
{
    const std::int64_t count = state.range(0);
    int fd = greet();
    if (fd < 0) {
        state.SkipWithError("no connection to the peer");
        return;
    }
    std::vector<char> payload(kClientBuffer);
    // Bytes from a fixed seed in the range 1 to 255, so no payload byte is zero and every run
    // sends the same data.
    std::mt19937 engine(1);
    for (char& c : payload) {
        c = static_cast<char>(1 + engine() % 255);
    }
    const std::string request = "UPLOAD " + std::to_string(count) + " 15000 16\n";
    for (auto _ : state) {
        bool ok = BenchPeer::sendAll(fd, request.data(), request.size());
        // The count includes the request line: for 8<<20 the line "UPLOAD 8388608 15000 16\n" is
        // 24 bytes, so 8388584 payload bytes follow and exactly 8388608 go out per iteration.
        std::int64_t remaining = count - static_cast<std::int64_t>(request.size());
        while (ok && remaining > 0) {
            auto n = static_cast<std::size_t>(std::min<std::int64_t>(remaining, payload.size()));
            ok = BenchPeer::sendAll(fd, payload.data(), n);
            remaining -= static_cast<std::int64_t>(n);
        }
        // Each upload ends with one reply line that must start with OK; anything else, including
        // end of stream, stops the run.
        if (!ok || BenchPeer::readLine(fd).rfind("OK", 0) != 0) {
            state.SkipWithError("upload broke off");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * count);
    ::close(fd);
}

void PeerPingRoundTrip(benchmark::State& state)
{
    int fd = greet();
    if (fd < 0) {
        state.SkipWithError("no connection to the peer");
        return;
    }
    // Each ping carries a fresh, increasing number, and any non-empty reply completes the round
    // trip.
    std::int64_t stamp = 1'700'000'000'000'000;
    for (auto _ : state) {
        std::string ping = "PING " + std::to_string(++stamp) + "\n";
        if (!BenchPeer::sendAll(fd, ping.data(), ping.size()) || BenchPeer::readLine(fd).empty()) {
            state.SkipWithError("ping broke off");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    ::close(fd);
}

}  // namespace

// The server does the work on its own threads: wall-clock time is what counts.
BENCHMARK(PeerDownloadOneConnection)
    ->Arg(8 << 20)
    ->Arg(64 << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(PeerUploadOneConnection)->Arg(8 << 20)->Arg(64 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(PeerPingRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The ceiling the peer is measured against: a bare sender thread on a loopback connection, with
// the same buffer sizes and no protocol at all.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

namespace {

// Builds a connected pair inside this process: bind to port 0, read the chosen port back with
// getsockname, connect, then accept.
void LoopbackCeiling(benchmark::State& state)
{
    const std::int64_t block = state.range(0);
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int server = ::accept(listener, nullptr, nullptr);
    ::close(listener);

    // Sends 4 MiB chunks until a send fails, which happens once the client end is shut down after
    // the timing loop.
    std::thread sender([server] {
        std::vector<char> data(4 << 20, 'x');
        while (BenchPeer::sendAll(server, data.data(), data.size())) {
        }
    });
    std::vector<char> buffer(kClientBuffer);
    for (auto _ : state) {
        BenchPeer::readExactly(client, block, buffer.data(), buffer.size());
    }
    state.SetBytesProcessed(state.iterations() * block);
    ::shutdown(client, SHUT_RDWR);
    sender.join();
    ::close(server);
    ::close(client);
}

}  // namespace

BENCHMARK(LoopbackCeiling)->Arg(64 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);
