// The user and group property module: UserID and GroupID, and the switch of
// the process to them at start-up.
#include "PropertyTable.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "LumoMonitor.h"
#include "LumoSupport.h"
#include "MonitorInternal.h"

using lumo::monitor::OwnedText;

namespace {

// Registers UserID and GroupID and, at start-up, moves the process to that user and group.
// uidGidInit reads its properties, records the ids, gives the log file to them and only then
// switches the effective ids. Without a user it leaves everything as it is. These two placeholder
// names are the registered defaults, which is how Given tells an unset property from a real name.
const char kNoUser[] = "NULL_DEFAULT_USER_NAME";
const char kNoGroup[] = "NULL_DEFAULT_GROUP_NAME";
const char kPrefix[] = "Setting monitors UID and GID ...";

int g_skipUserChange = 0;

// Null, empty text and the placeholder all count as not given.
bool Given(const char *value, const char *none)
{
    return value != nullptr && value[0] != '\0' && std::strcmp(value, none) != 0;
}

bool IsStandardStreamName(const char *name)
{
    return strcasecmp(name, "stdout") == 0 || strcasecmp(name, "stderr") == 0;
}

// Gives the log file to the recorded ids: through the descriptor the log
// writes to when it is that file, else by opening the path without
// following a symbolic link (ChangeFileOwnership).
int ChangeLogOwner(const char *path)
{
    FILE *stream = LumoZepMsgGetStream();
    if (stream != nullptr && stream != stdout && stream != stderr)
        return ChangeFileOwnershipFd(fileno(stream));
    return ChangeFileOwnership(path);
}

} // namespace

// Takes effect only if called before uidGidInit. With the flag set, the ids are still recorded and
// the log file still changes owner, but the process keeps its own ids.
extern "C" void setSkipUserChange(int flag) { g_skipUserChange = flag; }

extern "C" int uidGidDefine(void)
{
    static const PropertyTableRow rows[] = {
        {"UserID", 2, kNoUser, "-uid", "User ID to run monitor as", PROPERTY_ARG_OPTION, nullptr},
        {"GroupID", 2, kNoGroup, "-gid", "Group ID to run monitor as", PROPERTY_ARG_OPTION, nullptr},
        {nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr},
    };
    return definePropertyTable(rows);
}

extern "C" int uidGidInit(void)
{
    // All three values are read before anything is changed, so a failed read leaves the process
    // and the log file as they were. OwnedText releases the strings on every return path.
    OwnedText user, group, log;
    if (!lumo::monitor::ReadStringProperty("UserID", user, true)) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to obtain UserID property");
        return STEP_FAILED;
    }
    if (!lumo::monitor::ReadStringProperty("GroupID", group, true)) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to obtain GroupID property");
        return STEP_FAILED;
    }
    if (!lumo::monitor::ReadStringProperty("MessageLog", log, true)) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to obtain MessageLog property");
        return STEP_FAILED;
    }

    // The user decides alone: a GroupID given without a UserID is ignored.
    if (!Given(user.get(), kNoUser)) {
        LumoZepMsgLog(LumoZepMSG_INFO, "Running as current UID and GID...");
        return STEP_OK;
    }
    const char *userName = user.get();
    // Null stands for "no group named" in both calls below, so the placeholder never reaches them
    // as a group name.
    const char *groupName = Given(group.get(), kNoGroup) ? group.get() : nullptr;

    LumoZepMsgLog(LumoZepMSG_INFO, "Setting monitors UID and GID...");
    // Must precede ChangeLogOwner, which hands the file to the ids recorded here.
    if (InitFileUserGroupIDs(userName, groupName) != 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "%s Unable to initialise file UID and GID", kPrefix);
        return STEP_FAILED;
    }

    // The owner is changed before the switch because a process that has given up root can normally
    // no longer give files away.
    LumoZepMsgLog(LumoZepMSG_INFO, "%s Trying to change ownership of log file", kPrefix);
    if (!log || log.get()[0] == '\0') {
        LumoZepMsgLog(LumoZepMSG_INFO, "%s No need to, log file is NULL", kPrefix);
    } else if (IsStandardStreamName(log.get())) {
        LumoZepMsgLog(LumoZepMSG_INFO, "%s No need to, log file is %s", kPrefix, log.get());
    } else {
        LumoZepMsgLog(LumoZepMSG_INFO, "%s Changing owner of %s", kPrefix, log.get());
        // A failure here is logged and start-up goes on, unlike a failed switch of ids below,
        // which fails the step.
        if (ChangeLogOwner(log.get()) != 0)
            LumoZepMsgLog(LumoZepMSG_ERROR, "%s Failed to change ownership of %s log", kPrefix,
                          log.get());
    }

    if (g_skipUserChange)
        return STEP_OK;
    if (SetEffectiveUserGroupIDs(userName, groupName) != 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "%s FAILED", kPrefix);
        return STEP_FAILED;
    }
    LumoZepMsgLog(LumoZepMSG_INFO, "%s OK", kPrefix);
    return STEP_OK;
}

extern "C" int uidGidTerm(void) { return STEP_OK; }
