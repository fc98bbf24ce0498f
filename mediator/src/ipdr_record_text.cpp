// IPDR record keys, the tagged dump, the table name and the results dump.
#include <cfloat>
#include <cstdio>
#include <cstring>

#include "LumoZepMsg.h"
#include "key_builder.h"
#include "ipdr_record.h"
#include "ipdr_record_internal.h"

using conduit::key_add_text;
using conduit::key_copy_out;

namespace {

// FLT_MAX converts to double exactly, so the equality test in print_ue is reliable, also for a
// value that went through the file form, which copies doubles unchanged.
constexpr double kNoValue = FLT_MAX;

// Only the values enter the key, in list order; names do not. The same values in another order are
// passed on as a different sequence.
void key_add_values(std::string &key, const name_value_pair *entries, int count)
{
    for (int i = 0; i < count; ++i)
        key_add_text(key, entries[i].value);
}

} // namespace

void conduit::print_ue(int level, const char *name, double value)
{
    // The mark is tested first because %f would print it as a 39-digit number.
    if (value == kNoValue)
        LumoZepMsgLog(level, "\t<v name=\"UE_%.*s\">NAN</v>", NVP_NAME_SIZE, name);
    else
        LumoZepMsgLog(level, "\t<v name=\"UE_%.*s\">%f</v>", NVP_NAME_SIZE, name, value);
}

// UEs are left out, so records with the same header key and the same SE and SC values share a key
// whatever they measured. A null header adds nothing, but the two counts are still added.
std::string ipdr_record_hash_key(const ipdr_record &record)
{
    std::string key;
    if (record.header != nullptr)
        key = ipdr_header_hash_key(*record.header);
    // Each list is led by its count, which marks where the SEs end and the
    // SCs begin: SE[x] SC[y] and SE[x, y] SC[] are different keys.
    conduit::key_add_number(key, record.numSEs);
    key_add_values(key, record.SEs, record.numSEs);
    conduit::key_add_number(key, record.numSCs);
    key_add_values(key, record.SCs, record.numSCs);
    return key;
}

// Puts the audit header key in front of the complete ordinary key, so records that differ in the
// ordinary key's SE or SC part still differ here.
std::string ipdr_record_audit_hash_key(const ipdr_record &record)
{
    std::string key;
    if (record.header != nullptr)
        key = ipdr_header_audit_hash_key(*record.header);
    key += ipdr_record_hash_key(record);
    return key;
}

extern "C" {

// A null record is handled as an empty key, so key_copy_out runs in either case.
size_t getIpdrHashString(const ipdr_record *record, char *buffer, size_t size)
{
    return key_copy_out(record == nullptr ? std::string() : ipdr_record_hash_key(*record), buffer, size);
}

size_t ipdr_record_getHashStringWithAuditFields(const ipdr_record *record, char *buffer, size_t size)
{
    return key_copy_out(record == nullptr ? std::string() : ipdr_record_audit_hash_key(*record), buffer,
                        size);
}

void printIpdrRecord(int level, const ipdr_record *record)
{
    if (record == nullptr || !LumoZepMsgEnabled(level))
        return;
    LumoZepMsgLog(level, "<MediatorIpdrRecord>");
    printIpdrHeader(level, record->header);
    LumoZepMsgLog(level, "<Body>");
    LumoZepMsgLog(level, "numSEs: %d", record->numSEs);
    // A null value and an empty one look the same in this dump.
    for (int i = 0; i < record->numSEs; ++i)
        LumoZepMsgLog(level, "\t<v name=\"SE_%.*s\">%s</v>", NVP_NAME_SIZE, record->SEs[i].name,
                      record->SEs[i].value == nullptr ? "" : record->SEs[i].value);
    LumoZepMsgLog(level, "numSCs: %d", record->numSCs);
    for (int i = 0; i < record->numSCs; ++i)
        LumoZepMsgLog(level, "\t<v name=\"SC_%.*s\">%s</v>", NVP_NAME_SIZE, record->SCs[i].name,
                      record->SCs[i].value == nullptr ? "" : record->SCs[i].value);
    LumoZepMsgLog(level, "numUEs: %d", record->numUEs);
    for (int i = 0; i < record->numUEs; ++i)
        conduit::print_ue(level, record->UEs[i].name, record->UEs[i].value);
    LumoZepMsgLog(level, "</Body>");
    LumoZepMsgLog(level, "</MediatorIpdrRecord>");
}

// Returns the length the full name needs, without its terminator, so a result of size or more
// means the text was cut. "A", "B", "C" give "Vhub_A_B_C", length 10; with size 8 the buffer holds
// "Vhub_A_". A null buffer only measures.
size_t table_name_getFromSourceTopicAnalysis(const char *Source, const char *Topic,
                                             const char *Analysis, char *buffer, size_t size)
{
    int n = std::snprintf(buffer, buffer == nullptr ? 0 : size, "Vhub_%s_%s_%s", Source ? Source : "",
                          Topic ? Topic : "", Analysis ? Analysis : "");
    return n < 0 ? 0 : static_cast<size_t>(n);
}

void dump_results(const result *r)
{
    if (r == nullptr || !LumoZepMsgEnabled(LumoZepMSG_DEBUG))
        return;
    LumoZepMsgLog(LumoZepMSG_DEBUG, "RESULTS");
    // The stored count is clamped to the array bounds, so a negative or oversized one cannot lead
    // the loop outside results.
    int n = r->num_results < 0 ? 0 : (r->num_results > IPDR_MAX_RESULTS ? IPDR_MAX_RESULTS : r->num_results);
    // The precision of 512 limits how far a result text is read if it has no terminator.
    for (int i = 0; i < n; ++i)
        LumoZepMsgLog(LumoZepMSG_DEBUG, "  %d  %.*s", i, 512, r->results[i]);
}

} // extern "C"
