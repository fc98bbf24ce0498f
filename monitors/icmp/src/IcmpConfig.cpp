// The configuration-file list of the daemon and the configuration thread
// that rereads changed profiles and drops removed ones.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "IcmpLog.h"
#include "IcmpMonitor.h"
#include "IcmpProperties.h"
#include "LumoBridgeLink.h"
#include "LumoSocket.h"
#include "LumoUtil.h"
#include "LumoZepUtils.h"

namespace {

// Longest wait of a check for the open polls to finish before it rereads a
// file; the file is then left for the next check.
constexpr int kPollWaitSeconds = 3600;

// The text goes through "%s" both times, so a percent sign in a configuration path is printed and
// not read as a format.
void StatusEvent(const std::string &text)
{
    ICMP_LOG(LumoZepMSG_INFO, "%s", text.c_str());
    sendWatchEvent("VDX", getQueueID(), 2, "%s", text.c_str());
}

// Waits in one-second steps while `busy` holds; false when the wait ended
// by a stop or its limit.
template <typename Busy> bool WaitWhile(IcmpEngine &engine, Busy busy)
{
    // `busy` is tested before the stop flag, so an idle engine gives true even during shutdown.
    // While busy, the wait gives up after 3600 one-second sleeps.
    for (int waited = 0; busy(); ++waited) {
        if (monitorStopFlag() != 0 || !engine.engineUsable.load() || waited >= kPollWaitSeconds)
            return false;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return true;
}

// Takes the text after the last slash and drops a final ".xml": "/profiles/web.xml" gives "web". A
// name that is just ".xml" stays whole, since cutting it would leave nothing. The result is cut to
// CONFIG_PROFILE_MAX characters.
std::string ProfileOfPath(const std::string &path)
{
    const size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".xml") == 0)
        name.resize(name.size() - 4);
    return name.substr(0, CONFIG_PROFILE_MAX);
}

// Copies the strings, so the result stays valid after the list is destroyed. Every item must be a
// terminated C string.
std::vector<std::string> Texts(List list)
{
    std::vector<std::string> texts;
    for (void *item = ListFirst(list); item != nullptr; item = ListNext(item))
        texts.emplace_back(static_cast<const char *>(item));
    return texts;
}

} // namespace

std::vector<IcmpConfigFile> &icmpConfigFiles()
{
    static std::vector<IcmpConfigFile> files;
    return files;
}

std::recursive_mutex &icmpConfigMutex()
{
    static std::recursive_mutex mutex;
    return mutex;
}

// Counts the entries that passed parseIcmpEntry, not those written in the files. It takes no lock
// itself.
int countQueries(void)
{
    int count = 0;
    for (const IcmpConfigFile &file : icmpConfigFiles())
        count += int(file.hosts.size());
    return count;
}

int readIcmpConfigFile(IcmpConfigFile &file)
{
    FileStamp before {}, after {};
    fileStampRead(file.path.c_str(), &after);
    // A file still being written is read once its size holds still.
    for (int tries = 0; tries < 1000; ++tries) {
        // Compares sizes 10 ms apart, for at most 1000 rounds or about ten seconds. A file still
        // growing after that is read as it stands.
        before = after;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (fileStampRead(file.path.c_str(), &after) != 0 || after.size == before.size)
            break;
    }
    FILE *stream = fopen(file.path.c_str(), "re");
    if (stream == nullptr) {
        // errno is copied first because later calls may overwrite it.
        const int error = errno;
        ICMP_LOG(LumoZepMSG_ERROR, "Failed to open configuration file %s - %s", file.path.c_str(),
                 error != 0 ? strerror(error) : "Unknown system error");
        return -1;
    }
    IcmpHostList hosts;
    readProfileQueries(stream, file.profile.c_str(), file.path.c_str(), &hosts);
    fclose(stream);
    // This stamp was taken before the file was opened, so a change made during the read can still
    // differ from it at the next check. It is also stored when the XML was bad, so such a file is
    // not reread until it changes.
    file.stamp = after;
    // An entry read again unchanged has had its failed lookup said already.
    std::set<std::string> unresolved;
    // Must run before the old entries are cleared, as their notes are lost with them.
    for (const IcmpQueryPtr &host : file.hosts)
        if (host->lookupFailureSaid)
            unresolved.insert(host->entryText);
    // Frees the old entries through IcmpQueryDeleter. The caller must have made sure that no host
    // table in use still points at them.
    file.hosts.clear();
    for (IcmpQueryPtr &host : hosts) {
        // A rejected entry stays in the local list and is freed with it on return.
        if (parseIcmpEntry(host.get()) != 0)
            continue;
        host->lookupFailureSaid = unresolved.count(host->entryText) != 0;
        file.hosts.push_back(std::move(host));
    }
    return 0;
}

