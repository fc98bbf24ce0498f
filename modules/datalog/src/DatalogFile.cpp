/*
 * One datalog file: created from its header template when new, its end
 * checked (and repaired when damaged), one datalogelement line written in
 * place of the closing tag.
 *
 * The file is well-formed XML after every event: a new file appears only
 * with its whole header, a failed write is rolled back to the old closing
 * tag, and a repair cuts the file right after what it keeps.
 */
#include "DatalogInternal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "LumoZepMsg.h"
#include "ModuleFileIo.h"

namespace lumo::datalog {

namespace {

using lumo::modules::SystemErrorText;
using lumo::modules::UniqueFd;
using lumo::modules::WriteAll;
using lumo::modules::WriteAllAt;

constexpr char kClosing[] = "</datalog>\n";
constexpr off_t kClosingSize = sizeof kClosing - 1;
constexpr std::size_t kCopyBlock = 16384;
constexpr std::size_t kScanBlock = 4096;

void NoteFailure(WriteOutcome &outcome, int err, std::string text)
{
    if (lumo::modules::IsNoRoom(err)) {
        outcome.retry = true;
        outcome.error = std::move(text);
    }
}

std::string Format(const char *format, const std::string &a, const std::string &b)
{
    int n = std::snprintf(nullptr, 0, format, a.c_str(), b.c_str());
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    std::snprintf(out.data(), out.size() + 1, format, a.c_str(), b.c_str());
    return out;
}

// Reads exactly size bytes at offset; the count read (short at the end).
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

// The header: the template's bytes, the two lists and the closing tag.
bool WriteHeader(int fd, const std::string &path, const std::string &templatePath,
                 const std::string &names, const std::string &units, WriteOutcome &outcome)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Opening datalog header file '%s'", templatePath.c_str());
    UniqueFd header(open(templatePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!header.valid()) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Unable to open datalog header file '%s'- %s",
                      templatePath.c_str(), SystemErrorText(errno).c_str());
        return false;
    }
    char block[kCopyBlock];
    for (;;) {
        ssize_t n = read(header.get(), block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "Error Copying header from '%s' to '%s' %s",
                          templatePath.c_str(), path.c_str(), SystemErrorText(errno).c_str());
            return false;
        }
        if (n == 0)
            break;
        if (!WriteAll(fd, std::string_view(block, static_cast<std::size_t>(n)))) {
            const int err = errno;
            std::string text = Format("Error Writing header to '%s' %s", path, SystemErrorText(err));
            LumoZepMsgLog(LumoZepMSG_ERROR, "%s", text.c_str());
            NoteFailure(outcome, err, std::move(text));
            return false;
        }
    }
    if (header.close() != 0)
        LumoZepMsgLog(LumoZepMSG_WARNING, "Error Closing datalog header file '%s' %s",
                      templatePath.c_str(), SystemErrorText(errno).c_str());

    LumoZepMsgLog(LumoZepMSG_DEBUG, "Adding in the valuelist: %s", names.c_str());
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Adding in the unitlist: %s", units.c_str());
    const std::string lists = "<valuelist>" + XmlText(names) + "</valuelist>\n<unitlist>" +
                              XmlText(units) + "</unitlist>\n" + kClosing;
    if (!WriteAll(fd, lists)) {
        const int err = errno;
        std::string text = Format("Error Writing header to '%s' %s", path, SystemErrorText(err));
        LumoZepMsgLog(LumoZepMSG_ERROR, "%s", text.c_str());
        NoteFailure(outcome, err, std::move(text));
        return false;
    }
    return true;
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
bool RepairEnd(int fd, const std::string &path, off_t size, off_t *position)
{
    LumoZepMsgLog(LumoZepMSG_ERROR, "DataLog '%s' is missing trailing </datalog> - FIXING IT", path.c_str());
    off_t keep = size; // bytes [0, keep) stay; keep always follows a "\n"
    off_t newline = 0;
    int found = LastNewlineBefore(fd, keep, &newline);
    for (;;) {
        if (found < 0) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "Error Reading '%s' to check for Newline: Wanted: %d, Got: %d %s",
                          path.c_str(), 1, 0, SystemErrorText(errno).c_str());
            return false;
        }
        if (found == 0) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "Error Seeking backwards in '%s' to find last newline: %s",
                          path.c_str(), "no complete line to keep");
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
            LumoZepMsgLog(LumoZepMSG_ERROR, "Error Seeking backwards in '%s' to find last newline: %s",
                          path.c_str(), "no complete line to keep");
            return false;
        }
        newline = previous;
    }
    *position = keep;
    return true;
}

