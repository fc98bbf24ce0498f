// The features' hooks: none yet. The monitor runs without HTML discovery,
// authentication, cookies, dynamic pairs and saved pages until this installs
// them.
#include "HttpExtensions.h"

extern "C" {

LumoMutex cookie_lock = nullptr;
HttpMonitorExtensions httpMonitorExtensions = {};

void httpInstallExtensions(void)
{
    httpPageExtensions = HttpPageExtensions{};
    httpMonitorExtensions = HttpMonitorExtensions{};
}

} // extern "C"
