/*
 * libLumoModuleDatalog: the bridge's datalog output module. Every result
 * event that asks for it adds one line to the datalog file of its profile,
 * element and period; status events and other events are passed over.
 */
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "DatalogInternal.h"
#include "LumoModule.h"
#include "LumoZepMsg.h"
#include "ModuleFileIo.h"

namespace {

using lumo::datalog::OpenDatalogs;

// The module's state, one per loaded instance (privateInfo.data). The lines
// held for a busy stream are written by the dispatch thread when the next
// event finds them due, and by one small thread when no event comes.
struct DatalogModule {
    QUILLHANDLE event = nullptr; // the tree of the last customiseEvent, until sendEvent
    std::mutex lock;             // datalogs and heldError, shared with flusher
    lumo::datalog::DatalogState datalogs; // open files, held lines, templates reported
    std::string heldError; // the flusher's last failure, for the next sendEvent to post
    std::condition_variable wake;
    bool stopping = false;
    std::thread flusher;

    void FlushWhenDue()
    {
        std::unique_lock<std::mutex> guard(lock);
        std::optional<OpenDatalogs::Clock::time_point> next;
        while (!stopping) {
            if (next)
                wake.wait_until(guard, *next);
            else
                wake.wait(guard);
            datalogs.heldStarted = false;
            lumo::datalog::WriteOutcome outcome;
            next = lumo::datalog::FlushHeld(datalogs, OpenDatalogs::Clock::now(), false, outcome);
            if (!outcome.error.empty())
                heldError = outcome.error;
        }
    }

    // Everything held goes in before the module ends.
    void Stop()
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            stopping = true;
        }
        wake.notify_one();
        if (flusher.joinable())
            flusher.join();
        lumo::datalog::WriteOutcome outcome;
        lumo::datalog::FlushHeld(datalogs, OpenDatalogs::Clock::now(), true, outcome);
        for (const auto &[path, held] : datalogs.held)
            LumoZepMsgLog(LumoZepMSG_ERROR, "DataLog '%s': %zu lines not written at shutdown", path.c_str(),
                          held.lines);
    }
};

DatalogModule *StateOf(privateInfo *info)
{
    return info != nullptr ? static_cast<DatalogModule *>(info->data) : nullptr;
}

int Refuse(char **errorStr, const char *text)
{
    LumoZepMsgLog(LumoZepMSG_ERROR, "%s", text);
    if (errorStr != nullptr)
        *errorStr = lumo::modules::HeapText(text);
    return LUMO_MODULE_FAILURE;
}

// The datalog switch of one result event; what to write, if anything.
lumo::datalog::WriteOutcome Dispatch(lumo::datalog::DatalogState &state, QUILLHANDLE event)
{
    using namespace lumo::datalog;
    QUILLHANDLE data = Quill_getQuillByPath(event, "data");
    if (data == nullptr) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "DATALOG MODULE - Received an event with no data section - discarding it.");
        return {};
    }
    auto datalog = PropertyText(data, "datalog");
    if (!datalog) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "DATALOG MODULE - Received an event with no datalog switch - discarding it.");
        return {};
    }
    const char flag = datalog->empty() ? '\0' : (*datalog)[0];
    if (flag == '1')
        return HasProperty(data, "_nolog_") ? WriteOutcome{} : logData(state, event);
    if (flag != '0') {
        const char shown = (flag >= 0x20 && flag < 0x7f) ? flag : '?';
        LumoZepMsgLog(LumoZepMSG_WARNING,
                      "DATALOG MODULE - Received an event with an invalid datalog switch value (should be 0/1 and was %c) data section.",
                      shown);
    }
    return {};
}

} // namespace

extern "C" {

int initModule(privateInfo *info, char **errorStr)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "InitModule(propFile='%s')",
                  info != nullptr && info->propFile != nullptr ? info->propFile : "(null)");
    if (info == nullptr)
        return Refuse(errorStr, "DATALOG MODULE - no module record");
    auto *state = new (std::nothrow) DatalogModule;
    if (state == nullptr)
        return Refuse(errorStr, "DATALOG MODULE - out of memory");
    try {
        state->flusher = std::thread([state] { state->FlushWhenDue(); });
    } catch (const std::system_error &) {
        delete state;
        return Refuse(errorStr, "DATALOG MODULE - cannot start the thread that writes held lines");
    }
    info->data = state;
    return LUMO_MODULE_SUCCESS;
}

int customiseEvent(privateInfo *info, char **errorStr, QUILLHANDLE event)
{
    DatalogModule *state = StateOf(info);
    if (state == nullptr)
        return Refuse(errorStr, "DATALOG MODULE - module not initialised");
    state->event = event;
    return LUMO_MODULE_SUCCESS;
}

int sendEvent(privateInfo *info, char **errorStr)
{
    DatalogModule *state = StateOf(info);
    // The tree is the bridge's and is destroyed after this call: never keep it.
    QUILLHANDLE event = state != nullptr ? std::exchange(state->event, nullptr) : nullptr;
    if (event == nullptr) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "DATALOG MODULE - discarding null event.");
        return LUMO_MODULE_SUCCESS;
    }
    std::unique_lock<std::mutex> guard(state->lock);
    state->datalogs.files.CloseIdle(OpenDatalogs::Clock::now());
    std::string heldError = std::exchange(state->heldError, {});
    const char *root = Quill_getQuillType(event);
    lumo::datalog::WriteOutcome outcome;
    if (root != nullptr && std::string_view(root) == "event") // status events carry no datalog
        outcome = Dispatch(state->datalogs, event);
    const bool wake = std::exchange(state->datalogs.heldStarted, false);
    guard.unlock();
    if (wake)
        state->wake.notify_one();
    if (outcome.error.empty())
        outcome.error = std::move(heldError);
    if (!outcome.error.empty() && errorStr != nullptr)
        *errorStr = lumo::modules::HeapText(outcome.error);
    // Not written for now: the bridge offers the event again later.
    return outcome.retry ? LUMO_MODULE_FAILURE : LUMO_MODULE_SUCCESS;
}

int shutdownModule(privateInfo *info, char ** /*errorStr*/)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "shutdownModule()");
    if (info != nullptr) {
        if (DatalogModule *state = StateOf(info))
            state->Stop();
        delete StateOf(info);
        info->data = nullptr;
    }
    return LUMO_MODULE_SUCCESS;
}

} // extern "C"
