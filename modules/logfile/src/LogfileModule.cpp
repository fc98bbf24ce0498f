/*
 * libLumoModuleLogfile: appends the text form of every tree the bridge
 * hands it (events and status events) to one log file.
 *
 * Every write is checked: a failed write (a full disk, say) takes back what
 * it wrote and returns failure, so the bridge offers the tree again.
 */
#include <cerrno>
#include <cstdio>
#include <new>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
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
    std::string path;                // its path, for messages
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
    // The log holds event data: created for the owner and group only, and
    // never through a symbolic link.
    UniqueFd file(open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640));
    if (!file.valid())
        return Fail(errorStr, Printf("Can't open %s for appending", *path));
    auto *state = new (std::nothrow) LogfileModule;
    if (state == nullptr)
        return Fail(errorStr, "LF MODULE: out of memory");
    state->file = std::move(file);
    state->path = *path;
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
