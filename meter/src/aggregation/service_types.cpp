// Service types read from SERVICETYPE records of a record file.
#include "service_types.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "LumoZepMsg.h"
#include "LumoZepUtils.h"
#include "record_file.h"

// Builds a fixed-size table of service types from the records of one or more files.
// initialise_servicetypes allocates an empty table and hands over to add_servicetypes, which can
// be called again to append another file. The record parser calls back into
// _servicetype_record_handler for records and _servicetype_error_handler for parse errors; both
// report failure through a shared flag that add_servicetypes returns. The table never moves while
// files are added, so pointers into it hold until the next initialise_servicetypes.
servicetype_entry *gServiceTypes = nullptr;
int gNumServiceTypes = 0;

namespace {

// The next free slot. gNumServiceTypes takes over this value only after a file has been processed.
int gCurrentServiceType = 0;
// Despite the name, 0 means success and 1 means failure. The callbacks can only set it, and
// add_servicetypes clears it for each file.
int gInitialiseServiceTypeOK = 0;

// Goes through a full-size buffer first, then cuts the text to the destination's size. A value
// that get_string refuses is stored as an empty string.
void copy_field(char *dest, size_t size, const char *value)
{
    char text[RECORD_FIELD_VALUE_SIZE];
    if (get_string(text, sizeof(text), value) != 0)
        text[0] = '\0';
    std::snprintf(dest, size, "%s", text);
}

void _processAnalysisMethod(analysis_method_entry *method)
{
    // Parameters that the raw string does not supply read "EMPTY". The three leading fields get no
    // such default and stay as they were in the slot, which is empty in a newly allocated table.
    for (auto &parameter : method->parameters)
        std::snprintf(parameter, SERVICETYPE_TEXT_SIZE, "EMPTY");
    char *slots[3 + SERVICETYPE_MAX_PARAMETERS] = {method->name, method->type, method->minAnalysisPeriod};
    for (int i = 0; i < SERVICETYPE_MAX_PARAMETERS; ++i)
        slots[3 + i] = method->parameters[i];
    // Carries the parser's place from one call to the next. A raw string "avg,mean,60,5" gives
    // name "avg", type "mean", minAnalysisPeriod "60" and first parameter "5"; the loop stops when
    // the parser finds no further token.
    int position = 0;
    char token[SERVICETYPE_TEXT_SIZE];
    for (char *slot : slots) {
        if (LumoPl_parser(0, token, sizeof(token), method->rawstring, ",", "", "", '\\', nullptr, &position,
                          nullptr) != 0)
            break;
        std::snprintf(slot, SERVICETYPE_TEXT_SIZE, "%s", token);
    }
}

void _servicetype_record_handler(parsed_record *record)
{
    if (record->record_type != RECORD_SERVICETYPE)
        return;
    // The limit is checked before anything is written to a slot.
    if (gServiceTypes == nullptr || gCurrentServiceType >= SERVICETYPE_MAX_TYPES) {
        // The surplus record is ignored and the types already stored stay usable, but the load as
        // a whole reports failure.
        LumoZepMsgLog(LumoZepMSG_ERROR, "SERVICETYPE - _servicetype_record_handler - failed too many records");
        gInitialiseServiceTypeOK = 1;
        return;
    }
    servicetype_entry *entry = &gServiceTypes[gCurrentServiceType];
    entry->nummethods = 0;
    LumoZepMsgLog(LumoZepMSG_DEBUG, "SERVICETYPE - _servicetype_record_handler - reading servicetype %d",
                  gCurrentServiceType);
    bool have_name = false, have_source = false, have_topic = false;
    for (int i = 0; i < record->num_fields - 1; ++i) {
        const parsed_field &field = record->fields[i];
        LumoZepMsgLog(LumoZepMSG_ERROR, "SERVICETYPE - NAME %s", field.field_name);
        if (std::strcmp(field.field_name, "name") == 0) {
            copy_field(entry->name, sizeof(entry->name), field.field_value);
            // Only the presence of the field counts here: an empty name still satisfies the check
            // for mandatory elements.
            have_name = true;
        } else if (std::strcmp(field.field_name, "source") == 0) {
            copy_field(entry->source, sizeof(entry->source), field.field_value);
            have_source = true;
        } else if (std::strcmp(field.field_name, "topic") == 0) {
            copy_field(entry->topic, sizeof(entry->topic), field.field_value);
            have_topic = true;
        } else if (std::strcmp(field.field_name, "analysismethod") == 0 &&
                   entry->nummethods < SERVICETYPE_MAX_METHODS) {
            // Methods beyond SERVICETYPE_MAX_METHODS match no branch and are skipped without an
            // error. The raw text is only stored here and is split once the record proves
            // complete.
            analysis_method_entry *method = &entry->methods[entry->nummethods++];
            copy_field(method->rawstring, sizeof(method->rawstring), field.field_value);
        }
    }
    if (have_name && have_source && have_topic) {
        for (int m = 0; m < entry->nummethods; ++m)
            _processAnalysisMethod(&entry->methods[m]);
    } else {
        gInitialiseServiceTypeOK = 1;
        LumoZepMsgLog(LumoZepMSG_ERROR, "SERVICETYPE - _servicetype_record_handler - failed missing mandatory element");
    }
    // An incomplete record also uses up its slot and is counted; its methods then hold just their
    // raw text.
    gCurrentServiceType++;
}

void _servicetype_error_handler(const char *message, int line)
{
    LumoZepMsgLog(LumoZepMSG_ERROR, "SERVICERTYPE - PARSE - file parse error at line %d : %s", line, message);
    gInitialiseServiceTypeOK = 1;
}

void _dump_analysismethod_entry(const analysis_method_entry *method)
{
    LumoZepMsgLog(LumoZepMSG_INFO, "\t\tname:              %s", method->name);
    LumoZepMsgLog(LumoZepMSG_INFO, "\t\ttype:              %s", method->type);
    LumoZepMsgLog(LumoZepMSG_INFO, "\t\tminAnalysisPeriod: %s", method->minAnalysisPeriod);
    for (int i = 0; i < SERVICETYPE_MAX_PARAMETERS; ++i)
        LumoZepMsgLog(LumoZepMSG_INFO, "\t\tparam%d:       %s", i + 1, method->parameters[i]);
}

void _dump_servicetype_entry(const servicetype_entry *entry)
{
    LumoZepMsgLog(LumoZepMSG_INFO, "SERVICETYPE");
    LumoZepMsgLog(LumoZepMSG_INFO, "\tname:             %s", entry->name);
    LumoZepMsgLog(LumoZepMSG_INFO, "\tsource:           %s", entry->source);
    LumoZepMsgLog(LumoZepMSG_INFO, "\ttopic:            %s", entry->topic);
    LumoZepMsgLog(LumoZepMSG_INFO, "\tanalysis methods: %d", entry->nummethods);
    for (int m = 0; m < entry->nummethods; ++m)
        _dump_analysismethod_entry(&entry->methods[m]);
}

void _dump_servicetypes()
{
    // Skips the walk over the table when its output would not be logged.
    if (!LumoZepMsgEnabled(LumoZepMSG_INFO))
        return;
    LumoZepMsgLog(LumoZepMSG_INFO, "DUMP SERVICETYPE");
    LumoZepMsgLog(LumoZepMSG_INFO, "COUNT %d", gNumServiceTypes);
    for (int i = 0; i < gNumServiceTypes; ++i)
        _dump_servicetype_entry(&gServiceTypes[i]);
}

} // namespace

