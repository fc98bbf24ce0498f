// Data-source status records: one entry per Source, Analysis and Topic.
#include "data_source_support.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "LumoZepMsg.h"

namespace {

// Keeps the latest times of each data source and turns them into status records on request. An
// update looks up the record's header key in one shared table, adds an entry with a prebuilt
// status record when the key is new, then stores the times. A later walk writes those times into
// each status record and passes it to the handler. Initialise must come first: until the table
// exists, updates and walks do nothing. No lock guards the table or the handler.
HashTable sources = nullptr;
ipdr_record_handler status_handler = nullptr;

// Positions matter: hand_out fills these elements by index, so its values array must keep the same
// order.
const char *const kStatusSEs[] = {"MT", "LIWT", "LDRT", "LDRMT"};
const int kNumStatusSEs = 4;

// Must agree with compare_entries: both use the same header key, so entries that compare equal
// also hash equal.
unsigned int hash_entry(const void *item, void *)
{
    std::string key = ipdr_header_hash_key(static_cast<const data_source_ipdr *>(item)->header);
    return HashString2(key.c_str(), nullptr);
}

int compare_entries(const void *a, const void *b, void *)
{
    return ipdr_header_hash_key(static_cast<const data_source_ipdr *>(a)->header)
        .compare(ipdr_header_hash_key(static_cast<const data_source_ipdr *>(b)->header));
}

// The entry owns its status record, so that is freed first; the entry itself came from HashAlloc
// and goes back through HashFree.
void free_entry(void *item, void *)
{
    auto *entry = static_cast<data_source_ipdr *>(item);
    if (entry->ds_record != nullptr)
        freeIpdrRecord(entry->ds_record, std::free);
    HashFree(entry);
}

// The source's UE names become the SC names of the status record, and the header's Period becomes
// the value of its single UE, "RP". Null when a step fails; otherwise the caller owns the result.
ipdr_record *build_status_record(const ipdr_record *source)
{
    const ipdr_header &h = *source->header;
    std::vector<const char *> ue_names;
    for (int i = 0; i < source->numUEs; ++i)
        ue_names.push_back(source->UEs[i].name);
    const char *rp = "RP";
    ipdr_record *status = getBlankIpdrRecordWithContents(
        h.Binary, h.RunLocation, h.Source, h.Topic, h.Analysis, h.Sequence, h.TimeStamp, -1, h.TimeZone, 0,
        kNumStatusSEs, kStatusSEs, source->numUEs, ue_names.empty() ? nullptr : ue_names.data(), 1, &rp);
    if (status == nullptr)
        return nullptr;
    bool ok = true;
    // The call stands before `&& ok`, so each element is still set after an earlier failure.
    for (int i = 0; i < kNumStatusSEs; ++i)
        ok = ipdr_record_setIdentifierValue(status, i, IPDR_KIND_SE, "0") == 0 && ok;
    for (int i = 0; i < source->numUEs; ++i) {
        const char *agg = getAggregationStringFromId(source->AGG_UEs[i].exporttype);
        ok = ipdr_record_setIdentifierValue(status, i, IPDR_KIND_SC, agg != nullptr ? agg : "") == 0 && ok;
    }
    status->UEs[0].value = static_cast<double>(h.Period);
    if (!ok) {
        freeIpdrRecord(status, std::free);
        return nullptr;
    }
    return status;
}

// The entry's record is reused: every walk overwrites the texts of the walk before, and the entry
// still owns the record after the handler returns.
int hand_out(void *item, void *walk_data)
{
    auto *entry = static_cast<data_source_ipdr *>(item);
    time_t now = *static_cast<time_t *>(walk_data);
    const time_t values[kNumStatusSEs] = {now, entry->lastMeterWriteIpdrTime, entry->lastDataTime,
                                          entry->lastDataMeterReadTime};
    for (int i = 0; i < kNumStatusSEs; ++i) {
        char text[32];
        std::snprintf(text, sizeof(text), "%ld", static_cast<long>(values[i]));
        ipdr_record_setIdentifierValue(entry->ds_record, i, IPDR_KIND_SE, text);
    }
    if (status_handler != nullptr)
        status_handler(entry->ds_record);
    return 0;
}

} // namespace

extern "C" {

int data_source_support_initialise(ipdr_record_handler handler)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "DATA SOURCE SUPPORT - initialise");
    // Frees the table of an earlier initialise, which the assignment below would otherwise leak.
    data_source_support_finalise();
    status_handler = handler;
    sources = HashCreate(DATA_SOURCE_BUCKETS, hash_entry, nullptr, compare_entries, nullptr);
    if (sources == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "DATA SOURCE SUPPORT - initialise - failed to create hash");
        return 1;
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "DATA SOURCE SUPPORT - initialise - ok");
    return 0;
}

void data_source_support_update_ipdr(const ipdr_record *record, time_t meter_time, time_t data_time)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "DATA SOURCE SUPPORT - data_source_support_update_ipdr");
    if (sources == nullptr || record == nullptr || record->header == nullptr)
        return;
    // Only the header takes part in the lookup; the zeroed rest gives a new entry its starting
    // values.
    data_source_ipdr probe{};
    probe.header = *record->header;
    auto *entry = static_cast<data_source_ipdr *>(HashFind(sources, &probe));
    if (entry != nullptr) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "DATA SOURCE SUPPORT - data_source_support_update_ipdr - update");
    } else {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "DATA SOURCE SUPPORT - data_source_support_update_ipdr - create");
        // Built before the entry is allocated, so a failure of either leaves the table unchanged.
        ipdr_record *status = build_status_record(record);
        if (status == nullptr)
            return;
        entry = static_cast<data_source_ipdr *>(HashAlloc(sizeof(data_source_ipdr)));
        if (entry == nullptr) {
            freeIpdrRecord(status, std::free);
            return;
        }
        *entry = probe;
        entry->lastStatusSendTime = 0;
        entry->ds_record = status;
        HashInsert(sources, entry);
    }
    entry->lastMeterTime = meter_time;
    entry->lastMeterWriteIpdrTime = meter_time;
    entry->lastDataMeterReadTime = meter_time;
    entry->lastDataTime = data_time;
}

void data_source_support_process_all(time_t now)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "DATA SOURCE SUPPORT - data_source_support_process_all");
    if (sources != nullptr)
        HashWalk(sources, hand_out, &now, 0, nullptr);
}

void data_source_support_finalise(void)
{
    if (sources == nullptr)
        return;
    LumoZepMsgLog(LumoZepMSG_DEBUG, "DATA SOURCE SUPPORT - finalise");
    HashDestroy(sources, free_entry, nullptr);
    // The null handle makes a second finalise return at once.
    sources = nullptr;
}

} // extern "C"
