#pragma once

#include <cstdint>
#include <string>

// The in-process linkgauge-peer the benchmarks talk to over 127.0.0.1, and a blocking client
// connection to it.
namespace BenchPeer {

bool start(std::string& error);
void stop();
std::uint16_t port();

// A plain-text control connection (TCP_NODELAY, as the client's).
int connectControl();
bool sendAll(int fd, const void* data, std::size_t length);
// Reads exactly n bytes into a scratch buffer of the given size; false when the stream ended.
bool readExactly(int fd, std::int64_t n, char* buffer, std::size_t bufferSize);
// Reads one reply line (up to "\n").
std::string readLine(int fd);

}  // namespace BenchPeer
