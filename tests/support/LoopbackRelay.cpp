#include "LoopbackRelay.h"

#include "LoopbackPorts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {

namespace {

// Copies from `from` to `to` until either ends, then ends both.
void Pump(int from, int to)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = recv(from, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        ssize_t sent = 0;
        while (sent < n) {
            const ssize_t m = send(to, buffer + sent, size_t(n - sent), MSG_NOSIGNAL);
            if (m < 0 && errno == EINTR)
                continue;
            if (m <= 0)
                break;
            sent += m;
        }
        if (sent < n)
            break;
    }
    shutdown(from, SHUT_RDWR);
    shutdown(to, SHUT_RDWR);
}

} // namespace

// One client connection and its server connection, a thread each way.
struct LoopbackRelay::Link {
    Link(int c, int s) : client(c), server(s), up(Pump, c, s), down(Pump, s, c) {}
    ~Link()
    {
        End();
        up.join();
        down.join();
        close(client);
        close(server);
    }
    void End() const
    {
        shutdown(client, SHUT_RDWR);
        shutdown(server, SHUT_RDWR);
    }

    int client, server;
    std::thread up, down;
};

LoopbackRelay::LoopbackRelay()
{
    listenFd_ = ListenLoopback(64, &port_);
    acceptor_ = std::thread([this] { Accept(); });
}

LoopbackRelay::~LoopbackRelay()
{
    shutdown(listenFd_, SHUT_RDWR); // wakes the acceptor
    acceptor_.join();
    SetTarget(0);
    close(listenFd_);
}

void LoopbackRelay::SetTarget(int target)
{
    std::vector<std::shared_ptr<Link>> ended;
    {
        std::lock_guard<std::mutex> hold(lock_);
        target_ = target;
        if (target == 0)
            ended.swap(links_);
    }
    for (const auto &link : ended)
        link->End();
    ended.clear(); // joins the threads and closes the sockets
}

void LoopbackRelay::Accept()
{
    for (;;) {
        const int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return; // shut down
        }
        // Under the lock: once SetTarget(0) has returned no link is made.
        std::lock_guard<std::mutex> hold(lock_);
        const int server = target_ != 0 ? ConnectLoopback(target_) : -1;
        if (server < 0) {
            close(client); // the server is away
            continue;
        }
        links_.push_back(std::make_shared<Link>(client, server));
    }
}

} // namespace testsupport
