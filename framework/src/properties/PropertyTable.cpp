// Applying property tables, and the framework's common table.
#include "PropertyTable.h"

#include <cstdlib>

#include "LumoZepError.h"
#include "LumoZepMsg.h"
#include "LumoZepProp.h"

extern "C" {

// Turns tables of rows into properties with default values and, where a row names one, a
// command-line argument. definePropertyTable walks the rows and, for each, creates the property,
// sets its default through SetDefault and registers the argument through DefineArgument. Defaults
// and flag values are kept as text and converted by the row's type. A row with a null name ends a
// table, and without it the walk would run past the array.
const PropertyTableRow frameworkPropertyTable[] = {
    {"ConfigurationCheckInterval", LumoZepTYPE_INT, "1", "-configurationcheckinterval",
     "Time interval for checking for changes to configuration files (in seconds)",
     PROPERTY_ARG_OPTION, nullptr},
    {"FullHostInfo", LumoZepTYPE_INT, "0", "-fullhostinfo",
     "Flag to enable or disable the population of $host and $hostIP", PROPERTY_ARG_FLAG, "1"},
    {"NewProfileCheckMultiple", LumoZepTYPE_INT, "10", "-newprofilecheckmultiple",
     "Multiple which indicates how many time we check for some changes in the profile to look for "
     "other new configurations files",
     PROPERTY_ARG_OPTION, nullptr},
    {"Transx", LumoZepTYPE_INT, "0", "-transx", nullptr, PROPERTY_ARG_FLAG, "1"},
    {"Pause", LumoZepTYPE_INT, "50", "-pause", nullptr, PROPERTY_ARG_FLAG, "1"},
    {nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr},
};

} // extern "C"

namespace {

// atoi and atof must not be given null, so a row without a default becomes 0, 0.0 or empty text.
const char *OrEmpty(const char *text) { return text != nullptr ? text : ""; }

// Each case passes the value in the C type that belongs to row.type, so "10" goes in as the number
// 10 for an int row. A type not listed fails, which makes definePropertyTable stop.
LumoZepError SetDefault(const PropertyTableRow &row)
{
    switch (row.type) {
    case LumoZepTYPE_INT:
        return LumoZepPropSetValue(row.name, atoi(OrEmpty(row.defaultText)));
    case LumoZepTYPE_FLOAT:
        return LumoZepPropSetValue(row.name, atof(OrEmpty(row.defaultText)));
    case LumoZepTYPE_STRING:
        return LumoZepPropSetValue(row.name, OrEmpty(row.defaultText));
    default:
        return LumoZepFAIL;
    }
}

// The last argument is the row's flagValue in the property's own type: "1" becomes 1 for an int
// row, and null becomes 0. For other types the pointer is passed on as it stands, null included.
LumoZepError DefineArgument(const PropertyTableRow &row)
{
    const auto kind = static_cast<LumoZepArgumentKind>(row.argumentKind);
    const auto type = static_cast<LumoZepType>(row.type);
    switch (row.type) {
    case LumoZepTYPE_INT:
        return LumoZepArgumentDefine(row.argument, row.name, row.help, kind, type,
                                     row.flagValue != nullptr ? atoi(row.flagValue) : 0);
    case LumoZepTYPE_FLOAT:
        return LumoZepArgumentDefine(row.argument, row.name, row.help, kind, type,
                                     row.flagValue != nullptr ? atof(row.flagValue) : 0.0);
    default:
        return LumoZepArgumentDefine(row.argument, row.name, row.help, kind, type, row.flagValue);
    }
}

} // namespace

// Stops at the first row that fails and returns a code for the step that failed; rows before it
// stay defined. A null table counts as success.
extern "C" int definePropertyTable(const PropertyTableRow *rows)
{
    if (rows == nullptr)
        return STEP_OK;
    for (const PropertyTableRow *row = rows; row->name != nullptr; ++row) {
        LumoZepError status = LumoZepPropCreate(row->name, static_cast<LumoZepType>(row->type));
        // A property that already exists is accepted, so a table can be applied again, but the
        // next step then sets its value back to the default.
        if (status != LumoZepOK && status != LumoZepERROR_PROP_EXISTS) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to create property: %s - %s%d", row->name,
                          LumoZepStrError(status), static_cast<int>(status));
            return STEP_PROPERTY_CREATE;
        }
        if (SetDefault(*row) != LumoZepOK) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to set property %s", row->name);
            return STEP_PROPERTY_SET;
        }
        // Comes last because the argument refers to the property by name. Rows with a null
        // argument can't be set from the command line through this table.
        if (row->argument != nullptr && DefineArgument(*row) != LumoZepOK) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "%s %s initialisation failed", row->name,
                          row->argumentKind == PROPERTY_ARG_FLAG ? "flag" : "option");
            return STEP_OPTION_DEFINE;
        }
    }
    return STEP_OK;
}
