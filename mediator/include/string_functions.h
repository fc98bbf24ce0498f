/*
 * String helpers. Functions that write into a caller's buffer take its size
 * and never write past it; a result that does not fit is refused whole.
 */
#ifndef CONDUIT_STRING_FUNCTIONS_H
#define CONDUIT_STRING_FUNCTIONS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Joins the texts with the separator into out. Returns the length the text
 * had before its final separator was removed (0 for an empty array), or -1
 * (out empty) when it does not fit in `size` bytes.
 */
int sf_joinArray(const char *const *texts, int count, char separator, char *out, size_t size);
/* Copies `length` bytes of text and a terminator into out; 0, or 1 (out empty) when they do not fit in size bytes. */
int sf_copyBounded(char *out, size_t size, const char *text, size_t length);
/* 1 or 0; an empty prefix/suffix always matches, a longer one never. */
int sf_startsWith(const char *text, const char *prefix);
int sf_endsWith(const char *text, const char *suffix);
/* Copies in to out with every `c` replaced by `replacement` (literally); 0, or 1 (out empty) when it does not fit. */
int sf_replaceCharInString(char c, const char *replacement, const char *in, char *out, size_t size);
/* Replaces every `c` by `with` in place. */
void sf_replaceCharInSameString(char c, char with, char *text);
char *stringToLower(char *text);
char *stringToUpper(char *text);
/* 1 when an element equals the text byte for byte. */
int isStringMemberOfArray(const char *text, const char *const *texts, int count);
/* New array (free()) of the indexes of texts that are members of the set, ended by -1; null without memory. */
int *buildStringIndicesArray(const char *const *texts, int count, const char *const *set, int set_count);
/* Sorts in place by byte order. */
void sortStringArray(char **texts, int count);
/* New array of new copies (free each and the array); null without memory. */
char **sf_duplicateStringArray(const char *const *texts, int count);

#ifdef __cplusplus
}
#endif
#endif
