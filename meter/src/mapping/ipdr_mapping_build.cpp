// Checking the parsed mappings and building one template record for each,
// and the debug dump of the mappings.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "LumoZepMsg.h"
#include "ipdr_mapping_internal.h"
#include "meter_constants.h"

// Checks each parsed mapping and turns it into a template record. BuildTemplates runs BuildOne
// over the table the record handler filled: absent headers get a default or cause a refusal,
// constants and the joined header name are checked, and only then is a record allocated and
// filled. The mapping owns that record until ReleaseTemplates frees it. Throughout, an entry's set
// field is 0 when it is filled and 1 when it is not. DumpMappings prints the outcome when debug
// logging is on.
time_t gDefaultPeriod = 0;

namespace vexo::mapping {

namespace {

// The text a header, SE or SC entry is built with.
std::string BuiltText(const ipdr_mapping &entry)
{
    if (entry.set != 0)
        return "";
    switch (entry.value.type) {
    case VALUE_HOLDER_LITERAL: return entry.value.string;
    case VALUE_HOLDER_CONSTANT: return get_meter_constant(entry.value.string);
    default: return ""; // a token reference is filled per message
    }
}

void SetHeaderText(char *out, const ipdr_mapping &entry)
{
    // Cuts the text to IPDR_TEXT_SIZE - 1 characters. BuildOne cuts the same way when it measures
    // the joined name, so the two must change together.
    snprintf(out, IPDR_TEXT_SIZE, "%s", BuiltText(entry).c_str());
}

// A default header entry from a constant's value, read as a mapping line.
void DefaultHeader(ipdr_mapping *entry, const char *name, const char *constant)
{
    if (entry->set == 0)
        return;
    // The default is put together as "Binary=" plus the constant's value and read by the same
    // rules as a line of the file. gMappingFieldLine is 0 by the time of the build, so a default
    // entry carries no file line.
    std::string line = std::string(name) + "=" + get_meter_constant(constant);
    if (ProcessMappingLine(entry, line, LineKind::Header) != 0)
        entry->set = 1;
}

// Every "@name" of the mapping must name a constant: an unknown one would
// put "NULL" (or 0) in every record. Each is logged with its line.
bool ConstantsKnown(const ipdr_record_mapping &mapping)
{
    bool known = true;
    auto check = [&known](const ipdr_mapping &entry) {
        // Unset entries, literals and token references have nothing to check here; a token's value
        // is not known until a message arrives.
        if (entry.set != 0 || entry.value.type != VALUE_HOLDER_CONSTANT || meter_constant_known(entry.value.string))
            return;
        get_meter_constant(entry.value.string); // its "no constant" error line
        LogRefusedAt(entry.line);
        known = false;
    };
    for (const ipdr_mapping *header : {&mapping.Binary, &mapping.RunLocation, &mapping.Source, &mapping.Topic,
                                       &mapping.Analysis, &mapping.Period})
        check(*header);
    for (const auto &[count, entries] : {std::pair{mapping.numSE, mapping.SE}, std::pair{mapping.numSC, mapping.SC},
                                         std::pair{mapping.numUE, mapping.UE}})
        for (int i = 0; i < count; ++i)
            check(entries[i]);
    return known;
}

// Makes its checks before it allocates, so a refusal has nothing to undo. The two defaults come
// first because ConstantsKnown and the header texts read those entries too.
int BuildOne(int index)
{
    ipdr_record_mapping *mapping = &gMappings[index];
    LumoZepMsgLog(LumoZepMSG_DEBUG, "MAPPING - BUILD - creating IPDR record header");
    DefaultHeader(&mapping->Binary, "Binary", "MeterBinary");
    DefaultHeader(&mapping->RunLocation, "RunLocation", "MeterLocationValue");
    // A Period line is required even when it is not a literal and gDefaultPeriod supplies the
    // number.
    if (mapping->Period.set != 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "MAPPING - BUILD - creating IPDR record header - missing Period header");
        LogRefusedAt(mapping->line);
        return 1;
    }
    // Collects the result instead of returning at once, so all the absent headers are logged
    // before the single refusal.
    int missing = 0;
    const std::pair<const ipdr_mapping *, const char *> required[] = {
        {&mapping->Source, "Source"}, {&mapping->Analysis, "Analysis"}, {&mapping->Topic, "Type"}};
    for (const auto &[entry, word] : required)
        if (entry->set != 0) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "MAPPING - BUILD - creating IPDR record header - missing %s header", word);
            missing = 1;
        }
    if (missing != 0) {
        LogRefusedAt(mapping->line);
        return 1;
    }
    if (!ConstantsKnown(*mapping))
        return 1;
    // A literal is read in base 10, so "300" gives 300; PeriodFitsTheWire held it to 32 bits
    // during the parse. A constant or token Period takes gDefaultPeriod.
    mapping->PeriodValue = mapping->Period.value.type == VALUE_HOLDER_LITERAL
                               ? static_cast<time_t>(strtoll(mapping->Period.value.string, nullptr, 10))
                               : gDefaultPeriod;

    // The fixed parts use 7 characters, which leaves 23 for the three texts. Source "vm", topic
    // "cpu" and analysis "usage" give "Ipdr_vm_cpu_usage", 17 characters. A token reference adds
    // nothing to the length, since BuiltText gives an empty string for it.
    std::string table = "Ipdr_" + BuiltText(mapping->Source).substr(0, IPDR_TEXT_SIZE - 1) + "_" +
                        BuiltText(mapping->Topic).substr(0, IPDR_TEXT_SIZE - 1) + "_" +
                        BuiltText(mapping->Analysis).substr(0, IPDR_TEXT_SIZE - 1);
    if (table.size() > 30) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "MAPPING - BUILD - creating IPDR record header - header %s over 30 characters",
                      table.c_str());
        LogRefusedAt(mapping->line);
        return 1;
    }

    ipdr_record *record = getBlankIpdrRecord(mapping->numSE, mapping->numSC, mapping->numUE);
    // This is no fault of the mapping file, so no refused line is noted for it.
    if (record == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "MAPPING - BUILD - creating IPDR record header - out of memory");
        return 1;
    }
    ipdr_header *header = record->header;
    SetHeaderText(header->Binary, mapping->Binary);
    SetHeaderText(header->RunLocation, mapping->RunLocation);
    SetHeaderText(header->Source, mapping->Source);
    SetHeaderText(header->Topic, mapping->Topic);
    SetHeaderText(header->Analysis, mapping->Analysis);
    header->Period = mapping->PeriodValue;

    const std::pair<int, const ipdr_mapping *> identifiers[] = {{IPDR_KIND_SE, mapping->SE},
                                                                {IPDR_KIND_SC, mapping->SC}};
    // One loop serves both kinds; the kind picks the count and the slot array. A token reference
    // is stored as empty text but keeps its name and place, so slot i stays in step with entry i
    // of the mapping.
    for (const auto &[kind, entries] : identifiers) {
        int count = kind == IPDR_KIND_SE ? mapping->numSE : mapping->numSC;
        name_value_pair *slots = kind == IPDR_KIND_SE ? record->SEs : record->SCs;
        for (int i = 0; i < count; ++i) {
            snprintf(slots[i].name, sizeof slots[i].name, "%s", entries[i].name);
            if (ipdr_record_setIdentifierValue(record, i, kind, BuiltText(entries[i]).c_str()) != 0) {
                // The mapping does not hold the record yet, so ReleaseTemplates could not find it;
                // it has to be freed here.
                freeIpdrRecord(record, free);
                return 1;
            }
        }
    }
    for (int i = 0; i < mapping->numUE; ++i) {
        snprintf(record->UEs[i].name, sizeof record->UEs[i].name, "%s", mapping->UE[i].name);
        // A UE carries a number where SE and SC carry text. Its aggregation ids go into AGG_UEs at
        // the same index, so both arrays must be filled together.
        record->UEs[i].value = mapping->UE[i].value.numeric;
        record->AGG_UEs[i].type = mapping->UE[i].aggregate;
        record->AGG_UEs[i].exporttype = mapping->UE[i].serveraggregate;
        record->AGG_UEs[i].state_a = 0;
    }
    // Set last, so a non-null pointer means a finished template. From here ReleaseTemplates frees
    // the record.
    mapping->mapped_record = record;
    return 0;
}

