// Applying the loaded enrichment rules to one token set.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "enrich_log.h"
#include "enrichment.h"
#include "enrichment_state.h"
#include "lookup_tables.h"

namespace {

// Runs the rules of the shared table gEnrichmentRules over one token set and writes the results
// back into that same set. enrich picks one rule or all of them; enrich_rule tests the rule's
// filters once and then runs its entries in table order through apply_entry, whose computed text
// goes to write_result, except for a dump, which writes no token. As inputs are read from the set
// at the moment they are needed, an entry or a later rule sees the tokens written before it, so
// the order of entries and rules matters. The table and the entry states must be set up
// beforehand.
const char *text_of(name_value_pair_container *tokens, const value_holder *holder)
{
    return value_holder_evaluate_string_quick_not_null(tokens, holder);
}

// Writes (or replaces) the token named by the result holder.
void write_result(name_value_pair_container *tokens, const value_holder *name_holder, const char *value,
                  const char *what)
{
    name_value_pair entry{};
    std::snprintf(entry.name, sizeof entry.name, "%s", text_of(tokens, name_holder));
    char cut[ENRICH_RESULT_SIZE];
    // The value is copied and cut to ENRICH_RESULT_SIZE - 1 characters before the token set is
    // changed, because it may itself come from text_of on that set. A null value is written as an
    // empty text.
    std::snprintf(cut, sizeof cut, "%s", value ? value : "");
    ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICH - %s %s = %s", what, entry.name, cut);
    entry.value = strdup(cut);
    if (entry.value == nullptr || replace_name_value_pair(tokens, &entry) != 0) {
        // The copy is freed here just when it was not handed over; after a successful replace it
        // is left to the token set. A failed strdup also lands here, where freeing null does
        // nothing.
        std::free(entry.value);
        LumoZepMsgLog(LumoZepMSG_ERROR, "ENRICH - %s - unable to write %s", what, entry.name);
    }
}

// Filters are joined by "and": the first one that does not hold ends the test, and a rule without
// filters applies to any token set.
bool filters_hold(const enrichment_rule *rule, name_value_pair_container *tokens)
{
    if (rule->num_filters == 0) {
        ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - _evaluate_filter - no filters");
        return true;
    }
    ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - _evaluate_filter - num filters - %d", rule->num_filters);
    for (int f = 0; f < rule->num_filters; ++f) {
        const ipdr_enrich_filter &filter = rule->filters[f];
        // conditional_enrich answers 0 when the condition holds, so a non-zero result is the
        // mismatch.
        if (conditional_enrich(&filter.filterConditional, text_of(tokens, &filter.filterValueA),
                               text_of(tokens, &filter.filterValueB)) != 0) {
            ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - _evaluate_filter - no match - %d", f);
            return false;
        }
        ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - _evaluate_filter - match - %d", f);
    }
    return true;
}

// Which of value_a to value_e is input and which names the result depends on the type, and follows
// the key order in type_specs. A lookup has its result name in value_a, while math and string have
// it in value_c. Change both places together.
void apply_entry(const enrichment_entry *e, name_value_pair_container *tokens)
{
    if (e->root == nullptr)
        return; // state never set up: nothing sound to compute
    char result[ENRICH_RESULT_SIZE];
    switch (e->type) {
    case ENRICH_TYPE_STRING_LOOKUP: {
        const char *v = lookup_string(static_cast<string_lookup_root *>(e->root), text_of(tokens, &e->value_c));
        // A null answer means no match, and the entry's default from value_b is written in its
        // place.
        write_result(tokens, &e->value_a, v ? v : text_of(tokens, &e->value_b), "enrich_string_lookup");
        break;
    }
    case ENRICH_TYPE_IP_LOOKUP: {
        const char *v = lookup_ip(static_cast<trie_ip_root *>(e->root), text_of(tokens, &e->value_c));
        write_result(tokens, &e->value_a, v ? v : text_of(tokens, &e->value_b), "enrich_ip_lookup");
        break;
    }
    case ENRICH_TYPE_PORT_LOOKUP: {
        // For a port lookup value_c is the protocol and value_d the port.
        const char *v = lookup_port_text(static_cast<port_lookup_root *>(e->root), text_of(tokens, &e->value_c),
                                         text_of(tokens, &e->value_d));
        write_result(tokens, &e->value_a, v ? v : text_of(tokens, &e->value_b), "enrich_port_lookup");
        break;
    }
    case ENRICH_TYPE_FUNCTION:
        function_enrich(static_cast<function_enrich_root *>(e->root), text_of(tokens, &e->value_b), result);
        write_result(tokens, &e->value_a, result, "enrich_function");
        break;
    case ENRICH_TYPE_CONDITIONAL: {
        bool holds = conditional_enrich(static_cast<cond_enrich_root *>(e->root), text_of(tokens, &e->value_a),
                                        text_of(tokens, &e->value_b)) == 0;
        write_result(tokens, &e->value_c, text_of(tokens, holds ? &e->value_d : &e->value_e), "enrich_conditional");
        break;
    }
    case ENRICH_TYPE_MATH: {
        double v = math_enrich(static_cast<math_enrich_root *>(e->root),
                               value_holder_evaluate_quick_float(tokens, &e->value_a),
                               value_holder_evaluate_quick_float(tokens, &e->value_b));
        // "%f" gives six decimals, so 2.5 is stored as "2.500000".
        std::snprintf(result, sizeof result, "%f", v);
        write_result(tokens, &e->value_c, result, "enrich_math");
        break;
    }
    case ENRICH_TYPE_STRING:
        string_enrich(static_cast<string_enrich_root *>(e->root), text_of(tokens, &e->value_a),
                      text_of(tokens, &e->value_b), result);
        write_result(tokens, &e->value_c, result, "enrich_string");
        break;
    case ENRICH_TYPE_ASSIGN:
        assign_enrich(static_cast<assign_enrich_root *>(e->root), text_of(tokens, &e->value_a), result);
        write_result(tokens, &e->value_b, result, "enrich_assign");
        break;
    case ENRICH_TYPE_DUMP:
        do_dump_enrich(static_cast<dump_enrich_root *>(e->root)->filename, text_of(tokens, &e->value_a));
        break;
    default: break;
    }
}

void enrich_rule(const enrichment_rule *rule, name_value_pair_container *tokens)
{
    ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - enrich_rule - %s", rule->name);
    if (!filters_hold(rule, tokens)) {
        ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - enrich_rule - filter discard");
        return;
    }
    for (int e = 0; e < rule->num_entries; ++e)
        apply_entry(&rule->entries[e], tokens);
}

} // namespace

extern "C" void enrich(int rule, name_value_pair_container *tokens)
{
    ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - enrich");
    if (tokens == nullptr)
        return;
    if (rule == ENRICH_ALL_RULES) {
        for (int r = 0; r < gNumEnrichRecords; ++r) {
            ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - enrich - all rules");
            enrich_rule(&gEnrichmentRules[r], tokens);
        }
    } else if (rule == ENRICH_NO_RULE) {
        ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - enrich - rule skip");
    } else {
        ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - enrich - rule %d", rule);
        // An index outside the loaded rules is passed over without an error.
        if (rule >= 0 && rule < gNumEnrichRecords)
            enrich_rule(&gEnrichmentRules[rule], tokens);
    }
    ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - enrich - done");
}
