// Loading ENRICH records into the rule table and setting up entry state.
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "enrich_fixfile.h"
#include "enrich_log.h"
#include "enrichment.h"
#include "enrichment_state.h"
#include "lookup_tables.h"
#include "mediator_constants.h"
#include "mediator_misc.h"
#include "meter_constants.h"
#include "record_file.h"
#include "refusal_cause.h"

// Loads ENRICH records from a rules file into a fixed table and prepares the state that the
// entries need at run time. The record reader calls enrich_record_handler, which fills one slot
// with filters and modules; only when the whole file was accepted does initialise_entries allocate
// and initialise the state behind each entry's root. Faults do not stop the reading: they set a
// shared failure flag and are logged with file and line, so one run can report several. Load
// first, then look up and apply rules, and call finialise_enrichment_rules at the end or before
// another load.
enrichment_rule gEnrichmentRules[ENRICH_MAX_RULES];
// Slots 0 to gNumEnrichRecords - 1 hold accepted rules; the loops and range checks over the table
// go by this count.
int gNumEnrichRecords = 0;

namespace {

// Slot the next record is parsed into. It is raised and reset together with gNumEnrichRecords, so
// an accepted rule's slot is also its index for callers.
int gCurrentEnrichRecordIndex = 0;
int gInitialiseEnrichmentOK = 0; // failure flag: 1 after any failure

// A blank is not in this set, so "result=a b,default=x" is cut into result, "a b", default and x.
const char kWhite[] = ",=\t\n";

// The rules file being read, named in the error lines of a refusal.
std::string gRulesFile;

// The first refusal of the current load, for a failed start to repeat.
std::string gFirstRefusal;

// Every refusal names the rules file and the line of what was refused.
// `reason` is what was wrong, when not the Error line logged just before.
void log_refused_at(int line, const char *reason = nullptr)
{
    // With no reason given, the detail is in the Error line before this call, so callers must log
    // that line first.
    vexo::NoteRefusal(gFirstRefusal, gRulesFile, line, reason);
    LumoZepMsgLog(LumoZepMSG_ERROR, "ENRICHMENT - PARSE - rules file %s refused at line %d", gRulesFile.c_str(), line);
}

// An "@name" is taken as the text after the "@" (enrichment never fills in
// constants); a name that is no constant is most likely a slip, so it is
// said, with its place.
void warn_unknown_constant(const value_holder &holder, int line)
{
    // Nothing is said for a plain value or for a known constant name; the holder is left unchanged
    // in either case.
    if (holder.type != VALUE_HOLDER_CONSTANT || meter_constant_known(holder.string))
        return;
    LumoZepMsgLog(LumoZepMSG_WARNING,
                  "ENRICHMENT - PARSE - rules file %s line %d - @%s is no constant: taken as the text %s",
                  gRulesFile.c_str(), line, holder.string, holder.string);
}

// Cuts a "key=value,key=value" text into tokens (blanks are ordinary).
std::vector<std::string> config_tokens(const char *line)
{
    std::vector<std::string> tokens;
    char token[512];
    int position = 0;
    // position carries the place in the line from one call to the next; the loop ends at the first
    // non-zero return.
    while (Pl_parser_threadsafe(0, token, sizeof token, line, kWhite, "", "", '\\', nullptr, &position, nullptr) == 0)
        tokens.emplace_back(token);
    return tokens;
}

void set_holder(value_holder *holder, const char *text)
{
    value_holder_create_from_string(text, holder);
}

// Parses one filter text into the next free filter slot of the rule. The text must give valuea,
// valueb and operator, in any order; if one is repeated, the last wins. num_filters is raised only
// at the very end, so a refused filter is not counted and its slot is used again by the next one.
bool process_filter(enrichment_rule *rule, const char *line)
{
    ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - process_filter_enrichment - line %s", line);
    ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - process_filter_mapping - num filters %d", rule->num_filters);
    // Tested before the slot is addressed, since rule->filters has no room beyond
    // ENRICH_MAX_FILTERS.
    if (rule->num_filters >= ENRICH_MAX_FILTERS) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "ENRICHMENT - process_filter_mapping - exceeded maximum number of filters - %d",
                      ENRICH_MAX_FILTERS + 1);
        return false;
    }
    std::vector<std::string> tokens = config_tokens(line);
    // These point into the strings held by tokens, which must stay unchanged until the filter is
    // built.
    const char *a = nullptr, *b = nullptr, *op = nullptr;
    bool invalid = false;
    // Keys stand at even places and their values right after them: "valuea=x,operator=y,valueb=z"
    // gives six tokens with keys at 0, 2 and 4.
    for (size_t i = 0; i < tokens.size(); i += 2) {
        const std::string &key = tokens[i];
        // A key at the end without a value gets null here, fails the tests below and makes the
        // whole filter invalid, just as an unknown key does.
        const char *value = i + 1 < tokens.size() ? tokens[i + 1].c_str() : nullptr;
        if (key == "valuea" && value)
            a = value;
        else if (key == "valueb" && value)
            b = value;
        else if (key == "operator" && value)
            op = value;
        else {
            for (size_t j = i; j < tokens.size(); ++j)
                LumoZepMsgLog(LumoZepMSG_ERROR, "ENRICHMENT - process_filter_enrichment - invalid config missing on line %s",
                              line);
            invalid = true;
            break;
        }
    }
    if (invalid)
        return false;
    if (a == nullptr || b == nullptr || op == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR,
                      "ENRICHMENT - process_filter_enrichment - missing config in %s expect valuea,valueb and operator",
                      line);
        return false;
    }
    ipdr_enrich_filter *filter = &rule->filters[rule->num_filters];
    // A bad operator or valuea is remembered rather than returned at once, so that the remaining
    // parts are checked and logged too.
    bool ok = true;
    if (initialise_conditional_enrich(&filter->filterConditional, op) != 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "ENRICHMENT - process_filter_enrichment - bad operator %s on line %s", op, line);
        ok = false;
    }
    if (value_holder_create_from_string(a, &filter->filterValueA) != 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "ENRICHMENT - process_filter_enrichment - bad valuea %s on line %s", a, line);
        ok = false;
    }
    if (value_holder_create_from_string(b, &filter->filterValueB) != 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "ENRICHMENT - process_filter_enrichment - bad valueb %s on line %s", b, line);
        return false;
    }
    if (!ok)
        return false;
    ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - process_filter_enrichment - ok - valuea:%s operator:%s valueb:%s", a, op,
               b);
    ++rule->num_filters;
    return true;
}

