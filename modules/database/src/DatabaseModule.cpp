// libLumoModuleDatabase: meters every result event. Each node of the event's
// tree becomes one token message; the metering engine enriches and maps it
// and the writer publishes the records, all inside sendEvent.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "DatabaseWalk.h"
#include "DatabaseWriter.h"
#include "LumoModule.h"
#include "LumoZepMsg.h"
#include "Quill.h"
#include "delivery_status.h"
#include "ipdr_mapping.h"
#include "message_multiplexer.h"
#include "meter_constants.h"
#include "module_props.h"
#include "name_value.h"

namespace {

module_props g_mpModule;
name_value_pair_container g_nvpcTokens;
int g_nReaderHandle = -1;
uint16_t nPollid = 0;

// The event whose send failed: the bridge offers it again next, and its
// records keep the time it was first offered, not the time of the retry.
struct FailedEvent {
    bool pending = false;
    uint64_t fingerprint = 0;
    time_t firstOffered = 0;
};
FailedEvent gFailed;

// The TimeStamp of the event's messages: now, or the first offering's time
// when this is the failed event offered again.
time_t OfferingTime(QUILLHANDLE event)
{
    const time_t now = time(nullptr);
    if (!gFailed.pending)
        return now;
    if (lumo::database::EventFingerprint(event) == gFailed.fingerprint)
        return gFailed.firstOffered;
    gFailed.pending = false; // another event: the failed one was not offered again
    return now;
}

// What customiseEvent keeps for sendEvent.
struct privData {
    QUILLHANDLE quillNode; // owned by the bridge
};

int Fail(char **errorStr, const char *text)
{
    LumoZepMsgLog(LumoZepMSG_ERROR, "%s", text);
    if (errorStr != nullptr)
        *errorStr = strdup(text);
    return LUMO_MODULE_FAILURE;
}

// The property file must be named: absent, empty and "NONE" are refused
// before anything is opened.
bool PropFileNamed(const char *propFile)
{
    return propFile != nullptr && *propFile != '\0' && strcmp(propFile, "NONE") != 0;
}

} // namespace

extern "C" {

LUMO_MODULE_EXPORT int initModule(privateInfo *info, char **errorStr)
{
    g_mpModule.rgchMessagelevel = LumoZepMsgGetLevel();
    initialise_meter_constants("database_module", "database_module", "$from");
    const char *propFile = info != nullptr ? info->propFile : nullptr;
    if (!PropFileNamed(propFile) || initialise_module_props_from_file(&g_mpModule, propFile) != 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "DB MODULE - initModule: failed to open props file");
        return LUMO_MODULE_FAILURE;
    }
    g_nReaderHandle = 1;
    message_multiplexer_initialise();
    if (lumo::database::WriterStart(&g_mpModule) != 0)
        return Fail(errorStr, "DB MODULE - initModule: Failed to initialise RVWriter");
    if (message_container_handler_fn writer = lumo::database::WriterHandler())
        message_multiplexer_register_callback(MESSAGE_TYPE_IPDR_WRITE, writer);
    // A start that fails after the writer is up stops it again: the bridge
    // does not shut down a module whose start failed.
    auto failStarted = [errorStr](const std::string &text) {
        message_multiplexer_unregister_callback(MESSAGE_TYPE_TOKENS);
        message_multiplexer_unregister_callback(MESSAGE_TYPE_IPDR_WRITE);
        lumo::database::WriterStop();
        message_multiplexer_finalise();
        finalise_ipdr_mapping();
        return Fail(errorStr, text.c_str());
    };
    if (initialise_ipdr_mapping_no_context(&g_mpModule) != 0) {
        // The bridge repeats this text on standard error, where a service
        // manager keeps it: it carries the record file's line and reason.
        std::string text = "DB MODULE - initModule: initialise_ipdr_mapping_no_context() failed";
        if (const char *cause = ipdr_mapping_failure_cause(); cause != nullptr && *cause != '\0')
            text = text + " - " + cause;
        return failStarted(text);
    }
    message_multiplexer_register_callback(MESSAGE_TYPE_TOKENS, mapping_process_tokens_message);
    if (initialise_name_value_pair_container_size(&g_nvpcTokens, 199) != 0)
        return failStarted("DB MODULE - initModule: initialise_name_value_pair_container() failed");
    return LUMO_MODULE_SUCCESS;
}

LUMO_MODULE_EXPORT int customiseEvent(privateInfo *info, char **, QUILLHANDLE event)
{
    const char *type = event != nullptr ? Quill_getQuillType(event) : nullptr;
    LumoZepMsgLog(LumoZepMSG_DEBUG, "DB MODULE - customiseEvent: quillType=%s", type != nullptr ? type : "(null)");
    if (type == nullptr) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "DB MODULE: Failed to get Quill type - can't customise");
        return LUMO_MODULE_FAILURE;
    }
    delete static_cast<privData *>(info->data);
    info->data = nullptr;
    if (strcmp(type, "watch") == 0) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "DB MODULE - customiseEvent: QUILLHANDLE contains non-event data");
        return LUMO_MODULE_SUCCESS;
    }
    info->data = new (std::nothrow) privData{event};
    if (info->data == nullptr)
        return LUMO_MODULE_FAILURE;
    LumoZepMsgLog(LumoZepMSG_DEBUG, "DB MODULE - customiseEvent: QUILLHANDLE contains event data");
    return LUMO_MODULE_SUCCESS;
}

// 1 when every record of the event was handed on (or the event is not
// metered); 0 when the writer could not send one, so the bridge offers the
// event again. A retried event keeps its pollId and the time of its first
// offering; records of it that were already published may go out again.
LUMO_MODULE_EXPORT int sendEvent(privateInfo *info, char **)
{
    auto *state = static_cast<privData *>(info->data);
    info->data = nullptr;
    if (state == nullptr)
        return LUMO_MODULE_SUCCESS;
    const time_t stamp = OfferingTime(state->quillNode);
    message_delivery_begin();
    lumo::database::WriterBeginEvent();
    lumo::database::WalkEvent(state->quillNode, nPollid, g_nReaderHandle, stamp, &g_nvpcTokens);
    lumo::database::WriterEndEvent();
    if (message_delivery_failed() != 0) {
        if (!gFailed.pending)
            gFailed = {true, lumo::database::EventFingerprint(state->quillNode), stamp};
        delete state;
        LumoZepMsgLog(LumoZepMSG_WARNING, "DB MODULE - sendEvent: records of event %u not delivered, event kept",
                      static_cast<unsigned>(nPollid));
        return LUMO_MODULE_FAILURE;
    }
    delete state;
    gFailed.pending = false;
    nPollid = static_cast<uint16_t>(nPollid + 1);
    return LUMO_MODULE_SUCCESS;
}

LUMO_MODULE_EXPORT int shutdownModule(privateInfo *info, char **)
{
    message_multiplexer_unregister_callback(MESSAGE_TYPE_TOKENS);
    message_multiplexer_unregister_callback(MESSAGE_TYPE_IPDR_WRITE);
    lumo::database::WriterStop();
    message_multiplexer_finalise();
    finalise_ipdr_mapping(); // a later start builds them anew
    finalise_name_value_pair_container(&g_nvpcTokens);
    gFailed = {};
    if (info != nullptr) {
        delete static_cast<privData *>(info->data);
        info->data = nullptr;
    }
    return LUMO_MODULE_SUCCESS;
}

} // extern "C"
