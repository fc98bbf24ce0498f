// Clock, bounded waits and error texts of the SSL layer.
#include "SslInternal.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <ctime>
#include <poll.h>

namespace httpssl {

// Gives the SSL layer a monotonic clock, a conversion from seconds to poll timeouts, and a poll
// wait that resumes after a signal with only the time still left, measured on that clock so
// wall-clock changes cannot stretch it.
std::optional<long double> monotonicSeconds()
{
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return std::nullopt;
    return static_cast<long double>(now.tv_sec) + static_cast<long double>(now.tv_nsec) / 1e9L;
}

int limitToMilliseconds(long double seconds)
{
    if (!(seconds > 0))  // also NaN
        return 0;
    // Rounding up keeps a tiny remainder from becoming a zero timeout: 0.0004 s is 0.4 ms and
    // gives 1.
    const long double ms = std::ceil(seconds * 1000.0L);
    return ms >= static_cast<long double>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

int pollFor(int fd, short events, int timeoutMs)
{
    const auto start = monotonicSeconds();
    int left = timeoutMs;
    for (;;) {
        pollfd p{fd, events, 0};
        const int r = poll(&p, 1, left);
        if (r > 0)
            return p.revents;
        if (r == 0)
            return 0;
        if (errno != EINTR)
            return -1;
        const auto now = monotonicSeconds();
        if (!start || !now)
            return 0;
        const long double spentMs = (*now - *start) * 1000.0L;
        if (spentMs >= static_cast<long double>(timeoutMs))
            return 0;
        // Dropping the fraction of the spent time means the resumed wait never ends early.
        left = timeoutMs - static_cast<int>(spentMs);
    }
}

std::string errorText(int error)
{
    char buffer[256];
    return TCPsocketErrorText(error, buffer, sizeof(buffer));
}

} // namespace httpssl
