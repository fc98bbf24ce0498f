/*
 * Loopback ports for tests: one that was free a moment ago, ones held for a
 * peer, and waiting until a child listens on one.
 */
#ifndef LUMO_TEST_SUPPORT_LOOPBACK_PORTS_H
#define LUMO_TEST_SUPPORT_LOOPBACK_PORTS_H

#include "ChildProcess.h"

#include <chrono>

namespace testsupport {

// A port of 127.0.0.1 that was free a moment ago (bound to 0 and released).
// Another process may take it first: starters retry on a clash, and make
// sure the listener they find is their peer's (WaitUntilAccepting). Where
// the peer can, let it choose its own port and report it; where the port
// must outlive the server, hold it with a LoopbackRelay (or a ReservedPort,
// for a server that binds with SO_REUSEADDR).
int FreePort();

// A port of 127.0.0.1 held for this object's life with nothing listening
// on it: connections to it are refused, and no other process can take it.
class ClosedPort {
public:
    ClosedPort(); // throws SupportError when it cannot bind
    ~ClosedPort();
    ClosedPort(const ClosedPort &) = delete;
    ClosedPort &operator=(const ClosedPort &) = delete;

    int Port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A port of 127.0.0.1 held for a server the test starts on it later, or
// stops and starts again on it: while no server listens, connections to it
// are refused. The hold is bound with SO_REUSEADDR and never listens, so a
// server that sets SO_REUSEADDR too (as the bridge does) binds and listens
// on it while it is held; a process binding without SO_REUSEADDR, or asking
// for any free port, never gets it.
class ReservedPort {
public:
    ReservedPort(); // throws SupportError when it cannot bind
    ~ReservedPort();
    ReservedPort(const ReservedPort &) = delete;
    ReservedPort &operator=(const ReservedPort &) = delete;

    int Port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A TCP socket listening on 127.0.0.1 at an ephemeral port (its port in
// *port) with `backlog`; throws SupportError when it cannot be made.
int ListenLoopback(int backlog, int *port);

// A blocking TCP connection to 127.0.0.1:port, or -1 (errno says why).
int ConnectLoopback(int port);

// True once 127.0.0.1:port accepts a connection.
bool Accepting(int port);

// True once 127.0.0.1:port accepts a connection on a socket that `process`
// (or a process of its group) holds, while it runs: another process that
// took the port first is never taken for it. False when it ended or `limit`
// passed (generous: the wait ends as soon as the peer listens).
bool WaitUntilAccepting(ChildProcess &process, int port, std::chrono::milliseconds limit = 60000ms);

} // namespace testsupport

#endif
