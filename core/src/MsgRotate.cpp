/*
 * The log file's upkeep: recreating a deleted file, size rotation to "_old"
 * and daily rotation to "_<date>". Runs under the log lock.
 *
 * The current stream is never closed here: a rotation renames the file while
 * it is still open, opens the new file and only then hands it back, so a
 * failure at any step leaves the log writing where it wrote before instead of
 * losing the rest of the run to standard error.
 */
#include <cerrno>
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

FILE *_LumoZepMsgRecreateIfDeleted()
{
    OwnedText path = StringProperty("MessageLog");
    if (!path || IsStandardName(path.get()))
        return nullptr;
    struct stat st;
    if (stat(path.get(), &st) == 0 || errno != ENOENT)
        return nullptr;
    return _LumoZepMsgOpenLogFile(path.get());
}

FILE *_LumoZepMsgRotateIfDue(FILE *current)
{
    struct stat st;
    if (IntProperty("MsgDailyLog", 0) == 1) {
        if (fstat(fileno(current), &st) == 0)
            return RotateDaily(current);
        return nullptr;
    }
    int max_size = IntProperty("MaxLogFileSize", 0);
    if (max_size > 0 && fstat(fileno(current), &st) == 0 && st.st_size >= max_size)
        return RotateBySize(current);
    return nullptr;
}
