/*
 * The standard properties and options that every monitor program and the
 * bridge add on top of the core set.
 */
#include <cstdlib>

#include "LumoZepInternal.h"

namespace {

// Set-up driven by two tables: the properties are created and given defaults, then command-line
// options are tied to them by name. The core library must be initialised first, and the first
// error ends the set-up with the earlier entries left in place. The queue check at the end is
// separate: it only reads two properties and logs the outcome.
struct MonitorProperty {
    const char *name;
    LumoZepType type;
    // The type picks which of the two defaults is used; the other is filler.
    const char *text_default; // STRING
    int int_default;          // INT
};

const MonitorProperty kProperties[] = {
    {"Profile", LumoZepTYPE_STRING, "*", 0},
    {"ConfigFile", LumoZepTYPE_STRING, "", 0},
    {"MaxCCA", LumoZepTYPE_INT, nullptr, 30},
    {"MinPoll", LumoZepTYPE_INT, nullptr, 60},
    {"Datalog", LumoZepTYPE_INT, nullptr, 0},
    {"DatalogFormat", LumoZepTYPE_STRING, "$lookupTime $connectTime $responseTime $downloadTime", 0},
    {"IpAddress", LumoZepTYPE_STRING, "", 0},
    {"Domain", LumoZepTYPE_STRING, "", 0},
};

struct MonitorOption {
    const char *option;
    const char *property;
    LumoZepArgumentKind kind;
    LumoZepType type;
    // Read for flags only: -datalog passes 1 and -nodatalog passes 0, both for Datalog.
    int flag_value;
    const char *help;
};

const MonitorOption kOptions[] = {
    {"-profile", "Profile", LumoZepARG_OPTION, LumoZepTYPE_STRING, 0, "Monitor profile to use"},
    {"-configfile", "ConfigFile", LumoZepARG_OPTION, LumoZepTYPE_STRING, 0, "The configuration file to use"},
    {"-maxcca", "MaxCCA", LumoZepARG_OPTION, LumoZepTYPE_INT, 0,
     "Maximum number of Concurrent Connection Attempts"},
    {"-minpoll", "MinPoll", LumoZepARG_OPTION, LumoZepTYPE_INT, 0, "Minimum polling rate"},
    {"-datalog", "Datalog", LumoZepARG_FLAG, LumoZepTYPE_INT, 1, "Turn on data logging"},
    {"-nodatalog", "Datalog", LumoZepARG_FLAG, LumoZepTYPE_INT, 0, "Turn off data logging"},
    {"-datalogformat", "DatalogFormat", LumoZepARG_OPTION, LumoZepTYPE_STRING, 0,
     "The elements used to save datalog information"},
    {"-ipaddress", "IpAddress", LumoZepARG_OPTION, LumoZepTYPE_STRING, 0, "The IP address of this machine"},
    {"-domain", "Domain", LumoZepARG_OPTION, LumoZepTYPE_STRING, 0, "The network domain this machine is in"},
};

LumoZepError DefineOption(const MonitorOption &o)
{
    // Only a flag passes a sixth argument; the 0 in the -maxcca row, for example, is never handed
    // over.
    if (o.kind == LumoZepARG_FLAG)
        return LumoZepArgumentDefine(o.option, o.property, o.help, o.kind, o.type, o.flag_value);
    return LumoZepArgumentDefine(o.option, o.property, o.help, o.kind, o.type);
}

} // namespace

extern "C" LumoZepError LumoZepMonitorInitialise(void)
{
    if (!_LumoZepAPIIsInited())
        return LumoZepERROR_NOT_INITED;
    // Raised before the tables are processed, and it stays at 1 if a later step fails, until
    // LumoZepShutdown() clears it.
    _LumoZepSetProbeIsMonitor(1);

    LumoZepError status;
    // Every property exists before the first default is set.
    for (const MonitorProperty &p : kProperties)
        if ((status = LumoZepPropCreate(p.name, p.type)) != LumoZepOK)
            return status;
    for (const MonitorProperty &p : kProperties) {
        // The argument's C type must match the property's type, hence two calls: MaxCCA passes the
        // int 30, Profile the text "*".
        status = p.type == LumoZepTYPE_STRING ? LumoZepPropSetValue(p.name, p.text_default)
                                              : LumoZepPropSetValue(p.name, p.int_default);
        if (status != LumoZepOK)
            return status;
    }
    for (const MonitorOption &o : kOptions)
        if ((status = DefineOption(o)) != LumoZepOK)
            return status;

    // Setting Name again derives its paths again.
    char *name = nullptr;
    // The value read is a heap copy owned here. It is set back unchanged, for the sake of the
    // callback, and freed before the status check so that a failed set does not leak it.
    if ((status = LumoZepPropGetValue("Name", &name)) != LumoZepOK)
        return status;
    status = LumoZepPropSetValue("Name", name);
    free(name);
    if (status != LumoZepOK)
        return status;

    if ((status = LumoZepPropSetValue("Manager", "Vdx Watch Suite")) != LumoZepOK)
        return status;

    // Comes last, so a set-up that failed earlier installs no handlers.
    _LumoZepMsgInstallSignalHandlers();
    return LumoZepOK;
}

extern "C" LumoZepError LumoPlMakeJQAware(void)
{
    char *jq_name = nullptr;
    int jq_id = 0;
    LumoZepError status = LumoZepPropGetValue("ZepJqName", &jq_name);
    if (status != LumoZepOK)
        return status;
    status = LumoZepPropGetValue("ZepJqID", &jq_id);
    if (status != LumoZepOK) {
        // The name was already fetched, so this early return has to release it too.
        free(jq_name);
        return status;
    }
    // Both parts are needed: a name with id 0 counts as not aware. Either way the call returns
    // LumoZepOK, so the answer shows only in the log.
    if (jq_name[0] != '\0' && jq_id != 0)
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Running JQ Aware");
    else
        LumoZepMsgLog(LumoZepMSG_DEBUG, "*NOT* running JQ Aware");
    free(jq_name);
    return LumoZepOK;
}
