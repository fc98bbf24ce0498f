// Change detection and (re)reading of configuration files.
//
// A file's version is its stamp: modification time to the nanosecond, size,
// inode and device, so a rewrite within the same second, or a replacement
// by rename, is noticed. What was read is recorded from the descriptor that
// was read, not from an earlier stat.
#include "Scheduler.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "LumoMonitor.h"
#include "LumoStatus.h"
#include "LumoZepMsg.h"
#include "ProfileReader.h"

namespace {

constexpr int kStableSizeTries = 100; // 10 ms apart: at most about a second

void StampFromStat(const struct stat &st, FileStamp *stamp)
{
    stamp->mtimeSeconds = st.st_mtim.tv_sec;
    stamp->mtimeNanoseconds = st.st_mtim.tv_nsec;
    stamp->size = st.st_size;
    stamp->inode = st.st_ino;
    stamp->device = st.st_dev;
}

// Logs and posts "Configuration file %s has changed / has been removed".
void PostChange(const char *path, bool removed)
{
    try {
        const std::string text = std::string("Configuration file ") + path +
                                 (removed ? " has been removed" : " has changed");
        LumoZepMsgLog(LumoZepMSG_INFO, "%s", text.c_str());
        post_status_event(text.c_str(), 2, "VDX");
    } catch (const std::bad_alloc &) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Out of memory");
        post_status_event("Out of memory.", 4, "VDX");
    }
}

// Waits (bounded) until two sizes 10 ms apart agree: a file still being
// written is read once it rests.
void WaitForStableSize(const char *path)
{
    FileStamp before;
    fileStampRead(path, &before);
    for (int i = 0; i < kStableSizeTries && monitorStopFlag() == 0; ++i) {
        poll(nullptr, 0, 10);
        FileStamp after;
        fileStampRead(path, &after);
        if (after.size == before.size)
            return;
        before = after;
    }
}

void ReportOpenFailure(ConfigFileEntry *entry, int error)
{
    char buffer[256];
    const char *reason = error != 0 ? strerror_r(error, buffer, sizeof buffer) : "Unknown system error";
    // Reported once; a file that keeps failing is retried quietly.
    LumoZepMsgLog(entry->openFailing ? LumoZepMSG_DEBUG : LumoZepMSG_ERROR,
                  "Failed to open configuration file %s - %s", entry->path, reason);
    entry->openFailing = 1;
}

// Reads the entry's file into entry->queries and records its stamp.
// Returns false when the file could not be opened or read.
bool ReadEntry(ConfigFileEntry *entry)
{
    WaitForStableSize(entry->path);

    const MonitorDefinition *definition = getMonitorDefinition();
    if (definition == nullptr || definition->layout == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "No monitor layout to read configuration file %s",
                      entry->path);
        return false;
    }

    // Non-blocking open: a FIFO put in the profile's place must not hang
    // the scheduler.
    int fd = open(entry->path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        ReportOpenFailure(entry, errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int error = errno;
        close(fd);
        ReportOpenFailure(entry, error);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        ReportOpenFailure(entry, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
        return false;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE *file = fdopen(fd, "r");
    if (file == nullptr) {
        const int error = errno;
        close(fd);
        ReportOpenFailure(entry, error);
        return false;
    }

    entry->queries = xml_read_config(file, entry->profile, entry->path, definition->layout);
    fclose(file);
    if (entry->queries == nullptr)
        return false;
    StampFromStat(st, &entry->stamp);
    entry->openFailing = 0;
    return true;
}

void FreeQueries(ConfigFileEntry *entry)
{
    free_query_list(entry->queries);
    entry->queries = nullptr;
}

} // namespace

extern "C" void parse_queries(List queries)
{
    const MonitorDefinition *definition = getMonitorDefinition();
    if (queries == nullptr || definition == nullptr || definition->parseQuery == nullptr)
        return;
    void *next = nullptr;
    for (void *item = ListFirst(queries); item != nullptr; item = next) {
        next = ListNext(item);
        auto *node = static_cast<QueryNode *>(item);
        if (definition->parseQuery(node) < 0) {
            ListDelete(queries, item);
            free_query_node(node);
        }
    }
}

extern "C" void checkConfigFiles(List files, int allProfiles)
{
    if (files == nullptr)
        return;
    void *next = nullptr;
    for (void *item = ListFirst(files); item != nullptr && monitorStopFlag() == 0; item = next) {
        next = ListNext(item);
        auto *entry = static_cast<ConfigFileEntry *>(item);
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Checking status of file %s", entry->path);

        FileStamp current;
        const bool present = fileStampRead(entry->path, &current) == 0;
        const bool wasRead = !fileStampIsZero(&entry->stamp);
        if (present && wasRead && fileStampEqual(&current, &entry->stamp))
            continue;
        if (!present && !wasRead)
            continue; // still absent (a named profile waits for its file)

        if (wasRead) {
            PostChange(entry->path, !present);
            // No test may run on the nodes that are about to go.
            waitForConnectionThreads();
        }

        if (!present) {
            FreeQueries(entry);
            std::memset(&entry->stamp, 0, sizeof entry->stamp);
            if (allProfiles) {
                ListDelete(files, item);
                ListFree(item, nullptr);
            }
            continue;
        }

        if (entry->queries != nullptr) {
            FreeQueries(entry);
            LumoZepMsgLog(LumoZepMSG_INFO, "Re-reading configuration file %s", entry->path);
        } else if (!entry->openFailing) {
            LumoZepMsgLog(LumoZepMSG_INFO, "Reading configuration file %s", entry->path);
        }
        std::memset(&entry->stamp, 0, sizeof entry->stamp);

        if (!ReadEntry(entry)) {
            FreeQueries(entry);
            if (allProfiles) {
                // The next directory scan finds it again.
                ListDelete(files, item);
                ListFree(item, nullptr);
            }
            // A named profile that could not be opened (being replaced,
            // say) stays and is tried again at the next check.
            continue;
        }
        if (ListNumItems(entry->queries) > 0)
            parse_queries(entry->queries);
    }
}
