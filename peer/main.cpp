// linkgauge-peer: a local test server that speaks the client's control protocol.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>

#include "peer/Peer.h"
#include "peer/PeerOptions.h"

int main(int argc, char** argv)
{
    using namespace Tavro::Peer;

    // A parse error exits with status 2 after printing the message and the usage; a failed start
    // exits with status 1.
    ParsedOptions parsed = parsePeerOptions(argc, argv);
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "linkgauge-peer: %s\n\n%s", parsed.error.c_str(), peerUsage().c_str());
        return 2;
    }
    if (parsed.help) {
        std::fputs(peerUsage().c_str(), stdout);
        return 0;
    }

    // Every thread inherits the blocked set, so the signals reach only the sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // The mask must be set before the Peer below exists, because a thread created earlier would
    // keep the old mask and could take the signal.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a closed socket then fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    Peer peer(parsed.options);
    std::string error;
    if (!peer.start(error)) {
        std::fprintf(stderr, "linkgauge-peer: %s\n", error.c_str());
        return 1;
    }

    // One line lists each bound address, then each HTTP server's URL, then the services' URL when
    // there are services.
    std::string ready = "linkgauge-peer ready on";
    for (const SocketAddress& address : peer.boundAddresses()) {
        ready += ' ';
        ready += endpointText(address);
    }
    for (const auto& http : peer.httpServers()) {
        ready += ' ';
        ready += http->url("");
    }
    if (const auto* services = peer.services()) {
        ready += ' ';
        ready += services->url("");
    }
    std::printf("%s\n", ready.c_str());
    // The line is flushed because stdout is fully buffered when it is a pipe, and a reader is
    // waiting for it.
    std::fflush(stdout);

    int received = 0;
    // Blocks until SIGINT or SIGTERM arrives; the peer is then stopped and the process exits with
    // status 0.
    sigwait(&stopSignals, &received);
    peer.stop();
    std::fprintf(stderr, "linkgauge-peer stopped\n");
    std::fflush(stderr);
    return 0;
}
