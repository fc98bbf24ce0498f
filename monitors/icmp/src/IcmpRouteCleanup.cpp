// The stop signals of pqa_m_icmp, caught from the program's first
// instruction. Until the mode is known a signal only sets the stop flag. In
// a one-shot test a signal before the poll runs (while standard input is
// read, the query checked, the socket made) writes the three result lines
// "ICMP echo failed - Stopped by a signal" and exits with status 1 at once;
// one that came before the mode was known does so as soon as it is. During
// the poll the first signal ends the poll, whose end writes the lines; a
// second ends the process at once, but never without the lines: whoever
// claims the output first (the poll's end, or that signal) writes them.
//
// The one-shot host route is removed on every way out the process sees:
// the normal end of the poll, and SIGINT, SIGTERM or SIGQUIT at any moment
// (the handler removes it itself, with one async-signal-safe ioctl). SIGKILL
// cannot be seen: the route then stays until removed by hand.
#include <net/route.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <ctime>

#include "IcmpMonitor.h"
#include "LumoMonitor.h"
#include "Transaction.h"

namespace {

enum RouteState { kNone, kAdding, kAdded, kTakenBySignal };

std::atomic<int> g_state{kNone};
// The one-shot result lines: kUnknown until the mode is known (and in
// daemon mode), kEarly while a one-shot test is prepared, kArmed while its
// poll runs, until the poll's end (kByPoll) or a signal (kBySignal) claims
// them.
enum OutputState { kUnknown, kEarly, kArmed, kBySignal, kByPoll };
std::atomic<int> g_output{kUnknown};
int g_socket = -1;
struct rtentry g_delete {};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler uses the state");

// The lines of a stopped test (0x1C between name and value), in one write;
// then the process ends with status 1. Async-signal-safe.
[[noreturn]] void WriteStoppedLinesAndExit()
{
    static const char kLines[] = "totalTime\x1c" "999999\nserviceLevel\x1c" "3\n"
                                 "resultString\x1c" "ICMP echo failed - Stopped by a signal\n";
    static_assert(TRANSX_FIELD_SEPARATOR == '\x1c', "the lines carry the transaction separator");
    ssize_t ignored = write(STDOUT_FILENO, kLines, sizeof kLines - 1);
    (void)ignored;
    _exit(1);
}

// Waits (bounded) for a signal that claimed the lines to end the process;
// should it somehow not, ends it here with the same status.
[[noreturn]] void AwaitSignalExit()
{
    for (int waited = 0; waited < 5000; ++waited) {
        const struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    _exit(1);
}

void OnStopSignal(int sig)
{
    const int savedErrno = errno;
    if (g_state.exchange(kTakenBySignal) == kAdded)
        ioctl(g_socket, SIOCDELRT, &g_delete);
    int early = kEarly;
    if (g_output.compare_exchange_strong(early, kBySignal))
        WriteStoppedLinesAndExit();
    if (__atomic_load_n(&signal_flag, __ATOMIC_SEQ_CST) != 0) {
        // The second signal: the route is gone already. The lines are
        // written here unless the poll's end is writing them (it then
        // exits on its own within moments), or the mode is not yet known
        // (the stop flag says what to do once it is).
        int armed = kArmed;
        if (g_output.compare_exchange_strong(armed, kBySignal))
            WriteStoppedLinesAndExit();
        errno = savedErrno;
        return;
    }
    __atomic_store_n(&signal_flag, sig, __ATOMIC_SEQ_CST);
    errno = savedErrno;
}

} // namespace

void icmpRouteArm(int socket, const struct rtentry &removal)
{
    g_socket = socket;
    g_delete = removal;
    g_state.store(kAdding);
}

int icmpRouteAdded()
{
    int expected = kAdding;
    return g_state.compare_exchange_strong(expected, kAdded) ? 1 : 0;
}

int icmpRouteTake()
{
    const int state = g_state.exchange(kNone);
    return state == kAdded || state == kAdding ? 1 : 0;
}

int icmpCatchStopSignals()
{
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaddset(&action.sa_mask, SIGQUIT);
    int failed = 0;
    for (int sig : {SIGINT, SIGTERM, SIGQUIT})
        failed |= sigaction(sig, &action, nullptr) != 0 ? 1 : 0;
    return failed ? -1 : 0;
}

void icmpOneShotStopsAtOnce()
{
    int state = kUnknown;
    if (!g_output.compare_exchange_strong(state, kEarly))
        return;
    // A signal that came before the mode was known.
    if (__atomic_load_n(&signal_flag, __ATOMIC_SEQ_CST) == 0)
        return;
    state = kEarly;
    if (g_output.compare_exchange_strong(state, kByPoll))
        WriteStoppedLinesAndExit();
    AwaitSignalExit();
}

void icmpOneShotPollStarts()
{
    int state = kEarly;
    if (g_output.compare_exchange_strong(state, kArmed) || state != kBySignal)
        return;
    AwaitSignalExit();
}

void icmpClaimOneShotOutput()
{
    for (int from : {kEarly, kArmed}) {
        int state = from;
        if (g_output.compare_exchange_strong(state, kByPoll))
            return;
        if (state == kBySignal)
            AwaitSignalExit();
    }
}
