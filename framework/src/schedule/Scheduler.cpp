// The scheduler: setting up the configuration files from Profile and
// ConfigFile, the scheduler thread and its one-second cycle.
#include "Scheduler.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include <poll.h>

#include "LumoMonitor.h"
#include "LumoStatus.h"
#include "LumoZepUtils.h"
#include "MonitorInternal.h"

using lumo::monitor::OwnedText;

namespace {

// Turns the Profile or ConfigFile property into a list of configuration file entries and runs a
// scheduler thread over it until the stop flag is set. getEvents builds the list, starts
// schedulerThread and blocks; the thread moves g_state from 0 to 1, runs schedulerLoop, then
// stores -1 and wakes getEvents. The loop works on the list through a pointer into getEvents'
// stack, so getEvents must not return before that wake-up. Query nodes are shared with connection
// threads, so both the loop and getEvents check the connection thread count before they free
// anything.
int g_state = 0; // 0 not started, 1 running, -1 finished (atomic access)

// Wakes getEvents when the scheduler has finished, so that it need not look
// every tenth of a second. Never destroyed: the process may end meanwhile.
struct FinishSignal {
    std::mutex lock;
    std::condition_variable finished;
};

// The static is created on the first call, and C++ makes that creation happen once even if the
// scheduler thread and getEvents arrive together.
FinishSignal &finishSignal()
{
    static FinishSignal *const signal = new FinishSignal;
    return *signal;
}

void PostOutOfMemory() { post_status_event("Out of memory.", 4, "VDX"); }

// Uses the monotonic clock, so setting the wall clock neither stretches a wait nor triggers a
// check. On failure it returns false and leaves seconds as it was.
bool MonotonicSeconds(double &seconds)
{
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return false;
    seconds = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    return true;
}

// Adds what a fresh scan of the profiles directory finds to the running list. A null scan result
// leaves the list as it is until the next rescan.
void Rescan(List files)
{
    List paths = scanProfilesDirectory();
    if (paths == nullptr)
        return;
    mergeConfigFiles(files, paths);
    ListDestroy(paths, ListFree, nullptr);
}

// The fallback replaces a failed read, not an odd value: a zero or negative number that was read
// is passed on, and the caller has to cope with it.
int IntOr(const char *name, int fallback, const char *failure)
{
    int value = 0;
    if (!lumo::monitor::ReadIntProperty(name, value, true)) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "%s", failure);
        return fallback;
    }
    return value;
}

} // namespace

extern "C" int schedulerState(void) { return __atomic_load_n(&g_state, __ATOMIC_SEQ_CST); }

// Sleeps by polling no descriptors. The stop flag is not looked at here, so a stop signal that
// interrupts the sleep is acted on once the second is over.
extern "C" void waitOneSecond(void)
{
    double start = 0;
    if (!MonotonicSeconds(start)) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to get time");
        return;
    }
    int remaining = 1000;
    while (remaining > 0) {
        if (poll(nullptr, 0, remaining) == 0)
            return;
        // A signal cuts poll short with EINTR, and the loop then sleeps for the rest. Any other
        // error ends the wait early.
        if (errno != EINTR)
            return;
        double now = 0;
        if (!MonotonicSeconds(now)) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to get time");
            return;
        }
        // Measured from the start, so repeated signals cannot add up to a longer wait. Interrupted
        // after 0.25 s, 1000 - 250 leaves 750 ms; past one second the result is zero or less and
        // the loop ends.
        remaining = 1000 - static_cast<int>((now - start) * 1000.0);
    }
}

extern "C" void schedulerLoop(SchedulerArgs *args)
{
    int maxcca = 0;
    lumo::monitor::ReadIntProperty("MaxCCA", maxcca);
    // A limit below 1 could never be met: waitForConnectionSlot waits for a count smaller than
    // maxcca, and even zero running threads is not smaller than 0.
    if (maxcca < 1) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "MaxCCA property is set too low (%d) - Using default of 10",
                      maxcca);
        maxcca = 10;
    }
    const int checkInterval =
        IntOr("ConfigurationCheckInterval", 1,
              "Failed to get property ConfigurationCheckInterval: using the default value 1");
    const int rescanMultiple =
        IntOr("NewProfileCheckMultiple", 10,
              "Failed to get property NewProfileCheckMultiple: using the default value 10");

    bool checked = false; // the first cycle checks at once
    double lastCheck = 0;
    int countdown = rescanMultiple;
    // With all profiles in use getEvents hands over an empty list, so this scan has to fill it
    // before the first cycle.
    if (monitorStopFlag() == 0 && args->allProfiles)
        Rescan(args->files);

    while (monitorStopFlag() == 0) {
        double now = 0;
        MonotonicSeconds(now);
        // With a last check at 100.0 and an interval of 5, the next is due at 105.0; a cycle at
        // 103.0 logs 2 and skips the check.
        const double due = checked ? lastCheck + checkInterval : now;
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Config check in: %ld",
                      static_cast<long>(due > now ? due - now : 0));
        if (now >= due) {
            // Counts from the actual time of the check, not from when it was due, so a cycle held
            // up by slow scheduling is not followed by a burst of catch-up checks.
            lastCheck = now;
            checked = true;
            LumoZepMsgLog(LumoZepMSG_DEBUG, "Updating config information");
            checkConfigFiles(args->files, args->allProfiles);
        }

        // Scheduling can block while all MaxCCA slots are taken, so the flag is tested again
        // before each file. A cycle therefore lasts its own work plus the second below.
        for (void *item = ListFirst(args->files); item != nullptr && monitorStopFlag() == 0;
             item = ListNext(item)) {
            auto *entry = static_cast<ConfigFileEntry *>(item);
            if (entry->queries == nullptr)
                LumoZepMsgLog(LumoZepMSG_DEBUG, "ListNumItems input NULL");
            else if (ListNumItems(entry->queries) > 0)
                schedule_queries(entry->queries, maxcca);
        }

        waitOneSecond();

        // A multiple of 10 rescans after every tenth cycle; zero or less rescans after each one.
        // The flag is tested again because a stop may have come during the wait.
        if (args->allProfiles && --countdown < 1) {
            if (monitorStopFlag() == 0)
                Rescan(args->files);
            countdown = rescanMultiple;
        }
    }

    // Connection threads read and write the query nodes, so none may be freed before these threads
    // have left the list.
    waitForConnectionThreads();
    // Tests that a stop at once left running still hold their nodes.
    if (connectionThreadCount() > 0)
        return;
    for (void *item = ListFirst(args->files); item != nullptr; item = ListNext(item)) {
        auto *entry = static_cast<ConfigFileEntry *>(item);
        free_query_list(entry->queries);
        // Cleared so that the entry keeps no pointer to freed nodes when getEvents passes the list
        // to configFileListFree.
        entry->queries = nullptr;
    }
}

