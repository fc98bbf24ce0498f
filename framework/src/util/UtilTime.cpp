// The wall clock with microseconds, and the calling thread's id.
#include "LumoUtil.h"

#include <time.h>

extern "C" long double currentTimeSeconds(void)
{
    struct timespec now {};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        return -1.0L;
    return static_cast<long double>(now.tv_sec) + static_cast<long double>(now.tv_nsec / 1000) / 1000000.0L;
}

extern "C" pthread_t currentThreadId(void)
{
    return pthread_self();
}
