// The property values of transaction mode: one test, no profiles, no
// datalog, no history.
#include "Transaction.h"

#include "LumoZepMsg.h"
#include "LumoZepProp.h"

namespace {

// Sets the starting property values of transaction mode by walking a fixed table and passing each
// row to LumoZepPropSetValue. The row's type decides whether its text or its number is used.
struct TransxDefault {
    const char *name;
    LumoZepType type;
    const char *text; // STRING values
    int number;       // INT values
};

// A new row fills the member its type selects and leaves the other at nullptr or 0.
const TransxDefault kDefaults[] = {
    {"Profile", LumoZepTYPE_STRING, "*", 0},
    {"ConfigFile", LumoZepTYPE_STRING, "", 0},
    {"MaxCCA", LumoZepTYPE_INT, nullptr, 10},
    {"MinPoll", LumoZepTYPE_INT, nullptr, 60},
    {"Datalog", LumoZepTYPE_INT, nullptr, 0},
    {"DatalogFormat", LumoZepTYPE_STRING, "$lookupTime $connectTime $responseTime $downloadTime", 0},
    {"Domain", LumoZepTYPE_STRING, "", 0},
    {"IdentifierChecksumFields", LumoZepTYPE_STRING, "", 0},
    {"DatalogNameFormat", LumoZepTYPE_STRING, "day", 0},
    {"PreviousFields", LumoZepTYPE_STRING, "NONE", 0},
    {"ConfigurationCheckInterval", LumoZepTYPE_INT, nullptr, 1},
    {"NewProfileCheckMultiple", LumoZepTYPE_INT, nullptr, 10},
    {"Pause", LumoZepTYPE_INT, nullptr, 200},
};

} // namespace

extern "C" void setTransxDefaults(void)
{
    for (const TransxDefault &row : kDefaults) {
        // Any type other than STRING is set from number, so a row of another kind needs its own
        // case here.
        const LumoZepError status = row.type == LumoZepTYPE_STRING
                                        ? LumoZepPropSetValue(row.name, row.text)
                                        : LumoZepPropSetValue(row.name, row.number);
        // A failure is logged and the loop goes on, so the remaining defaults are still set; the
        // caller gets no status.
        if (status != LumoZepOK)
            LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to set default value for property %s - %s",
                          row.name, LumoZepStrError(status));
    }
}
