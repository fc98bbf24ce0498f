/*
 * The datalog module's parts: reading the event, the name and unit lists,
 * the paths, and the file writer. Everything runs on the module's one
 * dispatch thread; nothing here is shared between threads.
 */
#ifndef LUMO_DATALOG_INTERNAL_H
#define LUMO_DATALOG_INTERNAL_H

#include <atomic>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "DatalogOpenFiles.h"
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

// Every byte but an ASCII letter or digit becomes "_": the element folder
// made from datalogpath.
std::string CleanPathPart(std::string_view text);

// Why name (a profile, a monitor type) cannot be used as a folder or file
// name as it is: it is empty, holds "/" or a control byte, or starts with
// "." (".", ".." and hidden names). Null when it can.
const char *FolderNameProblem(std::string_view name);

// text with control characters shown as "?", for log lines and errors.
std::string Printable(std::string_view text);

// The file name for the naming mode (first letter of datalogNameFormat) at
// time now, in UTC.
std::string Datalog_getName(const char *nameFormat, time_t now);

// The header template of the event's monitor type under home, or the error
// text when the type (or the probe type) cannot name a file.
struct TemplateName {
    std::string path;
    std::string monitor; // the lower-cased monitor type, for a built-in header
    std::string error;
};
TemplateName TemplatePath(const std::string &home, QUILLHANDLE data);

// ---- File (DatalogFile.cpp) --------------------------------------------

// What became of one event's write.
struct WriteOutcome {
    bool retry = false;  // not written: offer the event again later
    bool noRoom = false; // not written for want of room (disk, quota, file size)
    bool quiet = false;  // a trouble said already: logged at Debug, not as an Error
    std::string error;   // a text for the bridge to post, with or without retry
};

// A folder below the datalogs folder: its path (for messages), its name in
// the folder above, and the Debug line said before it is made.
struct DatalogFolder {
    std::string path;
    std::string name;
    const char *debug;
};

// Where one event's line goes: the datalogs folder, the folders below it to
// make when missing (outermost first), the file, and its header template.
struct DatalogTarget {
    std::string root; // datalogs (the install may have made it a link)
    std::vector<DatalogFolder> folders;
    std::string name; // the file's name in the last folder
    std::string path;
    TemplateName header;
    // When set, a new file begins with these bytes instead of the template
    // and the lists (the header of held lines that go into a new file).
    std::string madeHeader;
};

// The file datalogs/profile/element/name, or with held its place below
// datalogs/.held.
DatalogTarget TargetAt(const std::string &datalogs, bool held, const std::string &profile,
                       const std::string &element, const std::string &name);

// Lines held for a file that could not take them (DatalogHeld.cpp).
struct HeldLines {
    std::string path;      // the held file: datalogs/.held/profile/element/name
    std::string said;      // the trouble said last, so each is said once
    off_t linesStart = -1; // where its lines begin, once looked up
    off_t added = 0;       // bytes of its lines already added to the file
};

// The module's state between events (one per loaded module).
struct DatalogState {
    std::string datalogs; // home/vdx/datalogs
    OpenDatalogs files;
    // Files whose lines are held, by path.
    std::map<std::string, HeldLines> held;
    // Files whose line neither they nor the held folder could take (its
    // event is offered again), by path, with why as said: once per file,
    // again only when why changes.
    std::map<std::string, std::string> refused;
    // Set when the module stops: adding held lines stops at the next block.
    std::atomic<bool> stopping{false};
    // Header templates already reported as unusable, so each is said once.
    std::set<std::string> badTemplates;
    std::string line; // the line being made, kept for its room
    // The parse of the last format text, used again while it is the same.
    std::string lastFormat;
    DatalogLists lastLists;
};

// The closing line every datalog file ends with.
constexpr char kClosingTag[] = "</datalog>\n";

// Logs text as an Error (Debug when the outcome is quiet) and keeps it as
// the reason the line did not go in.
void Failed(WriteOutcome &outcome, std::string text);

// Reads exactly size bytes at offset; the count read (short at the end), or -1.
ssize_t ReadAt(int fd, char *buffer, std::size_t size, off_t offset);