// Describes one module keyword: the entry type it gives, its log texts and the configuration keys
// it must have.
struct TypeSpec {
    const char *keyword;
    int type;
    const char *got;
    const char *parse_name; // the parse step's name in its messages
    const char *need;       // first message tail
    const char *missing;    // second message tail
    // The position decides the target: keys[0] goes to filefunc and keys[i] to holder i - 1. With
    // five holders, a list may have six keys at most, which "conditional" uses in full.
    std::vector<const char *> keys; // filefunc key first (or null), then value_a..value_e
};

// The table parse_module searches. The key order here is what apply_entry relies on: for
// "portlookup" the keys after file put result in value_a, default in value_b, protocol in value_c
// and port in value_d. Swapping two keys would still parse but feed the wrong inputs.
const std::vector<TypeSpec> &type_specs()
{
    // Built once, on the first call, and shared by later calls.
    static const std::vector<TypeSpec> specs = {
        {"stringlookup", ENRICH_TYPE_STRING_LOOKUP, "STRING LOOKUP", "parse_string_lookup",
         "need file,result,default,lookup", "missing config - need file,result,default,lookup",
         {"file", "result", "default", "lookup"}},
        {"iplookup", ENRICH_TYPE_IP_LOOKUP, "IP LOOKUP", "parse_ip_lookup", "need file,result,default,lookup",
         "missing config - need file,result,default,lookup", {"file", "result", "default", "lookup"}},
        {"portlookup", ENRICH_TYPE_PORT_LOOKUP, "PORT LOOKUP", "parse_port_lookup", "need file,result,default,lookup",
         "missing config - need file,result,default,port,protocol", {"file", "result", "default", "protocol", "port"}},
        {"function", ENRICH_TYPE_FUNCTION, "FUNCTION", "parse_function", "need function,result,param",
         "missing config - need function,result,param", {"function", "result", "param"}},
        {"conditional", ENRICH_TYPE_CONDITIONAL, "CONDITIONAL", "parse_conditional",
         "need valuea,valueb,operator,result,valueout",
         "missing config - valuea,valueb,operator,result,valuetrue,valuefalse",
         {"operator", "valuea", "valueb", "result", "valuetrue", "valuefalse"}},
        {"math", ENRICH_TYPE_MATH, "MATH", "_parse_math", "need valuea,valueb,operator,result",
         "missing config - valuea,valueb,operator,result", {"operator", "valuea", "valueb", "result"}},
        {"string", ENRICH_TYPE_STRING, "STRING", "_parse_string", "need valuea,valueb,operator,result",
         "missing config - valuea,valueb,operator,result", {"operator", "valuea", "valueb", "result"}},
        {"assign", ENRICH_TYPE_ASSIGN, "ASSIGN", "_parse_assign", "need value,result", "missing config - value,result",
         {nullptr, "value", "result"}},
        {"dump", ENRICH_TYPE_DUMP, "DUMP", "_parse_dump", "need string,file", "missing config - string,file",
         {"file", "string"}},
    };
    return specs;
}

