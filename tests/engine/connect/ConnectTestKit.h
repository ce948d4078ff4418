/*
 * Builds a socket factory for connection tests that makes real POSIX sockets but answers name
 * lookups from a shared script, and records every socket request. Tests fill NameScript through
 * the factory's script member. Every resolver from createNameResolver holds that same script, so
 * lookups from any endpoint land in one set of counters. createSocket and createUdpSocket forward
 * to the real SocketFactory unless refuseSockets is set, and each call appends a Request whether
 * or not a socket came back. Counters sit behind mutexes so tests can read them while other
 * threads open connections.
 */
#pragma once

// Helpers for the connection tests: a socket factory whose name resolvers answer from a script
// (several addresses per name, failures) and which records what it was asked to make.

#include <gtest/gtest.h>

#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/Server.h"
#include "platform/net/NameResolver.h"
#include "platform/net/SocketFactory.h"

namespace Tavro::Testing {

// A resolver result list of numeric addresses, in the given order (one stream entry each).
inline addrinfo* numericList(const std::vector<std::string>& addresses)
{
    // tail always points at the slot to fill next, so each parsed list is spliced onto the end and
    // the order of the given addresses is kept.
    addrinfo* head = nullptr;
    addrinfo** tail = &head;
    for (const std::string& address : addresses) {
        addrinfo hints{};
        // Numeric-only parsing never consults a real resolver; a string that is not an address
        // fails the expectation instead of being looked up.
        hints.ai_flags = AI_NUMERICHOST;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* entry = nullptr;
        EXPECT_EQ(::getaddrinfo(address.c_str(), nullptr, &hints, &entry), 0) << address;
        *tail = entry;
        // Walk to the end of the entries just appended, so the next address links after all of
        // them.
        while (*tail != nullptr) {
            tail = &(*tail)->ai_next;
        }
    }
    return head;
}

// What the scripted resolvers know, shared by all resolvers a factory makes.
class NameScript {
public:
    // Replaces any earlier script for the same host.
    void set(const std::string& host, std::vector<std::string> addresses)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_hosts[host] = std::move(addresses);
    }
    // Names without a script fail like an unknown name.
    std::shared_ptr<ResolvedAddresses> lookUp(const std::string& host, bool aaaaDisabled, Error& error)
    {
        // The lookup and its AAAA flag are counted before the script is checked, so failed lookups
        // also show in lookups() and aaaaDisabled().
        std::vector<std::string> addresses;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            ++m_lookups[host];
            m_aaaaDisabled.push_back(aaaaDisabled);
            const auto found = m_hosts.find(host);
            if (found == m_hosts.end()) {
                // The EAI_NONAME sub-code is what the tests compare for an unscripted host.
                error = Error(ErrorCode::ResolverError, EAI_NONAME, "Name or service not known");
                return nullptr;
            }
            // The address strings are copied under the lock; the addrinfo list is built only after
            // the lock is released.
            addresses = found->second;
        }
        // Each call builds a new result object, so two lookups of one host never return the same
        // object.
        return std::make_shared<ResolvedAddresses>(numericList(addresses));
    }
    int lookups(const std::string& host) const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        const auto found = m_lookups.find(host);
        // find rather than operator[], so asking about a host never looked up reads 0 without
        // adding it to the map.
        return found == m_lookups.end() ? 0 : found->second;
    }
    int totalLookups() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        int total = 0;
        for (const auto& [host, count] : m_lookups) {
            total += count;
        }
        return total;
    }
    // The AAAA flag each lookup was made with, in order.
    std::vector<bool> aaaaDisabled() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_aaaaDisabled;
    }

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::vector<std::string>> m_hosts;
    std::map<std::string, int> m_lookups;
    std::vector<bool> m_aaaaDisabled;
};

// Holds no addresses of its own: each resolve goes to the shared script, passing the AAAA flag and
// the error slot this class inherits from INameResolver.
class ScriptedNameResolver : public INameResolver {
public:
    explicit ScriptedNameResolver(std::shared_ptr<NameScript> script) : m_script(std::move(script)) {}
    std::shared_ptr<ResolvedAddresses> resolve(const std::string& host) override
    {
        return m_script->lookUp(host, m_aaaaDisabled, m_lastError);
    }

private:
    std::shared_ptr<NameScript> m_script;
};

// Real POSIX sockets; scripted name resolvers; a record of every socket asked for.
class ScriptedSocketFactory : public SocketFactory {
public:
    // One entry per createSocket or createUdpSocket call, in call order; made records whether a
    // socket came back.
    struct Request {
        bool tcp = true;
        uint16_t port = 0;
        uint8_t timeoutSeconds = 0;
        int sendBufferSize = 0;
        int receiveBufferSize = 0;
        bool made = false;
    };

    // Shared with every resolver this factory makes, so setting a host here also affects resolvers
    // already handed out.
    std::shared_ptr<NameScript> script = std::make_shared<NameScript>();
    // When set, no socket is made.
    bool refuseSockets = false;

    std::shared_ptr<ISocket> createSocket(std::shared_ptr<ResolvedAddresses> destination, uint16_t port,
                                          uint8_t timeoutSeconds, int sendBufferSize,
                                          int receiveBufferSize) override
    {
        std::shared_ptr<ISocket> socket =
            refuseSockets ? nullptr
                          : SocketFactory::createSocket(std::move(destination), port, timeoutSeconds,
                                                        sendBufferSize, receiveBufferSize);
        // Recorded after the attempt, so a refused or failed creation still leaves an entry, with
        // made false.
        record({true, port, timeoutSeconds, sendBufferSize, receiveBufferSize, socket != nullptr});
        return socket;
    }
    std::shared_ptr<ISocket> createUdpSocket(std::shared_ptr<ResolvedAddresses> destination, uint16_t port,
                                             uint8_t timeoutSeconds) override
    {
        std::shared_ptr<ISocket> socket =
            refuseSockets ? nullptr
                          : SocketFactory::createUdpSocket(std::move(destination), port, timeoutSeconds);
        // UDP requests record -1 for both buffer sizes, because the UDP path takes none.
        record({false, port, timeoutSeconds, -1, -1, socket != nullptr});
        return socket;
    }
    std::shared_ptr<INameResolver> createNameResolver() override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Counted under the same mutex as the request log, so readers on other threads see a
        // consistent value.
        ++m_resolversMade;
        return std::make_shared<ScriptedNameResolver>(script);
    }

    std::vector<Request> requests() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_requests;
    }
    // One per endpoint the cache created.
    int resolversMade() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_resolversMade;
    }

private:
    void record(Request request)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_requests.push_back(std::move(request));
    }

    mutable std::mutex m_mutex;
    std::vector<Request> m_requests;
    int m_resolversMade = 0;
};

// Only host, port and id are set; every other Server field keeps its default, and id defaults to
// -1.
inline Server serverAt(const std::string& host, uint16_t port, int32_t id = -1)
{
    Server server;
    server.host = host;
    server.port = port;
    server.id = id;
    return server;
}

}  // namespace Tavro::Testing
