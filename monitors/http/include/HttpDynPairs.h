/*
 * Transaction-mode dynamic name/value pairs.
 *
 * A caller that drives a web transaction one step per invocation carries
 * values from one step's responses into the next step's requests through two
 * special name-value tokens of the query:
 *
 *   DynName(sid;page;)        names whose values this step captures from the
 *                             page it receives (Location header lines and the
 *                             body lines of HTML pages);
 *   DynNVP(sid~A1;page~2;)    pairs, as captured by an earlier step, that this
 *                             step sends: a pair that the page's discovered
 *                             form or a "name=value" token already names
 *                             replaces that value in the POST body; the other
 *                             pairs go into the main page's request target as
 *                             a query string.
 *
 * The captured pairs leave the step as the page metric "DynNVP", in the form
 * of the DynNVP token's contents ("sid~A1;page~2;"), so the caller can pass
 * them on unchanged.
 *
 * Lists are container lists (List.h) of DynamicNvp items; every text in an
 * item is malloc'd and owned by the item. Free a list with freeDynamicNVPs.
 *
 * Captured values may be secrets (session identifiers): nothing here logs a
 * value, only names and lengths.
 */
#ifndef LUMO_HTTP_DYN_PAIRS_H
#define LUMO_HTTP_DYN_PAIRS_H

#include "HttpPage.h"
#include "List.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The longest "DynNVP" text dumpDYNContent produces (characters). */
#define DYN_CONTENT_MAX 1023

/* One pair; a container-list item (ListAlloc). */
typedef struct DynamicNvp {
    char *name;   /* owned */
    char *value;  /* owned; null until a value is known */
    int used;     /* 1 once the form or a name=value token names the pair */
} DynamicNvp;

/*
 * parseDYN - appends one DynamicNvp per item of the `keyword` list found in
 * `token` to `list`. Only the first occurrence of the keyword counts, and it
 * must be followed directly by "(".
 *   keyword  "DynNVP": items "name~value;" (value may be empty);
 *            "DynName": items "name;" (value none)
 * The list ends at a ")" directly after an item's ";", at the end of the
 * token, or at an item that lacks its "~" (DynNVP) or ";" before the end.
 * An item with an empty name is skipped.
 * Returns 0; -1 when the token has no keyword (Debug "No Dynamic NVPs
 * defined"), no "(" follows it (Error "parseDYN: No Opening bracket in the
 * dynNVP definition"), or memory runs out (Error "parseDYN: Can't allocate
 * list on NVPs - Out of memory"; the items made so far stay in the list).
 */
int parseDYN(const char *token, const char *keyword, List list);

/*
 * captureDYN - offers one line (a "Location:" header line or a body line,
 * without its line end) to every item of `list` that has no value yet.
 * An occurrence of the item's name (exact case) counts when
 *   - it stands at the start of the line or after "?", "&", a double quote,
 *     a single quote or "/", and
 *   - the name ends there (the next character is not a letter, digit, "_",
 *     "-" or "."), so "sid" is not found inside "xsid" or "sidx";
 * the first occurrence on the line that counts is used. The value is the
 * text after the next "=" (searched from the name onwards), without one
 * opening quote, up to the first "&", ";", quote, "?", control byte or the
 * end of the line. A line without "=" after the name captures nothing. The
 * first value captured for a name stays (for the whole response).
 * Returns 0; -1 for a missing or empty list, or when memory runs out (Error
 * "Can't allocate memory for Dynamic Content - Out of Memory").
 */
int captureDYN(const char *line, List list);

/*
 * dumpDYNContent - writes every item with a name and a value as
 * name "~" value ";" in list order into a new text (*out, caller frees). The
 * text holds at most DYN_CONTENT_MAX characters: a pair that would pass the
 * limit is left out together with every pair after it (Warning naming the
 * number of pairs left out), so the text always ends at a whole pair.
 * Items without a value are left out. *out may be "".
 * Returns 0; -1 (Debug "dumpDYN: No Dynamic NVPs to forward (7)", "(8)" or
 * "(9)") for a missing list, an empty list or a list without a first item,
 * or when memory runs out (Error "Can't allocate memory for DynNVP token -
 * Out of memory"); *out is then null.
 */
