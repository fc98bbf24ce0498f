/*
 * libLumoModuleLogfile: appends the text form of every tree the bridge
 * hands it (events and status events) to one log file.
 *
 * Every write is checked: a failed write (a full disk, say) takes back what
 * it wrote and returns failure, so the bridge offers the tree again.
 *
 * The file is rotated from outside by renaming it (and perhaps making a
 * new one): before each tree the path is looked at, and when it no longer
 * names the open file the path is opened (made) again. A tree written just
 * as the file is renamed goes into the renamed file, so nothing is lost;
 * copying the file and cutting it short instead would lose what comes in
 * between the two.
 */
#include <cerrno>
#include <cstdio>
#include <new>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "LogfileInternal.h"
#include "LumoModule.h"
#include "LumoZepMsg.h"
#include "LumoZepUtils.h"
#include "ModuleFileIo.h"

namespace {

using lumo::modules::HeapText;
using lumo::modules::SystemErrorText;
using lumo::modules::UniqueFd;

// The module's state, one per loaded instance (privateInfo.data).
struct LogfileModule {
    UniqueFd file;                   // the open log file
    std::string path;                // its path
    dev_t device = 0;                // what the path named when it was opened
    ino_t inode = 0;
    bool reopenFailed = false;       // said once until the path opens again
    std::string text;     // prepared by customiseEvent for sendEvent (room kept)
    bool hasText = false; // whether text waits for sendEvent
};

LogfileModule *StateOf(privateInfo *info)
{
    return info != nullptr ? static_cast<LogfileModule *>(info->data) : nullptr;
}

// Logs text as an Error (as data, never as a format) and hands it to the bridge.
int Fail(char **errorStr, const std::string &text)
{
    LumoZepMsgLog(LumoZepMSG_ERROR, "%s", text.c_str());
    if (errorStr != nullptr)
        *errorStr = HeapText(text);
    return LUMO_MODULE_FAILURE;
}

std::string Printf(const char *format, const std::string &argument)
{
    int n = std::snprintf(nullptr, 0, format, argument.c_str());
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    std::snprintf(out.data(), out.size() + 1, format, argument.c_str());
    return out;
}

// The log file at path, for appending; made for the owner and group only
// (it holds event data), and never through a symbolic link.
UniqueFd OpenLog(const std::string &path, dev_t *device, ino_t *inode)
{
    UniqueFd file(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640));
    struct stat status = {};
    if (file.valid() && fstat(file.get(), &status) != 0)
        file.close();
    *device = status.st_dev;
    *inode = status.st_ino;
    return file;
}

// Opens the path again when it no longer names the open file (renamed away
// by a rotation, removed, replaced). Until it can be opened, the old file
// goes on being written.
void FollowRotation(LogfileModule &state)
{
    struct statx status = {};
    if (statx(AT_FDCWD, state.path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO, &status) == 0 &&
        makedev(status.stx_dev_major, status.stx_dev_minor) == state.device && status.stx_ino == state.inode)
        return;
    dev_t device = 0;
    ino_t inode = 0;
    UniqueFd file = OpenLog(state.path, &device, &inode);
    if (!file.valid()) {
        if (!state.reopenFailed)
            LumoZepMsgLog(LumoZepMSG_ERROR, "LF MODULE: %s moved away and cannot be opened again - %s",
                          state.path.c_str(), SystemErrorText(errno).c_str());
        state.reopenFailed = true;
        return;
    }
    LumoZepMsgLog(LumoZepMSG_INFO, "LF MODULE: %s was moved away - writing to a new file", state.path.c_str());
    state.file = std::move(file);
    state.device = device;
    state.inode = inode;
    state.reopenFailed = false;
}

std::string DefaultPath()
{
    return std::string(LumoZepGetCORVAHOME()) + "/var/vdx/lumo_logfile.dat";
}

} // namespace

extern "C" {

int initModule(privateInfo *info, char **errorStr)
{
    const char *propFile = info != nullptr ? info->propFile : nullptr;
    std::optional<std::string> path = lumo::logfile::ReadDataFilePath(propFile, DefaultPath());
    if (!path)
        return Fail(errorStr, Printf("Can't open prop file %s for reading",
                                     propFile != nullptr ? propFile : "(null)"));
    dev_t device = 0;
    ino_t inode = 0;
    UniqueFd file = OpenLog(*path, &device, &inode);
    if (!file.valid())
        return Fail(errorStr, Printf("Can't open %s for appending", *path));
    auto *state = new (std::nothrow) LogfileModule;
    if (state == nullptr)
        return Fail(errorStr, "LF MODULE: out of memory");
    state->file = std::move(file);
    state->path = *path;
    state->device = device;
    state->inode = inode;
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Using logfile %s", path->c_str());
    info->data = state;
    return LUMO_MODULE_SUCCESS;
}

int customiseEvent(privateInfo *info, char **errorStr, QUILLHANDLE event)
{
    LogfileModule *state = StateOf(info);
    if (state == nullptr)
        return Fail(errorStr, "LF MODULE: module not initialised");
    state->hasText = false;
    if (event == nullptr)
        return LUMO_MODULE_SUCCESS;
    if (!lumo::logfile::EventText(event, state->text))
        return Fail(errorStr, "LF MODULE: out of memory rendering an event");
    state->hasText = true;
    LumoZepMsgLog(LumoZepMSG_DEBUG, "LF MODULE: Buffer has %zu bytes", state->text.size());
    return LUMO_MODULE_SUCCESS;
}

int sendEvent(privateInfo *info, char **errorStr)
{
    LogfileModule *state = StateOf(info);
    if (state == nullptr || !state->hasText)
        return LUMO_MODULE_SUCCESS;
    state->hasText = false;
    const std::string &text = state->text;

    FollowRotation(*state);
    // One write per tree; the file is looked at only when it fails.
    const int fd = state->file.get();
    std::size_t done = 0;
    int err = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            err = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (done == text.size())
        return LUMO_MODULE_SUCCESS;
    // Take back a partly written tree, so the log holds whole trees only.
    struct stat status = {};
    if (done > 0 && (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
                     ftruncate(fd, status.st_size - static_cast<off_t>(done)) != 0))
        LumoZepMsgLog(LumoZepMSG_ERROR, "LF MODULE: could not take back a partial write to %s",
                      state->path.c_str());
    return Fail(errorStr, Printf("sendEvent failed to write to log file - %s", SystemErrorText(err)));
}

int shutdownModule(privateInfo *info, char ** /*errorStr*/)
{
    LogfileModule *state = StateOf(info);
    if (state != nullptr) {
        if (state->file.close() != 0)
            LumoZepMsgLog(LumoZepMSG_ERROR, "LF MODULE: error closing %s - %s", state->path.c_str(),
                          SystemErrorText(errno).c_str());
        delete state;
        info->data = nullptr;
    }
    return LUMO_MODULE_SUCCESS;
}

} // extern "C"
