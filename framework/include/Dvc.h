/*
 * Discrete-value classification: the service-level rules of a test, their
 * one-line text form, value-type detection, and the classification of a
 * poll's element list into a service level with a reason.
 *
 * Rule records are plain heap records (malloc/free) so every part that reads
 * rules (profile readers, transaction mode) builds them with the helpers
 * below and frees them with freeDvcHolder.
 */
#ifndef LUMO_DVC_H
#define LUMO_DVC_H

#include <stddef.h>

#include "List.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Service levels; `serviceLevel` carries the number. */
enum DvcStatus {
    DVC_UNKNOWN = 0,
    DVC_GOOD = 1,
    DVC_MARGINAL = 2,
    DVC_FAILED = 3
};

/* Conditions. */
enum DvcConditionCode {
    DVC_IGNORE = 0,
    DVC_EQ = 1,
    DVC_NEQ = 2,
    DVC_GT = 3,
    DVC_LT = 4,
    DVC_LT_EQ = 5,
    DVC_GT_EQ = 6,
    DVC_BETWEEN = 7,
    DVC_OUTSIDE = 8,
    DVC_CONTAINS = 9,
    DVC_NCONTAINS = 10
};

/* Value types. */
enum DvcValueType {
    DVC_STRING = 0,
    DVC_INTEGER = 1,
    DVC_REAL = 2,
    DVC_INTEGER_PAIR = 3,
    DVC_REAL_PAIR = 4
};

#define DVC_REASON_MAX 1023     /* characters of a reason text */
#define DVC_TEXT_FORM_RECORDS 9 /* records the text form may hold */
#define DVC_RECORD_SEPARATOR '\x1D'
#define DVC_FIELD_SEPARATOR '\x1C'

/* One rule. Texts are owned by the rule (malloc'd) and may be null. */
typedef struct DvcCondition {
    char *fieldName;   /* element the rule tests */
    int groupLabel;    /* consecutive rules with the same number form a group */
    int noTokenMatch;  /* read from profiles, never used */
    char *description; /* reason text */
    int condition;     /* DvcConditionCode */
    int valueType;     /* DvcValueType */
    char *value;       /* comparison value as written */
    /* The numbers of the value: INTEGER uses integer[0], INTEGER_PAIR both
     * (low, high); REAL uses real[0], REAL_PAIR both. */
    long long integer[2];
    double real[2];
    int status;        /* level the group offers */
    struct DvcCondition *next;
} DvcCondition;

/* The rules of one test. */
typedef struct DvcHolder {
    DvcCondition *first;
    int defaultStatus; /* level when no group decides */
} DvcHolder;

typedef struct DvcResult {
    int status;
    char reason[DVC_REASON_MAX + 1];
} DvcResult;

/* ---- Records ---- */

/* New holder without rules and with the given default status; null when
 * memory runs out. */
DvcHolder *dvcHolderCreate(int defaultStatus);

/* Appends a zeroed rule (noTokenMatch -1, condition IGNORE, status UNKNOWN)
 * at the end of the holder's rules and returns it; null when memory runs out
 * (the holder is unchanged). */
DvcCondition *dvcHolderAddRule(DvcHolder *holder);

/* Frees every rule (its field name, description and value text) and the
 * holder. Null is allowed. */
void freeDvcHolder(DvcHolder *holder);

/* Turns a rule into an ignore rule: condition IGNORE, group 0, status
 * UNKNOWN, field name, value and description "Ignore". 0, or -1 when memory
 * runs out. */
int dvcMakeIgnoreRule(DvcCondition *rule);

/* Profile condition keyword ("EQ", "NEQ", "GT", "LT", "GT_EQ", "LT_EQ",
 * "BETWEEN", "OUTSIDE", "CONTAINS", "NCONTAINS") to its code; "IGNORE",
 * any other word and null give DVC_IGNORE. */
int dvcConditionFromKeyword(const char *word);