int dumpDYNContent(List list, char **out);

/*
 * dumpDYN - sets the used flag of every item whose name equals (exactly)
 * the name of a field of the page's discovered form, or the part before the
 * first "=" of any of the query's name-value tokens that holds "=".
 *   page  may be null or have no query or form: those sources then name
 *         nothing
 * Returns 0; -1 (Debug "dumpDYN: No Dynamic NVPs to forward (4)", "(5)" or
 * "(6)") for a missing list, an empty list or a list without a first item.
 */
int dumpDYN(List list, PageBlock *page);

/*
 * appendDYNToPath - the request target with the pairs added, as a new text
 * in *out (caller frees).
 *   path  the target to extend; null means the page's URL
 * For any page other than the main page the result is `path` unchanged. For
 * the main page it is `path`, then "?" (or "&" when `path` already holds a
 * "?"; nothing when it already ends in "?" or "&"), then every item whose
 * used flag is 0 and that has a value, as name "=" value, joined by "&".
 * Names and values are percent-encoded: every byte other than a letter, a
 * digit, "-", ".", "_", "~" and "+" becomes "%XX", except a "%" that already
 * starts a "%XX" escape (a value captured from a link arrives encoded and is
 * sent as it came). When no pair is left to add the result is `path`
 * unchanged, never a path ending in a lone "?".
 * Returns 0; -1 for a missing list, an empty list or a list without a first
 * item (Debug "dumpDYN: No Dynamic NVPs to forward (1)", "(2)" or "(3)"), for
 * a missing page or path, or when memory runs out; *out is then null.
 */
int appendDYNToPath(List list, char **out, PageBlock *page, const char *path);

/* Frees an item's name, value and the item. A missing name or value logs
 * Debug "freeNVPnode(): mynvp->name is NULL" / "freeNVPnode(): mynvp->value
 * is NULL"; a missing item logs Error "freeNVPnode(): mynvp is NULL". */
void freeNVPnode(DynamicNvp *item);

/* Destroys *holder with every item (freeNVPnode) and sets it to null. A
 * missing list logs Information "freeDynamicNVPs(): NVP is NULL". */
void freeDynamicNVPs(List *holder);

/* ---- The page fetch's calls (the dynamic-pair hooks of HttpPage.h) ----
 * Only meant for transaction mode; the request builder and the response
 * reader check that before they call. */

/* The capture list of the query's "DynName" tokens for one response, or null
 * when the query names nothing to capture. Pass every "Location:" header line
 * and every body line of an HTML page to httpDynamicCaptureLine, then end
 * with httpDynamicCaptureFinish (also when the reading fails). */
void *httpDynamicCaptureStart(PageBlock *page);
void httpDynamicCaptureLine(void *capture, const char *line);
/* Frees the capture and returns its dumpDYNContent text (caller frees; ""
 * when nothing was captured), or null for a null capture or out of memory.
 * Post it as the page metric "DynNVP" when it is longer than 2 characters. */
char *httpDynamicCaptureFinish(void *capture);

/*
 * httpDynamicRequestTarget - the request target of `page` with the query's
 * DynNVP pairs that neither the form nor a name=value token names.
 * Returns 1 with *rebuilt a new text (caller frees); 0 when nothing is added
 * (no DynNVP pairs, not the main page, every pair named elsewhere; *rebuilt
 * stays null); -1 when memory runs out.
 */
int httpDynamicRequestTarget(PageBlock *page, const char *target, char **rebuilt);

/*
 * httpDynamicFormPairs - parses the DynNVP `tokens` (count of them), marks
 * the pairs that the page's form or the query's name=value tokens name, and
 * hands each marked pair that has a value to sink (name and value as
 * captured, not encoded; the body builder encodes them).
 * Returns 0; -1 when memory runs out (pairs handed on before stay handed).
 */
int httpDynamicFormPairs(PageBlock *page, const char *const *tokens, int count, HttpFormPairSink sink,
                         void *context);

#ifdef __cplusplus
}
#endif
#endif
