// The bridge link's properties and options, and the monitor's type name that
// names its queue file and its events.
#include "LumoBridgeLink.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include "LumoZepMsg.h"
#include "LumoZepProp.h"
#include "LumoZepUtils.h"

// The start-up's type name, bound weakly so the link also works in
// programs without the monitor start-up.
extern "C" const char *monitorTypeName(void) __attribute__((weak));

namespace {

std::mutex g_type_lock;
std::string g_type_name; // set explicitly; empty: ask the start-up

// The name to use; the caller holds g_type_lock.
const std::string &CurrentTypeName()
{
    static thread_local std::string fallback;
    if (!g_type_name.empty())
        return g_type_name;
    const char *startup = monitorTypeName != nullptr ? monitorTypeName() : nullptr;
    fallback = startup != nullptr && startup[0] != '\0' ? startup : "monitor";
    return fallback;
}

// One property of the link: made, given its default, optionally bound to an
// option. Returns false after logging the first failure.
bool MakeProperty(const char *name, LumoZepType type, int intDefault, const char *textDefault)
{
    const LumoZepError created = LumoZepPropCreate(name, type);
    // A property that exists already (made by an earlier define) only gets its
    // default again.
    if (created != LumoZepOK && created != LumoZepERROR_PROP_EXISTS) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to create property: %s", name);
        return false;
    }
    const LumoZepError set = type == LumoZepTYPE_STRING ? LumoZepPropSetValue(name, textDefault)
                                                        : LumoZepPropSetValue(name, intDefault);
    if (set != LumoZepOK) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to set property: %s", name);
        return false;
    }
    return true;
}

bool DefineOption(const char *argument, const char *property, const char *help,
                  LumoZepArgumentKind kind, LumoZepType type)
{
    const LumoZepError status = kind == LumoZepARG_FLAG
                                    ? LumoZepArgumentDefine(argument, property, help, kind, type, 1)
                                    : LumoZepArgumentDefine(argument, property, help, kind, type);
    if (status != LumoZepOK) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to define argument: %s", argument);
        return false;
    }
    return true;
}

} // namespace

extern "C" void bridgeLinkSetTypeName(const char *type)
{
    std::lock_guard<std::mutex> lock(g_type_lock);
    g_type_name = type != nullptr ? type : "";
}

extern "C" const char *bridgeLinkTypeName(void)
{
    std::lock_guard<std::mutex> lock(g_type_lock);
    return CurrentTypeName().c_str();
}

extern "C" int bridgeLinkProperties(const char *name)
{
    const std::string queueFile = std::string(LumoZepGetCORVAHOME()) + "/var/vdx/lumo_" +
                                  (name != nullptr ? name : "") + ".saf";
    return MakeProperty("QSize", LumoZepTYPE_INT, BRIDGE_LINK_DEFAULT_QSIZE, nullptr) &&
                   MakeProperty("QFile", LumoZepTYPE_STRING, 0, queueFile.c_str()) &&
                   DefineOption("-qfile", "QFile", "Name of SAF file", LumoZepARG_OPTION,
                                LumoZepTYPE_STRING) &&
                   MakeProperty("NoRecover", LumoZepTYPE_INT, 0, nullptr) &&
                   DefineOption("-norecover", "NoRecover", "Dont recover SAF file",
                                LumoZepARG_FLAG, LumoZepTYPE_INT) &&
                   MakeProperty("BridgePort", LumoZepTYPE_INT, BRIDGE_LINK_DEFAULT_PORT, nullptr) &&
                   DefineOption("-bridgeport", "BridgePort", "Port number of Bridge",
                                LumoZepARG_OPTION, LumoZepTYPE_INT) &&
                   MakeProperty("BridgeTimeout", LumoZepTYPE_INT, BRIDGE_LINK_DEFAULT_TIMEOUT,
                                nullptr) &&
                   DefineOption("-bridgetimeout", "BridgeTimeout",
                                "Timeout of bridge connections (seconds)", LumoZepARG_OPTION,
                                LumoZepTYPE_INT)
               ? 1
               : 0;
}

extern "C" int bridgeLinkDefine(void)
{
    char *name = nullptr;
    if (LumoZepPropGetValue("Name", &name) != LumoZepOK) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Couldn't get the value of the Name property");
        name = nullptr;
    } else {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Using name [%s] for this monitor", name != nullptr ? name : "");
    }
    std::string chosen = name != nullptr && name[0] != '\0' ? name : "";
    free(name);
    if (chosen.empty()) {
        std::lock_guard<std::mutex> lock(g_type_lock);
        chosen = CurrentTypeName();
    }
    return bridgeLinkProperties(chosen.c_str()) == 1 ? 0 : 1;
}
