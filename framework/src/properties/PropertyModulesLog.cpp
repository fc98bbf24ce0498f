// The message log's level and stream from MessageLevel and MessageLog.
#include "PropertyTable.h"
#include "LumoUtil.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include <fcntl.h>
#include <unistd.h>

#include "MonitorInternal.h"

using lumo::monitor::OwnedText;

namespace {

// Keywords compared case-blind over their length minus one, so "warning",
// "Debug" and "informational" all count.
struct LevelWord {
    const char *word;
    int level;
};
const LevelWord kLevels[] = {
    {"debug", LumoZepMSG_DEBUG}, {"warn", LumoZepMSG_WARNING}, {"info", LumoZepMSG_INFO},
    {"error", LumoZepMSG_ERROR}, {"fatal", LumoZepMSG_FATAL},
};

} // namespace

extern "C" int messageLevelFromText(const char *text)
{
    for (const LevelWord &entry : kLevels)
        if (strncasecmp(text, entry.word, std::strlen(entry.word) - 1) == 0)
            return entry.level;
    return -1;
}

// The log file: appended to, created 0640, never through a symbolic link
// (the monitor may still run as root here).
extern "C" FILE *openMessageLogFile(const char *path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0)
        return nullptr;
    FILE *stream = fdopen(fd, "a");
    if (stream == nullptr) {
        const int saved = errno;
        close(fd);
        errno = saved;
    }
    return stream;
}

extern "C" int setupMessageLog(void)
{
    OwnedText levelText;
    if (!lumo::monitor::ReadStringProperty("MessageLevel", levelText))
        return STEP_PROPERTY_READ;
    int level = messageLevelFromText(levelText ? levelText.get() : "");
    if (level < 0) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "Unknown message level '%s' - using WARNING level",
                      levelText ? levelText.get() : "");
        level = LumoZepMSG_WARNING;
    }
    LumoZepMsgSetLevel(level);

    OwnedText log;
    if (!lumo::monitor::ReadStringProperty("MessageLog", log))
        return STEP_PROPERTY_READ;
    const char *path = log ? log.get() : "";
    if (strncasecmp(path, "stdout", 6) == 0) {
        LumoZepMsgSetStream(stdout);
    } else if (strncasecmp(path, "stderr", 6) == 0) {
        LumoZepMsgSetStream(stderr);
    } else if (FILE *stream = openMessageLogFile(path)) {
        LumoZepMsgSetStream(stream);
    } else {
        char reason[256];
        const int error = errno;
        const char *text = strerror_r(error, reason, sizeof reason);
        LumoZepMsgLog(LumoZepMSG_ERROR, "Can't open logfile %s - %s", path, text);
    }
    return STEP_OK;
}
