// The datalog format text turned into the name list (valuelist) and the unit
// list (unitlist), and the per-monitor entries that stand for lists of their
// own (steps, OIDs, URLs).
#include "DatalogInternal.h"

#include "LumoZepMsg.h"

namespace lumo::datalog {

namespace {

// Turns a datalog format into lists whose entries are separated by "|", and edits single entries
// of such lists. parse_datalog_property copies each "|" to both names and units, so entries at the
// same position belong together. ApplyMonitorReplacements picks the entries to swap by monitor
// type and leaves the text work to ReplaceListEntry. The "|" that ends this constant keeps its
// last column apart from the first one of the appended format.
const char kFixedFormat[] =
    "$time (EpocTime)|$totalTime (Seconds)|$serviceLevel (SLAValue)|$resultString (String)|";

const char *OrNull(const std::optional<std::string> &text)
{
    return text ? text->c_str() : "NULL";
}

} // namespace

DatalogLists parse_datalog_property(const char *format)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "PARSE DATALOG STRING - start\n");
    std::string combined = kFixedFormat;
    if (format != nullptr)
        combined += format;
    LumoZepMsgLog(LumoZepMSG_DEBUG, "PARSE DATALOG STRING - fixed datalog string %s\n", kFixedFormat);
    LumoZepMsgLog(LumoZepMSG_DEBUG, "PARSE DATALOG STRING - datalog string %s\n", combined.c_str());

    DatalogLists lists;
    bool inUnit = false; // inside "(...)": the characters are a unit
    // For example "$time (EpocTime)|" adds "$time " to format, "time|" to names and "EpocTime|" to
    // units.
    for (char c : combined) {
        switch (c) {
        case '(':
            inUnit = true;
            break;
        case ')':
            inUnit = false;
            break;
        // Also ends a unit whose ")" is missing, so it cannot swallow the columns after it.
        case '|':
            inUnit = false;
            lists.names += c;
            lists.units += c;
            break;
        case '$':
        case ' ':
            if (!inUnit)
                lists.format += c;
            break;
        default:
            if (inUnit) {
                lists.units += c;
            } else {
                lists.format += c;
                lists.names += c;
            }
            break;
        }
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "PARSE DATALOG STRING - format string %s", lists.format.c_str());
    LumoZepMsgLog(LumoZepMSG_DEBUG, "PARSE DATALOG STRING - nice format string %s", lists.names.c_str());
    LumoZepMsgLog(LumoZepMSG_DEBUG, "PARSE DATALOG STRING - type string %s", lists.units.c_str());
    LumoZepMsgLog(LumoZepMSG_DEBUG, "PARSE DATALOG STRING - end");
    return lists;
}

// Changes the first whole entry equal to token; without one the list comes back as it was. An
// empty replacement text keeps the column, so "a|b|c" becomes "a||c", while no replacement removes
// it.
std::string ReplaceListEntry(const std::string &list, std::string_view token,
                             const std::optional<std::string> &replacement)
{
    if (token.empty())
        return list;
    // Only a whole entry matches, so "stepTimes" never hits "myStepTimes".
    for (std::size_t at = list.find(token); at != std::string::npos; at = list.find(token, at + 1)) {
        const std::size_t end = at + token.size();
        const bool starts = at == 0 || list[at - 1] == '|';
        const bool ends = end == list.size() || list[end] == '|';
        if (!starts || !ends)
            continue;
        if (replacement)
            return list.substr(0, at) + *replacement + list.substr(end);
        // Removing "b" from "a|b|c" gives "a|c"; removing it from "a|b" leaves "a|", as only a
        // following bar is dropped.
        const std::size_t after = end < list.size() ? end + 1 : end; // its "|" goes too
        return list.substr(0, at) + list.substr(after);
    }
    return list;
}

void ApplyMonitorReplacements(QUILLHANDLE event, QUILLHANDLE data, std::string &names,
                              std::string &units)
{
    // Tested first because each Event_isForMonitor call below would log the same error again.
    if (!Quill_getPropertyByPath(event, "data@type", STRING_TYPE)) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Error determining monitor name for an event");
        return;
    }
    if (Event_isForMonitor(event, {"transx", "wsh"})) {
        // Missing or empty step texts leave the generic entry in place.
        auto steps = PropertyText(data, "stepDescriptions");
        if (steps && !steps->empty())
            names = ReplaceListEntry(names, "stepTimes", steps);
        auto stepUnits = PropertyText(data, "stepUnits");
        if (stepUnits && !stepUnits->empty())
            units = ReplaceListEntry(units, "stepTimeSeconds", stepUnits);
    } else if (Event_isForMonitor(event, {"SNMP"})) {
        auto oidNames = PropertyText(data, "oidNames");
        auto oidUnits = PropertyText(data, "oidUnits");
        LumoZepMsgLog(LumoZepMSG_DEBUG, "logData() - oidNames - '%s'", OrNull(oidNames));
        LumoZepMsgLog(LumoZepMSG_DEBUG, "logData() - oidUnits - '%s'", OrNull(oidUnits));
        // OrNull always supplies a text, so a missing OID list puts "NULL" in the column instead
        // of removing it.
        names = ReplaceListEntry(names, "oidReturnValues", std::string(OrNull(oidNames)));
        units = ReplaceListEntry(units, "oidUnits", std::string(OrNull(oidUnits)));
    } else if (Event_isForMonitor(event, {"http", "https"})) {
        // Passed on as optionals: without the property the entry is removed from that list.
        names = ReplaceListEntry(names, "urlDownloadTimes", PropertyText(data, "_urls_"));
        units = ReplaceListEntry(units, "urlUnits", PropertyText(data, "_urlUnits_"));
    }
}

} // namespace lumo::datalog
