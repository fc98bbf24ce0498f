// The one-shot host route is removed on every way out the process sees:
// the normal end of the poll, and SIGINT, SIGTERM or SIGQUIT at any moment
// (the handler removes it itself, with one async-signal-safe ioctl, then the
// poll ends and the process exits with status 1). SIGKILL cannot be seen:
// the route then stays until removed by hand. A second signal ends the
// process at once, but never without the three result lines: whoever
// claims the output first (the poll's end, or that signal) writes them.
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
// The one-shot result lines: kUnarmed without the one-shot handlers, then
// kArmed until the poll's end (kByPoll) or a second signal (kBySignal)
// claims them.
enum OutputState { kUnarmed, kArmed, kBySignal, kByPoll };
std::atomic<int> g_output{kUnarmed};
int g_socket = -1;
struct rtentry g_delete {};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler uses the state");

void OnStopSignal(int sig)
{
    const int savedErrno = errno;
    if (g_state.exchange(kTakenBySignal) == kAdded)
        ioctl(g_socket, SIOCDELRT, &g_delete);
    if (__atomic_load_n(&signal_flag, __ATOMIC_SEQ_CST) != 0) {
        // The second signal: the route is gone already. The lines are
        // written here unless the poll's end is writing them (it then
        // exits on its own within moments).
        int armed = kArmed;
        if (!g_output.compare_exchange_strong(armed, kBySignal)) {
            errno = savedErrno;
            return;
        }
        // The one-shot result lines of a stopped poll (0x1C between name
        // and value), in one write.
        static const char kLines[] = "totalTime\x1c" "999999\nserviceLevel\x1c" "3\n"
                                     "resultString\x1c" "ICMP echo failed - Stopped by a signal\n";
        static_assert(TRANSX_FIELD_SEPARATOR == '\x1c', "the lines carry the transaction separator");
        ssize_t ignored = write(STDOUT_FILENO, kLines, sizeof kLines - 1);
        (void)ignored;
        _exit(1);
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

int icmpInstallOneShotSignals()
{
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaddset(&action.sa_mask, SIGQUIT);
    int failed = 0;
    g_output.store(kArmed);
    for (int sig : {SIGINT, SIGTERM, SIGQUIT})
        failed |= sigaction(sig, &action, nullptr) != 0 ? 1 : 0;
    return failed ? -1 : 0;
}

void icmpClaimOneShotOutput()
{
    int state = kArmed;
    if (g_output.compare_exchange_strong(state, kByPoll) || state != kBySignal)
        return;
    // A second signal is writing the lines and ends the process; should it
    // somehow not, the process ends here with the same status.
    for (int waited = 0; waited < 5000; ++waited) {
        const struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    _exit(1);
}