// One module (keyword and configuration text) into an entry; false when rejected.
bool parse_module(enrichment_entry *entry, name_value_pair_container *config, const std::string &keyword,
                  const std::string &text)
{
    // The container is shared by the modules of a record; without this flush, a key left from the
    // module before could hide one that is missing here.
    flush_name_value_pair(config);
    ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - parse_enrichment_modules - module %s config: %s", keyword.c_str(),
               text.c_str());
    ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - parse_config_line - line %s", text.c_str());
    std::vector<std::string> tokens = config_tokens(text.c_str());
    // A last token without a partner is dropped here. If it was a required key, the search below
    // finds it missing and refuses the module.
    for (size_t i = 0; i + 1 < tokens.size(); i += 2) {
        ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - parse_config_line - token name %s value %s", tokens[i].c_str(),
                   tokens[i + 1].c_str());
        add_name_value(config, tokens[i].c_str(), tokens[i + 1].c_str());
    }
    ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - parse_config_line - done");

    entry->type = ENRICH_TYPE_NONE;
    for (const TypeSpec &spec : type_specs()) {
        // Module keywords match in any letter case, unlike the filter keys, which are compared
        // exactly.
        if (strcasecmp(keyword.c_str(), spec.keyword) != 0)
            continue;
        ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - parse_enrichment_modules - got %s", spec.got);
        ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - %s - %s", spec.parse_name, spec.need);
        // The values are gathered before the entry is filled, so a missing key leaves the type at
        // ENRICH_TYPE_NONE and the holders untouched. The pointers come from config and are used
        // up before its next flush.
        std::vector<const char *> values;
        for (const char *key : spec.keys) {
            // A null key means the type has no file or function word; "assign" gets an empty
            // filefunc this way.
            const char *value = key ? get_value_null(config, key) : "";
            if (value == nullptr) {
                LumoZepMsgLog(LumoZepMSG_ERROR, "ENRICHMENT - %s - %s", spec.parse_name, spec.missing);
                return false;
            }
            values.push_back(value);
        }
        entry->type = spec.type;
        std::snprintf(entry->filefunc, sizeof entry->filefunc, "%s", values[0]);
        value_holder *holders[] = {&entry->value_a, &entry->value_b, &entry->value_c, &entry->value_d, &entry->value_e};
        for (size_t i = 1; i < values.size(); ++i)
            set_holder(holders[i - 1], values[i]);
        ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - %s - got", spec.parse_name);
        return true;
    }
    LumoZepMsgLog(LumoZepMSG_ERROR, "ENRICHMENT - parse_enrichment_modules - unknown module %s", keyword.c_str());
    return false;
}

// One module field of an ENRICH record: keyword, configuration, line.
struct ModuleField {
    // The keyword is the record's field name; the configuration has already been through unquoted.
    std::string keyword, config;
    int line;
};

