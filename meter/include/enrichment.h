/*
 * Enrichment rules: the ENRICH records of the mapping record file, applied
 * to the token set of every metering message before it is mapped.
 *
 *     ENRICH {
 *         name:         'web'
 *         filter:       'valuea=$proto,operator=cmp,valueb=tcp'
 *         iplookup:     'file=regions.txt,result=region,default=none,lookup=$host'
 *         portlookup:   'file=ports.txt,result=svc,default=other,protocol=tcp,port=$port'
 *         math:         'valuea=$bytes,valueb=1024,operator=divide,result=kbytes'
 *     }
 *
 * A rule has up to 4 filters (all must hold) and up to 49 entries, each one
 * module keyword (any case) with "key=value,..." configuration; values are
 * value holders ("$token", literal, "@constant"). Keywords and their keys:
 *   stringlookup, iplookup  file, result, default, lookup
 *   portlookup              file, result, default, protocol, port
 *   function                function, result, param
 *   conditional             valuea, valueb, valuetrue, valuefalse, operator, result
 *   math, string            valuea, valueb, operator, result
 *   assign                  value, result
 *   dump                    string, file
 *
 * Loading and finalising happen on one thread, never during enrich(); the
 * rule table is process-wide and read-only in between. Results: 0 success,
 * 1 failure.
 */
#ifndef VEXO_ENRICHMENT_H
#define VEXO_ENRICHMENT_H

#include "enrich_operators.h"
#include "module_props.h"
#include "name_value.h"
#include "value_holder.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ENRICH_MAX_RULES 16
#define ENRICH_MAX_FILTERS 4
#define ENRICH_MAX_ENTRIES 49
#define ENRICH_ALL_RULES (-998)
#define ENRICH_NO_RULE (-999)

enum {
    ENRICH_TYPE_NONE = 0, /* rejected configuration: never applied */
    ENRICH_TYPE_STRING_LOOKUP = 1,
    ENRICH_TYPE_IP_LOOKUP = 2,
    ENRICH_TYPE_PORT_LOOKUP = 3,
    ENRICH_TYPE_FUNCTION = 5,
    ENRICH_TYPE_CONDITIONAL = 7,
    ENRICH_TYPE_MATH = 8,
    ENRICH_TYPE_STRING = 9,
    ENRICH_TYPE_ASSIGN = 10,
    ENRICH_TYPE_DUMP = 11
};

typedef struct ipdr_enrich_filter {
    value_holder filterValueA;
    value_holder filterValueB;
    cond_enrich_root filterConditional;
} ipdr_enrich_filter;

typedef struct enrichment_entry {
    int type;           /* ENRICH_TYPE_* */
    char filefunc[512]; /* lookup file, function name, operator or dump file */
    value_holder value_a, value_b, value_c, value_d, value_e;
    void *root; /* the type's state record, owned by the entry */
    int line;   /* the record-file line of its field */
} enrichment_entry;

typedef struct enrichment_rule {
    char name[512];
    int num_filters;
    ipdr_enrich_filter filters[ENRICH_MAX_FILTERS + 1];
    int num_entries;
    enrichment_entry entries[ENRICH_MAX_ENTRIES + 1];
} enrichment_rule;

/*
 * Reads the ENRICH records of props->rgchMappingfile (a path with a ".."
 * part is refused) and sets up every entry's state. 1 when the file cannot
 * be read, any record, filter or module was rejected, more than 16 rules
 * are given, an operator or function word is unknown, or a lookup or dump
 * file name is refused (a ".." part); each refusal is logged with the rules
 * file and its line, all problems of a file in one pass. A lookup table
 * that cannot be read or holds nothing is logged (its file and the reason)
 * and does not fail the load: its lookups give the entry's default. An
 * "@name" that is no meter constant is taken as its own text, with a
 * warning naming the file and line. Rules read so far stay loaded either way.
 */
int initialise_enrichment_rules_no_context(module_props *props);
/* The first refusal of the last load, "record file PATH line N: REASON";
 * empty when nothing was refused. Valid until the next load. */
const char *enrichment_rules_refusal(void);

/* Releases every entry's state; the table is empty afterwards. */
void finialise_enrichment_rules(void);

/*
 * Applies rules to a token set: ENRICH_ALL_RULES every rule in table order,
 * ENRICH_NO_RULE nothing, n rule n when loaded. Each entry writes (or
 * replaces) one token named by its result holder; a lookup that finds
 * nothing writes its default. Missing tokens read as "NULL".
 */
void enrich(int rule, name_value_pair_container *tokens);

/* The index of the first loaded rule of that name (byte-equal), or -1. */
int get_enrichment_rule(const char *name);

/* Rules loaded, and a loaded rule (null outside 0..count-1), for inspection. */
int get_enrichment_rule_count(void);
const enrichment_rule *get_enrichment_rule_at(int index);

#ifdef __cplusplus
}
#endif
#endif
