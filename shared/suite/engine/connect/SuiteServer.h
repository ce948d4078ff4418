#pragma once

#include <cstdint>
#include <memory>

#include "config/Server.h"
#include "engine/connect/AddressResolutionReport.h"
#include "platform/errors/Outcome.h"
#include "platform/net/BindSpec.h"
#include "platform/net/NameResolver.h"
#include "platform/net/ResolvedAddresses.h"
#include "platform/net/SocketFactory.h"
#include "platform/threads/ILock.h"

namespace Tavro {

// One test-server endpoint (host and port), shared by every stage of a suite. The first resolve
// looks the host up once and, unless the record says otherwise, tries up to maxConnectAttempts of
// its addresses with a verification connection; the accepted address list and every attempt are
// kept for the rest of the suite. Both end states are final: an endpoint that failed keeps failing.
//
// Threads: resolve holds m_lock for the whole resolution, so the first caller resolves while the
// others wait and then see the final state. After that the accepted list is only read: its cursor
// stays on the accepted address, and the sockets opened to it share the list.
class SuiteServer {
public:
    enum ResolutionState : int32_t {
        Unresolved = 0,
        Resolving = 1,
        Resolved = 2,
        Failed = 3,
    };

    // `bindSpec` is the suite's local bind choice, applied to the verification connections too,
    // so that an address counts as reachable only through the route the stages will use.
    SuiteServer(std::shared_ptr<ILock> lock, std::shared_ptr<ISocketFactory> socketFactory,
                std::shared_ptr<INameResolver> nameResolver, const Server& server,
                const BindSpec& bindSpec = BindSpec());
    virtual ~SuiteServer();

    SuiteServer(const SuiteServer&) = delete;
    SuiteServer& operator=(const SuiteServer&) = delete;

    Server server() const;
    // The first call resolves; every later call returns the state it left.
    ResolutionState resolve();
    ResolutionState state() const;
    // The accepted list, positioned on the accepted address; empty unless Resolved.
    std::shared_ptr<ResolvedAddresses> addresses() const;
    // A copy of the attempts once Resolved or Failed; empty before.
    AddressResolutionReport report() const;

    // One verification connection to the current address of `addresses`, closed again on return.
    virtual Outcome<int32_t> openSocket(const std::shared_ptr<ResolvedAddresses>& addresses);

private:
    void verify(const std::shared_ptr<ResolvedAddresses>& addresses);
    void accept(const std::shared_ptr<ResolvedAddresses>& addresses);
    void fail(const Error& error);

    std::shared_ptr<ILock> m_lock;
    std::shared_ptr<ISocketFactory> m_socketFactory;
    std::shared_ptr<INameResolver> m_nameResolver;
    const Server m_server;
    const BindSpec m_bindSpec;
    int32_t m_state = Unresolved;
    std::shared_ptr<ResolvedAddresses> m_addresses;
    AddressResolutionReport m_report;
};

}  // namespace Tavro
