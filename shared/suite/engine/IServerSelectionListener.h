#pragma once

#include <cstdint>

namespace Tavro {

class Server;
class Error;
class SuiteContext;
class ServerSelectionResult;

// Events of server selection; called only on the thread that runs the selection.
class IServerSelectionListener {
public:
    virtual void onHostStart(const Server& /*server*/) {}
    virtual void onHostEnd(const Server& /*server*/, int64_t /*latencyMicros*/) {}
    virtual void onHostFail(const Server& /*server*/, const Error& /*error*/) {}
    virtual void reservedHook() {}
    virtual void onSelectionStart(unsigned /*candidates*/) {}
    virtual void onSelectionEnd(SuiteContext& /*context*/) {}
    virtual void onFailure(const ServerSelectionResult& /*result*/) {}
    // Hands the result to onFailure, so an implementation that overrides only that still sees it.
    virtual void onSelectionFailed(const ServerSelectionResult& result) { onFailure(result); }
    virtual ~IServerSelectionListener() {}
};

}  // namespace Tavro
