// The datalog property module: DatalogFormat and DatalogNameFormat, the
// naming mode, and the datalog description the monitor logs at start-up.
#include "PropertyTable.h"

#include <string>

#include "LumoZepProp.h"
#include "MonitorInternal.h"

using lumo::monitor::OwnedText;

extern "C" {
// Registers the datalog properties, turns the name format into a mode number and breaks the
// datalog description into lists for the log. datalogInit reads DatalogNameFormat, has
// datalogNameMode store the mode in this global, and then runs parseDatalogFormat. That function's
// lists are locals whose contents go to the log and are then dropped.
int datalogNaming = 1;
}

namespace {

const char kBuiltInFormat[] =
    "$lookupTime (seconds)|$connectTime (seconds)|$responseTime (seconds)|$downloadTime (seconds)";
const char kFixedDescription[] =
    "$time (EpocTime)|$totalTime (Seconds)|$serviceLevel (SLAValue)|$resultString (String)|";
// Upper limit on the characters in each list; AppendBounded silently drops what comes after it.
constexpr std::size_t kListMax = 4095;

std::string g_formatDefault = kBuiltInFormat;

void AppendBounded(std::string &list, char c)
{
    if (list.size() < kListMax)
        list.push_back(c);
}

} // namespace

// Has to be called before datalogDefine, which puts this text into its table row; a later call
// does not alter a property already defined. The text is copied, so the caller may reuse its
// buffer. Null brings back the built-in format.
extern "C" void setDatalogFormatDefault(const char *text)
{
    g_formatDefault = text != nullptr ? text : kBuiltInFormat;
}

extern "C" int datalogDefine(void)
{
    // DatalogFormat has a null argument, so definePropertyTable creates the property without a
    // command-line option.
    const PropertyTableRow rows[] = {
        {"DatalogFormat", 2, g_formatDefault.c_str(), nullptr, nullptr, 0, nullptr},
        {"DatalogNameFormat", 2, "day", "-datalognameformat", "Format of datalog filename",
         PROPERTY_ARG_OPTION, nullptr},
        {nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr},
    };
    return definePropertyTable(rows);
}

extern "C" int datalogNameMode(const char *text)
{
    LumoZepMsgLog(LumoZepMSG_INFO, "Datalog Name: recieved format string %s",
                  text != nullptr ? text : "");
    // Only the first letter counts, and its case matters: "hour" and "h" both give 0, while "Day"
    // lands in the default branch, which warns and still gives 1. Null and empty text go there
    // too.
    switch (text != nullptr ? text[0] : '\0') {
    case 'h':
        LumoZepMsgLog(LumoZepMSG_INFO, "Datalog Name: format is hour");
        datalogNaming = 0;
        break;
    case 'd':
        LumoZepMsgLog(LumoZepMSG_INFO, "Datalog Name: format is day");
        datalogNaming = 1;
        break;
    case 'm':
        LumoZepMsgLog(LumoZepMSG_INFO, "Datalog Name: format is month");
        datalogNaming = 2;
        break;
    case 'y':
        LumoZepMsgLog(LumoZepMSG_INFO, "Datalog Name: format is year");
        datalogNaming = 3;
        break;
    case 'n':
        LumoZepMsgLog(LumoZepMSG_INFO, "Datalog Name: format is never - datalog.xml");
        datalogNaming = 4;
        break;
    default:
        LumoZepMsgLog(LumoZepMSG_WARNING, "Datalog Name: bad parameter - format is day");
        datalogNaming = 1;
        break;
    }
    return datalogNaming;
}

// A non-null `text` replaces the property, even when it is empty. When neither source gives a
// format, only the fixed description is parsed.
extern "C" void parseDatalogFormat(const char *text)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "PARSE DATALOG STRING - start\n");
    LumoZepMsgLog(LumoZepMSG_DEBUG, "PARSE DATALOG STRING - fixed datalog string %s\n",
                  kFixedDescription);

    OwnedText property;
    std::string format;
    if (text != nullptr) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "PARSE DATALOG STRING - test override datalog property %s\n",
                      text);
        format = text;
    } else if (lumo::monitor::ReadStringProperty("DatalogFormat", property) && property) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "PARSE DATALOG STRING - datalog property %s\n",
                      property.get());
        format = property.get();
    } else {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "PARSE DATALOG STRING - datalog property is NULL\n");
    }

    // The fixed description ends in "|", so the format's first entry starts cleanly after it.
    const std::string description = std::string(kFixedDescription) + format;
    LumoZepMsgLog(LumoZepMSG_DEBUG, "PARSE DATALOG STRING - datalog string %s\n",
                  description.c_str());

    // Text inside parentheses is a unit; "|" separates entries of both lists.
    std::string formatList, names, units;
    bool inParentheses = false;
    // For "$time (EpocTime)|" the format list gains "$time ", the names "time|" and the units
    // "EpocTime|". The bar itself is not copied to the format list.
    for (char c : description) {
        if (c == '(') {
            inParentheses = true;
        } else if (c == ')') {
            inParentheses = false;
        } else if (c == '|') {
            // A bar also ends an unclosed parenthesis, so a missing ")" affects just its own
            // entry.
            inParentheses = false;
            // Both lists get the bar even when an entry has no unit, which keeps names and units
            // in step: "$a|$b (s)" gives "a|b" and "|s".
            AppendBounded(names, c);
            AppendBounded(units, c);
        } else if (c == '$' || c == ' ') {
            // Inside parentheses these characters are dropped, so "(m s)" becomes the unit "ms".
            if (!inParentheses)
                AppendBounded(formatList, c);
        } else if (!inParentheses) {
            AppendBounded(formatList, c);
            AppendBounded(names, c);
        } else {
            AppendBounded(units, c);
        }
    }
    LumoZepMsgLog(LumoZepMSG_INFO, "PARSE DATALOG STRING - format string %s", formatList.c_str());
    LumoZepMsgLog(LumoZepMSG_INFO, "PARSE DATALOG STRING - nice format string %s", names.c_str());
    LumoZepMsgLog(LumoZepMSG_INFO, "PARSE DATALOG STRING - type string %s", units.c_str());
    LumoZepMsgLog(LumoZepMSG_INFO, "PARSE DATALOG STRING - end");
}

extern "C" int datalogInit(void)
{
    // Only an unreadable name format fails the step; an unknown one falls back to day.
    OwnedText value;
    if (!lumo::monitor::ReadStringProperty("DatalogNameFormat", value) || !value)
        return STEP_FAILED;
    datalogNameMode(value.get());
    parseDatalogFormat(nullptr);
    return STEP_OK;
}

extern "C" int datalogTerm(void) { return STEP_OK; }
