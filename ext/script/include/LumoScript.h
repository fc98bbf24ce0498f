/*
 * libLumoScript: runs the remote-ping monitor's per-router scripts.
 *
 * A script is a Lua 5.4 chunk in a file (vdx/scripts/rping/<type>.s). It
 * runs in a sandbox: the base, string, table, math and utf8 libraries
 * without dofile, loadfile, require, print or a binary load, and of `os`
 * only time, clock and date. Nothing can start a program, open a file, load
 * a module or write to a stream. What the script sees:
 *
 *   input              table of the input pairs, name -> text
 *   output(name, v)    appends the pair name = tostring(v) to the output
 *                      list (a name set again keeps its place, new value);
 *                      a name of at most 256 bytes, a value of at most
 *                      64 KiB without a NUL byte, at most 1000 output
 *                      calls (a name set again counts again) and 1 MiB
 *                      kept in all
 *   <callback>(...)    every function registered with scriptAddCallback,
 *                      at most 1000 calls in a run, an argument of at most
 *                      64 KiB
 *   sleep(ms)          waits, cut short at the run's time limit
 *   finally(f)         f runs once the script has ended (an error or the
 *                      time limit), in the last part of the limit kept for
 *                      clean-up: a quarter of it, at most 3 s; the
 *                      script's own part ends that much earlier. It does
 *                      not run when the limit ends the run inside one long
 *                      library call (a pattern search that backtracks, a
 *                      huge string.rep or table.move): the instruction
 *                      count cannot interrupt such a call, so the runner is
 *                      killed 500 ms past the limit
 *   snmp.session{peer=, port=, community=, version="2c"|"1",
 *                timeout=ms, retries=n}
 *                      an SNMP session (net-snmp single-session API),
 *                      a community of at most 256 bytes, with
 *                        s:get(oid)            -> value, type
 *                        s:getnext(oid)        -> oid, value, type
 *                        s:set{{oid, t, v}, ...}  one request; t is the
 *                                              net-snmp type letter, one
 *                                              of i u s x d o a t (any
 *                                              other fails the call); at
 *                                              most 128 variables, a
 *                                              value's text of at most
 *                                              16 KiB and 64 KiB of OIDs
 *                                              and values
 *                        s:close()
 *                      an OID's text is at most 4 KiB; a session closed
 *                      while a call is under way (by the script's
 *                      metamethods or finalisers) fails that call
 *                      values: numbers for integer types, texts for octet
 *                      strings, dotted texts for OIDs and addresses;
 *                      noSuchObject, noSuchInstance and endOfMibView give
 *                      nil and the exception's name; no answer or an
 *                      error status raises a Lua error naming the OID.
 *
 * Every run is bounded. It runs in a process of its own, the program
 * lumo_script_runner in the bin folder beside the library's lib folder,
 * started for the run and ended at its time limit (time_limit_ms) whatever
 * the script does: loops, sleeps, agents that do not answer, finalisers and
 * error handlers that loop, long library calls. The interpreter's memory,
 * the outputs and net-snmp's memory (each open session, and a request in
 * flight with the largest response net-snmp can parse) together are
 * capped at 64 MiB, the interpreter's counted as what the allocator holds
 * for each block (its usable size and header), not what was asked for;
 * the runner has limits of CPU time and address space besides. Callbacks
 * run in the caller's process, on the thread that called scriptParse.
 *
 * Threads: each run has its own runner; contexts may run on several
 * threads at once.
 *
 * Lists: the input and output lists are container lists (List.h) of
 * ScriptPair items allocated with the program's ListAlloc; names and values
 * are malloc'd texts. The program that loads this library provides the
 * container functions.
 */
#ifndef LUMO_SCRIPT_H
#define LUMO_SCRIPT_H

#include "List.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One name/value pair; the layout of the monitors' element pairs. */
typedef struct ScriptPair {
    char *name;
    char *value;
} ScriptPair;

/* Time limit of a run when the caller sets none (milliseconds). */
#define SCRIPT_DEFAULT_TIME_LIMIT_MS 600000L

struct ScriptState;

/*
 * A caller's mask: `text` with the caller's secrets hidden, as a malloc'd
 * text; null when that cannot be done (the text is then left out). `data`
 * is the context's mask_data. The library calls it on what a run produced
 * (the script's error text, what the runner wrote to its standard error)
 * before it cuts that to its bound, never on its own words (the time
 * limit, memory, "the script ended abnormally", ...).
 */