// The mutex is held for the whole pass, waits included, so takeNewHostTable cannot publish a new
// table while entries are being replaced.
void icmpCheckConfigFiles(IcmpEngine &engine)
{
    std::lock_guard<std::recursive_mutex> hold(icmpConfigMutex());
    std::vector<IcmpConfigFile> &files = icmpConfigFiles();
    // acceptReplies covers a table from its rebuild (set before the run
    // loop releases this mutex) until its last poll has ended.
    auto busy = [&engine] { return engine.sendingThreadRunning.load() || engine.replyLoopRunning.load() ||
                                   engine.acceptReplies.load(); };
    // `i` advances only past a file that is kept; after an erase the next file has moved into the
    // same position.
    for (size_t i = 0; i < files.size() && monitorStopFlag() == 0;) {
        IcmpConfigFile &file = files[i];
        ICMP_LOG(LumoZepMSG_DEBUG, "Checking status of file %s", file.path.c_str());
        FileStamp now {};
        const bool exists = fileStampRead(file.path.c_str(), &now) == 0;
        if (exists && !fileStampIsZero(&file.stamp) && fileStampEqual(&now, &file.stamp)) {
            ++i;
            continue;
        }
        // Raised before the wait, so the run loop can see the change while this thread waits for
        // the polls to end. takeNewHostTable clears it.
        engine.configChanged = 1;
        // Entries that the host table points at are freed only once no poll
        // runs; a wait that ends without that leaves the file for later.
        ICMP_LOG(LumoZepMSG_DEBUG, "Waiting for events to be processed");
        // The stored stamp is untouched here, so the next check finds the same difference and
        // tries again.
        if (!WaitWhile(engine, busy))
            return;
        // The wait may have lasted long, so the file is looked at again before it is read.
        if (!exists || fileStampRead(file.path.c_str(), &now) != 0) {
            StatusEvent("Configuration file " + file.path + " has been removed");
            // Destroys the element that `file` refers to, together with its hosts; the event that
            // needs its path is therefore sent first.
            files.erase(files.begin() + long(i));
            continue;
        }
        if (fileStampIsZero(&file.stamp)) {
            ICMP_LOG(LumoZepMSG_INFO, "Reading configuration file %s", file.path.c_str());
        } else {
            StatusEvent("Configuration file " + file.path + " has changed");
            if (!file.hosts.empty())
                ICMP_LOG(LumoZepMSG_INFO, "Re-reading configuration file %s", file.path.c_str());
        }
        if (readIcmpConfigFile(file) != 0) {
            StatusEvent("Configuration file " + file.path + " has been removed");
            files.erase(files.begin() + long(i));
            continue;
        }
        ++i;
    }
}

// The outer loop looks for new profiles, the inner one checks the known files about once a second.
// Without `allProfiles` the inner loop runs until the stop.
void icmpSchedulerThread(IcmpEngine &engine, int allProfiles)
{
    int interval = 1, multiple = 10;
    if (!icmpReadInt("ConfigurationCheckInterval", &interval) || interval < 1) {
        ICMP_LOG(LumoZepMSG_ERROR, "Failed to get property ConfigurationCheckInterval: using the default value 1");
        interval = 1;
    }
    if (!icmpReadInt("NewProfileCheckMultiple", &multiple)) {
        ICMP_LOG(LumoZepMSG_ERROR, "Failed to get property NewProfileCheckMultiple: using the default value 10");
        multiple = 10;
    }
    // Zero makes the first check due at once.
    long double lastCheck = 0;
    int countdown = multiple;
    while (engine.engineUsable.load() && monitorStopFlag() == 0) {
        if (allProfiles) {
            List found = scanProfilesDirectory();
            if (found != nullptr) {
                std::lock_guard<std::recursive_mutex> hold(icmpConfigMutex());
                std::vector<IcmpConfigFile> &files = icmpConfigFiles();
                for (const std::string &path : Texts(found)) {
                    bool known = false;
                    for (const IcmpConfigFile &file : files)
                        known = known || file.path == path;
                    struct stat info {};
                    // The new entry keeps a zero stamp, which makes the next check read it.
                    if (!known && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
                        IcmpConfigFile entry;
                        entry.profile = ProfileOfPath(path);
                        entry.path = path;
                        files.push_back(std::move(entry));
                    }
                }
                ListDestroy(found, ListFree, nullptr);
                countdown = multiple;
            }
        }
        do {
            const long double now = currentTimeSeconds();
            ICMP_LOG(LumoZepMSG_DEBUG, "Config check in: %ld", long(lastCheck + interval - now));
            if (lastCheck + interval <= now) {
                // Set before the check, so the interval runs from start to start: with interval 5,
                // a check lasting 2 seconds is followed by a wait of about 3.
                lastCheck = now;
                ICMP_LOG(LumoZepMSG_DEBUG, "Updating config information");
                icmpCheckConfigFiles(engine);
            }
            waitOneSecond();
            if (allProfiles)
                countdown -= 1;
        } while (engine.engineUsable.load() && monitorStopFlag() == 0 && (!allProfiles || countdown > 0));
    }
    ICMP_LOG(LumoZepMSG_INFO, "Schedular thread has exited");
    // Stays the last step, because stopConfigThread takes a cleared flag to mean that join returns
    // promptly.
    engine.configThreadRunning = 0;
}

int startConfigThread(IcmpEngine &engine, int allProfiles)
{
    try {
        // Set before the thread exists; set afterwards, it could overwrite the clearing done by a
        // thread that ends quickly.
        engine.configThreadRunning = 1;
        engine.configThread = std::thread([&engine, allProfiles] { icmpSchedulerThread(engine, allProfiles); });
    } catch (const std::exception &) {
        engine.configThreadRunning = 0;
        ICMP_LOG(LumoZepMSG_ERROR, "Failed to start the configuration thread");
        return -1;
    }
    return 0;
}

// Only waits: the stop flag must be set or engineUsable cleared beforehand. The flag is polled
// because std::thread::join has no time limit.
int stopConfigThread(IcmpEngine &engine, int seconds)
{
    if (!engine.configThread.joinable())
        return 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (engine.configThreadRunning.load() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (engine.configThreadRunning.load()) {
        ICMP_LOG(LumoZepMSG_ERROR, "Configuration thread did not stop within %d seconds", seconds);
        // Destroying a joinable std::thread would terminate the program. The file list is left
        // alone, as the thread may still be using it.
        engine.configThread.detach();
        return -1;
    }
    engine.configThread.join();
    std::lock_guard<std::recursive_mutex> hold(icmpConfigMutex());
    // Frees every host entry, so no pointer to one may be used after this.
    icmpConfigFiles().clear();
    return 0;
}
