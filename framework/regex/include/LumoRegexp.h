/*
 * Regular expressions for page contents.
 *
 * Syntax: an expression is zero or more branches separated by "|" and matches
 * what any branch matches, the first branch that leads to a match being
 * taken. A branch is zero or more pieces; a piece is an atom optionally
 * followed by "*" (0 or more), "+" (1 or more) or "?" (0 or 1), each as long
 * as possible. An atom is "(expression)", "." (any character), "^" (start of
 * the text), "$" (end of the text), a bracket list "[...]" ("[^...]" for the
 * complement; "a-z" a range; "]" or "-" first and "-" last stand for
 * themselves), "\" and any character (that character), or any other single
 * character. Special characters: ^ $ . [ ( ) | ? + * \. There are no counted
 * repetitions, classes or back-references. At most 9 parenthesised groups.
 *
 * Matching takes time linear in the text whatever the expression, so texts
 * from remote servers cannot stall a test.
 *
 * Errors are written as "regexp(3): <message>\n" to standard error and the
 * call fails. The messages: "NULL argument to regcomp", "regexp too big",
 * "out of space", "too many ()", "unterminated ()", "unmatched ()",
 * "*+ operand could be empty", "nested *?+", "invalid [] range",
 * "unmatched []", "?+* follows nothing", "trailing \", "NULL argument to
 * regexec", "corrupted regexp" (not a compiled expression), "regexp
 * corruption" and "corrupted pointers" (a damaged compiled expression).
 *
 * A compiled expression is read-only while matching: several threads may use
 * the same one at once.
 */
#ifndef LUMO_REGEXP_H
#define LUMO_REGEXP_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Groups reported by LumoRegExecSpans: 0 the whole match, 1..9 the groups. */
#define LUMO_REG_NSUBEXP 10

/* A compiled expression: one block allocated with malloc (LumoRegComp) or the
 * caller's allocation function (LumoRegCompAlloc). Its first byte is the
 * marker 156; the rest is internal. */
typedef struct LumoRegexp LumoRegexp;

/* Where a group matched: byte offsets into the text, -1 when it took no part. */
typedef struct LumoRegSpan {
    long start;
    long end;
} LumoRegSpan;

/*
 * Compiles `expression`. Returns the compiled form, which the caller releases
 * with LumoRegFree, or null after an error (reported as above).
 */
LumoRegexp *LumoRegComp(const char *expression);

/*
 * As LumoRegComp, but the compiled form is one block obtained from
 * `allocate(size)`; the caller releases it with the matching free function.
 * `allocate` returning null gives "out of space".
 */
LumoRegexp *LumoRegCompAlloc(const char *expression, void *(*allocate)(size_t));

/* Releases a form made by LumoRegComp; null is ignored. */
void LumoRegFree(LumoRegexp *compiled);

/*
 * 1 when the expression matches somewhere in `text` (only at its start when
 * the expression begins with "^"), else 0. Null arguments give "NULL argument
 * to regexec"; a block that is not a compiled expression gives "corrupted
 * regexp"; both return 0.
 */
int LumoRegExec(const LumoRegexp *compiled, const char *text);

/*
 * As LumoRegExec, and on a match fills spans[0..LUMO_REG_NSUBEXP-1]: the
 * leftmost match, and among the matches starting there the one that prefers
 * earlier branches and longer repetitions, with the span of each group.
 */
int LumoRegExecSpans(const LumoRegexp *compiled, const char *text,
                     LumoRegSpan spans[LUMO_REG_NSUBEXP]);

#ifdef __cplusplus
}
#endif
#endif