// Turns the collected modules into the rule's entries, in the same order. A refused module does
// not end the loop, so the faults of later modules are reported as well, but one refusal makes the
// whole rule fail. The caller must pass no more than ENRICH_MAX_ENTRIES modules, as the index goes
// straight into rule->entries.
bool parse_modules(enrichment_rule *rule, const std::vector<ModuleField> &modules)
{
    ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - parse_enrichment_modules");
    name_value_pair_container config{};
    if (initialise_name_value_pair_container_size(&config, 31) != 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "ENRICHMENT - parse_enrichment_modules - out of memory");
        return false;
    }
    bool ok = true;
    for (size_t i = 0; i < modules.size(); ++i) {
        // Zeroing leaves root null, which apply_entry and finalise_entry read as "no state", and
        // clears the holders that the module's type does not fill.
        std::memset(&rule->entries[i], 0, sizeof rule->entries[i]);
        enrichment_entry *entry = &rule->entries[i];
        // Kept in the entry because initialise_entries may refuse it later, when the record is
        // gone, and must still name its line.
        entry->line = modules[i].line;
        if (!parse_module(entry, &config, modules[i].keyword, modules[i].config)) {
            entry->type = ENRICH_TYPE_NONE;
            log_refused_at(entry->line);
            gInitialiseEnrichmentOK = 1;
            ok = false;
            continue;
        }
        for (const value_holder *holder :
             {&entry->value_a, &entry->value_b, &entry->value_c, &entry->value_d, &entry->value_e})
            warn_unknown_constant(*holder, entry->line);
    }
    finalise_name_value_pair_container(&config);
    ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - parse_enrichment_modules - done");
    return ok;
}

// Gives the field's text as get_string delivers it, or an empty text when get_string fails.
std::string unquoted(const char *value)
{
    char buffer[RECORD_FIELD_VALUE_SIZE];
    if (get_string(buffer, sizeof buffer, value) != 0)
        return std::string();
    return buffer;
}

// Called by the record reader for the records of the rules file. It builds one rule in the current
// slot and moves both counters on only if its modules were accepted. Filters are parsed as they
// are met, while the name and the modules are collected and handled after the loop, so their order
// in the record is free.
void enrich_record_handler(parsed_record *record)
{
    // Records of other types are passed over without an error.
    if (record == nullptr || record->record_type != RECORD_ENRICH)
        return;
    ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - enrich_record_handler - reading enrichment rule");
    // Check the limit before touching the slot: the table has 16 and no more.
    if (gCurrentEnrichRecordIndex >= ENRICH_MAX_RULES) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "ENRICHMENT - exeeded maximum enrichment rules ( %d )", ENRICH_MAX_RULES);
        log_refused_at(record->line);
        gInitialiseEnrichmentOK = 1;
        ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - enrich_record_handler - reading enrichment rule -d one");
        return;
    }
    enrichment_rule *rule = &gEnrichmentRules[gCurrentEnrichRecordIndex];
    // The slot may hold a rule from an earlier load. process_filter counts up from num_filters, so
    // it has to start at zero.
    std::memset(rule, 0, sizeof *rule);
    const char *name_field = nullptr;
    std::vector<ModuleField> modules;
    // A field called "name" or "filter" is special; another field name is taken as a module
    // keyword and checked later by parse_module. If "name" is repeated, the last one counts.
    for (int i = 0; i < record->num_fields - 1; ++i) {
        const parsed_field &field = record->fields[i];
        if (std::strcmp(field.field_name, "name") == 0) {
            name_field = field.field_value;
        } else if (std::strcmp(field.field_name, "filter") == 0) {
            std::string filter = unquoted(field.field_value);
            if (!process_filter(rule, filter.c_str())) {
                LumoZepMsgLog(LumoZepMSG_ERROR, "ENRICHMENT - enrich_record_handler -- unable to process filter line %s",
                              filter.c_str());
                log_refused_at(field.line);
                // The refused filter is not in the rule, which would then apply to more token sets
                // than the file asks for. The flag therefore fails the whole load, although the
                // rest of the record is still parsed to report its faults.
                gInitialiseEnrichmentOK = 1;
            } else {
                // process_filter has just raised the count, so the new filter is the last one:
                // after the first filter the count is 1 and the index 0.
                const ipdr_enrich_filter &added = rule->filters[rule->num_filters - 1];
                warn_unknown_constant(added.filterValueA, field.line);
                warn_unknown_constant(added.filterValueB, field.line);
            }
        } else if (modules.size() < ENRICH_MAX_ENTRIES) {
            ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - enrich_record_handler - entry %d %s %s", i, field.field_name,
                       field.field_value);
            // The size test above keeps the list within ENRICH_MAX_ENTRIES, the bound
            // parse_modules depends on.
            modules.push_back({field.field_name, unquoted(field.field_value), field.line});
        }
    }
    // A rule without a name is called by its slot number, such as "3" for the fourth accepted
    // rule, and get_enrichment_rule can find it by that text.
    if (name_field != nullptr)
        std::snprintf(rule->name, sizeof rule->name, "%s", unquoted(name_field).c_str());
    else
        std::snprintf(rule->name, sizeof rule->name, "%d", gCurrentEnrichRecordIndex);
    ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - enrich_record_handler - name %s", rule->name);
    if (!parse_modules(rule, modules)) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "ENRICHMENT - enrich_record_handler - parsed enrichment modules failed");
        gInitialiseEnrichmentOK = 1;
        std::memset(rule, 0, sizeof *rule); // the slot stays free for the next record
    } else {
        // Set only after the modules parsed, as later loops trust this many entries to be filled.
        // A record without modules is accepted and has 0 entries.
        rule->num_entries = int(modules.size());
        ++gCurrentEnrichRecordIndex;
        ++gNumEnrichRecords;
        ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - enrich_record_handler - parsed enrichment modules ok");
    }
    ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - enrich_record_handler - reading enrichment rule -d one");
}

