/*
 * Transaction mode: with "-transx" (property Transx = 1) a monitor runs one
 * test read from standard input, writes its result lines to standard output
 * and ends. Nothing is scheduled, no bridge link or queue is started and no
 * status events are posted.
 *
 * Standard input, in this order:
 *   1. the query line: the test's quoted tokens as the profile reader builds
 *      them, at most 8191 bytes including the line end;
 *   2. the rule line: the service-level rules in their text form (Dvc.h:
 *      records separated by 0x1D, fields by 0x1C), at most 8191 bytes; a
 *      missing rule line leaves the rules empty;
 *   3. only when the monitor enabled it (transxRegexpsEnable): the test's
 *      regular expressions as one IFO frame named "regexpcollection"
 *      (LumoSupport.h, at most 100000 payload bytes; nothing at all means no
 *      expressions).
 *
 * Standard output: one line per result element whose name does not begin
 * with "_", in element-list order, name 0x1C value LF; "totalTime" 0x1C
 * "999999" last when no element is named totalTime. A CR, LF, 0x1C or 0x1D
 * inside a name or value is written as a blank, so no value can forge a
 * line or a field.
 *
 * A query that cannot be parsed (fewer tokens than the monitor's layout
 * needs, or refused by its parseQuery), a line longer than its limit, a NUL
 * inside a line, or a regular-expression block that is present but cannot
 * be read is answered with the three lines "totalTime" 0x1C "999999",
 * "serviceLevel" 0x1C "3", "resultString" 0x1C "Parse Query Failed" and
 * exit status 1. Otherwise the test's forwarding writes the result and the
 * process ends with status 0 (1 when the result could not be written).
 *
 * The process ends with standard output flushed and through _exit: no
 * static destructor or exit handler of the program runs while threads of
 * the test may still be using what they would free.
 *
 * The query line may carry passwords: it is logged by its length only.
 *
 * A monitor offers transaction mode by setting runTransaction and
 * setTransxDefaults in its MonitorDefinition (LumoMonitor.h); one that takes
 * the regular-expression block calls transxRegexpsEnable before the test
 * runs (for example in a runTransaction of its own that then calls this
 * one).
 */
#ifndef LUMO_TRANSACTION_H
#define LUMO_TRANSACTION_H

#include <stddef.h>
#include <stdio.h>

#include "ElementList.h"
#include "QueryNode.h"
#include "RegexpCollection.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TRANSX_LINE_MAX 8191       /* bytes of an input line, line end included */
#define TRANSX_BLOCK_MAX 100000    /* payload bytes of the regular-expression frame */
#define TRANSX_FIELD_SEPARATOR '\x1C'
#define TRANSX_NO_TOTAL_TIME "999999"

/* 1 while the one-shot test runs (set and cleared by runTransaction). */
extern int transactionRunning;
/* 1 when the monitor reads the regular-expression block (transxRegexpsEnable). */
extern int transxRegexpsAllowed;

/*
 * runTransaction - the one-shot test of the registered monitor
 * (LumoMonitor.h: its layout, parseQuery and testService). Reads the input,
 * builds the query node (slot 1 "0", 2 and 3 from the token count, 5 the
 * query line with its line end, 6 "Transaction", 7 "0", 8 "TRANSX", rules,
 * regular expressions), runs parseQuery, then testService, whose forwarding
 * writes the result and ends the process with status 0.
 * Does not return after a parse failure (the three lines, status 1) or when
 * memory runs out (status 1). Returns 0 only when the test returned without
 * forwarding (Debug "Returned from testService()"); the node is freed and
 * the monitor then shuts down normally. Fits MonitorDefinition.runTransaction.
 */
int runTransaction(void);

/*
 * setTransxDefaults - gives the transaction-mode values to Profile "*",
 * ConfigFile "", MaxCCA 10, MinPoll 60, Datalog 0, DatalogFormat
 * "$lookupTime $connectTime $responseTime $downloadTime", Domain "",
 * IdentifierChecksumFields "", DatalogNameFormat "day", PreviousFields
 * "NONE", ConfigurationCheckInterval 1, NewProfileCheckMultiple 10 and
 * Pause 200, replacing what the properties file or the command line gave.
 * A value that cannot be set logs Error "Failed to set default value for
 * property %s - %s" and the others are still set. Fits
 * MonitorDefinition.setTransxDefaults.
 */
