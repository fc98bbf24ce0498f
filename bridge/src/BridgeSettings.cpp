// The bridge's settings: created with their defaults and options, read from
// the properties file and the command line, checked.
#include "Bridge.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "LumoZepInit.h"
#include "LumoZepMsg.h"
#include "LumoZepProp.h"
#include "LumoZepUtils.h"

namespace lumo::bridge {

namespace {

// 200 * 1024 bytes. A smaller QSize is raised to this, not refused.
constexpr int kMinQueueSize = 204800;
// A smaller SocketBufferSize is raised to this, not refused.
constexpr int kMinSocketBufferKb = 8;
constexpr int kDefaultFrameTimeout = 60; // seconds

struct FreeText {
    void operator()(char *text) const { std::free(text); }
};
using OwnedText = std::unique_ptr<char, FreeText>;

// One row of the table. The type decides which default is used: defaultNumber for INT, defaultText
// for STRING; the other is ignored. A row without an option gets no command line argument.
struct Setting {
    std::string name;
    LumoZepType type;
    std::string defaultText; // STRING
    int defaultNumber;       // INT
    const char *option;      // null: no option
    const char *help;
    bool flag;               // a flag that sets 1
};

// The table in creation order.
std::vector<Setting> SettingsTable()
{
    const std::string home = LumoZepGetCORVAHOME();
    std::vector<Setting> rows = {
        {"UserID", LumoZepTYPE_STRING, "NULL_DEFAULT_USER_NAME", 0, "-uid", "User ID to run monitor as", false},
        {"GroupID", LumoZepTYPE_STRING, "NULL_DEFAULT_GROUP_NAME", 0, "-gid", "Group ID to run monitor as", false},
        {"QFile", LumoZepTYPE_STRING, home + "/var/vdx/lumo_bridge.saf", 0, "-qfile", "Queue SAF file name", false},
        {"QSize", LumoZepTYPE_INT, "", 10240000, "-qsize", "Queue size in bytes", false},
    };
    // Ten module slots with two settings each and no options. Slot 0 gets a library and a
    // properties file, slot 1 a library only, and the rest "NONE" for both: slot 3 gives
    // Module3SharedLib and Module3PropFile, both "NONE".
    for (int slot = 0; slot < 10; ++slot) {
        const char *library = slot == 0 ? "libLumoModuleAlertBase" : slot == 1 ? "libLumoModuleDatalog" : "NONE";
        const std::string props = slot == 0 ? home + "/etc/vdx/props/alertbase.props" : "NONE";
        rows.push_back({"Module" + std::to_string(slot) + "SharedLib", LumoZepTYPE_STRING, library, 0, nullptr,
                        nullptr, false});
        rows.push_back({"Module" + std::to_string(slot) + "PropFile", LumoZepTYPE_STRING, props, 0, nullptr,
                        nullptr, false});
    }
    // Kept apart from the first rows so that the generated module rows fall between them in the
    // creation order.
    const std::vector<Setting> tail = {
        {"SocketPort", LumoZepTYPE_INT, "", 9510, "-socketport", "Bridge listener port number", false},
        {"SocketBacklog", LumoZepTYPE_INT, "", 10, "-socketbacklog", "Max listener connection backlog", false},
        {"SocketBufferSize", LumoZepTYPE_INT, "", 256, "-socketbuffersize", "Connection buffer size (kb)", false},
        {"SocketTimeout", LumoZepTYPE_INT, "", 10, "-sockettimeout", "Connection timeout", false},
        {"SocketFrameTimeout", LumoZepTYPE_INT, "", kDefaultFrameTimeout, "-socketframetimeout",
         "Seconds a whole event frame may take to arrive", false},
        {"NoRecover", LumoZepTYPE_INT, "", 0, "-norecover", "Dont recover SAF file", true},
        {"ModulePath", LumoZepTYPE_STRING, home + "/vdx/platform/" + LumoZepGetArch() + "/lib", 0, "-modulepath",
         "Module library path", false},
    };
    rows.insert(rows.end(), tail.begin(), tail.end());
    return rows;
}

// Creates the property, gives it its default and then ties the option to it; the property must
// exist before the later two steps can name it. The first failure is logged, recorded with
// failStart and ends the work on this row.
bool CreateSetting(const Setting &row)
{
    LumoZepError status = LumoZepPropCreate(row.name.c_str(), row.type);
    if (status != LumoZepOK) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to create property: %s", row.name.c_str());
        failStart("the setting %s could not be created", row.name.c_str());
        return false;
    }
    status = row.type == LumoZepTYPE_INT ? LumoZepPropSetValue(row.name.c_str(), row.defaultNumber)
                                         : LumoZepPropSetValue(row.name.c_str(), row.defaultText.c_str());
    if (status != LumoZepOK) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to set property: %s", row.name.c_str());
        failStart("the setting %s could not be given its default", row.name.c_str());
        return false;
    }
    if (row.option == nullptr)
        return true;
    // A flag takes no value on the command line: -norecover alone sets NoRecover to 1. The other
    // options take a value of the row's type.
    status = row.flag ? LumoZepArgumentDefine(row.option, row.name.c_str(), row.help, LumoZepARG_FLAG,
                                              LumoZepTYPE_INT, 1)
                      : LumoZepArgumentDefine(row.option, row.name.c_str(), row.help, LumoZepARG_OPTION, row.type);
    if (status != LumoZepOK) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to define argument: %s", row.option);
        failStart("the option %s could not be defined", row.option);
        return false;
    }
    return true;
}

