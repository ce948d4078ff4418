/*
 * Resolves one endpoint once and keeps the outcome. resolve runs the lookup, and when the record
 * asks for it the verification connections, under the endpoint lock. It records the outcome
 * through accept or fail, which append to the report and set the final state. Readers go through
 * the same lock.
 */
#include "engine/connect/SuiteServer.h"

#include "platform/log/Logger.h"
#include "platform/threads/ScopedLock.h"

namespace Tavro {

SuiteServer::SuiteServer(std::shared_ptr<ILock> lock, std::shared_ptr<ISocketFactory> socketFactory,
                         std::shared_ptr<INameResolver> nameResolver, const Server& server,
                         const BindSpec& bindSpec)
    : m_lock(std::move(lock)),
      m_socketFactory(std::move(socketFactory)),
      m_nameResolver(std::move(nameResolver)),
      m_server(server),
      m_bindSpec(bindSpec)
{
}

SuiteServer::~SuiteServer() = default;

Server SuiteServer::server() const
{
    return m_server;
}

SuiteServer::ResolutionState SuiteServer::resolve()
{
    ScopedLock guard(m_lock);
    // A finished endpoint returns its stored state; a second caller that waited on the lock lands
    // here once the first one has released it.
    if (m_state != Unresolved) {
        return static_cast<ResolutionState>(m_state);
    }
    m_state = Resolving;

    // Set before the lookup, so an endpoint marked ipv6Disabled asks for no AAAA records.
    m_nameResolver->setAAAADisabled(m_server.ipv6Disabled);
    if (m_server.host.empty()) {
        fail(Error(ErrorCode::NoAddress, "Host name is empty."));
        return Failed;
    }
    const std::shared_ptr<ResolvedAddresses> addresses = m_nameResolver->resolve(m_server.host);
    if (!addresses) {
        fail(m_nameResolver->lastError());
    } else if (m_server.verifyByConnecting == 0) {
        if (addresses->current() != nullptr) {
            accept(addresses);
        } else {
            fail(Error(ErrorCode::NoDestination, "Empty address list"));
        }
    } else {
        verify(addresses);
    }
    return static_cast<ResolutionState>(m_state);
}

void SuiteServer::verify(const std::shared_ptr<ResolvedAddresses>& addresses)
{
    // Bounded both by attempts and by addresses: with maxConnectAttempts 3 and two addresses, two
    // connections are tried; with 0 attempts none.
    for (int attempt = 0; attempt < m_server.maxConnectAttempts && addresses->current() != nullptr;
         ++attempt) {
        const Outcome<int32_t> opened = openSocket(addresses);
        if (opened.ok) {
            accept(addresses);
            return;
        }
        // The failing address is logged before next() moves the cursor. On success the cursor is
        // left alone, which keeps the accepted list on the accepted address.
        m_report.entries.push_back({addresses->currentText().value, opened.error});
        addresses->next();
    }
    // Only the failed attempts are in the report: none when no address was tried.
    m_state = Failed;
}

void SuiteServer::accept(const std::shared_ptr<ResolvedAddresses>& addresses)
{
    m_state = Resolved;
    m_addresses = addresses;
    m_report.entries.push_back({addresses->currentText().value, Error()});
}

void SuiteServer::fail(const Error& error)
{
    m_state = Failed;
    // Failures that happen before any address was chosen are recorded with empty address text.
    m_report.entries.push_back({std::string(), error});
}

SuiteServer::ResolutionState SuiteServer::state() const
{
    ScopedLock guard(m_lock);
    return static_cast<ResolutionState>(m_state);
}

std::shared_ptr<ResolvedAddresses> SuiteServer::addresses() const
{
    ScopedLock guard(m_lock);
    return m_addresses;
}

AddressResolutionReport SuiteServer::report() const
{
    ScopedLock guard(m_lock);
    if (m_state == Resolved || m_state == Failed) {
        return m_report;
    }
    return AddressResolutionReport();
}

Outcome<int32_t> SuiteServer::openSocket(const std::shared_ptr<ResolvedAddresses>& addresses)
{
    TAVRO_LOG(LogLevel::Info, "Opening socket to '%s'", addresses->currentText().value.c_str());
    const std::shared_ptr<ISocket> socket =
        m_socketFactory
            ? m_socketFactory->createSocket(addresses, m_server.port, m_server.connectTimeoutSeconds, -1, -1)
            : nullptr;
    if (!socket) {
        return Outcome<int32_t>::failure(Error(ErrorCode::SocketOpenFailed, "Cannot create socket"));
    }
    socket->setLocalBinding(m_bindSpec);
    // The socket goes out of scope here, which closes the verification connection.
    return socket->open();
}

}  // namespace Tavro
