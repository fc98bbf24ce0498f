/*
 * Opening a datalog file, and making a new one with its whole header: the
 * bytes of the monitor type's header template, the name list, the unit list
 * and the closing tag.
 *
 * The template is opened without following a symbolic link and used only
 * when it is a regular file, so no other file can be copied into a datalog.
 * A template that is missing or unusable cannot come right by itself:
 * offering the event again would hold every later event of every profile
 * back for ever. The file is then started with a built-in header (the XML
 * declaration and the root element), the event is written, and the
 * template's problem is said once (an Error line and one status event) until
 * the template is usable again.
 */
#include "DatalogInternal.h"

#include <cerrno>
#include <cstdlib>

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

constexpr std::size_t kCopyBlock = 16384;
// Folders made for datalogs hold event data: no access for others.
constexpr mode_t kFolderMode = 0750;
constexpr mode_t kFileMode = 0640;

// The header used when the template cannot be: the declaration and the
// root element that every template starts with.
std::string BuiltInHeader(const std::string &monitor)
{
    std::string attribute = XmlText(monitor);
    std::string quoted;
    for (char c : attribute)
        quoted += c == '"' ? std::string("&quot;") : std::string(1, c);
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<datalog monitor=\"" + quoted + "\">\n";
}

// Something in the way that is not a folder or a file of ours (a link, a
// file where a folder belongs, a folder or FIFO where the file belongs)
// cannot go away by itself: the event is said and passed over rather than
// offered again for ever, which would hold every later event of every
// profile back.
void InTheWay(WriteOutcome &outcome, std::string text)
{
    LumoZepMsgLog(LumoZepMSG_ERROR, "%s", text.c_str());
    outcome.error = std::move(text) + " - event not written";
}

// A failure to open or make a datalog file or folder. Anything but
// something in the way or a name too long for the file system (no permission, a read-only or full file system, an
// I/O error) can clear, so the event is offered again.
void OpenFailed(WriteOutcome &outcome, int err, std::string text)
{
    if (err == ELOOP || err == EISDIR || err == ENOTDIR || err == ENAMETOOLONG)
        InTheWay(outcome, std::move(text));
    else
        Failed(outcome, std::move(text));
}

// A template problem that lasts until someone mends it: reported the first
// time only.
void TemplateUnusable(DatalogState &state, const std::string &templatePath, const std::string &why,
                      WriteOutcome &outcome)
{
    if (!state.badTemplates.insert(templatePath).second) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Datalog header file '%s' still unusable - using a built-in header",
                      templatePath.c_str());
        return;
    }
    std::string text = "Unable to open datalog header file '" + templatePath + "'- " + why +
                       " - new datalog files start with a built-in header";
    LumoZepMsgLog(LumoZepMSG_ERROR, "%s", text.c_str());
    if (outcome.error.empty())
        outcome.error = std::move(text);
}

// Errors from opening the template that mean it is missing or refused, as
// opposed to a passing shortage (descriptors, memory) worth another try.
bool LastsUntilMended(int err)
{
    return err == ENOENT || err == ENOTDIR || err == ELOOP || err == EACCES || err == EPERM || err == ENXIO ||
           err == ENAMETOOLONG || err == EISDIR;
}

