// The bound on a poll's page fetches: a fetch ends once its poll has run as
// long as its poll interval (one-off checks, which have none, use
// kOneOffPollSeconds), however the server paces its bytes. The time-out of
// the test still bounds each single wait; this bounds their sum.
//
// The bound belongs to the fetch worker's thread while it runs one page
// (PollDeadlineScope): the socket reads of the page (pageSocketRead, the SSL
// reads, the answer wait) look at it without any change to their
// arguments.
#ifndef LUMO_HTTP_POLL_DEADLINE_H
#define LUMO_HTTP_POLL_DEADLINE_H

#include <string>

#include "HttpPage.h"
#include "LumoSocket.h"

namespace lumo::http {

// How long a one-off check (no poll interval) may fetch, in seconds.
constexpr int kOneOffPollSeconds = 600;

// Seconds the fetches of one poll of `query` may run: its poll interval,
// or kOneOffPollSeconds when it has none.
int PollBoundSeconds(const QueryNode *query);

// The failure text of a page whose fetch the bound ended.
std::string PollBoundMessage(const QueryNode *query);

// Sets the calling thread's bound to `deadline` (monotonic seconds; 0 for
// none) for its lifetime.
class PollDeadlineScope {
public:
    explicit PollDeadlineScope(long double deadline);
    ~PollDeadlineScope();
    PollDeadlineScope(const PollDeadlineScope &) = delete;
    PollDeadlineScope &operator=(const PollDeadlineScope &) = delete;
};

// The deadline of a page of `handle`: its start plus its query's bound.
long double PollDeadlineOf(const FetchPageHandle *handle);

// True once the calling thread's bound has passed (and from then on in the
// same scope): a read or wait that it cut short reports a time-out, and the
// fetch then names the bound as the cause.
bool PollDeadlinePassed();

// True when the bound ended a read or wait of this scope (or had passed
// when the fetch began); unlike PollDeadlinePassed it does not look at the
// clock, so a fetch that finished in time is not failed afterwards.
bool PollDeadlineCut();

// Puts pageSocketRead in the read slot of a plain socket just opened.
void usePollBoundReads(TCPsocket *sock);

// A wait of `limitMs` milliseconds shortened to what is left before the
// bound (0 when it has passed).
int WithinPollDeadline(int limitMs);

} // namespace lumo::http

extern "C" {

// The line read of a plain page connection: TCPsocketReadLine's results,
// with every receive and wait also ended by the thread's poll bound (a
// time-out, -2). Put in the socket's read slot after it was opened.
int pageSocketReadLine(TCPsocket *sock, char *buffer, int size, int closedFlag);
int pageSocketRead(TCPsocket *sock, char *buffer, int size);

}

#endif
