#pragma once

#include "config/Server.h"
#include "platform/errors/Error.h"

namespace Tavro {

// A connection strategy's answer: the server a new connection goes to, or why there is none.
// On success `error` is the no-error record; on refusal `server` is a default record.
struct ConnectionChoice {
    ConnectionChoice(bool ok, const Server& server, const Error& error) : ok(ok), server(server), error(error)
    {
    }

    bool ok;
    Server server;
    Error error;
};

}  // namespace Tavro