// Copies the template's bytes to fd, or the built-in header when the
// template cannot be used. False (outcome set) when fd cannot be written or
// the template cannot be read now.
bool WriteTemplate(int fd, DatalogState &state, const DatalogTarget &target, WriteOutcome &outcome)
{
    const std::string &templatePath = target.header.path;
    const std::string &path = target.path;
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Opening datalog header file '%s'", templatePath.c_str());
    // Non-blocking, so a FIFO put there cannot hold the module up.
    UniqueFd header(open(templatePath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    std::string unusable;
    if (!header.valid()) {
        const int err = errno;
        if (!LastsUntilMended(err)) {
            Failed(outcome, ErrorText("Unable to open datalog header file '%s'- %s", templatePath,
                                      SystemErrorText(err)));
            return false;
        }
        unusable = err == ELOOP ? "a symbolic link, not followed" : SystemErrorText(err);
    } else {
        struct stat status = {};
        if (fstat(header.get(), &status) != 0) {
            Failed(outcome, ErrorText("Unable to open datalog header file '%s'- %s", templatePath,
                                      SystemErrorText(errno)));
            return false;
        }
        if (!S_ISREG(status.st_mode))
            unusable = "not a regular file";
    }
    if (!unusable.empty()) {
        TemplateUnusable(state, templatePath, unusable, outcome);
        if (!WriteAll(fd, BuiltInHeader(target.header.monitor))) {
            Failed(outcome, ErrorText("Error Writing header to '%s' %s", path, SystemErrorText(errno)));
            return false;
        }
        return true;
    }
    if (state.badTemplates.erase(templatePath) > 0)
        LumoZepMsgLog(LumoZepMSG_INFO, "Datalog header file '%s' is usable again", templatePath.c_str());

    char block[kCopyBlock];
    for (;;) {
        ssize_t n = read(header.get(), block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int err = errno;
            Failed(outcome, "Error Copying header from '" + templatePath + "' to '" + path + "' " +
                                SystemErrorText(err));
            return false;
        }
        if (n == 0)
            break;
        if (!WriteAll(fd, std::string_view(block, static_cast<std::size_t>(n)))) {
            Failed(outcome, ErrorText("Error Writing header to '%s' %s", path, SystemErrorText(errno)));
            return false;
        }
    }
    if (header.close() != 0)
        LumoZepMsgLog(LumoZepMSG_WARNING, "Error Closing datalog header file '%s' %s", templatePath.c_str(),
                      SystemErrorText(errno).c_str());
    return true;
}

// The header: the template's bytes, the two lists and the closing tag.
bool WriteHeader(int fd, DatalogState &state, const DatalogTarget &target, const std::string &names,
                 const std::string &units, WriteOutcome &outcome)
{
    if (!WriteTemplate(fd, state, target, outcome))
        return false;
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Adding in the valuelist: %s", names.c_str());
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Adding in the unitlist: %s", units.c_str());
    const std::string lists = "<valuelist>" + XmlText(names) + "</valuelist>\n<unitlist>" + XmlText(units) +
                              "</unitlist>\n" + kClosingTag;
    if (!WriteAll(fd, lists)) {
        Failed(outcome, ErrorText("Error Writing header to '%s' %s", target.path, SystemErrorText(errno)));
        return false;
    }
    return true;
}

// Makes the folders that are missing; false (outcome set) when one cannot
// be made.
bool EnsureFolders(const DatalogTarget &target, WriteOutcome &outcome)
{
    for (const auto &[folder, debugFormat] : target.folders) {
        struct stat status = {};
        if (stat(folder.c_str(), &status) == 0)
            continue;
        LumoZepMsgLog(LumoZepMSG_DEBUG, debugFormat, folder.c_str());
        if (mkdir(folder.c_str(), kFolderMode) != 0 && errno != EEXIST) {
            const int err = errno;
            OpenFailed(outcome, err,
                       ErrorText("Unable to create datalog directory '%s' %s", folder, SystemErrorText(err)));
            return false;
        }
    }
    return true;
}

// A new file is made with its whole header under a temporary name in the
// same folder and then linked into place: the datalog never exists without
// its header, even when the process dies half way. False when it could not
// be made (the temporary file is gone again either way).
bool CreateWithHeader(DatalogState &state, const DatalogTarget &target, const std::string &names,
                      const std::string &units, WriteOutcome &outcome)
{
    const std::string &path = target.path;
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Creating datalog file '%s'", path.c_str());
    std::string temporary = path + ".new.XXXXXX";
    UniqueFd fd(mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd.valid() || fchmod(fd.get(), kFileMode) != 0) {
        const int err = errno;
        if (fd.valid())
            unlink(temporary.c_str());
        OpenFailed(outcome, err, ErrorText("Unable to create datalog file '%s' %s", path, SystemErrorText(err)));
        return false;
    }
    bool made = WriteHeader(fd.get(), state, target, names, units, outcome);
    if (fd.close() != 0 && made) {
        Failed(outcome,
               ErrorText("Error Closing datalog file after header write '%s' %s", path, SystemErrorText(errno)));
        made = false;
    }
    // A file made meanwhile by another writer is kept and used.
    if (made && link(temporary.c_str(), path.c_str()) != 0 && errno != EEXIST) {
        Failed(outcome, ErrorText("Unable to create datalog file '%s' %s", path, SystemErrorText(errno)));
        made = false;
    }
    unlink(temporary.c_str());
    return made;
}

} // namespace

UniqueFd OpenDatalog(DatalogState &state, const DatalogTarget &target, const std::string &names,
                     const std::string &units, WriteOutcome &outcome)
{
    const std::string &path = target.path;
    // Non-blocking, so a FIFO put there cannot hold the module up.
    UniqueFd fd(open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.valid()) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Datalog file already exists updating only '%s'", path.c_str());
        // An empty file (not made by this module) gets its header in place;
        // one whose header cannot be written is not left behind.
        struct stat status = {};
        if (fstat(fd.get(), &status) != 0) {
            Failed(outcome, ErrorText("Unable to open datalog '%s' %s", path, SystemErrorText(errno)));
            fd.close();
        } else if (!S_ISREG(status.st_mode)) {
            InTheWay(outcome, "Unable to open datalog file '" + path + "' not a regular file");
            fd.close();
        } else if (status.st_size == 0 && !WriteHeader(fd.get(), state, target, names, units, outcome)) {
            fd.close();
            unlink(path.c_str());
        }
        return fd;
    }
    if (errno != ENOENT) {
        const int err = errno;
        OpenFailed(outcome, err, ErrorText("Unable to open datalog file '%s' %s", path, SystemErrorText(err)));
        return fd;
    }
    if (!EnsureFolders(target, outcome) || !CreateWithHeader(state, target, names, units, outcome))
        return fd;
    fd = UniqueFd(open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        Failed(outcome, ErrorText("Unable to open datalog '%s' %s", path, SystemErrorText(errno)));
    return fd;
}

} // namespace lumo::datalog
