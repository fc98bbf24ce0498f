// The one-shot host route is removed on every way out the process sees:
// the normal end of the poll, and SIGINT, SIGTERM or SIGQUIT at any moment
// (the handler removes it itself, with one async-signal-safe ioctl, then the
// poll ends and the process exits with status 1). SIGKILL cannot be seen:
// the route then stays until removed by hand.
#include <net/route.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include "IcmpMonitor.h"
#include "LumoMonitor.h"

namespace {

enum RouteState { kNone, kAdding, kAdded, kTakenBySignal };

std::atomic<int> g_state{kNone};
int g_socket = -1;
struct rtentry g_delete {};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler uses the state");

void OnStopSignal(int sig)
{
    const int savedErrno = errno;
    if (g_state.exchange(kTakenBySignal) == kAdded)
        ioctl(g_socket, SIOCDELRT, &g_delete);
    if (__atomic_load_n(&signal_flag, __ATOMIC_SEQ_CST) != 0)
        _exit(1); // the second signal: the route is gone already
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
    for (int sig : {SIGINT, SIGTERM, SIGQUIT})
        failed |= sigaction(sig, &action, nullptr) != 0 ? 1 : 0;
    return failed ? -1 : 0;
}
