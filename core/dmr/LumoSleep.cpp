// Millisecond sleep and the library version.
#include "LumoDmr.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

extern "C" {

int LumoCPUProtectWait(int ms)
{
    if (ms <= 0)
        return 0;
    struct timespec wait;
    wait.tv_sec = ms / 1000;
    wait.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // A signal ends the wait early; the caller learns it from -1.
    return nanosleep(&wait, nullptr) == 0 ? 0 : -1;
}

const char *LumoDmr_getversion(void)
{
    static const struct Version {
        char text[16];
        Version() { std::snprintf(text, sizeof text, "%d.%d", 1, 0); }
    } version;
    return version.text;
}

}  // extern "C"
