#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>

#include "platform/net/ISocket.h"

namespace Tavro::Testing {

// Runs `call` on another thread and gives it `settle` to block; then runs `close` on this thread
// and returns what the call returned. A socket closed by one thread must wake another blocked on
// it at once, so the test fails when the call returned before the close (it never blocked) or
// still had not returned `limit` after it (it waited for its own time-out); the result is then
// empty when the call never returned.
template <typename Call>
std::optional<std::invoke_result_t<Call&>> callWokenByClose(
    Call call, const std::function<void()>& close,
    std::chrono::milliseconds settle = std::chrono::milliseconds(50),
    std::chrono::milliseconds limit = std::chrono::milliseconds(1000))
{
    std::atomic<bool> entered{false};
    auto running = std::async(std::launch::async, [&entered, &call] {
        entered = true;
        return call();
    });
    while (!entered) {
        std::this_thread::yield();
    }
    if (running.wait_for(settle) == std::future_status::ready) {
        ADD_FAILURE() << "the call returned before the close: it never blocked";
        return running.get();
    }
    close();
    if (running.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "the call was still blocked " << limit.count() << " ms after the close";
        return std::nullopt;  // the future waits for the call's own time-out when it goes
    }
    return running.get();
}

// A read blocked on the socket in another thread ends as soon as this thread closes the socket,
// with an error or the end of the stream.
inline void expectCloseWakesABlockedRead(ISocket& socket)
{
    const auto read = callWokenByClose(
        [&socket] {
            char buffer[64];
            return socket.read(buffer, sizeof buffer, false, false);
        },
        [&socket] { socket.close(); });
    ASSERT_TRUE(read);
    EXPECT_TRUE(!read->ok || read->value == 0);
}

}  // namespace Tavro::Testing
