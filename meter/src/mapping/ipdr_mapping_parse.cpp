// Reading VHUB records into mappings: filters, storage hints, header values
// and SE/SC/UE lines with their options.
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "LumoZepMsg.h"
#include "ipdr_mapping_internal.h"
#include "refusal_cause.h"

// Fills the mapping table from the records of the mapping file. The file reader hands each record
// to the record handler, which prepares the next slot and passes each field to the filter,
// storage, header or list reader by its name; header and list lines meet in ProcessMappingLine. A
// bad field sets the shared failure flag and is noted as a refusal, but reading goes on, so one
// run reports many faults. ResetTable has to run before each parse, and the build must wait until
// the flag is known to be 0.
ipdr_record_mapping gMappings[IPDR_MAX_MAPPINGS];
int gNumIpdrRecordMappings = 0;
// 0 means that all went well and 1 that something was refused, whatever the name suggests. The
// handlers only ever raise it; ResetTable puts it back.
int gInitialiseMappingOK = 0;

namespace vexo::mapping {

// Index of the next free slot. It counts from 0, so after a finished record it is also the number
// of mappings.
int gCurrentMappingRecordIndex = 0;

namespace {

const char *const kDefaultType = "continuous";
const char *const kDefaultUnitUE = "count";
const char *const kDefaultUnitSESC = "string";
const char *const kDefaultAggregation = "sum";

// Key and value tokens separated by ",", "=", tab and newline; "\" escapes
// the next character. Empty runs between separators give no token.
std::vector<std::string> SplitOptionTokens(const std::string &text)
{
    // The escape lets a value hold a separator: operator=\=\= gives the tokens "operator" and
    // "==", where unescaped signs would vanish as separators. Callers read the tokens as key/value
    // pairs, so each key needs a value that is not empty for the pairs to line up.
    std::vector<std::string> tokens;
    std::string current;
    bool have = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A backslash that is the last character has nothing to escape and is kept as an ordinary
        // character.
        if (c == '\\' && i + 1 < text.size()) {
            current += text[++i];
            have = true;
        } else if (c == ',' || c == '=' || c == '\t' || c == '\n') {
            if (have)
                tokens.push_back(current);
            current.clear();
            have = false;
        } else {
            current += c;
            have = true;
        }
    }
    if (have)
        tokens.push_back(current);
    return tokens;
}

void CopyText(char *out, size_t size, const std::string &text)
{
    snprintf(out, size, "%s", text.c_str());
}

// Ignores case and returns the position in the list plus one, so "Average" gives 2. 0 is kept for
// a word that is not in the list, which lets callers test for it.
int AggregateId(const std::string &text)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "MAPPING - PARSE - get_aggregate_type %s", text.c_str());
    static const char *const names[] = {"sum", "average", "minimum", "maximum", "last"};
    for (int id = 0; id < 5; ++id)
        if (strcasecmp(text.c_str(), names[id]) == 0)
            return id + 1;
    return 0;
}

// Starts out with the defaults, so an option that is absent from the line needs no handling. The
// unit is the exception: its default depends on the kind of line and is set in ParseOptions.
struct LineOptions {
    std::string type = kDefaultType;
    std::string aggregation = kDefaultAggregation;
    std::string serveraggregation;
    // Tells "no serveraggregation given" apart from a given one, so that ProcessMappingLine can
    // fall back to the plain aggregation.
    bool haveServer = false;
    std::string unit;
};

// A null text means the line had no ":" and so no options. Keys are matched with their case, a
// repeated key keeps its last value, and an unknown key is passed over without an error.
LineOptions ParseOptions(const std::string *text, LineKind kind)
{
    LineOptions options;
    options.unit = kind == LineKind::UE ? kDefaultUnitUE : kDefaultUnitSESC;
    if (text == nullptr) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "MAPPING - _parse_mapping_line_options - line NULL going with defaults");
        return options;
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "MAPPING - _parse_mapping_line_options - line %s", text->c_str());
    std::vector<std::string> tokens = SplitOptionTokens(*text);
    // Steps by pairs; a last key without a value fails the i + 1 test and is dropped.
    for (size_t i = 0; i + 1 < tokens.size(); i += 2) {
        const std::string &key = tokens[i];
        const std::string &value = tokens[i + 1];
        LumoZepMsgLog(LumoZepMSG_DEBUG, "MAPPING - _parse_mapping_line_options - token: name=%s value=%s",
                      key.c_str(), value.c_str());
        if (key == "type")
            options.type = value;
        else if (key == "aggregation")
            options.aggregation = value;
        else if (key == "serveraggregation") {
            options.serveraggregation = value;
            options.haveServer = true;
        } else if (key == "unit")
            options.unit = value;
    }
    return options;
}

