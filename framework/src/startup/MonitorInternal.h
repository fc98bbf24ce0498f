// Small helpers shared by the start-up, property-module and scheduler code.
#ifndef LUMO_MONITOR_INTERNAL_H
#define LUMO_MONITOR_INTERNAL_H

#include <cstdlib>
#include <memory>

#include "LumoZepError.h"
#include "LumoZepMsg.h"
#include "LumoZepProp.h"

namespace lumo::monitor {

struct FreeText {
    void operator()(char *text) const { std::free(text); }
};
// A heap text from the core library (property values), freed with free().
using OwnedText = std::unique_ptr<char, FreeText>;

// Reads a STRING property. On failure logs Error "Failed to retrieve value
// for property %s - %s" (unless quiet) and returns false.
inline bool ReadStringProperty(const char *name, OwnedText &out, bool quiet = false)
{
    char *value = nullptr;
    LumoZepError status = LumoZepPropGetValue(name, &value);
    if (status != LumoZepOK) {
        if (!quiet)
            LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to retrieve value for property %s - %s", name,
                          LumoZepStrError(status));
        return false;
    }
    out.reset(value);
    return true;
}

// Reads an INT property; logs as ReadStringProperty.
inline bool ReadIntProperty(const char *name, int &out, bool quiet = false)
{
    int value = 0;
    LumoZepError status = LumoZepPropGetValue(name, &value);
    if (status != LumoZepOK) {
        if (!quiet)
            LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to retrieve value for property %s - %s", name,
                          LumoZepStrError(status));
        return false;
    }
    out = value;
    return true;
}

} // namespace lumo::monitor

#endif