// On failure out keeps its old value and the reason is already recorded with failStart, so callers
// need only return 0.
bool ReadInt(const char *name, int &out)
{
    int value = 0;
    LumoZepError status = LumoZepPropGetValue(name, &value);
    if (status != LumoZepOK) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to retrieve value for property %s - %s", name,
                      LumoZepStrError(status));
        failStart("the setting %s cannot be read - %s", name, LumoZepStrError(status));
        return false;
    }
    out = value;
    return true;
}

// Follows the same contract as ReadInt: out changes only on success. A null value is read as an
// empty string, which callers must check for themselves if they need a text.
bool ReadText(const char *name, std::string &out)
{
    char *value = nullptr;
    LumoZepError status = LumoZepPropGetValue(name, &value);
    if (status != LumoZepOK) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to retrieve value for property %s - %s", name,
                      LumoZepStrError(status));
        failStart("the setting %s cannot be read - %s", name, LumoZepStrError(status));
        return false;
    }
    // Takes ownership before the copy, so the text is freed even if the assignment throws.
    OwnedText owned(value);
    out = value != nullptr ? value : "";
    return true;
}

} // namespace

} // namespace lumo::bridge

using namespace lumo::bridge;

// Returns 1 when the settings are complete, or 0 with the reason recorded by failStart. The core
// library must be initialised first. Values are checked in order, so after a failure the shared
// settings may be only partly filled, and the bridge must not go on to start its queue.
extern "C" int defineBridgeArguments(int argc, char **argv)
{
    // All properties and options must exist before the arguments are processed below, since that
    // step looks them up and replaces the defaults.
    for (const Setting &row : SettingsTable())
        if (!CreateSetting(row))
            return 0;

    if (LumoZepArgumentProcess(argc, argv) != LumoZepOK) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to process arguments");
        failStart("the command line or the properties file holds a setting that cannot be used");
        return 0;
    }

    Settings &s = settings();
    if (!ReadText("QFile", s.qFile))
        return 0;
    if (s.qFile.empty()) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Bridge map-file name not specified - aborting");
        failStart("QFile (the queue file name) is empty");
        return 0;
    }

    // Read as signed numbers, so that a negative QSize is caught by the minimum below.
    int qSize = 0, noRecover = 0;
    if (!ReadInt("QSize", qSize) || !ReadInt("NoRecover", noRecover))
        return 0;
    // Too small a queue is corrected and start-up goes on: 100000 becomes 204800, and so does any
    // negative value.
    if (qSize < kMinQueueSize) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Using %d for queue size. Value %u too small", kMinQueueSize,
                      static_cast<unsigned>(qSize));
        qSize = kMinQueueSize;
    }
    // The value is at least kMinQueueSize here, so the conversion to unsigned cannot wrap.
    s.qSize = static_cast<unsigned>(qSize);
    // startBridgeQueue compares this with 1 exactly; other values leave recovery on.
    s.noRecover = noRecover;

    // Zero is the failure result here, so it can never be used as the listening address.
    s.socket.hostIP = commsGetMyIPAddr();
    if (s.socket.hostIP == 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Couldn't get my IP address - Aborting");
        failStart("no address to listen on - BridgeIPAddress is not a usable dotted quad");
        return 0;
    }

    int bufferKb = 0, port = 0, maxConnections = 0, backlog = 0, timeout = 0, frameTimeout = 0;
    // The chain stops at the first setting that cannot be read, and that one is named in the
    // failure. MaxCCA has no row in SettingsTable, so that property must have been created
    // elsewhere before this runs.
    if (!ReadInt("SocketBufferSize", bufferKb) || !ReadInt("SocketPort", port) ||
        !ReadInt("MaxCCA", maxConnections) || !ReadInt("SocketBacklog", backlog) ||
        !ReadInt("SocketTimeout", timeout) || !ReadInt("SocketFrameTimeout", frameTimeout))
        return 0;
    // Corrected like the queue size: 4 becomes 8. The port, connection and frame timeout checks
    // below refuse the start instead.
    if (bufferKb < kMinSocketBufferKb) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Using %d for socket buffer size. Value %d too small", kMinSocketBufferKb,
                      bufferKb);
        bufferKb = kMinSocketBufferKb;
    }
    // A port outside the 16 bits would silently become another port.
    if (port < 0 || port > 65535) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Invalid SocketPort %d - must be between 0 and 65535", port);
        failStart("SocketPort %d is not between 0 and 65535", port);
        return 0;
    }
    // With no connection allowed the bridge would run and never receive.
    if (maxConnections <= 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Invalid MaxCCA %d - the bridge needs at least 1 connection", maxConnections);
        failStart("MaxCCA %d is not valid - the bridge needs at least 1 connection", maxConnections);
        return 0;
    }
    // Zero does not mean "no limit": it is refused, and so are negative values. The default of 60
    // applies only when nothing else was set.
    if (frameTimeout <= 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Invalid SocketFrameTimeout %d - must be 1 second or more", frameTimeout);
        failStart("SocketFrameTimeout %d is not valid - it must be 1 second or more", frameTimeout);
        return 0;
    }
    // The socket numbers are stored only after all the checks have passed. startListener copies
    // the whole structure into its own configuration, so a later change here would not reach a
    // running listener. The settings have no lock; they are filled before the module and listener
    // threads start.
    s.socket.socketBufferSize = bufferKb;
    // The range check above makes this cast exact; without it 70000 would become 4464. Port 0
    // passes the check, and startListener reports the port the listener gives back, not this one.
    s.socket.port = static_cast<uint16_t>(port);
    s.socket.maxConnections = maxConnections;
    s.socket.backlog = backlog;
    s.socket.timeout = timeout;
    s.socket.frameTimeout = frameTimeout;
    return 1;
}
