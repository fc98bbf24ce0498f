// The one line a failed start leaves on standard error.
#include "LumoMonitor.h"

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "LumoZepMsg.h"

extern "C" void reportStartFailure(void)
{
    // Once: the step that failed and the body that gives up may both say so.
    static std::atomic<bool> reported{false};
    if (reported.exchange(true))
        return;
    // Before the message log is set up, and with -messagelog stderr, the
    // Error line is on standard error already.
    FILE *log = LumoZepMsgGetStream();
    if (log == nullptr || log == stderr)
        return;
    char cause[1024];
    if (LumoZepMsgLastError(cause, sizeof cause) == 0)
        std::snprintf(cause, sizeof cause, "%s", "see the message log");
    // A service manager keeps standard error, not the message log file.
    std::fprintf(stderr, "%s: Monitor start failed - %s\n", program_invocation_short_name, cause);
    std::fflush(stderr);
}
