// The bridge's message log (MessageLog, MessageLevel) and its run-as user.
#include "Bridge.h"
#include "LumoUtil.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>

#include <fcntl.h>
#include <unistd.h>

#include "LumoZepMsg.h"
#include "LumoZepProp.h"
#include "PropertyTable.h"

namespace {

// The property text is released with free, so the owner needs this deleter instead of the default
// delete.
struct FreeText {
    void operator()(char *text) const { std::free(text); }
};
using OwnedText = std::unique_ptr<char, FreeText>;

// Returns null when the property cannot be read, which is logged here. A property that reads as
// null becomes an allocated empty string, so the caller can tell the two apart and the owner
// always has memory that free accepts.
OwnedText ReadText(const char *name)
{
    char *value = nullptr;
    LumoZepError status = LumoZepPropGetValue(name, &value);
    if (status != LumoZepOK) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to retrieve value for property %s - %s", name,
                      LumoZepStrError(status));
        return nullptr;
    }
    return OwnedText(value != nullptr ? value : strdup(""));
}

} // namespace

extern "C" void setMessageLogAndLevel(void)
{
    if (OwnedText log = ReadText("MessageLog")) {
        const char *path = log.get();
        if (strncasecmp(path, "stdout", 6) == 0) {
            LumoZepMsgSetStream(stdout);
        } else if (strncasecmp(path, "stderr", 6) == 0) {
            LumoZepMsgSetStream(stderr);
        } else if (FILE *stream = openMessageLogFile(path)) {
            LumoZepMsgSetStream(stream);
            LumoZepMsgLog(LumoZepMSG_DEBUG, "Messagelog set to [%s]", path);
        } else {
            char reason[256];
            // errno is saved before another library call can change it.
            const int error = errno;
            // This strerror_r returns the text, which need not lie in the buffer, so the returned
            // pointer is the one to print.
            const char *text = strerror_r(error, reason, sizeof reason);
            // The log stream was not switched, so the failure goes to standard output and start-up
            // carries on.
            printf("ERROR: Can't open logfile %s - %s\n", path, text);
            fflush(stdout);
        }
    }

    // The level comes after the stream, so a complaint about an unknown level already reaches the
    // chosen log.
    if (OwnedText levelText = ReadText("MessageLevel")) {
        int level = messageLevelFromText(levelText.get());
        if (level < 0) {
            LumoZepMsgLog(LumoZepMSG_WARNING, "Unknown message level '%s' - using WARNING level", levelText.get());
            level = LumoZepMSG_WARNING;
        }
        LumoZepMsgSetLevel(level);
    }
}

// Turns the step result into 1 or 0, which bridgeMain tests.
extern "C" int setRunAsUser(void)
{
    // The framework's run-as step: the same properties, messages and results.
    return uidGidInit() == STEP_OK ? 1 : 0;
}