// Where the line's ":" and last "=" stand; false for a bad line.
bool SplitLine(const std::string &line, size_t *colon, size_t *equals)
{
    if (line.empty())
        return false;
    // Options hold "=" signs too, so the last one is what parts name and value. In
    // "unit=ms,aggregation=last:delay=5" the colon is at 24 and the last "=" at 30, which gives
    // the name "delay" and the value "5".
    size_t eq = line.rfind('=');
    if (eq == std::string::npos)
        return false;
    size_t c = line.find(':');
    // At most one ":" may occur and it must stand before the last "=", so "x=10:30" is a bad line.
    // Without a colon the position stays npos, which callers take as "no options".
    if (c != std::string::npos && (line.find(':', c + 1) != std::string::npos || c > eq))
        return false;
    *colon = c;
    *equals = eq;
    return true;
}

std::string Cut(const std::string &text, size_t length)
{
    return text.size() > length ? text.substr(0, length) : text;
}

} // namespace

int ProcessMappingLine(ipdr_mapping *entry, const std::string &line, LineKind kind)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "MAPPING - PARSE - process_mapping - line %s", line.c_str());
    // Marked unset before anything can fail, and set to 0 only at the very end, so each early
    // return leaves an entry that the build treats as absent.
    entry->set = 1;
    entry->line = gMappingFieldLine;
    size_t colon = 0;
    size_t equals = 0;
    if (!SplitLine(line, &colon, &equals)) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "MAPPING - PARSE - process_mapping - bad line %s", line.c_str());
        return 1;
    }
    std::string optionText = colon != std::string::npos ? line.substr(0, colon) : std::string();
    LineOptions options = ParseOptions(colon != std::string::npos ? &optionText : nullptr, kind);
    int aggregate = AggregateId(options.aggregation);
    LumoZepMsgLog(LumoZepMSG_DEBUG, "MAPPING - _parse_mapping_line_options - done: type: %s, unit: %s, aggregation: %d",
                  options.type.c_str(), options.unit.c_str(), aggregate);
    // Only a word given on the line can lead here, because the default "sum" is in the list.
    if (aggregate == 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "MAPPING - PARSE - process_mapping - aggregation type: is invalid");
        return 1;
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "MAPPING - PARSE - process_mapping - aggregation type %d", aggregate);
    // Without a serveraggregation of its own, the line uses its aggregation on the server side as
    // well: "aggregation=last" alone gives 5 for both.
    int serverAggregate = AggregateId(options.haveServer ? options.serveraggregation : options.aggregation);

    size_t nameStart = colon != std::string::npos ? colon + 1 : 0;
    // Name and value are cut to the entry's text size, leaving room for the terminator, before the
    // value holder reads the value. A longer text is shortened without a message.
    std::string name = Cut(line.substr(nameStart, equals - nameStart), IPDR_MAPPING_TEXT_SIZE - 1);
    std::string value = Cut(line.substr(equals + 1), IPDR_MAPPING_TEXT_SIZE - 1);
    CopyText(entry->name, sizeof entry->name, name);
    // Works on the entry's copy, so the error line below still shows the name as the file has it.
    // Header names are left alone.
    if (kind != LineKind::Header)
        _modify_if_reservedword(entry->name, sizeof entry->name);
    if (value_holder_create_from_string(value.c_str(), &entry->value) != 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "MAPPING - PARSE - process_mapping - invalid value on line: %s is invalid",
                      name.c_str());
        return 1;
    }
    entry->aggregate = aggregate;
    entry->serveraggregate = serverAggregate;
    CopyText(entry->type, sizeof entry->type, options.type);
    CopyText(entry->unit, sizeof entry->unit, options.unit);
    LumoZepMsgLog(LumoZepMSG_DEBUG, "MAPPING - PARSE - process_mapping - %s = %s", entry->name, value.c_str());
    // The last step, after each field of the entry has its final content; from here on the build
    // uses the entry.
    entry->set = 0;
    return 0;
}

