/*
 * Reads one property at a time through LumoZepPropGetValue and turns a failed status into a log
 * line and false.
 */
#include "IcmpProperties.h"

#include <cstdlib>

#include "IcmpLog.h"
#include "LumoZepError.h"
#include "LumoZepProp.h"

bool icmpReadInt(const char *name, int *value)
{
    const LumoZepError status = LumoZepPropGetValue(name, value);
    if (status != LumoZepOK) {
        ICMP_LOG(LumoZepMSG_ERROR, "Failed to retrieve value for property %s - %s", name, LumoZepStrError(status));
        return false;
    }
    return true;
}

bool icmpReadString(const char *name, std::string *value)
{
    char *text = nullptr;
    const LumoZepError status = LumoZepPropGetValue(name, &text);
    if (status != LumoZepOK) {
        ICMP_LOG(LumoZepMSG_ERROR, "Failed to retrieve value for property %s - %s", name, LumoZepStrError(status));
        return false;
    }
    *value = text != nullptr ? text : "";
    // The library's text is released once *value holds its own copy; on failure *value is left as
    // it was.
    free(text);
    return true;
}