// Called by the record reader when the file's syntax is broken. The failure flag is needed because
// initialise_enrichment_rules_no_context decides on it after the reading is over.
void enrich_error_handler(const char *message, int line)
{
    LumoZepMsgLog(LumoZepMSG_ERROR, "ENRICHMENT - PARSE - file parse error at line %d : %s", line,
                  message ? message : "");
    // The message is passed as the reason; null becomes an empty text, since a null reason would
    // mean "see the Error line before".
    log_refused_at(line, message ? message : "");
    gInitialiseEnrichmentOK = 1;
}

// Allocates the zeroed state record of one entry and runs the type's initialiser.
template <typename State, typename Init>
bool set_up(enrichment_entry *entry, const enrichment_rule *rule, const char *step, Init init)
{
    // State must be the type that apply_entry and finalise_entry cast root to for this entry type.
    // It is released with free, so no constructor or destructor runs.
    auto *state = static_cast<State *>(std::calloc(1, sizeof(State)));
    if (state == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "ENRICHMENT - %s -  failed rule %s entry %s - out of memory", step, rule->name,
                      entry->filefunc);
        return false;
    }
    // Stored before init runs, so finalise_entry can release the record even when init fails. It
    // also lets initialise_entries tell a failed table (root set) from a failed allocation (root
    // null).
    entry->root = state;
    if (init(state) != 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "ENRICHMENT - %s -  failed rule %s entry %s", step, rule->name, entry->filefunc);
        return false;
    }
    ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - %s -  ok!", step);
    return true;
}

// A lookup or dump file name that cannot name a file (a ".." part, a path
// too long) is a fault of the rules, refused like an unknown operator.
bool file_name_refused(const enrichment_entry *entry)
{
    // Only whether a path comes back matters here; the text itself is freed at once.
    char *path = fixfile(entry->filefunc); // logs why it refuses
    std::free(path);
    return path == nullptr;
}