typedef char *(*ScriptMask)(const char *text, void *data);

/* Most of a script's error text kept in `error` (bytes). */
#define SCRIPT_ERROR_MAX 4096
/* The mask is handed this many bytes past each bound: a secret of up to
 * this length that stands across a bound is masked whole before the cut. */
#define SCRIPT_SECRET_MAX 256

/*
 * A script context. The first three fields are what the caller reads:
 *   error          after a failed scriptParse: malloc'd error text, or null
 *   input          pairs the caller adds before scriptParse
 *   output         the script's output pairs in order; the caller may take
 *                  (unlink and free) them
 *   time_limit_ms  bound of the run; 0 means SCRIPT_DEFAULT_TIME_LIMIT_MS
 *   diagnostics    after scriptParse: what the run's runner wrote to its
 *                  standard error (a sanitizer's report, a library's
 *                  complaint: a fault of the runner, never the script's
 *                  own text), malloc'd: "runner PID: " and at most
 *                  SCRIPT_DIAGNOSTICS_MAX bytes of it (masked, NUL bytes
 *                  as \0), then " [N more bytes left out]" when there was
 *                  more; null when it wrote nothing
 *   mask           null, or the caller's mask (ScriptMask) for what the
 *   mask_data      run produces, and its data
 * `state` is the library's own.
 */
typedef struct ScriptContext {
    char *error;
    List input;
    List output;
    long time_limit_ms;
    char *diagnostics;
    ScriptMask mask;
    void *mask_data;
    struct ScriptState *state;
} ScriptContext;

/* Most of a runner's standard error kept in `diagnostics` (bytes). */
#define SCRIPT_DIAGNOSTICS_MAX 8192

/*
 * A callback a script can call. `handle` identifies the call, `text` is
 * the script's argument (converted to text), `slot` receives the result
 * through makeTokenHandler. Returns 1 for success; any other value raises a
 * script error.
 */
typedef int (*ScriptCallback)(void *handle, const char *text, void *slot);

/*
 * Initialise_Mib_Processing - keeps the MIB directory for the runs: a
 * runner prepares net-snmp when its script opens a session, reading no
 * configuration files and persisting nothing, and loads the MIB files of
 * `mibdir` (null: net-snmp's default directories) so scripts may name
 * objects. Later calls do nothing. Returns 1.
 */
int Initialise_Mib_Processing(const char *mibdir);

/*
 * scriptStart - a new context for the script at `path`: the file is opened
 * relative to its folder without following a symbolic link, must be a
 * regular file of at most 1 MiB; it is compiled (text only) when it runs.
 * `flags` must be 0.
 * Returns the context, or null when the file cannot be opened or read, or
 * memory runs out. A script that does not compile gives a context whose
 * scriptParse fails with the compiler's message.
 */
ScriptContext *scriptStart(const char *path, int flags);

/*
 * scriptAddCallback - makes `function` callable from the script as the
 * global `name` with `arguments` arguments (the text and the result slot:
 * 2). Returns 1, or 0 for a null context, name or function, an argument
 * count other than 2, or when memory runs out.
 */
int scriptAddCallback(ScriptContext *context, const char *name, ScriptCallback function,
                      int arguments);

/*
 * scriptParse - runs the script once with the input pairs. Returns 1 for a
 * run that ended without error; 0 otherwise with context->error set
 * ("time limit of N ms reached", "not enough memory", the Lua error text or
 * the compiler's message (masked, then at most SCRIPT_ERROR_MAX bytes),
 * "the script ended abnormally", ...), or null when the script raised an
 * error value that is not a text or the mask failed. Output pairs set
 * before an error stay in the output list.
 */
int scriptParse(ScriptContext *context);

/* scriptEnd - frees the context, its lists and their
 * pairs, and the error text. Null is allowed. */
void scriptEnd(ScriptContext *context);

/*
 * makeTokenHandler - delivers a callback's result: a copy of `text` becomes
 * the value the script's call returns. `handle` and `slot` are those the
 * callback received. Returns 1, or 0 for a handle or slot that is not a
 * running call's, or when memory runs out.
 */
int makeTokenHandler(void *handle, void *slot, const char *text);

#ifdef __cplusplus
}
#endif
#endif
