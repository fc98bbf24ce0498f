// The previous-fields property module: PreviousFields names the elements
// whose values are forwarded again with the next poll.
#include "LumoForward.h"
#include "PropertyTable.h"

#include <cstdlib>

#include "LumoZepMsg.h"
#include "LumoZepProp.h"

namespace {

// Registers the PreviousFields property and loads its list at start-up. Define has to run before
// init, which reads the property's text and passes it to previousFieldsSet; term clears the list
// again.
const PropertyTableRow kPreviousFieldsTable[] = {
    {"PreviousFields", 2, "NONE", "-previousfields", "List of fields to store previous values for",
     PROPERTY_ARG_OPTION, nullptr},
    {nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr},
};

} // namespace

extern "C" int previousFieldsDefine(void) { return definePropertyTable(kPreviousFieldsTable); }

extern "C" int previousFieldsInit(void)
{
    // Clearing first lets init run again without entries left from an earlier list, and leaves the
    // list empty when a later step fails.
    previousFieldsClear();
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Previous Fields - getting list");
    char *text = nullptr;
    const LumoZepError status = LumoZepPropGetValue("PreviousFields", &text);
    if (status != LumoZepOK) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to retrieve value for property %s - %s",
                      "PreviousFields", LumoZepStrError(status));
        return 1;
    }
    // An empty text is a failure, whereas a text that parses to zero entries is accepted further
    // down with just a debug message.
    if (text == nullptr || text[0] == '\0') {
        free(text);
        LumoZepMsgLog(LumoZepMSG_ERROR, "Previous Fields - list is null!");
        return 1;
    }
    // The text remains this function's to free, whether or not the parse succeeds.
    if (previousFieldsSet(text) != 0) {
        free(text);
        LumoZepMsgLog(LumoZepMSG_ERROR, "Out of memory when parsing Previous field");
        return 1;
    }
    if (previousFieldsCount == 0)
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Previous Fields - list is %s - empty list", text);
    else
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Previous Fields - list is %s - number of entries %d", text,
                      previousFieldsCount);
    free(text);
    return 0;
}

extern "C" int previousFieldsTerm(void)
{
    previousFieldsClear();
    return 0;
}