// Every entry's state. An entry that cannot be set up (an unknown operator
// or function word, a refused file name) fails the start-up and is named by
// its line: started, it would write "NULL" or 0 into every record. A lookup
// table that cannot be read or holds nothing is not a fault of the rules:
// the table has logged the file and the reason, and its lookups give the
// entry's default while the rest of the metering runs.
bool initialise_entries()
{
    ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - initialise_enrichment_rules");
    // Failures are gathered and the loops go on, so the other bad entries are logged in the same
    // run.
    bool ok = true;
    for (int r = 0; r < gNumEnrichRecords; ++r) {
        enrichment_rule *rule = &gEnrichmentRules[r];
        ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - initialise_enrichment_rules -  rule %d: %s", r, rule->name);
        for (int e = 0; e < rule->num_entries; ++e) {
            enrichment_entry *entry = &rule->entries[e];
            ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - initialise_enrichment_rules -  entry %d: type:%d file/func: %s", e,
                       entry->type, entry->filefunc);
            const char *f = entry->filefunc;
            const bool lookup = entry->type == ENRICH_TYPE_STRING_LOOKUP || entry->type == ENRICH_TYPE_IP_LOOKUP ||
                                entry->type == ENRICH_TYPE_PORT_LOOKUP;
            // This has to come before set_up. Afterwards a refused name and an unreadable table
            // would both be a failed init with root set, and the exception for lookups below would
            // let the bad name pass.
            if (lookup && file_name_refused(entry)) {
                log_refused_at(entry->line);
                ok = false;
                gInitialiseEnrichmentOK = 1;
                continue;
            }
            bool entry_ok = true;
            // Each case pairs the entry type with its state type and initialiser. A new type needs
            // a case here, one in apply_entry, a row in type_specs, and one in finalise_entry if
            // its state owns more than its own record.
            switch (entry->type) {
            case ENRICH_TYPE_STRING_LOOKUP:
                entry_ok = set_up<string_lookup_root>(entry, rule, "initialise_string_lookup_from_file",
                                                      [f](string_lookup_root *s) { return initialise_string_lookup_from_file(s, f); });
                break;
            case ENRICH_TYPE_IP_LOOKUP:
                entry_ok = set_up<trie_ip_root>(entry, rule, "initialise_ip_lookup_from_file",
                                                [f](trie_ip_root *s) { return initialise_ip_lookup_from_file(s, f); });
                break;
            case ENRICH_TYPE_PORT_LOOKUP:
                entry_ok = set_up<port_lookup_root>(entry, rule, "initialise_port_lookup_from_file",
                                                    [f](port_lookup_root *s) { return initialise_port_lookup_from_file(s, f); });
                break;
            case ENRICH_TYPE_FUNCTION:
                entry_ok = set_up<function_enrich_root>(entry, rule, "initialise_enrich_function", [f](function_enrich_root *s) {
                    return initialise_function_enrich(nullptr, s, f);
                });
                break;
            case ENRICH_TYPE_CONDITIONAL:
                entry_ok = set_up<cond_enrich_root>(entry, rule, "initialise_conditional_enrich",
                                                    [f](cond_enrich_root *s) { return initialise_conditional_enrich(s, f); });
                break;
            case ENRICH_TYPE_MATH:
                entry_ok = set_up<math_enrich_root>(entry, rule, "initialise_math_enrich",
                                                    [f](math_enrich_root *s) { return initialise_math_enrich(s, f); });
                break;
            case ENRICH_TYPE_STRING:
                entry_ok = set_up<string_enrich_root>(entry, rule, "initialise_string_enrich",
                                                      [f](string_enrich_root *s) { return initialise_string_enrich(s, f); });
                break;
            case ENRICH_TYPE_ASSIGN:
                // An assign entry has no file or function word, so its initialiser takes the state
                // alone.
                entry_ok = set_up<assign_enrich_root>(entry, rule, "initialise_assign_enrich",
                                                      [](assign_enrich_root *s) { return initialise_assign_enrich(s); });
                break;
            case ENRICH_TYPE_DUMP:
                entry_ok = set_up<dump_enrich_root>(entry, rule, "initialise_dump_enrich",
                                                    [f](dump_enrich_root *s) { return initialise_dump_enrich(s, f); });
                break;
            default: break;
            }
            // A lookup whose table failed still has its state: it answers
            // nothing, and the entry writes its default.
            if (!entry_ok && !(lookup && entry->root != nullptr)) {
                log_refused_at(entry->line);
                ok = false;
                gInitialiseEnrichmentOK = 1;
            }
        }
    }
    return ok;
}

// Releases what set_up created for one entry. The lookup types first give up their tables through
// their own finalisers; for the other types the record alone is freed. An entry that never got a
// state is left as it is.
void finalise_entry(enrichment_entry *entry)
{
    if (entry->root == nullptr)
        return;
    switch (entry->type) {
    case ENRICH_TYPE_STRING_LOOKUP: finalise_string_lookup(static_cast<string_lookup_root *>(entry->root)); break;
    case ENRICH_TYPE_IP_LOOKUP: finalise_ip_lookup(static_cast<trie_ip_root *>(entry->root)); break;
    case ENRICH_TYPE_PORT_LOOKUP: finalise_port_lookup(static_cast<port_lookup_root *>(entry->root)); break;
    default: break;
    }
    std::free(entry->root);
    // With root null, a second call does nothing and apply_entry skips the entry.
    entry->root = nullptr;
}

