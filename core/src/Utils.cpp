/* Install directory, host name and process id. */
#include "LumoZepUtils.h"
#include "LumoZepMsg.h"
#include "LumoZepInternal.h"
#include "UtilsInternal.h"

#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

const char kDefaultInstallDir[] = "/opt/tarnwell";

std::once_flag install_dir_once;
std::string install_dir;
bool install_dir_usable = false;
std::once_flag install_dir_complaint_once;

std::once_flag host_name_once;
std::string host_name;

} // namespace

std::string _LumoZepInstallDirFromEnvironment()
{
    const char *value = getenv("TARNHOME");
    /* An empty value would turn every path into one under "/". */
    if (value == nullptr || value[0] == '\0')
        return kDefaultInstallDir;
    return value;
}

extern "C" const char *LumoZepGetCORVAHOME(void)
{
    std::call_once(install_dir_once, [] {
        install_dir = _LumoZepInstallDirFromEnvironment();
        install_dir_usable = access(install_dir.c_str(), R_OK | X_OK) == 0;
    });
    /* Logged outside call_once: the log may itself ask for the install
     * directory, and a nested call inside call_once would deadlock. */
    if (!install_dir_usable) {
        std::call_once(install_dir_complaint_once, [] {
            LumoZepMsgLog(LumoZepMSG_FATAL, "Failed to access CORVAHOME directory: %s",
                          install_dir.c_str());
        });
    }
    return install_dir.c_str();
}

extern "C" const char *LumoZepGetHostName(void)
{
    std::call_once(host_name_once, [] {
        char name[HOST_NAME_MAX + 1];
        if (gethostname(name, sizeof name) == 0) {
            /* gethostname need not terminate a name that fills the buffer. */
            name[HOST_NAME_MAX] = '\0';
            host_name = name;
        }
    });
    return host_name.c_str();
}

extern "C" LumoZepError _LumoZepGetPID(pid_t *pid)
{
    if (pid == nullptr)
        return LumoZepERROR_NULL_POINTER;
    pid_t id = getpid();
    if (id <= 0)
        return LumoZepERROR_COMMAND_FAILED;
    *pid = id;
    return LumoZepOK;
}
