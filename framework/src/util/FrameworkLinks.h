// Framework calls that these small routines make into parts linked beside
// them (status events, the scheduler).
#ifndef LUMO_FRAMEWORK_LINKS_H
#define LUMO_FRAMEWORK_LINKS_H

#include "LumoStatus.h"

extern "C" {
// Returns once no connection thread (running test) is left. Declared weak so
// these routines also link into programs and tests without the scheduler;
// there nothing can be running and the wait is skipped.
void waitForConnectionThreads(void) __attribute__((weak));
}

namespace lumo::links {

// The status event "Out of memory." (severity 4, service "VDX").
inline void PostOutOfMemory()
{
    post_status_event("Out of memory.", 4, "VDX");
}

inline void WaitForNoRunningTests()
{
    if (waitForConnectionThreads != nullptr)
        waitForConnectionThreads();
}

} // namespace lumo::links

#endif
