/*
 * Configuration files and statistics of the support library.
 *
 * Properties map (process-wide, no lock: set it up before other threads use
 * it): a file of lines `name: "value"`; blanks and tabs in the name are
 * dropped and the name is lower-cased; a later line of a name replaces its
 * value. Lines hold at most 511 characters; a longer line is refused with a
 * message on stderr. Text after the last newline is ignored.
 *
 * Simple configuration: lines `name value` (at most 512 characters; longer
 * lines are refused with a warning), names compared without regard to case,
 * values kept to 127 characters.
 *
 * Statistics: each statistic is logged and, when file output is on,
 * appended to "<log dir>stats.log" as
 * "<epoch seconds>\t<component>\t<module>\t<statistic>\t<value>\n".
 *
 * Results: 0 success, 1 failure (as each function says).
 */
#ifndef CONDUIT_MEDIATOR_CONFIG_H
#define CONDUIT_MEDIATOR_CONFIG_H

#include "name_value.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the map; 0, or 2 when it cannot be created. */
int initialiseProperties(void);
/* Creates the map, then loadProperties; its result. */
int initialisePropertiesWithFile(const char *path);
/* 0, or 1 when the file cannot be opened or closed or any line was rejected. */
int loadProperties(const char *path);
/* The value of the lower-cased name, or `def`. The text belongs to the map. */
const char *getProperty(const char *name, const char *def);
void printAllProperties(void);
/* 1 when the map existed and was freed, 0 otherwise. */
int finaliseProperties(void);

#define SIMP_MAX_VALUES 10
#define SIMP_TEXT_SIZE 128

typedef struct simp_config {
    int numvalues;                              /* 1..10 names expected */
    char names[SIMP_MAX_VALUES][SIMP_TEXT_SIZE]; /* filled by the caller */
    char values[SIMP_MAX_VALUES][SIMP_TEXT_SIZE];
    int set[SIMP_MAX_VALUES];                   /* 1 when the name was found */
} simp_config;

/* 0 when every expected name was found; 1 when the file cannot be opened,
 * numvalues is outside 1..10 or a name is missing. */
int simp_get_config(const char *path, simp_config *config);

/* Names the component (at most 511 characters); file output on when enabled != 0. */
void stats_initialise(const char *component, int enabled);
/* 1 when file output is on. */
int stats_is_enabled(void);
/* Logs the statistic and, when file output is on, appends its line. */
void stats_dump(const char *module, const char *statistic, int value);

#ifdef __cplusplus
}
#endif
#endif