// Where the next line goes: the old closing tag, or the repaired end.
bool check_datalog_end(int fd, const std::string &path, off_t *position, off_t *size)
{
    struct stat status = {};
    if (fstat(fd, &status) != 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Error Seeking to end of '%s' to check for </datalog>: %s",
                      path.c_str(), SystemErrorText(errno).c_str());
        return false;
    }
    *size = status.st_size;
    if (status.st_size < kClosingSize) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Error Seeking to end of '%s' to check for </datalog>: %s",
                      path.c_str(), SystemErrorText(EINVAL).c_str());
        return false;
    }
    char tail[kClosingSize];
    ssize_t got = ReadAt(fd, tail, sizeof tail, status.st_size - kClosingSize);
    if (got != kClosingSize) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Error Reading '%s' to check for </datalog>: Wanted: %d, Got: %d %s",
                      path.c_str(), static_cast<int>(kClosingSize), static_cast<int>(got),
                      SystemErrorText(errno).c_str());
        return false;
    }
    if (std::memcmp(tail, kClosing, sizeof tail) == 0) {
        *position = status.st_size - kClosingSize;
        return true;
    }
    return RepairEnd(fd, path, status.st_size, position);
}

// The line for the event and the closing tag, written at position; the file
// ends right after them.
bool write_datalog_line(QUILLHANDLE data, int fd, const std::string &path, off_t position, off_t size,
                        const std::string &names, const std::optional<std::string> &urlDownloadTimes,
                        WriteOutcome &outcome)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Appending to datalog file ...");
    if (names.empty()) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Datalog format is NULL");
        return false;
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Using datalog format - '%s'", names.c_str());

    // Entries are separated by "|", "[" and "]"; the names inside "[...]"
    // describe the entry before them and get no value of their own.
    std::string line = "<datalogelement>";
    bool first = true, inGroup = false;
    const std::size_t n = names.size();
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
        std::string name = names.substr(start, i - start);
        if (name[0] == '$')
            name.erase(0, 1);
        LumoZepMsgLog(LumoZepMSG_DEBUG, "appendToDatalog() - looking for element - '%s'", name.c_str());
        std::string value;
        if (name == "oidNames")
            value = getTimeElement(data, "oidReturnValues");
        else if (name == "urlDownloadTimes")
            value = urlDownloadTimes.value_or("failed");
        else
            value = getTimeElement(data, name);
        if (!first)
            line += '|';
        first = false;
        line += XmlText(value);
    }
    line += "</datalogelement>\n";
    line += kClosing;

    const off_t end = position + static_cast<off_t>(line.size());
    if (!WriteAllAt(fd, line, position) || (size > end && ftruncate(fd, end) != 0)) {
        const int err = errno;
        std::string text = Format("Error Writing string to '%s' %s", path, SystemErrorText(err));
        LumoZepMsgLog(LumoZepMSG_ERROR, "%s", text.c_str());
        // Put the closing tag back where the line began.
        if (ftruncate(fd, position) == 0)
            WriteAllAt(fd, kClosing, position);
        NoteFailure(outcome, err, std::move(text));
        return false;
    }
    return true;
}