const char *AggregationWord(int id)
{
    // The index matches the ids AggregateId returns, so 3 is "minimum". Id 0, meaning no known
    // aggregation, falls back to the first word; the two lists must keep the same order.
    static const char *const words[] = {"unknown!!!!", "sum", "average", "minimum", "maximum", "last"};
    return id >= 1 && id <= 5 ? words[id] : words[0];
}

void DumpEntry(const char *title, const ipdr_mapping &entry)
{
    char printed[VALUE_HOLDER_SIZE + 2];
    LumoZepMsgLog(LumoZepMSG_DEBUG, "%s", title);
    LumoZepMsgLog(LumoZepMSG_DEBUG, "    set %s", entry.set == 0 ? "yes" : "no");
    LumoZepMsgLog(LumoZepMSG_DEBUG, "    name %s", entry.name);
    LumoZepMsgLog(LumoZepMSG_DEBUG, "    value %s", value_holder_pretty_print(&entry.value, printed, sizeof printed));
    LumoZepMsgLog(LumoZepMSG_DEBUG, "    type %s", entry.type);
    LumoZepMsgLog(LumoZepMSG_DEBUG, "    unit %s", entry.unit);
    LumoZepMsgLog(LumoZepMSG_DEBUG, "    meter aggregation");
    LumoZepMsgLog(LumoZepMSG_DEBUG, "      %s", AggregationWord(entry.aggregate));
    LumoZepMsgLog(LumoZepMSG_DEBUG, "    server aggregation");
    LumoZepMsgLog(LumoZepMSG_DEBUG, "      %s", AggregationWord(entry.serveraggregate));
}

} // namespace

