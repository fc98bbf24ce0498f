// Clock, bounded waits, error texts and the property reads of the socket
// library.
#include "SocketInternal.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>

#include "LumoZepMsg.h"
#include "LumoZepProp.h"

namespace lumosocket {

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
        // A signal: wait on only for what is left of the limit.
        const auto now = monotonicSeconds();
        if (!start || !now)
            return 0;
        const long double spentMs = (*now - *start) * 1000.0L;
        if (spentMs >= static_cast<long double>(timeoutMs))
            return 0;
        left = timeoutMs - static_cast<int>(spentMs);
    }
}

std::string errorText(int error)
{
    char buffer[256];
    return TCPsocketErrorText(error, buffer, sizeof(buffer));
}

int addRouteProperty()
{
    int value = 0;
    const LumoZepError status = LumoZepPropGetValue("AddRoute", &value);
    if (status != LumoZepOK) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to retrieve value for property %s - %s", "AddRoute",
                      LumoZepStrError(status));
        return 0;
    }
    return value;
}

std::string ipAddressProperty()
{
    char *value = nullptr;
    const LumoZepError status = LumoZepPropGetValue("IpAddress", &value);
    if (status != LumoZepOK) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to retrieve value for property %s - %s", "IpAddress",
                      LumoZepStrError(status));
        return std::string();
    }
    std::string text = value != nullptr ? value : "";
    free(value);
    return text;
}

} // namespace lumosocket

extern "C" const char *TCPsocketErrorText(int error, char *buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
        return "";
    // GNU strerror_r: the text may live in static storage or in buffer.
    const char *text = error != 0 ? strerror_r(error, buffer, size) : nullptr;
    if (text == nullptr || *text == '\0' || strncmp(text, "Unknown error", 13) == 0)
        text = "Unkown network error";
    if (text != buffer) {
        strncpy(buffer, text, size - 1);
        buffer[size - 1] = '\0';
    }
    return buffer;
}
