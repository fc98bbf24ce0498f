// Per token message: enrich, then offer the tokens to every mapping; each
// mapping whose filters hold refreshes its template and sends a type-2
// message carrying a copy of it, so that no handler ever holds the template
// that the next message rewrites.
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "LumoZepMsg.h"
#include "delivery_status.h"
#include "ipdr_mapping_internal.h"
#include "readers.h"


namespace vexo::mapping {
// One container serves for every record sent, so each send has to fill it afresh. The enrichment
// hook may be null.
extern message_container gMappingMessageContainer;
extern mapping_enrichment_apply_fn gEnrichmentApply;
} // namespace vexo::mapping

using namespace vexo::mapping;

namespace {

// 0 to process, 1 to discard.
int EvaluateFilter(name_value_pair_container *tokens, const ipdr_record_mapping *mapping)
{
    // A mapping without filters accepts every token message.
    if (mapping->num_filters == 0) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "MAPPING - _evaluate_filter - no filters");
        return 0;
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "MAPPING - _evaluate_filter - num filters - %d", mapping->num_filters);
    // The filters are joined by "and": with three of them and a mismatch on the second, the result
    // is 1 and the third is not evaluated.
    for (int i = 0; i < mapping->num_filters; ++i) {
        const ipdr_mapping_filter &filter = mapping->filters[i];
        const char *a = value_holder_evaluate_string_quick_not_null(tokens, &filter.filterValueA);
        const char *b = value_holder_evaluate_string_quick_not_null(tokens, &filter.filterValueB);
        if (conditional_enrich(&filter.filterConditional, a, b) != 0) {
            LumoZepMsgLog(LumoZepMSG_DEBUG, "MAPPING - _evaluate_filter - no match - %d", i);
            return 1;
        }
        LumoZepMsgLog(LumoZepMSG_DEBUG, "MAPPING - _evaluate_filter - match - %d", i);
    }
    return 0;
}

// Rewrites the text only when the entry's set is 0 and its value is a token reference; otherwise
// the text already in the template stays. The buffer behind out must hold IPDR_TEXT_SIZE bytes,
// and longer values are cut to fit.
void RefreshHeaderText(char *out, name_value_pair_container *tokens, const ipdr_mapping &entry)
{
    if (entry.set != 0 || entry.value.type != VALUE_HOLDER_TOKEN)
        return;
    snprintf(out, IPDR_TEXT_SIZE, "%s", value_holder_evaluate_string_quick_not_null(tokens, &entry.value));
}

// SE or SC values: a token reference copies the token's value, cut to 511.
int RefreshIdentifiers(ipdr_record *record, int kind, int count, const ipdr_mapping *entries,
                       name_value_pair_container *tokens)
{
    char cut[IPDR_MAPPING_TEXT_SIZE];
    for (int i = 0; i < count; ++i) {
        // Entries that are not token references keep what the template already holds. Entry i of
        // the mapping fills identifier i of the same kind, so both lists must stay in the same
        // order.
        if (entries[i].value.type != VALUE_HOLDER_TOKEN)
            continue;
        snprintf(cut, sizeof cut, "%s", value_holder_evaluate_string_quick_not_null(tokens, &entries[i].value));
        // A failure stops here with the earlier identifiers already rewritten; the caller then
        // sends nothing for this mapping.
        if (ipdr_record_setIdentifierValue(record, i, kind, cut) != 0)
            return 1;
    }
    return 0;
}

// Pairs UE entry i of the mapping with record->UEs[i], so the record needs at least numUE entries.
// Values that are not token references stay as they are.
void RefreshUsage(ipdr_record *record, const ipdr_record_mapping *mapping, name_value_pair_container *tokens)
{
    for (int i = 0; i < mapping->numUE; ++i)
        if (mapping->UE[i].value.type == VALUE_HOLDER_TOKEN)
            record->UEs[i].value = value_holder_evaluate_quick_float(tokens, &mapping->UE[i].value);
}

