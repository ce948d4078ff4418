#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "peer/http/AsioServer.h"

namespace Tavro::Peer::Http {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Waits for the first bytes of what comes next on a connection (a TLS handshake, a request: over
// TLS its first decrypted bytes) and keeps them in `buffer`; `next(error)` follows on the stream's executor,
// or at once when `buffer` already holds bytes. While it waits the connection is quiet in `slot`, so the
// server may take it to make room. The caller's time-out on `stream` covers the wait. The stream, buffer and
// slot must live until `next` is called: `next` holds their owner.
template <typename Stream, typename Next>
void asyncAwaitBytes(Stream& stream, boost::beast::flat_buffer& buffer, ConnectionSlot& slot, Next next)
{
    // A request head or a TLS greeting mostly fits; the rest is read by whoever goes on.
    static constexpr std::size_t kFirstBytes = 4096;
    if (buffer.size() > 0) {
        next(boost::beast::error_code());
        return;
    }
    slot.setQuiet(true);
    stream.async_read_some(
        buffer.prepare(kFirstBytes),
        [&buffer, &slot, next = std::move(next)](boost::beast::error_code error, std::size_t bytes) mutable {
            slot.setQuiet(false);
            buffer.commit(bytes);
            next(error);
        });
}

// Reads one request on `stream` for both of the peer's HTTP servers: its first bytes, quiet in
// `slot` until they come (asyncAwaitBytes), and the rest of the header; then, when the client asks
// with "Expect: 100-continue", the go-ahead at once instead of leaving it to wait out its own
// pause; then a body of at most `bodyLimit` bytes. Each step may take `timeout` (the wait and the
// header one together). `done(error)` is called once, on the stream's executor, with the request
// in `parser`. The stream, buffer, parser and slot must live until then: `done` holds their owner.
template <typename Stream, typename Done>
void asyncReadRequest(Stream& stream, boost::beast::flat_buffer& buffer, std::optional<RequestParser>& parser,
                      std::size_t bodyLimit, std::chrono::steady_clock::duration timeout,
                      ConnectionSlot& slot, Done done)
{
    namespace beast = boost::beast;
    namespace http = beast::http;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

    auto readBody = [&stream, &buffer, &parser, timeout](Done finish) {
        beast::get_lowest_layer(stream).expires_after(timeout);
        http::async_read(
            stream, buffer, *parser,
            [finish = std::move(finish)](beast::error_code error, std::size_t) mutable { finish(error); });
    };
    auto onHeader = [&stream, &parser, timeout, readBody, done = std::move(done)](beast::error_code error,
                                                                                  std::size_t) mutable {
        if (error) {
            done(error);
            return;
        }
        if (!beast::iequals(parser->get()[http::field::expect], "100-continue")) {
            readBody(std::move(done));
            return;
        }
        beast::get_lowest_layer(stream).expires_after(timeout);
        boost::asio::async_write(
            stream, boost::asio::buffer(kContinue.data(), kContinue.size()),
            [readBody, done = std::move(done)](beast::error_code writeError, std::size_t) mutable {
                if (writeError) {
                    done(writeError);
                } else {
                    readBody(std::move(done));
                }
            });
    };

    parser.emplace();
    parser->body_limit(bodyLimit);
    beast::get_lowest_layer(stream).expires_after(timeout);
    asyncAwaitBytes(
        stream, buffer, slot,
        [&stream, &buffer, &parser, onHeader = std::move(onHeader)](beast::error_code error) mutable {
            if (error) {
                onHeader(error, 0);
            } else {
                http::async_read_header(stream, buffer, *parser, std::move(onHeader));
            }
        });
}

}  // namespace Tavro::Peer::Http