void setTransxDefaults(void);

/*
 * transx_element - writes the result lines for `count` pairs in order: a
 * pair named "totalTime" always, any other unless its name begins with "_";
 * then "totalTime" 0x1C "999999" when no totalTime pair was written. Pairs
 * with a null name or value are skipped. Each line is written whole.
 * Returns 1; 0 when standard output refused the bytes. Called by
 * forwarding (LumoForward.h) in transaction mode.
 */
int transx_element(list_pairs *pairs, int count);

/*
 * transxWriteParseFailure - writes the three parse-failure lines to standard
 * output. Returns 0, or -1 when they could not be written.
 */
int transxWriteParseFailure(void);

/*
 * transxExit - ends the process: flushes standard output, standard error
 * and the message log, then _exit(status). A status of 0 becomes 1 when
 * standard output could not take everything written to it (Error "Failed
 * to write the transaction result").
 */
void transxExit(int status) __attribute__((noreturn));

/*
 * transxGuardExit - from now on an exit() anywhere in the process (the
 * forwarding's exit after the result, a fatal log line) ends through
 * transxExit with exit()'s status, before any exit handler or static
 * destructor registered earlier runs. Called when the test starts and again
 * when the result is written, so the guard runs first. Returns 0, or -1
 * when the guard cannot be registered. transxUnguardExit lets exit() run
 * normally again (the test returned without forwarding).
 */
int transxGuardExit(void);
void transxUnguardExit(void);

/*
 * transxReadLine - reads one input line of at most `limit` bytes, line end
 * included (a last line without line end may have `limit` bytes), from
 * `stream`, reading nothing past its line end.
 *   line  receives a malloc'd, NUL-terminated copy with the line end kept
 *         (caller frees), or null
 * Returns TRANSX_LINE_OK; TRANSX_LINE_END at the end of input with nothing
 * read; TRANSX_LINE_TOO_LONG when no line end comes within the limit and
 * the input goes on (the rest of that line is left unread);
 * TRANSX_LINE_NUL for a NUL byte inside the line; TRANSX_LINE_NO_MEMORY.
 * *line is null for every result but TRANSX_LINE_OK.
 */
enum TransxLineResult {
    TRANSX_LINE_OK = 0,
    TRANSX_LINE_END = 1,
    TRANSX_LINE_TOO_LONG = 2,
    TRANSX_LINE_NUL = 3,
    TRANSX_LINE_NO_MEMORY = 4
};
int transxReadLine(FILE *stream, size_t limit, char **line);

/* ---- Regular-expression block module (a property module, PropertyTable.h) ----
 *   transxRegexpsDefine   nothing to define; 0
 *   transxRegexpsEnable   the monitor reads the block (transxRegexpsAllowed
 *                         = 1); 0
 *   transxRegexpsEnabled  1 when allowed, else 0
 *   transxRegexpsRead     reads the block from standard input into the
 *                         node's regular expressions (slot 19): 0 with a
 *                         collection, or with none when the input has ended
 *                         (Debug "NULL REGEXP collection received"); 1 when
 *                         the block is not allowed (nothing read); -1 when
 *                         a block is present but is not a readable frame or
 *                         collection (Error "Failed to read the regular
 *                         expression block"; the node keeps no collection)
 *   transxRegexpsTerm     0
 * transxRegexpsReadFrom is transxRegexpsRead on another stream.
 */
int transxRegexpsDefine(void);
int transxRegexpsEnable(void);
int transxRegexpsEnabled(void);
int transxRegexpsRead(QueryNode *node);
int transxRegexpsReadFrom(QueryNode *node, FILE *stream);
int transxRegexpsTerm(void);

/* ---- The regular-expression collection as an IFO frame ---- */

/* A new frame named "regexpcollection" holding the collection's flat form
 * (RegexpCollection.h), which the caller frees; null for no collection or
 * when memory runs out. */
unsigned char *regexpCollectionToBlob(const RegexpCollection *collection);

/* A new collection from a frame (readIfoBlob or regexpCollectionToBlob);
 * null for no frame, a length word of 0, a payload that
 * regexpCollectionReadPayload refuses, or when memory runs out. The frame
 * stays the caller's. */
RegexpCollection *regexpCollectionFromBlob(const unsigned char *frame);

#ifdef __cplusplus
}
#endif
#endif
