/*
 * IPDR mapping: turns the token set of each event into IPDR records.
 *
 * Each VHUB record of the record file is one mapping:
 *
 *     VHUB {
 *         filter: 'valuea=$kind,operator=cmp,valueb=web'
 *         storage: 'cullstrategy=raw'
 *         header: 'Source=web'   header: 'Topic=$topic'
 *         header: 'Analysis=daily'  header: 'Period=86400'
 *         SE: 'host=$monitorHost'
 *         UE: 'aggregation=average,unit=ms:rtt=$rtt'
 *     }
 *
 * A mapping line is an optional option list ending in ":", then name "="
 * value. Options: type (default "continuous"), aggregation (sum, average,
 * minimum, maximum, last; default sum), serveraggregation (default: the
 * line's aggregation), unit (default "count" for UE, "string" otherwise).
 * Option tokens are separated by ",", "=", tab and newline; "\" escapes the
 * next character. Values are value holders ("$token", "@Constant", literal).
 * SE, SC and UE names that are SQL reserved words get the prefix "qel".
 * Header names: Binary, RunLocation, Source, Topic, Analysis, Period (any
 * case); Binary and RunLocation default to @MeterBinary and
 * @MeterLocationValue. Filters (at most 4): valuea, operator, valueb, with
 * the operators eq, cmp, gt, gteq, lt, lteq, contains, each negated by a
 * leading "!". Storage: cullstrategy, cullmode, index (at most 3).
 *
 * Limits: 64 mappings, 63 SE, 63 SC and 63 UE lines a mapping (further
 * lines are ignored), names and values of 511 characters, header texts of
 * 63, "Ipdr_<Source>_<Topic>_<Analysis>" of built literals at most 30.
 * A mapping file whose path has a ".." component is refused.
 *
 * Per token message (handler of message type 1): the enrichment step runs,
 * then every mapping whose filters hold refreshes its template record from
 * the tokens and sends a type-2 message. The record in that message is the
 * handler's own for the call: no later message changes it before the
 * handler returns; a handler that keeps it longer keeps a deep copy
 * (cloneIpdrRecord). The token set is emptied afterwards.
 *
 * Results: 0 success, 1 failure.
 */
#ifndef VEXO_IPDR_MAPPING_H
#define VEXO_IPDR_MAPPING_H

#include <time.h>

#include "enrich_operators.h"
#include "ipdr_record.h"
#include "message_multiplexer.h"
#include "module_props.h"
#include "name_value.h"
#include "value_holder.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IPDR_MAPPING_TEXT_SIZE 512
#define IPDR_MAX_MAPPINGS 64
#define IPDR_MAPPING_MAX_ENTRIES 64 /* table size; 63 lines are used */
#define IPDR_MAPPING_MAX_FILTERS 4
#define IPDR_MAPPING_MAX_INDEXES 3

typedef struct ipdr_mapping {
    int set; /* 1 while unset, 0 once a valid line is stored */
    char name[IPDR_MAPPING_TEXT_SIZE];
    value_holder value;
    int aggregate;       /* 1 sum, 2 average, 3 minimum, 4 maximum, 5 last */
    int serveraggregate; /* the same ids; 0 when the text was none of them */
    char type[IPDR_MAPPING_TEXT_SIZE];
    char unit[IPDR_MAPPING_TEXT_SIZE];
    int line; /* the record-file line of its mapping line; 0 for a default built from a constant */
} ipdr_mapping;

typedef struct ipdr_mapping_filter {
    value_holder filterValueA;
    value_holder filterValueB;
    cond_enrich_root filterConditional; /* the enrichment rules' comparison */
} ipdr_mapping_filter;

typedef struct ipdr_storage {
    char cullingstrategy[IPDR_MAPPING_TEXT_SIZE];
    char cullingmode[IPDR_MAPPING_TEXT_SIZE];
    int num_indexs;
    char indexs[IPDR_MAPPING_MAX_INDEXES + 1][IPDR_MAPPING_TEXT_SIZE];
} ipdr_storage;

typedef struct ipdr_record_mapping {
    int num_filters;
    ipdr_mapping_filter filters[IPDR_MAPPING_MAX_FILTERS + 1];
    ipdr_storage storage;
    ipdr_mapping Binary, RunLocation, Source, Topic, Analysis, Period;
    time_t PeriodValue;
    int numSE;
    ipdr_mapping SE[IPDR_MAPPING_MAX_ENTRIES];
    int numSC;
    ipdr_mapping SC[IPDR_MAPPING_MAX_ENTRIES];
    int numUE;
    ipdr_mapping UE[IPDR_MAPPING_MAX_ENTRIES];
    ipdr_record *mapped_record; /* the template, owned by the mapping */
    int line;                   /* the record-file line of its VHUB opener */
} ipdr_record_mapping;

/* ---- Engine state (read it; the functions below change it) ---- */
extern ipdr_record_mapping gMappings[IPDR_MAX_MAPPINGS];
extern int gNumIpdrRecordMappings;
extern int gInitialiseMappingOK; /* 0 while fine, 1 once an error was found */
extern int gMappingFlushTokens;
extern time_t gDefaultPeriod;
/* global_period (the engine's default period, set by a host program) and
 * global_current_time (the ticker's time, 0 when no ticker runs) are the
 * engine settings declared in readers.h. */

/*
 * The enrichment step around the mapping: the engine's ENRICH rules read
 * from the same record file, unless a host program sets another. init gets the record file path and returns 0/1;
 * apply enriches one token set; finalise releases the rules.
 */
typedef int (*mapping_enrichment_init_fn)(module_props *props);
typedef void (*mapping_enrichment_apply_fn)(name_value_pair_container *tokens);
typedef void (*mapping_enrichment_finalise_fn)(void);
void ipdr_mapping_set_enrichment(mapping_enrichment_init_fn init, mapping_enrichment_apply_fn apply,
                                 mapping_enrichment_finalise_fn finalise);

/* Enrichment, then parse, check and build the templates from props->rgchMappingfile. */
int initialise_ipdr_mapping_no_context(module_props *props);
/* Parse, check and build only. */
int initialise_ipdr_mapping_parse_only(const char *path);
/* Why the last initialise failed, for a failed start to repeat: the record
 * file's first refusal ("record file PATH line N: REASON"), else the last
 * Error line of the step that failed; empty after a success. Valid until the
 * next initialise. */
const char *ipdr_mapping_failure_cause(void);
/* Releases the templates (and the enrichment rules). */
void finalise_ipdr_mapping(void);
void finalise_ipdr_mapping_parse_only(void);

/* The handler of message type 1. */
void mapping_process_tokens_message(message_container *message);
/* Debug line "MAPPING TOKENS - nvp: %s = %s " for one token. */
void _mapping_enrich_nvp_dump(name_value_pair *entry, void *user_data);

/* 0 when the word is an SQL reserved word (any case), 1 otherwise. */
int is_reserved_word(const char *word);
/* Prefixes a reserved name with "qel" in place (buffer of size bytes). */
void _modify_if_reservedword(char *name, size_t size);


#ifdef __cplusplus
}
#endif
#endif
