// The monitor's hook stages: the MibDir property before the command line
// is read, and net-snmp's MIB processing once it has been.
#include "RpingMonitor.h"

#include <cstdio>
#include <cstdlib>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include "LumoScript.h"
#include "LumoZepError.h"
#include "LumoZepMsg.h"
#include "LumoZepProp.h"
#include "LumoZepUtils.h"
#include "PropertyTable.h"

extern "C" const char RPING_DATALOG_FORMAT[] =
    "$averageRTT (milliseconds)|$minRTT (milliseconds)|$maxRTT (milliseconds)|$respondPercent (percentage)";

namespace {

// The default lives as long as the property table may read it.
char g_mibDirDefault[4096];

} // namespace

extern "C" int defineMibDirProperty(void)
{
    snprintf(g_mibDirDefault, sizeof g_mibDirDefault, "%s%cvdx%cmibs", LumoZepGetCORVAHOME(), '/', '/');
    const PropertyTableRow rows[] = {
        {"MibDir", 2, g_mibDirDefault, "-mibdir", "Directory to use for Mib files", PROPERTY_ARG_OPTION, nullptr},
        {nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr},
    };
    return definePropertyTable(rows) == 0 ? 0 : 6;
}

extern "C" int initialiseMibSupport(void)
{
    LumoZepMsgLog(LumoZepMSG_INFO, "Initialising Mib support");
    char *mibDir = nullptr;
    const LumoZepError status = LumoZepPropGetValue("MibDir", &mibDir);
    if (status != LumoZepOK) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to retrieve value for property %s - %s", "MibDir",
                      LumoZepStrError(status));
        mibDir = nullptr;
    }
    Initialise_Mib_Processing(mibDir);
    snmp_set_quick_print(1);
    free(mibDir);
    return 0;
}

extern "C" int rpingHookDispatch(int stage)
{
    switch (stage) {
    case 0:
        return defineMibDirProperty();
    case 1:
        return initialiseMibSupport();
    default:
        return 0;
    }
}