int BuildTemplates()
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "MAPPING - BUILD - creating IPDR records");
    int result = 0;
    for (int i = 0; i < gNumIpdrRecordMappings; ++i) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "MAPPING - BUILD - creating IPDR record %d", i);
        // Goes on after a failure so that one start reports the faults of every mapping. Templates
        // built for the others stay in their slots until ReleaseTemplates runs.
        if (BuildOne(i) != 0) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "MAPPING - BUILD - failed to create IPDR record %d", i);
            result = 1;
        }
    }
    return result;
}

void ReleaseTemplates()
{
    // Walks every slot, not just the counted ones, so a record is found whatever the count says.
    // The pointer is cleared after the free, which lets a second call pass over the slot.
    for (int i = 0; i < IPDR_MAX_MAPPINGS; ++i)
        if (gMappings[i].mapped_record != nullptr) {
            freeIpdrRecord(gMappings[i].mapped_record, free);
            gMappings[i].mapped_record = nullptr;
        }
    gNumIpdrRecordMappings = 0;
    gCurrentMappingRecordIndex = 0;
}

void DumpMappings()
{
    // Leaves before any formatting, so a start without debug logging does not pay for the dump.
    if (!LumoZepMsgEnabled(LumoZepMSG_DEBUG))
        return;
    LumoZepMsgLog(LumoZepMSG_DEBUG, "MAPPING - dump");
    // Shared by the filter lines below, so each text must be logged before the next one is
    // formatted into it.
    char buffer[VALUE_HOLDER_SIZE + 2];
    for (int m = 0; m < gNumIpdrRecordMappings; ++m) {
        const ipdr_record_mapping &mapping = gMappings[m];
        LumoZepMsgLog(LumoZepMSG_DEBUG, "%d", m);
        LumoZepMsgLog(LumoZepMSG_DEBUG, "  Culling");
        LumoZepMsgLog(LumoZepMSG_DEBUG, "     culling strategy %s", mapping.storage.cullingstrategy);
        LumoZepMsgLog(LumoZepMSG_DEBUG, "     culling mode %s", mapping.storage.cullingmode);
        LumoZepMsgLog(LumoZepMSG_DEBUG, "     indices %d", mapping.storage.num_indexs);
        for (int i = 0; i < mapping.storage.num_indexs; ++i)
            LumoZepMsgLog(LumoZepMSG_DEBUG, "     indiex %d = %s", i, mapping.storage.indexs[i]);
        LumoZepMsgLog(LumoZepMSG_DEBUG, "  Filters");
        if (mapping.num_filters == 0)
            LumoZepMsgLog(LumoZepMSG_DEBUG, "    none");
        for (int f = 0; f < mapping.num_filters; ++f) {
            const ipdr_mapping_filter &filter = mapping.filters[f];
            LumoZepMsgLog(LumoZepMSG_DEBUG, "    number %d", f);
            LumoZepMsgLog(LumoZepMSG_DEBUG, "        value A: %s",
                          value_holder_pretty_print(&filter.filterValueA, buffer, sizeof buffer));
            LumoZepMsgLog(LumoZepMSG_DEBUG, "        operator: %s",
                          dump_conditional_enrich(&filter.filterConditional, buffer));
            LumoZepMsgLog(LumoZepMSG_DEBUG, "        value B: %s",
                          value_holder_pretty_print(&filter.filterValueB, buffer, sizeof buffer));
        }
        DumpEntry("  Binary", mapping.Binary);
        DumpEntry("  RunLocation", mapping.RunLocation);
        DumpEntry("  Source", mapping.Source);
        DumpEntry("  Topic", mapping.Topic);
        DumpEntry("  Analysis", mapping.Analysis);
        DumpEntry("  Period", mapping.Period);
        const std::pair<const char *, std::pair<int, const ipdr_mapping *>> lists[] = {
            {"  SE %d", {mapping.numSE, mapping.SE}},
            {"  SC %d", {mapping.numSC, mapping.SC}},
            {"  UE %d", {mapping.numUE, mapping.UE}}};
        for (const auto &[format, list] : lists)
            for (int i = 0; i < list.first; ++i) {
                char title[32];
                // The format comes from the list above and takes only the index: with i = 2 the
                // first list's title ends in "SE 2".
                snprintf(title, sizeof title, format, i);
                DumpEntry(title, list.second[i]);
            }
        if (mapping.mapped_record != nullptr)
            printIpdrRecord(LumoZepMSG_DEBUG, mapping.mapped_record);
    }
}

} // namespace vexo::mapping