extern "C" {

int initialise_servicetypes(const char *path)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "SERVICETYPES - initialise_servicetypes");
    // Frees the table of an earlier run, so pointers into it become invalid here. If the new
    // allocation fails, the count is 0 and the record handler refuses records because the table is
    // null.
    std::free(gServiceTypes);
    gServiceTypes = static_cast<servicetype_entry *>(std::calloc(SERVICETYPE_MAX_TYPES, sizeof(servicetype_entry)));
    gCurrentServiceType = 0;
    gNumServiceTypes = 0;
    if (gServiceTypes == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "SERVICETYPES - initialise_servicetypes - no memory for the table");
        return 1;
    }
    return add_servicetypes(path);
}

int add_servicetypes(const char *path)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "SERVICETYPES - add_servicetypes");
    gInitialiseServiceTypeOK = 0;
    if (pull_records_from_file(path, _servicetype_record_handler, _servicetype_error_handler) != 0) {
        // A file that cannot be read leaves the table without its types:
        // the caller must know.
        LumoZepMsgLog(LumoZepMSG_ERROR, "SERVICETYPES - add_servicetypes - unable to read %s - %s", path,
                      std::strerror(errno));
        gInitialiseServiceTypeOK = 1;
    }
    // Updated after a failure too, so the types read before an error are visible to users of the
    // table.
    gNumServiceTypes = gCurrentServiceType;
    _dump_servicetypes();
    return gInitialiseServiceTypeOK;
}

int finialise_servicetypes(void)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "SERVICETYPES - finialise_servicetypes   ");
    // Only the counts are reset. The table stays allocated until initialise_servicetypes frees it.
    gCurrentServiceType = 0;
    gNumServiceTypes = 0;
    return 0;
}

} // extern "C"
