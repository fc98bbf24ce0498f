/*
 * Loopback ports for tests: one that was free a moment ago, and waiting until
 * a child listens on one.
 */
#ifndef LUMO_TEST_SUPPORT_LOOPBACK_PORTS_H
#define LUMO_TEST_SUPPORT_LOOPBACK_PORTS_H

#include "ChildProcess.h"

#include <chrono>

namespace testsupport {

// A port of 127.0.0.1 that was free a moment ago (bound to 0 and released).
// Another process may take it first: starters retry on a clash.
int FreePort();

// A TCP socket listening on 127.0.0.1 at an ephemeral port (its port in
// *port) with `backlog`; throws SupportError when it cannot be made.
int ListenLoopback(int backlog, int *port);

// True once 127.0.0.1:port accepts a connection.
bool Accepting(int port);

// True once 127.0.0.1:port accepts a connection while `process` runs; false
// when it ended or `limit` passed.
bool WaitUntilAccepting(ChildProcess &process, int port, std::chrono::milliseconds limit = 10000ms);

} // namespace testsupport

#endif
