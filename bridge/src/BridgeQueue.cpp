// The bridge queue's life: started with the modules and the listener, and
// at the end either removed (every module has every item) or kept for the
// next start.
#include "Bridge.h"
#include "ModuleHistory.h"
#include "ModuleRecord.h"

#include <atomic>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "LumoSAF.h"
#include "LumoZepMsg.h"

namespace {

// Why a queue file could not be made, as far as its folder tells.
std::string QueueFolderProblem(const std::string &file)
{
    const size_t slash = file.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    struct stat status = {};
    if (stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return "its folder " + folder + " does not exist";
    if (access(folder.c_str(), W_OK | X_OK) != 0)
        return "its folder " + folder + " is not writable";
    return "see the queue's error above";
}

// 1 once queue, modules and listener have all started.
std::atomic<bool> g_started{false};

} // namespace

using namespace lumo::bridge;

extern "C" int startBridgeQueue(void)
{
    const Settings &s = settings();
    const int queue = safStartQ(s.qFile.c_str(), s.qSize, s.noRecover == 1 ? 0 : 1);
    if (queue == -1) {
        LumoZepMsgLog(LumoZepMSG_INFO, "Couldn't start the bridge queue");
        if (s.qSize < SAF_MIN_FILE_SIZE)
            failStart("QSize %u is below the queue's least size of %u bytes", s.qSize, SAF_MIN_FILE_SIZE);
        else
            failStart("the queue file %s (QFile) cannot be made or opened - %s", s.qFile.c_str(),
                      QueueFolderProblem(s.qFile).c_str());
        return 0;
    }
    // Every event in the queue was acknowledged to its monitor: an add
    // waits for room rather than overwrite one that a module taking events
    // has not taken. A module that has taken nothing for a while (or whose
    // event failed, ModuleDispatch.cpp) holds nobody back.
    safKeepUnread(queue);
    safSetStallLimit(queue, lumo::bridge::kStallLimitMs);
    setBridgeQueue(queue);
    if (!loadModules())
        return 0;
    if (!startListener())
        return 0;
    g_started.store(true);
    tellServiceManagerReady();
    return 1;
}

extern "C" int waitForShutdown(void)
{
    if (listenerStarted()) {
        LumoZepMsgLog(LumoZepMSG_INFO, "Waiting for server socket to end");
        joinListener();
    }
    setReceiversDone();
    LumoZepMsgLog(LumoZepMSG_INFO, "Waiting for modules to end");
    joinModules();

    const int queue = bridgeQueue();
    if (queue < 0)
        return 1; // never started: the file (if any) is not ours to touch
    const Settings &s = settings();
    if (g_started.load() && modulesOweNothing()) {
        LumoZepMsgLog(LumoZepMSG_INFO, "Removing queue");
        safStopQ(queue);
        safRemoveQ(queue);
        removeModuleHistory();
    } else {
        // Undelivered items come back at the next start.
        safStopQ(queue);
        LumoZepMsgLog(LumoZepMSG_INFO, "Keeping queue %s - %s", s.qFile.c_str(),
                      g_started.load() ? "not every event has reached every module" : "the bridge did not start");
    }
    setBridgeQueue(-1);
    return 1;
}
