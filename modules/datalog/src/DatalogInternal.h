/*
 * The datalog module's parts: reading the event, the name and unit lists,
 * the paths, and the file writer. Everything runs on the module's one
 * dispatch thread; nothing here is shared between threads.
 */
#ifndef LUMO_DATALOG_INTERNAL_H
#define LUMO_DATALOG_INTERNAL_H

#include <ctime>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "DatalogXmlText.h"
#include "Quill.h"

namespace lumo::datalog {

// Longest path the module builds (one below PATH_MAX, room for the NUL).
constexpr std::size_t kPathMax = 4095;

// ---- Event access (DatalogEvent.cpp) ----------------------------------

// A property as text: the text itself, or a number in decimal.
std::optional<std::string> PropertyText(QUILLHANDLE node, const char *name);
bool HasProperty(QUILLHANDLE node, const char *name);

// True when "data@type" equals one of names, case-blind. An event without a
// type logs that once and gives false.
bool Event_isForMonitor(QUILLHANDLE event, std::initializer_list<const char *> names);

// The value written for name: the data property, or "failed" when absent.
std::string getTimeElement(QUILLHANDLE data, const std::string &name);

// ---- Lists (DatalogFormat.cpp) -----------------------------------------

struct DatalogLists {
    std::string format; // names with "$" and blanks, no units (logged only)
    std::string names;  // the valuelist
    std::string units;  // the unitlist
};

// The fixed time/totalTime/serviceLevel/resultString part followed by the
// format, split into the three lists. The lists grow with the format.
DatalogLists parse_datalog_property(const char *format);

// Replaces the first whole "|"-separated entry token of list by replacement;
// with no replacement the entry and the "|" after it are removed. A list
// without the entry comes back unchanged.
std::string ReplaceListEntry(const std::string &list, std::string_view token,
                             const std::optional<std::string> &replacement);

// The monitor-specific entries (step, OID and URL lists) in names and units.
void ApplyMonitorReplacements(QUILLHANDLE event, QUILLHANDLE data, std::string &names,
                              std::string &units);

// ---- Paths (DatalogPaths.cpp) ------------------------------------------

// Every byte but an ASCII letter or digit becomes "_", so outside text can
// never climb out of the datalog tree or name a hidden file.
std::string CleanPathPart(std::string_view text);

// The file name for the naming mode (first letter of datalogNameFormat) at
// time now, in UTC.
std::string Datalog_getName(const char *nameFormat, time_t now);

// The header template of the event's monitor type under home.
std::string TemplatePath(const std::string &home, QUILLHANDLE data);

// ---- File (DatalogFile.cpp) --------------------------------------------

// What became of one event's write.
struct WriteOutcome {
    bool retry = false; // failed for lack of room: offer the event again later
    std::string error;  // the text for the bridge when retry is set
};

WriteOutcome write_datalog_file(QUILLHANDLE data, const std::string &path,
                                const std::string &templatePath, const std::string &names,
                                const std::string &units,
                                const std::optional<std::string> &urlDownloadTimes);

// ---- One event (DatalogLog.cpp) ------------------------------------------

WriteOutcome logData(QUILLHANDLE event);

} // namespace lumo::datalog

#endif