void ProcessOneMapping(message_container *message, ipdr_record_mapping *mapping)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "MAPPING - _process_token_message");
    name_value_pair_container *tokens = message->tokens;
    // Filtering comes before any write, so a discarded message leaves the template untouched.
    if (EvaluateFilter(tokens, mapping) != 0) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "MAPPING - _process_token_message - filter discard");
        return;
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "MAPPING - _process_token_message - processing");
    ipdr_record *record = mapping->mapped_record;
    // A mapping without a template record is skipped quietly, with no delivery failure reported.
    if (record == nullptr)
        return;
    // Without a record writer the record would be dropped on the floor: the
    // event is reported undelivered instead, so its sender keeps it.
    if (message_multiplexer_has_handler(MESSAGE_TYPE_IPDR_WRITE) == 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "MAPPING - _process_token_message - no record writer, record not sent");
        message_delivery_report_failure();
        return;
    }
    ipdr_header *header = record->header;
    // The record carries the time of the token message, while the container that transports it is
    // stamped with global_current_time below.
    header->TimeStamp = message->TimeStamp;
    RefreshHeaderText(header->Binary, tokens, mapping->Binary);
    RefreshHeaderText(header->RunLocation, tokens, mapping->RunLocation);
    RefreshHeaderText(header->Source, tokens, mapping->Source);
    RefreshHeaderText(header->Analysis, tokens, mapping->Analysis);
    RefreshHeaderText(header->Topic, tokens, mapping->Topic);
    // SC values are refreshed only if all SE values succeeded; either failure gives up this
    // mapping before anything is sent.
    if (RefreshIdentifiers(record, IPDR_KIND_SE, mapping->numSE, mapping->SE, tokens) != 0 ||
        RefreshIdentifiers(record, IPDR_KIND_SC, mapping->numSC, mapping->SC, tokens) != 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "MAPPING - _process_token_message - out of memory filling record");
        message_delivery_report_failure();
        return;
    }
    RefreshUsage(record, mapping, tokens);
    if (LumoZepMsgEnabled(LumoZepMSG_DEBUG)) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "MAPPING - _process_token_message - MAPPED RECORD");
        printIpdrRecord(LumoZepMSG_DEBUG, record);
    }
    // The handler gets its own copy: whatever it keeps or hands on, the
    // template is rewritten by the next message only after it returned. The
    // copy's buffers are kept for the next message's copy.
    static ipdr_record handed{};
    // The copy is static and shared by all mappings: the next one to get this far overwrites it,
    // so its contents last only until then. Calls must therefore not overlap.
    ipdr_record *copy = copyIpdrRecordInto(&handed, record) == 0 ? &handed : nullptr;
    if (copy == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "MAPPING - _process_token_message - out of memory copying record");
        message_delivery_report_failure();
        return;
    }
    // Every field set here is assigned on each send, since the container still has the previous
    // values. The tokens pointer is null because this message carries a record instead.
    gMappingMessageContainer.TimeStamp = global_current_time;
    gMappingMessageContainer.type = MESSAGE_TYPE_IPDR_WRITE;
    gMappingMessageContainer.from = message->from;
    gMappingMessageContainer.tokens = nullptr;
    gMappingMessageContainer.ipdr = copy;
    LumoZepMsgLog(LumoZepMSG_DEBUG, "MAPPING - _process_token_message - generating message type %d",
                  MESSAGE_TYPE_IPDR_WRITE);
    message_multiplexer_handle_message(&gMappingMessageContainer);
    // Cleared once the handler has returned, so the container does not point at the shared copy
    // between sends.
    gMappingMessageContainer.ipdr = nullptr;
}

// Entries with an empty name are skipped, and a null value is printed as empty text. The unused
// second parameter is there to fit the callback form of process_all_nvp.
void DumpToken(name_value_pair *entry, void *)
{
    if (entry->name[0] != '\0')
        LumoZepMsgLog(LumoZepMSG_DEBUG, "MAPPING TOKENS - nvp: %s = %s ", entry->name,
                      entry->value != nullptr ? entry->value : "");
}

} // namespace

extern "C" {

void _mapping_enrich_nvp_dump(name_value_pair *entry, void *user_data) { DumpToken(entry, user_data); }

void mapping_process_tokens_message(message_container *message)
{
    if (message == nullptr || message->tokens == nullptr)
        return;
    LumoZepMsgLog(LumoZepMSG_DEBUG, "MAPPING - mapping_process_tokens_message");
    LumoZepMsgLog(LumoZepMSG_DEBUG, "MAPPING - mapping_process_tokens_message - enriching");
    // Enrichment runs once, before the loop, so that the filters and values of all mappings see
    // the enriched tokens.
    if (gEnrichmentApply != nullptr)
        gEnrichmentApply(message->tokens);
    if (LumoZepMsgEnabled(LumoZepMSG_DEBUG)) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "MAPPING - mapping_process_tokens_message - enriched tokens");
        process_all_nvp(message->tokens, DumpToken, nullptr);
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "MAPPING - mapping_process_message - mapping");
    // Mappings are independent: if the second of three discards the message or reports a failure,
    // the third still runs. One message can thus yield several records, or both a record and a
    // failure report.
    for (int i = 0; i < gNumIpdrRecordMappings; ++i) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "MAPPING - mapping_process_message - mapping %d", i);
        ProcessOneMapping(message, &gMappings[i]);
    }
    // Flushing has to wait until the loop is done, because all mappings read the same tokens. With
    // the flag at 0 the caller gets the list back as enrichment left it.
    if (gMappingFlushTokens != 0) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "MAPPING - mapping_process_message - flushing tokens");
        clean_name_value_pair(message->tokens);
    } else {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "MAPPING - mapping_process_message - not flushing tokens");
    }
}

} // extern "C"
