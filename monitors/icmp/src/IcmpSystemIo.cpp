// The engine's view of the real system: sendto, poll and recvfrom on the
// raw socket, IP_TOS, the clocks and bounded sleeps.
#include <netinet/ip.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

    ssize_t receive(int socket, uint8_t *buffer, size_t size, struct sockaddr_in *from, int timeoutMs,
                    long double *receivedAt) override
    {
        *receivedAt = -1;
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
        // The receive time is the kernel's stamp of the datagram (the socket
        // asks for SO_TIMESTAMPNS): the thread's wake-up does not count in
        // the round trip.
        struct iovec part {buffer, size};
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct timespec))];
        struct msghdr message {};
        message.msg_name = from;
        message.msg_namelen = sizeof *from;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(socket, &message, 0);
        if (n == 0) {
            errno = 0;
            return -2; // a datagram socket never reads 0 unless something is wrong
        }
        if (n < 0)
            return n;
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                struct timespec stamp;
                memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                *receivedAt = (long double)stamp.tv_sec + (long double)stamp.tv_nsec / 1e9L;
            }
        }
        return n;
    }

    void wakeReceiver() override
    {
        const uint64_t one = 1;
        if (wake_ >= 0 && write(wake_, &one, sizeof one) < 0) {
        }
    }

    // The same clock as the kernel's receive stamps, to the nanosecond.
    long double now() override
    {
        struct timespec t {};
        if (clock_gettime(CLOCK_REALTIME, &t) != 0)
            return currentTimeSeconds();
        return (long double)t.tv_sec + (long double)t.tv_nsec / 1e9L;
    }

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
