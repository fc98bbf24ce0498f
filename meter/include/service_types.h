/*
 * Service types: for a metered service, the source and topic its records
 * carry and the analysis methods that apply to it (each a name, a type, a
 * minimum analysis period and up to ten parameters). Read from SERVICETYPE
 * records of a record file into a process-wide table of at most 50 types:
 *
 *     SERVICETYPE {
 *         name: 'web'  source: 'probe'  topic: 'http'
 *         analysismethod: 'vol,sum,300,octets,packets'
 *     }
 *
 * "name", "source" and "topic" are required; "analysismethod" may repeat
 * (at most 50). A method text is cut at commas (a backslash escapes one);
 * parameters not given read "EMPTY".
 *
 * Loaded once, on one thread, before the table is read; no lock.
 * Results: 0 success, 1 failure (a file that cannot be read, a record
 * without a required field, a parse error, a record beyond the 50th).
 */
#ifndef VEXO_SERVICE_TYPES_H
#define VEXO_SERVICE_TYPES_H

#ifdef __cplusplus
extern "C" {
#endif

#define SERVICETYPE_MAX_TYPES 50
#define SERVICETYPE_MAX_METHODS 50
#define SERVICETYPE_MAX_PARAMETERS 10
#define SERVICETYPE_TEXT_SIZE 512
#define SERVICETYPE_RAW_SIZE 2048

typedef struct analysis_method_entry {
    char rawstring[SERVICETYPE_RAW_SIZE];
    char name[SERVICETYPE_TEXT_SIZE];
    char type[SERVICETYPE_TEXT_SIZE];
    char minAnalysisPeriod[SERVICETYPE_TEXT_SIZE];
    char parameters[SERVICETYPE_MAX_PARAMETERS][SERVICETYPE_TEXT_SIZE];
} analysis_method_entry;

typedef struct servicetype_entry {
    char name[SERVICETYPE_TEXT_SIZE];
    char source[SERVICETYPE_TEXT_SIZE];
    char topic[SERVICETYPE_TEXT_SIZE];
    int nummethods;
    analysis_method_entry methods[SERVICETYPE_MAX_METHODS];
} servicetype_entry;

/* The table (SERVICETYPE_MAX_TYPES slots, null before initialising) and
 * the number of types loaded. */
extern servicetype_entry *gServiceTypes;
extern int gNumServiceTypes;

/* A new empty table (an earlier one is freed), then add_servicetypes. */
int initialise_servicetypes(const char *path);
/* Appends the file's SERVICETYPE records to the table; 0 or 1. */
int add_servicetypes(const char *path);
/* Counters 0 (the table stays allocated); 0. */
int finialise_servicetypes(void);

#ifdef __cplusplus
}
#endif
#endif
