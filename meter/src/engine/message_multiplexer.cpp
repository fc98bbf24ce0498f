// Message routing by type, and the source-handle generator.
#include "message_multiplexer.h"

#include "LumoZepMsg.h"

namespace {

// Indexed directly by message type, with null meaning no handler. An index must pass has_slot
// first.
message_container_handler_fn gCallbackFunctions[MESSAGE_TYPE_SLOTS];
int pqa_ident_num = 0;

bool has_slot(int type)
{
    return type >= 0 && type < MESSAGE_TYPE_SLOTS;
}

} // namespace

extern "C" {

int message_multiplexer_initialise(void)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "MESSAGE MULTIPLEXER - initialising");
    for (auto &slot : gCallbackFunctions)
        slot = nullptr;
    return 0;
}

int message_multiplexer_register_callback(int message_type, message_container_handler_fn fn)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "MESSAGE MULTIPLEXER - registering callback for message type %d",
                  message_type);
    // An out-of-range type is refused with 1 and nothing is stored. A second registration for the
    // same type replaces the first, and registering null has the effect of unregistering.
    if (!has_slot(message_type))
        return 1;
    gCallbackFunctions[message_type] = fn;
    return 0;
}

void message_multiplexer_unregister_callback(int message_type)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "MESSAGE MULTIPLEXER - unregistering callback for message type %d",
                  message_type);
    if (has_slot(message_type))
        gCallbackFunctions[message_type] = nullptr;
}

// The handler runs inside this call, so the caller waits for it and gets no result back. A null
// message is dropped silently, while a message without a handler leaves a warning.
void message_multiplexer_handle_message(message_container *message)
{
    if (message == nullptr)
        return;
    int type = message->type;
    if (has_slot(type) && gCallbackFunctions[type] != nullptr) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "MESSAGE MULTIPLEXER - handling message type %d", type);
        gCallbackFunctions[type](message);
    } else {
        LumoZepMsgLog(LumoZepMSG_WARNING, "MESSAGE MULTIPLEXER - no handler for message type %d", type);
    }
}

void message_multiplexer_finalise(void)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "MESSAGE MULTIPLEXER - finalise");
    for (int type = 0; type < MESSAGE_TYPE_SLOTS; ++type) {
        // Only slots still in use are logged, which shows the handlers that were not unregistered
        // before shutdown.
        if (gCallbackFunctions[type] != nullptr) {
            LumoZepMsgLog(LumoZepMSG_DEBUG,
                          "MESSAGE MULTIPLEXER - finalise - unregistering callback for message type %d", type);
            gCallbackFunctions[type] = nullptr;
        }
    }
}

int message_multiplexer_has_handler(int message_type)
{
    return has_slot(message_type) && gCallbackFunctions[message_type] != nullptr ? 1 : 0;
}

int ident_generator_get(void)
{
    // The check comes before the increment, so handles run from 1 to 65537: a stored 65536 passes
    // and gives 65537, and the call after that starts again at 1. Zero is never handed out.
    if (pqa_ident_num > 65536)
        pqa_ident_num = 0;
    return ++pqa_ident_num;
}

void ident_generator_reset(void)
{
    pqa_ident_num = 0;
}

} // extern "C"
