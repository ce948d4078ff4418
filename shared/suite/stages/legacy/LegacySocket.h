#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/net/ResolvedAddresses.h"
#include "platform/net/SocketApi.h"
#include "platform/time/ISystemClock.h"

// The raw TCP connection of the legacy download: a non-blocking connect bounded by a wait for
// writability, then a blocking socket with a receive time-out. Every call goes through the
// given socket API so that tests can make one fail.
namespace Tavro::Http {

constexpr int kLegacyConnectTimeoutMs = 10'000;
// The receive time-out is what the connect left of its 10 seconds, never less than this: a zero
// SO_RCVTIMEO would mean "wait for ever".
constexpr int kLegacyMinReceiveTimeoutMicros = 1'000;

// Connects to the current address of the list on the port. Returns the descriptor, or -1 with
// errno telling why (110 after the 10-second time-out). A descriptor that fails on the way is
// closed before returning. The clock measures what is left of the 10 seconds.
int connectWithTimeout(const std::shared_ptr<ResolvedAddresses>& addresses, std::uint16_t port,
                       Posix::SocketApi& api, ISystemClock& clock);

// Resolves the host with the platform resolver and connects to its first address; -1 on failure.
int connectHost(const std::string& host, std::uint16_t port, Posix::SocketApi& api, ISystemClock& clock);

// Clears or sets O_NONBLOCK; 0, or -1 when the flags cannot be read or written.
int setBlocking(int fd, bool blocking, Posix::SocketApi& api);

// The SO_RCVTIMEO value for what is left of the connect time-out.
timeval receiveTimeoutFor(std::int64_t remainingMicros);

// Called before each byte of a line is read; false ends the line as a failed read does.
using ByteWait = std::function<bool()>;

// Reads one line a byte at a time, at most `maximum` bytes: a line feed ends it, carriage returns
// are dropped, and `line` receives the other bytes. Returns the number of bytes read, negated
// when a read returned something other than one byte or `waitForByte` said no.
std::int64_t readLine(int fd, std::string& line, std::size_t maximum, Posix::SocketApi& api,
                      const ByteWait& waitForByte = {});

// Sends the whole text; a closed connection fails the call instead of raising SIGPIPE.
bool sendText(int fd, const std::string& text, Posix::SocketApi& api);

}  // namespace Tavro::Http
