/*
 * A loopback port the test holds for as long as it needs it, in front of a
 * server that may stop and start again: clients are given the relay's port,
 * so no other process can take it while the server is away.
 *
 *   testsupport::LoopbackRelay relay;       // listening on 127.0.0.1:relay.Port()
 *   relay.SetTarget(serverPort);            // connections from now on go there
 *   relay.SetTarget(0);                     // the server is away: the open
 *                                           // connections are closed, new ones
 *                                           // accepted and closed at once
 *
 * Every connection is passed on byte for byte, in both directions, until
 * either side closes it; then both are closed.
 */
#ifndef LUMO_TEST_SUPPORT_LOOPBACK_RELAY_H
#define LUMO_TEST_SUPPORT_LOOPBACK_RELAY_H

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport {

class LoopbackRelay {
public:
    // Throws SupportError when it cannot listen.
    LoopbackRelay();
    ~LoopbackRelay();
    LoopbackRelay(const LoopbackRelay &) = delete;
    LoopbackRelay &operator=(const LoopbackRelay &) = delete;

    int Port() const { return port_; }
    // Where the connections accepted from now on go (127.0.0.1:target);
    // 0: nowhere, and every open connection is closed before this returns.
    void SetTarget(int target);

private:
    struct Link;

    void Accept();

    int listenFd_ = -1;
    int port_ = 0;
    std::mutex lock_; // target_ and links_
    int target_ = 0;
    std::vector<std::shared_ptr<Link>> links_;
    std::thread acceptor_;
};

} // namespace testsupport

#endif