extern "C" void *schedulerThread(void *arg)
{
    int expected = 0;
    // The exchange from 0 to 1 is a single atomic step, so of several threads started together one
    // enters the loop and the others log and return.
    if (!__atomic_compare_exchange_n(&g_state, &expected, 1, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST)) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Attempt to spawn the scheduler thread more than once");
        return nullptr;
    }
    LumoZepMsgLog(LumoZepMSG_INFO, "Scheduler thread started");
    schedulerLoop(static_cast<SchedulerArgs *>(arg));
    LumoZepMsgLog(LumoZepMSG_INFO, "Scheduler thread stopping");
    FinishSignal &signal = finishSignal();
    {
        // The state changes under the lock. Otherwise the store and the notify could fall between
        // getEvents' test and its sleep, and it would never wake.
        std::lock_guard<std::mutex> guard(signal.lock);
        __atomic_store_n(&g_state, -1, __ATOMIC_SEQ_CST);
    }
    signal.finished.notify_all();
    return nullptr;
}

// Runs a whole scheduler life and returns 1 after it has ended, or 0 if set-up failed. ConfigFile
// wins over Profile, and a Profile of "*" means all profiles.
extern "C" int getEvents(void)
{
    if (schedulerState() == 1) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Attempt to spawn the scheduler thread more than once");
        return 0;
    }
    tzset();
    OwnedText profile, configFile;
    lumo::monitor::ReadStringProperty("Profile", profile);
    lumo::monitor::ReadStringProperty("ConfigFile", configFile);
    const char *profileText = profile ? profile.get() : "";
    const char *configText = configFile ? configFile.get() : "";

    List names = nullptr;
    List paths = nullptr;
    int allProfiles = 0;
    if (configText[0] != '\0') {
        paths = splitWords(configText);
        if (paths == nullptr) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to generate list of configuration files from "
                                            "ConfigFile property - Out of memory");
            PostOutOfMemory();
            return 0;
        }
    } else if (profileText[0] == '\0') {
        LumoZepMsgLog(LumoZepMSG_ERROR,
                      "Unable to locate any configuration files - Either Profile or ConfigFile must be set");
        return 0;
    } else if (std::strcmp(profileText, "*") != 0) {
        // The names are kept beside the paths for configFileListCreate; in the other two branches
        // names stays null.
        names = splitWords(profileText);
        paths = names != nullptr ? profilePaths(names) : nullptr;
        if (paths == nullptr) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to generate list of profiles - Out of memory");
            PostOutOfMemory();
            // Names can exist here without paths, when the words were split but profilePaths
            // failed.
            if (names != nullptr)
                ListDestroy(names, ListFree, nullptr);
            return 0;
        }
    } else {
        const char *home = LumoZepGetCORVAHOME();
        LumoZepMsgLog(LumoZepMSG_INFO, "Using all profiles available in %s%cvdx%cprofiles%cactive%c",
                      home != nullptr ? home : "", '/', '/', '/', '/');
        allProfiles = 1;
        paths = ListCreate();
        if (paths == nullptr) {
            LumoZepMsgLog(LumoZepMSG_ERROR,
                          "Failed to create list of configuration file details - Out of memory");
            PostOutOfMemory();
            return 0;
        }
    }

    List files = configFileListCreate(paths, names);
    // Both input lists are released before the result is tested, so the failure path below has
    // nothing of them left to free.
    ListDestroy(paths, ListFree, nullptr);
    if (names != nullptr)
        ListDestroy(names, ListFree, nullptr);
    if (files == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR,
                      "Failed to generate complete list of configuration file information - Out of memory");
        PostOutOfMemory();
        return 0;
    }

    SchedulerArgs args = {files, allProfiles};
    // A finished scheduler of an earlier run in this process may run again.
    int finished = -1;
    // Turns -1 into 0 and leaves any other state alone, so a scheduler that is running is not
    // reset.
    __atomic_compare_exchange_n(&g_state, &finished, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    if (LumoThreadSpawn(schedulerThread, &args, nullptr) != 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to spawn the scheduler thread");
        configFileListFree(files);
        return 0;
    }
    // The scheduler ends after a stop signal, once no test runs any more.
    {
        FinishSignal &signal = finishSignal();
        std::unique_lock<std::mutex> guard(signal.lock);
        // The predicate covers a scheduler that finished before this wait began as well as
        // wake-ups without a notify.
        signal.finished.wait(guard, [] { return schedulerState() == -1; });
    }
    // After a stop at once, tests may still use their nodes, so the list is then left allocated.
    if (connectionThreadCount() == 0)
        configFileListFree(files);
    return 1;
}
