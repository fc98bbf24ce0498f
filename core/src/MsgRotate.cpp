/*
 * The log file's upkeep: opening the path again when its file was deleted or
 * renamed away (with or without a new file made in its place), size rotation
 * to "_old" and daily rotation to "_<date>". Runs under the log lock.
 *
 * An ordinary line costs no system call here: the log's path is looked at
 * at most every 10 ms (so a rotation by another tool is followed within that
 * time, the lines before it kept in the renamed file; a look at every line
 * halved the log's speed), the properties are read again only after one of
 * them changed, the open file's
 * identity is read once per stream, and the file's size is counted from the
 * lines written (read from the file when the stream changes and once a
 * second, so that other writers of the same file are counted too).
 *
 * The current stream is never closed here: a rotation renames the file while
 * it is still open, opens the new file and only then hands it back, so a
 * failure at any step leaves the log writing where it wrote before instead of
 * losing the rest of the run to standard error.
 */
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "LumoZepInternal.h"
#include "MsgInternal.h"

namespace {

struct FreeText {
    void operator()(char *p) const { free(p); }
};
using OwnedText = std::unique_ptr<char, FreeText>;

// A STRING property as an owned text; null when it cannot be read.
OwnedText StringProperty(const char *name)
{
    char *value = nullptr;
    if (LumoZepPropGetValue(name, &value) != LumoZepOK)
        return nullptr;
    return OwnedText(value);
}

// An INT property; `fallback` when it cannot be read.
int IntProperty(const char *name, int fallback)
{
    int value = 0;
    return LumoZepPropGetValue(name, &value) == LumoZepOK ? value : fallback;
}

bool IsStandardName(const char *path)
{
    return strcmp(path, "stdout") == 0 || strcmp(path, "stderr") == 0;
}

// The properties the writer needs for every line, kept until a property
// changes.
struct Settings {
    unsigned generation = 0; // of the property table when read; 0: never read
    bool havePath = false;
    std::string path;        // MessageLog
    int daily = 0;           // MsgDailyLog
    int maxSize = 0;         // MaxLogFileSize
};

const Settings &CurrentSettings()
{
    // Never destroyed: a thread may still log while exit() runs the
    // destructors of static objects.
    static Settings &settings = *new Settings;
    // The generation is taken first: a change during the reads makes the
    // next line read again.
    const unsigned generation = _LumoZepPropGeneration();
    if (generation != settings.generation) {
        settings.generation = generation;
        OwnedText path = StringProperty("MessageLog");
        settings.havePath = path != nullptr;
        settings.path = path ? path.get() : "";
        settings.daily = IntProperty("MsgDailyLog", 0);
        settings.maxSize = IntProperty("MaxLogFileSize", 0);
    }
    return settings;
}

// How often the size of the log file is read from the file again (other
// writers of the same file count too).
constexpr int64_t kSizeReadPeriodNs = 1000000000;
int64_t g_nextSizeRead = 0; // monotonic nanoseconds; 0: at the next line

// How often the log's path is looked at.
constexpr int64_t kPathLookPeriodNs = 10000000;
int64_t g_nextPathLook = 0; // monotonic nanoseconds; 0: at the next line

// The device and inode of the current stream's file, read once per stream.
FILE *g_identified = nullptr;
dev_t g_device = 0;
ino_t g_inode = 0;

int64_t MonotonicNs()
{
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0 && clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return 0;
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The size of the file behind g_sized as far as this process knows it.
FILE *g_sized = nullptr;
int64_t g_size = 0;

// A rotation failure is reported once, not for every message that retries it.
bool g_failure_reported = false;

void ReportFailure(const char *text)
{
    if (g_failure_reported)
        return;
    g_failure_reported = true;
    fputs(text, stderr);
    fflush(stderr);
}

// Moves the log file to `target` and opens a new one at `path`. On a failed
// open the file is moved back, so the still-open stream keeps its name.
FILE *RotateTo(FILE *current, const char *path, const std::string &target)
{
    fflush(current);
    if (rename(path, target.c_str()) != 0) {
        ReportFailure("Failed to rename log file - continuing in the current log file\n");
        return nullptr;
    }
    FILE *fresh = _LumoZepMsgOpenLogFile(path);
    if (fresh == nullptr) {
        rename(target.c_str(), path);
        ReportFailure("Failed to reopen log file - continuing in the current log file\n");
        return nullptr;
    }
    g_failure_reported = false;
    return fresh;
}

FILE *RotateBySize(FILE *current)
{
    OwnedText path = StringProperty("MessageLog");
    if (!path) {
        ReportFailure("Failed to get MessageLog property value - continuing in the current log file\n");
        return nullptr;
    }
    return RotateTo(current, path.get(), std::string(path.get()) + "_old");
}

// True when the directory of `path` lists an entry named like the last
// component of `target`; also true when the directory cannot be listed, so
// that nothing is rotated this time.
bool DatedFileExists(const std::string &path, const std::string &target)
{
    std::string directory;
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        directory = ".";
    else if (slash == 0)
        directory = "/";
    else
        directory = path.substr(0, slash);
    std::string wanted = target.substr(target.rfind('/') == std::string::npos ? 0 : target.rfind('/') + 1);

    DIR *dir = opendir(directory.c_str());
    if (dir == nullptr)
        return true;
    bool found = false;
    while (struct dirent *entry = readdir(dir)) {
        if (wanted == entry->d_name) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

FILE *RotateDaily(FILE *current)
{
    OwnedText path = StringProperty("MessageLog");
    if (!path) {
        ReportFailure("Failed to get MessageLog property value - continuing in the current log file\n");
        return nullptr;
    }

    time_t now = _LumoZepMsgNow();
    struct tm local;
    if (now == static_cast<time_t>(-1) || localtime_r(&now, &local) == nullptr) {
        // Without a clock there is no date: size rotation takes over.
        fputs("Could not retrieve system date and time!", stderr);
        fflush(stderr);
        LumoZepPropSetValue("MsgDailyLog", 0);
        LumoZepPropSetValue("MaxLogFileSize", 1048576);
        return nullptr;
    }
    char date[32];
    strftime(date, sizeof date, "%Y-%m-%d", &local);
    int hhmm = local.tm_hour * 100 + local.tm_min;

    int threshold = 0;
    if (OwnedText time_log = StringProperty("MsgTimeLog")) {
        threshold = static_cast<int>(strtol(time_log.get(), nullptr, 10));
    } else {
        fputs("Failed to get MessageLog property value - switching to default\n", stderr);
        fflush(stderr);
    }

    std::string target = std::string(path.get()) + "_" + date;
    if (DatedFileExists(path.get(), target) || hhmm < threshold)
        return nullptr;
    return RotateTo(current, path.get(), target);
}

} // namespace

FILE *_LumoZepMsgOpenLogFile(const char *path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0)
        return nullptr;
    FILE *stream = fdopen(fd, "a");
    if (stream == nullptr)
        close(fd);
    return stream;
}

bool _LumoZepMsgIsLogFile(FILE *stream)
{
    const Settings &settings = CurrentSettings();
    if (stream == nullptr || !settings.havePath || IsStandardName(settings.path.c_str()))
        return false;
    struct stat named, open;
    return stat(settings.path.c_str(), &named) == 0 && fstat(fileno(stream), &open) == 0 &&
           named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

FILE *_LumoZepMsgReopenIfMoved(FILE *current, bool follows)
{
    const Settings &settings = CurrentSettings();
    if (!settings.havePath || IsStandardName(settings.path.c_str()))
        return nullptr;
    const int64_t now = MonotonicNs();
    if (now == 0 || now >= g_nextSizeRead) {
        g_nextSizeRead = now + kSizeReadPeriodNs;
        g_sized = nullptr; // the size is read from the file again
    }
    if (now != 0 && now < g_nextPathLook)
        return nullptr;
    g_nextPathLook = now + kPathLookPeriodNs;
    struct stat named;
    if (stat(settings.path.c_str(), &named) != 0) {
        if (errno != ENOENT)
            return nullptr;
    } else {
        // The path is there: only a log that follows it moves on, and only
        // when the path now names another file than the one it writes.
        if (!follows)
            return nullptr;
        if (g_identified != current) {
            struct stat open;
            if (fstat(fileno(current), &open) != 0)
                return nullptr;
            g_identified = current;
            g_device = open.st_dev;
            g_inode = open.st_ino;
        }
        if (named.st_dev == g_device && named.st_ino == g_inode)
            return nullptr;
    }
    return _LumoZepMsgOpenLogFile(settings.path.c_str());
}

void _LumoZepMsgCountWritten(FILE *stream, size_t bytes)
{
    if (stream == g_sized)
        g_size += static_cast<int64_t>(bytes);
}

void _LumoZepMsgForgetStream()
{
    g_sized = nullptr;
    g_identified = nullptr;
}

FILE *_LumoZepMsgRotateIfDue(FILE *current)
{
    struct stat st;
    const Settings &settings = CurrentSettings();
    if (settings.daily == 1) {
        if (fstat(fileno(current), &st) == 0)
            return RotateDaily(current);
        return nullptr;
    }
    if (settings.maxSize <= 0)
        return nullptr;
    if (current != g_sized) {
        if (fstat(fileno(current), &st) != 0)
            return nullptr;
        g_sized = current;
        g_size = st.st_size;
    }
    if (g_size >= settings.maxSize)
        return RotateBySize(current);
    return nullptr;
}