namespace {

// Splits the line once to find which header it names, then lets ProcessMappingLine split it again
// and fill that entry. A repeated header overwrites the earlier one, and if the repeat is bad the
// header ends up unset.
int ProcessHeaderLine(ipdr_record_mapping *mapping, const std::string &line)
{
    size_t colon = 0;
    size_t equals = 0;
    ipdr_mapping *target = nullptr;
    if (SplitLine(line, &colon, &equals)) {
        size_t nameStart = colon != std::string::npos ? colon + 1 : 0;
        std::string name = line.substr(nameStart, equals - nameStart);
        // Names are matched without regard to case, so "Topic" and "TOPIC" reach the same entry.
        // Options before a ":" are not part of the name compared.
        const std::pair<const char *, ipdr_mapping *> headers[] = {
            {"source", &mapping->Source}, {"analysis", &mapping->Analysis}, {"topic", &mapping->Topic},
            {"period", &mapping->Period}, {"binary", &mapping->Binary},     {"runlocation", &mapping->RunLocation}};
        for (const auto &[word, entry] : headers)
            if (strcasecmp(name.c_str(), word) == 0)
                target = entry;
    }
    if (target == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "MAPPING - PARSE - _process_header_mapping - bad header %s", line.c_str());
        return 1;
    }
    return ProcessMappingLine(target, line, LineKind::Header);
}

// Expects the three keys valuea, operator and valueb in any order. Unlike the options of a mapping
// line, an unknown key refuses the whole filter.
int ProcessFilterLine(ipdr_record_mapping *mapping, const std::string &line)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "MAPPING - process_filter_mapping - num filters %d", mapping->num_filters);
    if (mapping->num_filters >= IPDR_MAPPING_MAX_FILTERS) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "MAPPING - process_filter_mapping - exceeded maximum number of filters - %d",
                      IPDR_MAPPING_MAX_FILTERS + 1);
        return 1;
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "MAPPING - process_filter_mapping - line %s", line.c_str());
    std::vector<std::string> tokens = SplitOptionTokens(line);
    const std::string *valuea = nullptr;
    const std::string *op = nullptr;
    const std::string *valueb = nullptr;
    // Runs on to a last key without a value and gives it a null pointer, so the check after the
    // loop refuses it as missing. The pointers lead into tokens, which must not change while they
    // are in use.
    for (size_t i = 0; i < tokens.size(); i += 2) {
        const std::string *value = i + 1 < tokens.size() ? &tokens[i + 1] : nullptr;
        if (tokens[i] == "valuea")
            valuea = value;
        else if (tokens[i] == "operator")
            op = value;
        else if (tokens[i] == "valueb")
            valueb = value;
        else {
            LumoZepMsgLog(LumoZepMSG_ERROR, "MAPPING - process_filter_mapping - invalid config missing on line %s",
                          line.c_str());
            return 1;
        }
    }
    if (valuea == nullptr || op == nullptr || valueb == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR,
                      "MAPPING - process_filter_mapping - missing config in %s expect valuea,valueb and operator",
                      line.c_str());
        return 1;
    }
    // Filled in place but not yet counted: if one of the three parts is bad, the slot stays
    // outside num_filters and the next filter line writes over it.
    ipdr_mapping_filter *filter = &mapping->filters[mapping->num_filters];
    if (initialise_conditional_enrich(&filter->filterConditional, op->c_str()) != 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "MAPPING - process_filter_mapping - bad operator %s on line %s", op->c_str(),
                      line.c_str());
        return 1;
    }
    if (value_holder_create_from_string(valuea->c_str(), &filter->filterValueA) != 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "MAPPING - process_filter_mapping - bad valuea %s on line %s",
                      valuea->c_str(), line.c_str());
        return 1;
    }
    if (value_holder_create_from_string(valueb->c_str(), &filter->filterValueB) != 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "MAPPING - process_filter_mapping - bad valueb %s on line %s",
                      valueb->c_str(), line.c_str());
        return 1;
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG,
                  "MAPPING - process_filter_mapping - ok - number %d - valuea:%s operator:%s valueb:%s",
                  mapping->num_filters, valuea->c_str(), op->c_str(), valueb->c_str());
    mapping->num_filters++;
    return 0;
}

// Takes everything before the last "=" as the key, without regard to case. The two culling keys
// replace their default, each index line adds one more name, and any other key has no effect and
// is no error.
int ProcessStorageLine(ipdr_record_mapping *mapping, const std::string &line)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "MAPPING - PARSE - process_storage - line %s", line.c_str());
    size_t equals = line.rfind('=');
    if (line.empty() || equals == std::string::npos) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "MAPPING - PARSE - process_storage - bad line");
        return 1;
    }
    std::string key = line.substr(0, equals);
    std::string value = line.substr(equals + 1);
    LumoZepMsgLog(LumoZepMSG_DEBUG, "MAPPING - PARSE - process_storage - %s", key.c_str());
    ipdr_storage *storage = &mapping->storage;
    if (strcasecmp(key.c_str(), "cullstrategy") == 0)
        CopyText(storage->cullingstrategy, sizeof storage->cullingstrategy, value);
    else if (strcasecmp(key.c_str(), "cullmode") == 0)
        CopyText(storage->cullingmode, sizeof storage->cullingmode, value);
    else if (strcasecmp(key.c_str(), "index") == 0) {
        // Checked before the write, because num_indexs is also the position the new name goes to.
        if (storage->num_indexs >= IPDR_MAPPING_MAX_INDEXES) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "MAPPING - PARSE - process_storage - too many indices");
            return 1;
        }
        CopyText(storage->indexs[storage->num_indexs], sizeof storage->indexs[0], value);
        storage->num_indexs++;
    }
    return 0;
}