// A new file is made with its whole header under a temporary name in the
// same directory and then linked into place: the datalog never exists
// without its header, even when the process dies half way. False when it
// could not be made (the temporary file is gone again either way).
bool CreateWithHeader(const std::string &path, const std::string &templatePath, const std::string &names,
                      const std::string &units, WriteOutcome &outcome)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Creating datalog file '%s'", path.c_str());
    std::string temporary = path + ".new.XXXXXX";
    UniqueFd fd(mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd.valid() || fchmod(fd.get(), 0640) != 0) {
        const int err = errno;
        std::string text = Format("Unable to create datalog file '%s' %s", path, SystemErrorText(err));
        LumoZepMsgLog(LumoZepMSG_ERROR, "%s", text.c_str());
        if (fd.valid())
            unlink(temporary.c_str());
        NoteFailure(outcome, err, std::move(text));
        return false;
    }
    bool made = WriteHeader(fd.get(), path, templatePath, names, units, outcome);
    if (fd.close() != 0 && made) {
        const int err = errno;
        std::string text =
            Format("Error Closing datalog file after header write '%s' %s", path, SystemErrorText(err));
        LumoZepMsgLog(LumoZepMSG_ERROR, "%s", text.c_str());
        NoteFailure(outcome, err, std::move(text));
        made = false;
    }
    // A file made meanwhile by another writer is kept and used.
    if (made && link(temporary.c_str(), path.c_str()) != 0 && errno != EEXIST) {
        const int err = errno;
        std::string text = Format("Unable to create datalog file '%s' %s", path, SystemErrorText(err));
        LumoZepMsgLog(LumoZepMSG_ERROR, "%s", text.c_str());
        NoteFailure(outcome, err, std::move(text));
        made = false;
    }
    unlink(temporary.c_str());
    return made;
}

// Opens the file, making it with its header when it does not exist.
UniqueFd OpenDatalog(const std::string &path, const std::string &templatePath, const std::string &names,
                     const std::string &units, WriteOutcome &outcome)
{
    UniqueFd fd(open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid()) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Datalog file already exists updating only '%s'", path.c_str());
        // An empty file (not made by this module) gets its header in place;
        // one whose header cannot be written is not left behind.
        struct stat status = {};
        if (fstat(fd.get(), &status) == 0 && status.st_size == 0 &&
            !WriteHeader(fd.get(), path, templatePath, names, units, outcome)) {
            fd.close();
            unlink(path.c_str());
        }
        return fd;
    }
    if (errno != ENOENT) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Unable to open datalog file '%s' %s", path.c_str(),
                      SystemErrorText(errno).c_str());
        return fd;
    }
    if (!CreateWithHeader(path, templatePath, names, units, outcome))
        return fd;
    fd = UniqueFd(open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        LumoZepMsgLog(LumoZepMSG_ERROR, "Unable to open datalog '%s' %s", path.c_str(),
                      SystemErrorText(errno).c_str());
    return fd;
}

} // namespace

WriteOutcome write_datalog_file(QUILLHANDLE data, const std::string &path,
                                const std::string &templatePath, const std::string &names,
                                const std::string &units,
                                const std::optional<std::string> &urlDownloadTimes)
{
    WriteOutcome outcome;
    UniqueFd fd = OpenDatalog(path, templatePath, names, units, outcome);
    if (!fd.valid())
        return outcome;
    off_t position = 0, size = 0;
    if (!check_datalog_end(fd.get(), path, &position, &size))
        return outcome;
    const bool written =
        write_datalog_line(data, fd.get(), path, position, size, names, urlDownloadTimes, outcome);
    if (fd.close() != 0 && written)
        LumoZepMsgLog(LumoZepMSG_ERROR, "Error Closing datalog file '%s' after writing data %s",
                      path.c_str(), SystemErrorText(errno).c_str());
    return outcome;
}

} // namespace lumo::datalog
