/*
 * One event's line in its datalog file: the file found open from an earlier
 * event or opened (made from its template when new) with its end checked
 * and repaired when damaged, then one datalogelement line written in place
 * of the closing tag.
 *
 * The file is well-formed XML after every event: a line goes only into a
 * file that begins with its whole header (an empty file found at the path
 * is given one), a failed write is rolled back to the old closing tag, and
 * a repair cuts the file right after what it keeps. A file removed,
 * renamed, replaced or cut short by someone else, before or while a line
 * is written, is noticed by looking at it before and after the write: the
 * line ends up once in a file that has a name, and no hole of NUL bytes is
 * left behind.
 *
 * Any failure to open, read or write the file leaves the line out of it,
 * with a text that names the file and the reason and stays the same while
 * the failure lasts; what becomes of the line then is PlaceLine's
 * (DatalogHeld.cpp).
 */
#include "DatalogInternal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "LumoZepMsg.h"
#include "ModuleFileIo.h"

namespace lumo::datalog {

void Failed(WriteOutcome &outcome, std::string text)
{
    LumoZepMsgLog(outcome.quiet ? LumoZepMSG_DEBUG : LumoZepMSG_ERROR, "%s", text.c_str());
    outcome.error = std::move(text);
}

std::string ErrorText(const char *format, const std::string &a, const std::string &b)
{
    int n = std::snprintf(nullptr, 0, format, a.c_str(), b.c_str());
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    std::snprintf(out.data(), out.size() + 1, format, a.c_str(), b.c_str());
    return out;
}

ssize_t ReadAt(int fd, char *buffer, std::size_t size, off_t offset)
{
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, buffer + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

namespace {

using lumo::modules::IsNoRoom;
using lumo::modules::SystemErrorText;
using lumo::modules::UniqueFd;
using lumo::modules::WriteAllAt;

constexpr off_t kClosingSize = sizeof kClosingTag - 1;
constexpr std::size_t kScanBlock = 4096;

// A file that cannot take a line (not made by this module, or damaged
// beyond repair) until someone mends or moves it.
void Unwritable(WriteOutcome &outcome, const std::string &path, const std::string &said)
{
    LumoZepMsgLog(outcome.quiet ? LumoZepMSG_DEBUG : LumoZepMSG_ERROR, "%s", said.c_str());
    outcome.error = "DataLog '" + path + "' has no complete datalog line to add to";
}

// Offset of the last "\n" before end: 1 found, 0 none, -1 read error.
int LastNewlineBefore(int fd, off_t end, off_t *found)
{
    char block[kScanBlock];
    while (end > 0) {
        const off_t start = end > static_cast<off_t>(kScanBlock) ? end - static_cast<off_t>(kScanBlock) : 0;
        const std::size_t want = static_cast<std::size_t>(end - start);
        if (ReadAt(fd, block, want, start) != static_cast<ssize_t>(want))
            return -1;
        for (std::size_t i = want; i > 0; --i) {
            if (block[i - 1] == '\n') {
                *found = start + static_cast<off_t>(i - 1);
                return 1;
            }
        }
        end = start;
    }
    return 0;
}

// True when the bytes [start, end) are blanks only, or a closing tag with
// blanks around it: lines that must not stay above the new last line.
bool IsBlankOrClosingLine(int fd, off_t start, off_t end)
{
    constexpr off_t kLongest = 64;
    if (end - start > kLongest)
        return false;
    char line[kLongest];
    const std::size_t size = static_cast<std::size_t>(end - start);
    if (ReadAt(fd, line, size, start) != static_cast<ssize_t>(size))
        return false;
    std::string_view text(line, size);
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return true;
    text = text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
    return text == "</datalog>";
}

// A damaged end: the place right after the last complete line to keep.
bool RepairEnd(int fd, const std::string &path, off_t size, off_t *position, WriteOutcome &outcome)
{
    LumoZepMsgLog(outcome.quiet ? LumoZepMSG_DEBUG : LumoZepMSG_ERROR,
                  "DataLog '%s' is missing trailing </datalog> - FIXING IT", path.c_str());
    off_t keep = size; // bytes [0, keep) stay; keep always follows a "\n"
    off_t newline = 0;
    int found = LastNewlineBefore(fd, keep, &newline);
    for (;;) {
        if (found < 0) {
            Failed(outcome, "Error Reading '" + path + "' to check for Newline: Wanted: 1, Got: 0 " +
                                SystemErrorText(errno));
            return false;
        }
        if (found == 0) {
            Unwritable(outcome, path,
                       ErrorText("Error Seeking backwards in '%s' to find last newline: %s", path,
                                 "no complete line to keep"));
            return false;
        }
        keep = newline + 1;
        // An old closing tag or blank lines above the cut would leave the
        // file with text after its root element: drop them too.
        off_t previous = 0;
        found = LastNewlineBefore(fd, newline, &previous);
        const off_t lineStart = found == 1 ? previous + 1 : 0;
        if (found < 0 || !IsBlankOrClosingLine(fd, lineStart, newline))
            break;
        if (found == 0) {
            Unwritable(outcome, path,
                       ErrorText("Error Seeking backwards in '%s' to find last newline: %s", path,
                                 "no complete line to keep"));
            return false;
        }
        newline = previous;
    }
    *position = keep;
    return true;
}

} // namespace

bool check_datalog_end(int fd, const std::string &path, off_t *position, off_t *size, WriteOutcome &outcome)
{
    struct stat status = {};
    if (fstat(fd, &status) != 0) {
        Failed(outcome, ErrorText("Error Seeking to end of '%s' to check for </datalog>: %s", path,
                                  SystemErrorText(errno)));
        return false;
    }
    *size = status.st_size;
    if (status.st_size < kClosingSize) {
        Unwritable(outcome, path,
                   ErrorText("Error Seeking to end of '%s' to check for </datalog>: %s", path,
                             SystemErrorText(EINVAL)));
        return false;
    }
    char tail[kClosingSize];
    ssize_t got = ReadAt(fd, tail, sizeof tail, status.st_size - kClosingSize);
    if (got != kClosingSize) {
        char counts[64];
        std::snprintf(counts, sizeof counts, "Wanted: %d, Got: %d ", static_cast<int>(kClosingSize),
                      static_cast<int>(got));
        Failed(outcome, "Error Reading '" + path + "' to check for </datalog>: " + counts + SystemErrorText(errno));
        return false;
    }
    if (std::memcmp(tail, kClosingTag, sizeof tail) == 0) {
        *position = status.st_size - kClosingSize;
        return true;
    }
    return RepairEnd(fd, path, status.st_size, position, outcome);
}

namespace {

// A value that is one value: a "|" inside it is written "\\|" and a
// backslash "\\\\", so the columns stay apart and a reader gets the value
// back by splitting at the other "|" and dropping the backslash in front of
// the next character.
void AppendOneValue(std::string &line, std::string_view value)
{
    if (value.find_first_of("|\\") == std::string_view::npos) {
        AppendXmlText(line, value);
        return;
    }
    std::string escaped;
    escaped.reserve(value.size() + 8);
    for (char c : value) {
        if (c == '|' || c == '\\')
            escaped += '\\';
        escaped += c;
    }
    AppendXmlText(line, escaped);
}

// The line for the event into line (without the closing tag); false when
// there is no name list.
bool write_datalog_line(std::string &line, QUILLHANDLE data, const std::string &names,
                        const std::optional<std::string> &urlDownloadTimes)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Appending to datalog file ...");
    if (names.empty()) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Datalog format is NULL");
        return false;
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Using datalog format - '%s'", names.c_str());

    // Entries are separated by "|", "[" and "]"; the names inside "[...]"
    // describe the entry before them and get no value of their own.
    line.assign("<datalogelement>");
    bool first = true, inGroup = false;
    const std::size_t n = names.size();
    std::string name;
    for (std::size_t i = 0; i < n;) {
        for (; i < n && (names[i] == '|' || names[i] == '[' || names[i] == ']'); ++i) {
            if (names[i] == '[')
                inGroup = true;
            else if (names[i] == ']')
                inGroup = false;
        }
        const std::size_t start = i;
        while (i < n && names[i] != '|' && names[i] != '[' && names[i] != ']')
            ++i;
        if (i == start || inGroup)
            continue;
        name.assign(names, start, i - start);
        if (name[0] == '$')
            name.erase(0, 1);
        LumoZepMsgLog(LumoZepMSG_DEBUG, "appendToDatalog() - looking for element - '%s'", name.c_str());
        if (!first)
            line += '|';
        first = false;
        // The URL and OID lists are lists: their "|" separate their entries.
        if (name == "oidNames")
            AppendXmlText(line, getTimeElement(data, "oidReturnValues"));
        else if (name == "urlDownloadTimes")
            AppendXmlText(line, urlDownloadTimes ? *urlDownloadTimes : std::string("failed"));
        else
            AppendOneValue(line, getTimeElement(data, name));
    }
    line += "</datalogelement>\n";
    return true;
}

// Opens the file (made from its template when new) and finds where the next
// line goes; the open file is kept for later events. Null (outcome set when
// it is worth saying) when the line cannot go in.
OpenDatalogs::File *OpenForLine(DatalogState &state, const DatalogTarget &target, const std::string &names,
                                const std::string &units, OpenDatalogs::Clock::time_point now,
                                WriteOutcome &outcome)
{
    UniqueFd fd = OpenDatalog(state, target, names, units, outcome);
    if (!fd.valid())
        return nullptr;
    off_t position = 0, size = 0;
    if (!check_datalog_end(fd.get(), target.path, &position, &size, outcome))
        return nullptr;
    OpenDatalogs::File *file = state.files.Keep(target.path, std::move(fd), position, size, now);
    if (file == nullptr)
        Failed(outcome, ErrorText("Unable to open datalog '%s' %s", target.path, SystemErrorText(errno)));
    return file;
}

// What became of lines written over an open file's closing tag.
enum class Put {
    Placed, // in the file (which may have changed since: it is looked at again)
    Again,  // not in any file anyone can read: to be written once more
    Failed, // the write failed; the old end is back
};

// The start of the run of NUL bytes that ends right before end: where a file
// cut short under a positioned write had ended.
off_t StartOfHole(int fd, off_t end)
{
    char block[kScanBlock];
    while (end > 0) {
        const off_t start = end > off_t(kScanBlock) ? end - off_t(kScanBlock) : 0;
        const std::size_t want = std::size_t(end - start);
        if (ReadAt(fd, block, want, start) != ssize_t(want))
            return end;
        for (std::size_t i = want; i > 0; --i)
            if (block[i - 1] != '\0')
                return start + off_t(i);
        end = start;
    }
    return 0;
}

// Writes bytes (lines and the closing tag) over the file's closing tag, then
// looks at what it did: the look before the write (Find) cannot see what
// someone does in between.
// - The byte before the lines is NUL: the file had been cut short, and the
//   write left a hole of NULs in front of the lines. The hole and the lines
//   are cut off again (the file is as its editor left it): Again.
// - The file has no name any more (removed, or replaced by another): the
//   lines went with it: Again.
// - Otherwise the lines were in the file; if it has changed since (cut short
//   or added to after the write) the next line looks at the path again.
Put PutLines(OpenDatalogs::File &file, std::string_view bytes, int *err)
{
    const off_t position = file.closing;
    const off_t end = position + off_t(bytes.size());
    if (!WriteAllAt(file.fd.get(), bytes, position) || (file.size > end && ftruncate(file.fd.get(), end) != 0)) {
        *err = errno;
        // Put the closing tag back where the lines began.
        if (ftruncate(file.fd.get(), position) == 0)
            WriteAllAt(file.fd.get(), kClosingTag, position);
        return Put::Failed;
    }
    char before = '\n';
    const ssize_t got = position > 0 ? ReadAt(file.fd.get(), &before, 1, position - 1) : 1;
    // Links and size only: asking for the times would make every later
    // write update the inode (see OpenDatalogs::Find).
    struct statx status = {};
    const bool looked =
        statx(file.fd.get(), "", AT_EMPTY_PATH, STATX_NLINK | STATX_SIZE, &status) == 0;
    if (got == 1 && before == '\0') {
        if (looked && off_t(status.stx_size) == end)
            ftruncate(file.fd.get(), StartOfHole(file.fd.get(), position));
        return Put::Again;
    }
    if (looked && status.stx_nlink == 0)
        return Put::Again;
    file.closing = end - kClosingSize;
    // Cut short or added to since the write: the path is opened again.
    file.size = looked && off_t(status.stx_size) == end ? end : -1;
    return Put::Placed;
}

} // namespace

bool WriteLines(DatalogState &state, const DatalogTarget &target, const std::string &names,
                const std::string &units, std::string &bytes, WriteOutcome &outcome,
                const std::function<bool(off_t)> &beforeWrite)
{
    // A file changed under the write more often than this in one event is
    // left to the next offer of the event.
    constexpr int kAttempts = 4;
    const auto now = OpenDatalogs::Clock::now();
    const std::size_t linesSize = bytes.size();
    bytes += kClosingTag;
    Put put = Put::Again;
    int err = 0;
    for (int attempt = 0; attempt < kAttempts && put == Put::Again; ++attempt) {
        OpenDatalogs::File *file = state.files.Find(target.path, now);
        if (file == nullptr)
            file = OpenForLine(state, target, names, units, now, outcome);
        if (file == nullptr)
            break;
        if (beforeWrite && !beforeWrite(file->closing)) {
            bytes.resize(linesSize);
            return false;
        }
        put = PutLines(*file, bytes, &err);
        if (put != Put::Placed)
            state.files.Forget(target.path);
    }
    bytes.resize(linesSize);
    if (put == Put::Placed)
        return true;
    if (put == Put::Failed) {
        outcome.noRoom = IsNoRoom(err);
        Failed(outcome, ErrorText("Error Writing string to '%s' %s", target.path, SystemErrorText(err)));
    } else if (outcome.error.empty()) {
        Failed(outcome, "DataLog '" + target.path + "' kept changing while being written");
    }
    return false;
}

WriteOutcome write_datalog_file(DatalogState &state, QUILLHANDLE data, const DatalogTarget &target,
                                const std::string &names, const std::string &units,
                                const std::optional<std::string> &urlDownloadTimes)
{
    if (!write_datalog_line(state.line, data, names, urlDownloadTimes))
        return {};
    return PlaceLine(state, target, names, units, state.line);
}

} // namespace lumo::datalog