// Zeroing also wipes mapped_record, so templates from an earlier start must have been released
// before a slot is prepared again.
void PrepareSlot(ipdr_record_mapping *mapping)
{
    std::memset(mapping, 0, sizeof *mapping);
    // Zero in set means "filled", so after the memset the six headers would all look present. List
    // entries need no such step, since their counts are 0 and ProcessMappingLine marks each one
    // itself.
    for (ipdr_mapping *header : {&mapping->Binary, &mapping->RunLocation, &mapping->Source, &mapping->Topic,
                                 &mapping->Analysis, &mapping->Period})
        header->set = 1;
    CopyText(mapping->storage.cullingstrategy, sizeof mapping->storage.cullingstrategy, "raw");
    CopyText(mapping->storage.cullingmode, sizeof mapping->storage.cullingmode, "medium");
}

// The next SE, SC or UE entry while fewer than 63 are stored; extra lines
// are ignored without a message (0).
int ProcessListLine(ipdr_mapping *entries, int *count, const std::string &line, LineKind kind)
{
    // Stops one short of the array size, so the last element is never used.
    if (*count >= IPDR_MAPPING_MAX_ENTRIES - 1)
        return 0;
    // The count moves only after success, so a refused line leaves no gap: the next line of that
    // kind takes the same slot.
    if (ProcessMappingLine(&entries[*count], line, kind) != 0)
        return 1;
    ++*count;
    return 0;
}

} // namespace

std::string gMappingFilePath;
int gMappingFieldLine = 0;
std::string gFirstRefusal;

void LogRefusedAt(int line, const char *reason)
{
    // Runs before the log call below. With no reason given, the cause is the Error line logged
    // just before, and the line logged here would take its place.
    NoteRefusal(gFirstRefusal, gMappingFilePath, line, reason);
    LumoZepMsgLog(LumoZepMSG_ERROR, "MAPPING - PARSE - mapping file %s refused at line %d", gMappingFilePath.c_str(),
                  line);
}

// A Period goes on the wire as a signed 32-bit number of seconds: a literal
// that does not fit would make every record of the mapping unsendable.
bool PeriodFitsTheWire(const ipdr_mapping &period)
{
    // Asked after each header line, so it must accept a mapping whose Period has not been read
    // yet. Constants and token references pass, as they have no number to test.
    if (period.set != 0 || period.value.type != VALUE_HOLDER_LITERAL)
        return true;
    // strtoll reports overflow through errno and does not clear it on success, so an old ERANGE
    // would refuse a good value. 2147483647 passes and 2147483648 is refused.
    errno = 0;
    long long seconds = strtoll(period.value.string, nullptr, 10);
    return errno != ERANGE && seconds >= INT32_MIN && seconds <= INT32_MAX;
}

// Leaves the slots as they are, since PrepareSlot clears each one before use. Templates must be
// released first, and the text kept for the caller is cleared by the start functions instead.
void ResetTable()
{
    gNumIpdrRecordMappings = 0;
    gCurrentMappingRecordIndex = 0;
    gInitialiseMappingOK = 0;
    gFirstRefusal.clear();
}

} // namespace vexo::mapping

using namespace vexo::mapping;