// Writes the parsed table to the debug log. It runs before initialise_entries, so it shows the
// configuration as read and nothing of the entry states.
void dump_rules()
{
    // Leaves early so that the values are not formatted when debug logging is off.
    if (!LumoZepMsgEnabled(LumoZepMSG_DEBUG))
        return;
    char a[600], b[600];
    LumoZepMsgLog(LumoZepMSG_DEBUG, "DUMP ENRICHMENT RULES");
    LumoZepMsgLog(LumoZepMSG_DEBUG, "COUNT %d", gNumEnrichRecords);
    for (int r = 0; r < gNumEnrichRecords; ++r) {
        const enrichment_rule *rule = &gEnrichmentRules[r];
        LumoZepMsgLog(LumoZepMSG_DEBUG, "RULE %d", r);
        LumoZepMsgLog(LumoZepMSG_DEBUG, "NAME: %s", rule->name);
        LumoZepMsgLog(LumoZepMSG_DEBUG, "FILTER:");
        if (rule->num_filters == 0)
            LumoZepMsgLog(LumoZepMSG_DEBUG, "    none");
        for (int f = 0; f < rule->num_filters; ++f) {
            char op[16];
            LumoZepMsgLog(LumoZepMSG_DEBUG, "    number %d", f);
            LumoZepMsgLog(LumoZepMSG_DEBUG, "        value A: %s",
                          value_holder_pretty_print(&rule->filters[f].filterValueA, a, sizeof a));
            LumoZepMsgLog(LumoZepMSG_DEBUG, "        operator: %s",
                          dump_conditional_enrich(&rule->filters[f].filterConditional, op));
            LumoZepMsgLog(LumoZepMSG_DEBUG, "        value B: %s",
                          value_holder_pretty_print(&rule->filters[f].filterValueB, b, sizeof b));
        }
        LumoZepMsgLog(LumoZepMSG_DEBUG, "ENTRIES: %d", rule->num_entries);
        for (int e = 0; e < rule->num_entries; ++e) {
            const enrichment_entry *entry = &rule->entries[e];
            // Indexed by the entry type, with 0, 4 and 6 unused. A type above 11 prints as unknown
            // until both this array and the range test below are extended.
            static const char *const words[] = {"\tUNKNOWN!", "\tSTRING LOOKUP", "\tIP LOOKUP", "\tPORT LOOKUP",
                                                "\tUNKNOWN!", "\tFUNCTION",      "\tUNKNOWN!",  "\tCONDITIONAL",
                                                "\tMATH",     "\tSTRING",        "\tASSIGN",    "\tDUMP"};
            LumoZepMsgLog(LumoZepMSG_DEBUG, "\tENTRY: %d", e);
            LumoZepMsgLog(LumoZepMSG_DEBUG, "%s", entry->type >= 0 && entry->type <= 11 ? words[entry->type] : words[0]);
            LumoZepMsgLog(LumoZepMSG_DEBUG, "\tfile/function : %s", entry->filefunc);
            // One buffer serves the five values, as each text is logged before the next call
            // overwrites it.
            LumoZepMsgLog(LumoZepMSG_DEBUG, "\ta\t        : %s", value_holder_pretty_print(&entry->value_a, a, sizeof a));
            LumoZepMsgLog(LumoZepMSG_DEBUG, "\tb             : %s", value_holder_pretty_print(&entry->value_b, a, sizeof a));
            LumoZepMsgLog(LumoZepMSG_DEBUG, "\tc\t        : %s", value_holder_pretty_print(&entry->value_c, a, sizeof a));
            LumoZepMsgLog(LumoZepMSG_DEBUG, "\td             : %s", value_holder_pretty_print(&entry->value_d, a, sizeof a));
            LumoZepMsgLog(LumoZepMSG_DEBUG, "\te             : %s", value_holder_pretty_print(&entry->value_e, a, sizeof a));
        }
    }
}

} // namespace