/*
 * Status keyword of a profile (`dvcstatus`, `defaultdvcstatus`): the text is
 * compared with "FAILED", "MARGINAL", "GOOD", "UNKNOWN" (in this order) over
 * the text's own length, so a leading part ("FAIL", "G") selects the keyword.
 * Returns the level, or `current` when no keyword matches or the text is
 * empty.
 */
int dvcStatusFromPrefix(const char *text, int current);

/*
 * Sets a rule's value from `text`: the rule keeps a copy of the text as
 * written (blanks included); the type is detected on a separate copy
 * (dvcValueType) and the numbers are parsed from that blank-free copy
 * (a pair is split at its first ","). 0, or -1 when memory runs out (the rule
 * is unchanged).
 */
int dvcSetRuleValue(DvcCondition *rule, const char *text);

/* Replaces the text *field (a rule's fieldName or description) by a copy of
 * text. 0, or -1 when memory runs out (unchanged). */
int dvcSetRuleText(char **field, const char *text);

/* ---- Text form ---- */

/*
 * processDvcInfo - parses the text form: records separated by 0x1D, seven
 * fields each separated by 0x1C (field name, description, condition word,
 * value, type word, status word, group number). The text after the last 0x1D
 * is not a record; at most 9 records are read. `text` is cut up in place.
 * The holder's default status is GOOD. With no record the holder keeps one
 * empty rule (which classifies as "Data corrupted"). Null only when the holder
 * itself cannot be allocated; later allocation failures leave the holder as
 * far as it was built.
 */
DvcHolder *processDvcInfo(char *text);

/*
 * dvcValueType - the value type of a comparison value for `condition`.
 * IGNORE gives INTEGER and CONTAINS/NCONTAINS give STRING at once; otherwise
 * every blank (blank, TAB, CR, LF) is removed from `value` in place (the
 * caller passes a copy when it wants to keep the text) and the rest decides:
 * only digits, ",", "." and "-" make a number (a second "." before any ","
 * or a trailing "," makes it STRING; a second "," only warns); BETWEEN and
 * OUTSIDE give INTEGER_PAIR or REAL_PAIR when a "," is present; else REAL
 * when a "." is present, else INTEGER. `length` bounds the scan.
 */
int dvcValueType(char *value, size_t length, int condition);

/* ---- Classification ---- */

/* Whether a missing element makes its whole group skipped (1) or counts as
 * holding (0, the default). Set once at start-up from IgnoreUnmatchedDVC. */
void dvcSetIgnoreUnmatched(int ignore);
int dvcGetIgnoreUnmatched(void);

/*
 * classifyDvc - classifies the element list `elements` (list_pairs items,
 * ElementList.h) with the rules of `holder` into `result`.
 * A group holds when all its rules hold; the first holding group with the
 * highest status wins, and a FAILED group ends the walk. The reason is the
 * descriptions of the winning group's rules joined by " and ", XML-escaped.
 * No group holding gives the holder's default status and "Default status".
 * A null holder (a test without rules) gives UNKNOWN and "Default status".
 * A rule without a field name gives UNKNOWN and
 * "Service Level Calculation failed. Data corrupted".
 */
void classifyDvc(const DvcHolder *holder, List elements, DvcResult *result);

/* 0 when the rule holds for the element's value text, 1 when not. */
int evaluateDvcCondition(const char *elementValue, const DvcCondition *rule);

/* Best group so far during a classification. */
typedef struct DvcBest {
    int status;
    int group;
} DvcBest;

/* Offers the rule's status: only the last rule of its group, and not an
 * IGNORE rule, offers; the offer wins when strictly above best->status. */
void offerDvcStatus(const DvcCondition *rule, DvcBest *best);

/*
 * xmlEscape - copies `in` to `out` (size bytes) with the five XML entities
 * for <, >, &, ' and ". Stops at the first piece that would not fit with its
 * terminator; `out` is always terminated (when size > 0). Returns the number
 * of characters written.
 */
size_t xmlEscape(const char *in, char *out, size_t size);

/* "unknown", "good", "marginal", "failed" (anything else "unknown"). */
const char *dvcStatusName(int status);

#ifdef __cplusplus
}
#endif
#endif