extern "C" {

// Passes the reader's own message on as the reason, so the noted cause does not depend on which
// Error line came last.
void _mapping_error_handler(const char *message, int line)
{
    LumoZepMsgLog(LumoZepMSG_ERROR, "MAPPING - PARSE - file parse error at line %d : %s", line,
                  message != nullptr ? message : "");
    LogRefusedAt(line, message != nullptr ? message : "");
    gInitialiseMappingOK = 1;
}

// Fills one slot for each VHUB record and skips other record types without a message. A bad field
// does not end the record: the remaining fields are still read, so their faults are logged in the
// same run.
void _mapping_record_handler(parsed_record *record)
{
    if (record == nullptr || record->record_type != RECORD_VHUB)
        return;
    // Tested before the slot is touched. No refused line is noted here, so unless an earlier
    // refusal was kept, ParseAndBuild reports the last Error line instead.
    if (gCurrentMappingRecordIndex >= IPDR_MAX_MAPPINGS) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "MAPPING - PARSE - mapping_record_handler - exeeded maximum mappings ( %d )",
                      IPDR_MAX_MAPPINGS);
        gInitialiseMappingOK = 1;
        return;
    }
    ipdr_record_mapping *mapping = &gMappings[gCurrentMappingRecordIndex];
    PrepareSlot(mapping);
    mapping->line = record->line;
    LumoZepMsgLog(LumoZepMSG_DEBUG, "MAPPING - PARSE - mapping_record_handler - reading record");
    // Stops one below num_fields: a value of 4 reads fields 0, 1 and 2, and 0 reads none. The cap
    // keeps the index inside the fields array.
    int fields = std::min(record->num_fields - 1, RECORD_MAX_FIELDS);
    for (int i = 0; i < fields; ++i) {
        const parsed_field &field = record->fields[i];
        char text[RECORD_FIELD_VALUE_SIZE];
        get_string(text, sizeof text, field.field_value);
        std::string value = text;
        const char *name = field.field_name;
        // Set before the field is processed, because ProcessMappingLine copies it into the entry
        // and a later constant check names that line.
        gMappingFieldLine = field.line;
        // Holds the format of the error to log, and null means the field was accepted. Each text
        // assigned below must have exactly one %s, which the field's value fills.
        const char *failure = nullptr;
        bool unknown = false;
        if (strcmp(name, "filter") == 0) {
            if (ProcessFilterLine(mapping, value) != 0)
                failure = "MAPPING - PARSE - mapping_record_handler - unable to process filter line %s";
        } else if (strcmp(name, "storage") == 0) {
            if (ProcessStorageLine(mapping, value) != 0)
                failure = "MAPPING - PARSE - mapping_record_handler - unable to process storage line %s";
        } else if (strcmp(name, "header") == 0) {
            if (ProcessHeaderLine(mapping, value) != 0) {
                failure = "MAPPING - PARSE - mapping_record_handler - unable to process header line %s";
            } else if (!PeriodFitsTheWire(mapping->Period)) {
                LumoZepMsgLog(LumoZepMSG_ERROR, "MAPPING - PARSE - Period %s does not fit a 32-bit number of seconds",
                              mapping->Period.value.string);
                // The value was read well, so the entry is marked filled. Unsetting it keeps the
                // next header line of the record from being refused for the same Period.
                mapping->Period.set = 1;
                failure = "MAPPING - PARSE - mapping_record_handler - unable to process header line %s";
            }
        } else if (strcmp(name, "SE") == 0) {
            if (ProcessListLine(mapping->SE, &mapping->numSE, value, LineKind::SE) != 0)
                failure = "MAPPING - PARSE - mapping_record_handler - unable to process SE line %s";
        } else if (strcmp(name, "SC") == 0) {
            if (ProcessListLine(mapping->SC, &mapping->numSC, value, LineKind::SC) != 0)
                failure = "MAPPING - PARSE - mapping_record_handler - unable to process SC line %s";
        } else if (strcmp(name, "UE") == 0) {
            if (ProcessListLine(mapping->UE, &mapping->numUE, value, LineKind::UE) != 0)
                failure = "MAPPING - PARSE - mapping_record_handler - unable to process UE  %s";
        } else {
            // Names the field itself, as the failure texts below show only its value; the flag
            // then makes sure the refused line is still noted.
            LumoZepMsgLog(LumoZepMSG_ERROR, "MAPPING - PARSE - mapping_record_handler - unknown field %s", name);
            gInitialiseMappingOK = 1;
            unknown = true;
        }
        if (failure != nullptr) {
            LumoZepMsgLog(LumoZepMSG_ERROR, failure, value.c_str());
            gInitialiseMappingOK = 1;
        }
        // Comes after the Error line of the field, which becomes the reason of the refusal.
        if (failure != nullptr || unknown)
            LogRefusedAt(field.line);
    }
    // Back to 0, so that the default headers read during the build do not take the line of the
    // last field.
    gMappingFieldLine = 0;
    // The slot is counted even when some of its fields were refused. That does no harm to the
    // build, which ParseAndBuild does not reach once the failure flag is raised.
    gCurrentMappingRecordIndex++;
    gNumIpdrRecordMappings = gCurrentMappingRecordIndex;
}

} // extern "C"
