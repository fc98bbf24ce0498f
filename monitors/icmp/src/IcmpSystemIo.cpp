// The engine's view of the real system: sendto, poll and recvfrom on the
// raw socket, IP_TOS, the clocks and bounded sleeps.
#include <netinet/ip.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "IcmpEngine.h"
#include "LumoUtil.h"

namespace {

class SystemIcmpIo final : public IcmpIo {
public:
    ssize_t sendTo(int socket, const void *bytes, size_t length, const struct sockaddr_in &to) override
    {
        return sendto(socket, bytes, length, 0, reinterpret_cast<const struct sockaddr *>(&to), sizeof to);
    }

    void setTypeOfService(int socket, int tos) override
    {
        setsockopt(socket, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
    }

    ssize_t receive(int socket, uint8_t *buffer, size_t size, struct sockaddr_in *from, int timeoutMs) override
    {
        struct pollfd p[2] {};
        p[0].fd = socket;
        p[0].events = POLLIN;
        p[1].fd = wake_;
        p[1].events = POLLIN;
        const int ready = poll(p, wake_ >= 0 ? 2 : 1, timeoutMs);
        if (ready <= 0)
            return ready == 0 ? 0 : (errno == EINTR ? 0 : -1);
        if ((p[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) {
            uint64_t count = 0;
            if (read(wake_, &count, sizeof count) < 0) {
            }
            return 0; // woken for a stop: the caller looks at its flags
        }
        socklen_t length = sizeof *from;
        const ssize_t n = recvfrom(socket, buffer, size, 0, reinterpret_cast<struct sockaddr *>(from), &length);
        if (n == 0) {
            errno = 0;
            return -2; // a datagram socket never reads 0 unless something is wrong
        }
        return n;
    }

    void wakeReceiver() override
    {
        const uint64_t one = 1;
        if (wake_ >= 0 && write(wake_, &one, sizeof one) < 0) {
        }
    }

    long double now() override { return currentTimeSeconds(); }

    time_t wallSeconds() override { return time(nullptr); }

    void sleepMs(int milliseconds) override
    {
        if (milliseconds <= 0)
            return;
        struct timespec left {milliseconds / 1000, long(milliseconds % 1000) * 1000000L};
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }

private:
    int wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
};

} // namespace

IcmpIo &systemIcmpIo()
{
    static SystemIcmpIo io;
    return io;
}
