// Clock, bounded waits and error texts of the socket library, shared with
// the layers that replace its read and write functions (SSL).
#ifndef LUMO_SOCKET_WAIT_H
#define LUMO_SOCKET_WAIT_H

#include <optional>
#include <string>

namespace lumosocket {

// Seconds on the monotonic clock (durations only); nullopt when the clock
// cannot be read.
std::optional<long double> monotonicSeconds();

// A time limit in seconds as a poll timeout in milliseconds: 0 for none,
// negative or NaN; rounded up so a small positive limit still waits;
// capped at INT_MAX.
int limitToMilliseconds(long double seconds);

// Waits for `events` on fd for at most timeoutMs, restarting after a signal
// with the time that is left. Returns poll's revents (> 0), 0 on time-out or
// -1 on error (errno kept).
int pollFor(int fd, short events, int timeoutMs);

// The system's text for an error number, or "Unkown network error".
std::string errorText(int error);

} // namespace lumosocket

#endif