// Where the next line of the open datalog fd goes (the closing tag, or
// right after the last complete line of a damaged end); false (outcome
// set) when the file has no complete line to add to or cannot be read.
bool check_datalog_end(int fd, const std::string &path, off_t *position, off_t *size, WriteOutcome &outcome);

// Writes bytes (whole lines) in place of the closing tag of the file at the
// target's path, made with its header when missing; false with the reason
// in outcome when they could not go in. beforeWrite, when given, is told
// where the bytes go right before each write; false from it stops the write.
bool WriteLines(DatalogState &state, const DatalogTarget &target, const std::string &names,
                const std::string &units, std::string &bytes, WriteOutcome &outcome,
                const std::function<bool(off_t)> &beforeWrite = {});

// ---- Folders below datalogs (DatalogBelow.cpp) --------------------------

// The target's folders opened one name at a time from the datalogs folder,
// never following a symbolic link, the missing ones made when make is set:
// chain gets the datalogs folder first, then each folder. False with the
// reason in outcome (and errno set) when one cannot be reached.
bool OpenFolders(const DatalogTarget &target, bool make, std::vector<lumo::modules::UniqueFd> &chain,
                 WriteOutcome &outcome);

// Removes the target's folders that are empty now, innermost first.
void RemoveEmptyFolders(const DatalogTarget &target);

// format with two texts for its two "%s".
std::string ErrorText(const char *format, const std::string &a, const std::string &b);

// The file at target.path open for reading and writing, made with its whole
// header (DatalogHeader.cpp) when it did not exist; invalid when it cannot
// be (outcome says why).
lumo::modules::UniqueFd OpenDatalog(DatalogState &state, const DatalogTarget &target, const std::string &names,
                                    const std::string &units, WriteOutcome &outcome);

WriteOutcome write_datalog_file(DatalogState &state, QUILLHANDLE data, const DatalogTarget &target,
                                const std::string &names, const std::string &units,
                                const std::optional<std::string> &urlDownloadTimes);

// ---- Held lines (DatalogHeld.cpp) -------------------------------------

// Puts line into the target's file, after the lines held for it; when the
// file cannot take it (no permission, a link or something else in its place,
// damaged beyond repair) the line is held in a datalog file of its own under
// datalogs/.held and the event counts as written. A line that cannot be held
// either, or finds no room, is not written: its event is offered again.
WriteOutcome PlaceLine(DatalogState &state, const DatalogTarget &target, const std::string &names,
                       const std::string &units, std::string &line);

// Takes up the lines held by an earlier run.
void FindHeldLines(DatalogState &state);

// Tries every file with held lines again (the module does so every
// kHeldRetry while there are any).
void RetryHeldLines(DatalogState &state);

constexpr std::chrono::seconds kHeldRetry{10};

// ---- Note of held lines being added (DatalogHeldProgress.cpp) -----------

// The block of held lines being added: where it starts in the held file,
// where it goes in the datalog file, and its length.
struct HeldProgress {
    long long from = -1, at = -1, length = -1;
};

// The note beside the held file name in folder, open for writing (made when
// missing).
lumo::modules::UniqueFd OpenProgress(int folder, const std::string &name);
bool NoteProgress(int record, const HeldProgress &progress);

// Bytes of the held lines (linesStart to end of the held file held) that an
// earlier run added to the target's file, by the note beside name in folder.
off_t AddedEarlier(int folder, const std::string &name, int held, off_t linesStart, off_t end,
                   const DatalogTarget &target);

void RemoveProgress(int folder, const std::string &name);

// Removes the note of a held file that is gone: a held file made anew starts
// with none.
void ForgetStaleProgress(const DatalogTarget &heldTarget);

// ---- The folder (DatalogFolderLock.cpp) --------------------------------

// home/vdx/datalogs made when missing and locked for this module alone: the
// held lock, or an invalid descriptor with error saying why (another module
// or bridge writes the folder, or it cannot be made).
lumo::modules::UniqueFd LockDatalogFolder(const std::string &home, std::string &error);

// ---- One event (DatalogLog.cpp) ------------------------------------------

WriteOutcome logData(DatalogState &state, QUILLHANDLE event);

} // namespace lumo::datalog

#endif