// Loads the rules file and sets up the entries; returns 0 when all was accepted and 1 otherwise.
// After a failure the rules and states made so far may remain in the table, and
// finialise_enrichment_rules releases them.
extern "C" int initialise_enrichment_rules_no_context(module_props *props)
{
    const char *file = props ? props->rgchMappingfile : "";
    ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - initialising");
    ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - rules file name %s", file);
    gInitialiseEnrichmentOK = 0;
    gFirstRefusal.clear();
    // The counts are reset without freeing any state, so rules of an earlier load must be
    // finalised before this call or their states can no longer be reached.
    gCurrentEnrichRecordIndex = 0;
    gNumEnrichRecords = 0;
    // The name comes from configuration: it must not climb out of its folder.
    if (mediator_path_has_dotdot(file)) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "ENRICHMENT - initialising - refused rules file name with '..' %s", file);
        return 1;
    }
    // Set before the reading starts, because the two handlers name this file in their refusals.
    gRulesFile = file;
    if (pull_records_from_file(file, enrich_record_handler, enrich_error_handler) != 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "ENRICHMENT - initialising - unable to read rules file %s - %s", file,
                      std::strerror(errno));
        return 1;
    }
    // Done before the flag is tested, so that a refused file can be looked at in the debug log
    // too.
    dump_rules();
    if (gInitialiseEnrichmentOK) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "ENRICHMENT - initialising - failed to pull rules from file");
        LumoZepMsgLog(LumoZepMSG_ERROR, "ENRICHMENT - initialising - rules file %s refused", file);
    } else {
        ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - initialising - initialising rules");
        // initialise_entries raises the failure flag itself; its result only chooses the log line,
        // and the flag is what is returned below.
        if (!initialise_entries())
            LumoZepMsgLog(LumoZepMSG_ERROR, "ENRICHMENT - initialising - initialising rules - failed");
        else
            ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - initialising - initialising rules - ok");
    }
    if (gInitialiseEnrichmentOK)
        LumoZepMsgLog(LumoZepMSG_ERROR, "ENRICHMENT - initialising - failed");
    else
        ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - initialising - ok");
    return gInitialiseEnrichmentOK;
}

// The text is empty when no refusal was noted, which is also so when the load failed on a ".." in
// the rules file name. The pointer belongs to this module and holds until the next load.
extern "C" const char *enrichment_rules_refusal(void)
{
    return gFirstRefusal.c_str();
}

// Frees the entry states and empties the table. Nothing may be applying rules meanwhile, as the
// states are used without a lock. A repeated call finds no rules and does nothing.
extern "C" void finialise_enrichment_rules(void)
{
    ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - finalising");
    ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - finalising - rules");
    ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - finalise_enrichment_rules");
    for (int r = 0; r < gNumEnrichRecords; ++r) {
        enrichment_rule *rule = &gEnrichmentRules[r];
        ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - finalise_enrichment_rules -  rule %d: %s", r, rule->name);
        for (int e = 0; e < rule->num_entries; ++e) {
            ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - finalise_enrichment_rules -  rule %d entry %d", r, e);
            finalise_entry(&rule->entries[e]);
        }
    }
    // Reset after the loop, which needs the count. From here on, enrich and the lookups by name or
    // index find no rules; the slots are zeroed when they are next filled.
    gNumEnrichRecords = 0;
    gCurrentEnrichRecordIndex = 0;
    ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - finalise_enrichment_rules - done");
}

// Turns a rule name into the index that enrich takes. The comparison is exact, including letter
// case, and if two rules share a name the first one loaded is found.
extern "C" int get_enrichment_rule(const char *name)
{
    ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - get_enrichment_rule - rule %s", name ? name : "(null)");
    // A null name skips the loop and ends in the same error and -1 as an unknown one.
    for (int r = 0; name != nullptr && r < gNumEnrichRecords; ++r)
        if (std::strcmp(gEnrichmentRules[r].name, name) == 0) {
            ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - get_enrichment_rule - rule %s - got %d", name, r);
            return r;
        }
    LumoZepMsgLog(LumoZepMSG_ERROR, "ENRICHMENT - get_enrichment_rule - no match for rule %s", name ? name : "(null)");
    return -1;
}

// Valid indexes for get_enrichment_rule_at run from 0 to one less than this.
extern "C" int get_enrichment_rule_count(void) { return gNumEnrichRecords; }

// Gives a pointer into the table itself, or null for an index out of range. The caller must not
// free it, and a later load can change what it points to.
extern "C" const enrichment_rule *get_enrichment_rule_at(int index)
{
    return index >= 0 && index < gNumEnrichRecords ? &gEnrichmentRules[index] : nullptr;
}
