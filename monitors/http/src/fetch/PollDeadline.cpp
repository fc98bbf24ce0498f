// The bound on a poll's page fetches, and the plain line read that keeps it.
#include "PollDeadline.h"

#include <cstdio>
#include <cstdlib>

#include "HttpTest.h"
#include "LumoSocketLines.h"
#include "LumoSocketWait.h"

namespace lumo::http {

namespace {

struct ThreadBound {
    long double deadline = 0; // monotonic seconds; 0: none
    bool passed = false;
};

thread_local ThreadBound t_bound;

} // namespace

int PollBoundSeconds(const QueryNode *query)
{
    const char *text = query != nullptr ? query_node_get(query, QUERY_SLOT_POLL_INTERVAL) : nullptr;
    const long seconds = text != nullptr ? strtol(text, nullptr, 10) : 0;
    return seconds > 0 && seconds < 100L * 365 * 86400 ? static_cast<int>(seconds) : kOneOffPollSeconds;
}

std::string PollBoundMessage(const QueryNode *query)
{
    char text[96];
    snprintf(text, sizeof text, "Poll period of %d seconds exceeded", PollBoundSeconds(query));
    return text;
}

PollDeadlineScope::PollDeadlineScope(long double deadline)
{
    t_bound = ThreadBound{deadline, false};
}

PollDeadlineScope::~PollDeadlineScope()
{
    t_bound = ThreadBound{};
}

long double PollDeadlineOf(const FetchPageHandle *handle)
{
    if (handle == nullptr || handle->started <= 0)
        return 0;
    return handle->started + PollBoundSeconds(handle->query);
}

bool PollDeadlinePassed()
{
    if (t_bound.passed)
        return true;
    if (t_bound.deadline <= 0)
        return false;
    const auto now = lumosocket::monotonicSeconds();
    if (now && *now >= t_bound.deadline)
        t_bound.passed = true;
    return t_bound.passed;
}

bool PollDeadlineCut()
{
    return t_bound.passed;
}

void usePollBoundReads(TCPsocket *sock)
{
    if (sock != nullptr && sock->socketType == TCPSOCKET_TYPE_TCP && sock->readFunction == TCPsocketRead)
        sock->readFunction = pageSocketRead;
}

int WithinPollDeadline(int limitMs)
{
    if (t_bound.deadline <= 0)
        return limitMs;
    if (PollDeadlinePassed())
        return 0;
    const auto now = lumosocket::monotonicSeconds();
    if (!now)
        return limitMs;
    const long double left = (t_bound.deadline - *now) * 1000.0L;
    // Rounded up, so the wait ends at or after the bound, never just before.
    const int leftMs = left >= static_cast<long double>(limitMs) ? limitMs : static_cast<int>(left) + 1;
    return leftMs < limitMs ? leftMs : limitMs;
}

namespace {

// One receive of the plain stream, as the socket library's own, its waits
// (and a stream that keeps coming) also ended by the poll's bound.
int receiveWithinPoll(TCPsocket *sock, char *to, int space)
{
    return lumosocket::receivePlainWithin(sock, to, space, WithinPollDeadline);
}

} // namespace

} // namespace lumo::http

extern "C" int pageSocketReadLine(TCPsocket *sock, char *buffer, int size, int closedFlag)
{
    const bool open = sock != nullptr && sock->fd > 0;
    return lumosocket::readLineThrough(sock, buffer, size, closedFlag, open, lumo::http::receiveWithinPoll,
                                       "TCPsocketRead: tcp_error");
}

extern "C" int pageSocketRead(TCPsocket *sock, char *buffer, int size)
{
    return pageSocketReadLine(sock, buffer, size, 0);
}
