/*
 * Opening a datalog file, and making a new one with its whole header: the
 * bytes of the monitor type's header template, the name list, the unit list
 * and the closing tag.
 *
 * A new file is made empty (never over an existing one) and its header
 * goes in with one write. An empty file found at the path, made by a
 * rotation or left by a process that died right after making it, is given
 * the header the same way, so every file a line goes into begins with one.
 *
 * The template is opened without following a symbolic link (at its folder
 * or at the file) and used only when it is a regular file, so no other
 * file can be copied into a datalog.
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
using lumo::modules::WriteAllAt;

constexpr std::size_t kCopyBlock = 16384;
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

// A failure to open or make a datalog file or folder, with the reason in
// words: a symbolic link in the file's place is never followed.
void OpenFailed(WriteOutcome &outcome, int err, const char *format, const std::string &path)
{
    outcome.noRoom = lumo::modules::IsNoRoom(err);
    Failed(outcome, ErrorText(format, path, err == ELOOP ? "a symbolic link, not followed" : SystemErrorText(err)));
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

// Appends the template's bytes to header, or the built-in header when the
// template cannot be used. False (outcome set) when the template cannot be
// read now.
bool AddTemplate(std::string &header, DatalogState &state, const DatalogTarget &target, WriteOutcome &outcome)
{
    const std::string &templatePath = target.header.path;
    const std::string &path = target.path;
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Opening datalog header file '%s'", templatePath.c_str());
    // Reached below datalogs without following a link; non-blocking, so a
    // FIFO put there cannot hold the module up.
    const std::size_t slash = templatePath.rfind('/');
    const std::string folder = templatePath.substr(0, slash);
    DatalogTarget templates;
    templates.root = folder.substr(0, folder.rfind('/'));
    templates.folders = {{folder, folder.substr(folder.rfind('/') + 1), ""}};
    std::vector<UniqueFd> chain;
    WriteOutcome reach;
    reach.quiet = true;
    UniqueFd file;
    if (OpenFolders(templates, false, chain, reach))
        file = UniqueFd(openat(chain.back().get(), templatePath.c_str() + slash + 1,
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    std::string unusable;
    if (!file.valid()) {
        const int err = errno;
        if (!LastsUntilMended(err)) {
            Failed(outcome, ErrorText("Unable to open datalog header file '%s'- %s", templatePath,
                                      SystemErrorText(err)));
            return false;
        }
        unusable = err == ELOOP ? "a symbolic link, not followed" : SystemErrorText(err);
    } else {
        struct stat status = {};
        if (fstat(file.get(), &status) != 0) {
            Failed(outcome, ErrorText("Unable to open datalog header file '%s'- %s", templatePath,
                                      SystemErrorText(errno)));
            return false;
        }
        if (!S_ISREG(status.st_mode))
            unusable = "not a regular file";
    }
    if (!unusable.empty()) {
        TemplateUnusable(state, templatePath, unusable, outcome);
        header += BuiltInHeader(target.header.monitor);
        return true;
    }
    if (state.badTemplates.erase(templatePath) > 0)
        LumoZepMsgLog(LumoZepMSG_INFO, "Datalog header file '%s' is usable again", templatePath.c_str());

    char block[kCopyBlock];
    for (;;) {
        ssize_t n = read(file.get(), block, sizeof block);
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
        header.append(block, static_cast<std::size_t>(n));
    }
    if (file.close() != 0)
        LumoZepMsgLog(LumoZepMSG_WARNING, "Error Closing datalog header file '%s' %s", templatePath.c_str(),
                      SystemErrorText(errno).c_str());
    return true;
}

// Writes the whole header (the template's bytes, the two lists and the
// closing tag) into the empty file fd in one write. False (outcome set) when
// it could not; whatever went in is cut off again.
bool WriteHeader(int fd, DatalogState &state, const DatalogTarget &target, const std::string &names,
                 const std::string &units, WriteOutcome &outcome)
{
    std::string header = target.madeHeader;
    if (header.empty()) {
        if (!AddTemplate(header, state, target, outcome))
            return false;
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Adding in the valuelist: %s", names.c_str());
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Adding in the unitlist: %s", units.c_str());
        header += "<valuelist>" + XmlText(names) + "</valuelist>\n<unitlist>" + XmlText(units) + "</unitlist>\n";
    }
    header += kClosingTag;
    if (!WriteAllAt(fd, header, 0)) {
        const int err = errno;
        outcome.noRoom = lumo::modules::IsNoRoom(err);
        if (ftruncate(fd, 0) != 0)
            LumoZepMsgLog(LumoZepMSG_ERROR, "Error Cutting short header in '%s' %s", target.path.c_str(),
                          SystemErrorText(errno).c_str());
        Failed(outcome, ErrorText("Error Writing header to '%s' %s", target.path, SystemErrorText(err)));
        return false;
    }
    return true;
}

// The file named target.name in folder opened for reading and writing when
// it exists; an empty one (just made by someone else, or cut to nothing)
// gets its header first. Invalid with errno ENOENT when there is no such
// file; invalid with outcome set on any other failure.
UniqueFd OpenExisting(DatalogState &state, int folder, const DatalogTarget &target, const std::string &names,
                      const std::string &units, WriteOutcome &outcome)
{
    const std::string &path = target.path;
    // Non-blocking, so a FIFO put there cannot hold the module up.
    UniqueFd fd(openat(folder, target.name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        const int err = errno;
        if (err != ENOENT)
            OpenFailed(outcome, err, "Unable to open datalog file '%s' %s", path);
        errno = err;
        return fd;
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Datalog file already exists updating only '%s'", path.c_str());
    struct stat status = {};
    if (fstat(fd.get(), &status) != 0) {
        Failed(outcome, ErrorText("Unable to open datalog '%s' %s", path, SystemErrorText(errno)));
        fd.close();
    } else if (!S_ISREG(status.st_mode)) {
        Failed(outcome, "Unable to open datalog file '" + path + "' not a regular file");
        fd.close();
    } else if (status.st_size == 0 && !WriteHeader(fd.get(), state, target, names, units, outcome)) {
        fd.close();
    }
    errno = 0;
    return fd;
}

} // namespace

UniqueFd OpenDatalog(DatalogState &state, const DatalogTarget &target, const std::string &names,
                     const std::string &units, WriteOutcome &outcome)
{
    const std::string &path = target.path;
    std::vector<UniqueFd> chain;
    if (!OpenFolders(target, true, chain, outcome))
        return UniqueFd();
    const int folder = chain.back().get();
    // Made meanwhile by someone else (a rotation making the new file empty):
    // that file is opened instead, once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
        UniqueFd fd = OpenExisting(state, folder, target, names, units, outcome);
        if (fd.valid() || errno != ENOENT)
            return fd;
        // No such file: made here, empty, and given its header at once.
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Creating datalog file '%s'", path.c_str());
        fd = UniqueFd(openat(folder, target.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             kFileMode));
        if (fd.valid()) {
            if (!WriteHeader(fd.get(), state, target, names, units, outcome)) {
                fd.close();
                unlinkat(folder, target.name.c_str(), 0);
            }
            return fd;
        }
        if (errno != EEXIST) {
            OpenFailed(outcome, errno, "Unable to create datalog file '%s' %s", path);
            return fd;
        }
    }
    Failed(outcome, ErrorText("Unable to open datalog file '%s' %s", path, "made and removed again meanwhile"));
    return UniqueFd();
}

} // namespace lumo::datalog
