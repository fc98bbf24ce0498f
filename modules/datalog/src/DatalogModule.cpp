/*
 * libLumoModuleDatalog: the bridge's datalog output module. Every result
 * event that asks for it adds one line to the datalog file of its profile,
 * element and period; status events and other events are passed over.
 *
 * While lines are held for a file that cannot take them, a thread of the
 * module's own tries them again every kHeldRetry, so they reach their file
 * also when no event comes; it and the bridge's dispatch thread take turns
 * through the module's lock.
 */
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "DatalogInternal.h"
#include "LumoModule.h"
#include "LumoZepMsg.h"
#include "LumoZepUtils.h"
#include "ModuleFileIo.h"

namespace {

// The module's state, one per loaded instance (privateInfo.data).
struct DatalogModule {
    QUILLHANDLE event = nullptr; // the tree of the last customiseEvent, until sendEvent
    lumo::modules::UniqueFd folderLock;   // held while the module runs
    std::mutex lock;                      // over datalogs and the retrier's flags
    lumo::datalog::DatalogState datalogs; // open files, held lines, templates reported
    std::condition_variable wake;
    bool stopping = false;
    bool retrying = false; // the retrier runs
    std::thread retrier;
};

// Tries the held lines again every kHeldRetry while there are any.
void RetryWhileHeld(DatalogModule *state)
{
    std::unique_lock<std::mutex> held(state->lock);
    while (!state->stopping && !state->datalogs.held.empty()) {
        state->wake.wait_for(held, lumo::datalog::kHeldRetry);
        if (!state->stopping)
            lumo::datalog::RetryHeldLines(state->datalogs);
    }
    state->retrying = false;
}

// Starts the retrier when lines are held and it is not running; the lock
// is held.
void StartRetrier(DatalogModule &state)
{
    if (state.retrying || state.datalogs.held.empty())
        return;
    if (state.retrier.joinable())
        state.retrier.join(); // ended, or ending without the lock
    try {
        state.retrier = std::thread(RetryWhileHeld, &state);
        state.retrying = true;
    } catch (const std::system_error &e) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "DATALOG MODULE - cannot start the thread that tries held lines again: %s",
                      e.what());
    }
}

void StopRetrier(DatalogModule &state)
{
    state.datalogs.stopping = true; // a retrier adding held lines stops at its next block
    {
        std::lock_guard<std::mutex> held(state.lock);
        state.stopping = true;
    }
    state.wake.notify_all();
    if (state.retrier.joinable())
        state.retrier.join();
}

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
    auto state = std::unique_ptr<DatalogModule>(new (std::nothrow) DatalogModule);
    if (state == nullptr)
        return Refuse(errorStr, "DATALOG MODULE - out of memory");
    std::string error;
    const std::string home = LumoZepGetCORVAHOME();
    state->folderLock = lumo::datalog::LockDatalogFolder(home, error);
    if (!state->folderLock.valid())
        return Refuse(errorStr, error.c_str());
    state->datalogs.datalogs = home + "/vdx/datalogs";
    lumo::datalog::FindHeldLines(state->datalogs);
    StartRetrier(*state);
    info->data = state.release();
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
    if (state != nullptr) {
        std::lock_guard<std::mutex> held(state->lock);
        state->datalogs.files.CloseIdle(lumo::datalog::OpenDatalogs::Clock::now());
    }
    if (event == nullptr) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "DATALOG MODULE - discarding null event.");
        return LUMO_MODULE_SUCCESS;
    }
    const char *root = Quill_getQuillType(event);
    if (root == nullptr || std::string_view(root) != "event")
        return LUMO_MODULE_SUCCESS; // status events carry no datalog
    lumo::datalog::WriteOutcome outcome;
    {
        std::lock_guard<std::mutex> held(state->lock);
        outcome = Dispatch(state->datalogs, event);
        StartRetrier(*state);
    }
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
            StopRetrier(*state);
        delete StateOf(info);
        info->data = nullptr;
    }
    return LUMO_MODULE_SUCCESS;
}

} // extern "C"
