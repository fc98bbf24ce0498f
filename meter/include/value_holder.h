/*
 * Value holders: one value written in a record file, kept with a numeric
 * shadow so that numeric operands need no parsing per event.
 *
 *   text        type               string         notes
 *   "abc"       literal (0)        "abc"
 *   "$from"     token (1)          "from"         read from the event's token set
 *   "@MeterName" constant (2)      "MeterName"    resolved where templates are built
 *   "$$5"       literal            "$5"           a doubled sign writes the sign
 *   "@@x"       literal            "@x"
 *
 * Numbers: the shadow of a text, and the number of a token's value, is the
 * decimal number at the start of the text: optional white space, an optional
 * sign, digits with an optional fraction and exponent; anything after it is
 * ignored and a text without one reads 0. Hexadecimal is not read ("0x10"
 * is 0) and neither are "inf" or "nan" ("inf" is 0). The text "NAN" in any
 * case, and nothing else, is the missing-value number FLT_MAX.
 *
 * Results: 0 success, 1 failure.
 */
#ifndef VEXO_VALUE_HOLDER_H
#define VEXO_VALUE_HOLDER_H

#include <stddef.h>

#include "name_value.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { VALUE_HOLDER_LITERAL = 0, VALUE_HOLDER_TOKEN = 1, VALUE_HOLDER_CONSTANT = 2 };
#define VALUE_HOLDER_SIZE 512 /* at most 511 characters */

typedef struct value_holder {
    int type;
    char string[VALUE_HOLDER_SIZE];
    double numeric;
} value_holder;

/* "NULL": the text given for a token that is not set. */
extern const char *const gValueHolderNull;

/* Fills the holder; 1 (empty literal, shadow 0) for a null or empty text or a lone "$" or "@". Texts are cut to 511. */
int value_holder_create_from_string(const char *text, value_holder *holder);
/* A literal of "%f" of the number, with the number as its shadow; 0. */
int value_holder_create_from_float(double number, value_holder *holder);

/* Token reference: the token's value or null when it is not set; else the holder's string. */
const char *value_holder_evaluate_string_quick(name_value_pair_container *tokens, const value_holder *holder);
/* As above with "NULL" in place of null. */
const char *value_holder_evaluate_string_quick_not_null(name_value_pair_container *tokens,
                                                        const value_holder *holder);
/* Token reference: *out the value, 1 and null when not set; else *out the string and 0. */
int value_holder_evaluate_string(name_value_pair_container *tokens, const value_holder *holder, const char **out);
/* Token reference: FLT_MAX for "NAN", else the number of its value, 0; not set: 0.0 and 1. Else the shadow, 0. */
int value_holder_evaluate_float(name_value_pair_container *tokens, const value_holder *holder, double *out);
/* value_holder_evaluate_float, 0.0 when it fails. */
double value_holder_evaluate_quick_float(name_value_pair_container *tokens, const value_holder *holder);
/* "%s", "$%s", "@%s" or "ERROR" into buffer (size bytes, cut when longer); returns buffer. */
char *value_holder_pretty_print(const value_holder *holder, char *buffer, size_t size);
int value_holder_get_type(const value_holder *holder);
/* *out = the string; returns the type. */
int value_holder_evaluate_string_no_context(const value_holder *holder, const char **out);
/* *out = the shadow; returns the type. */
int value_holder_evaluate_float_no_context(const value_holder *holder, double *out);

#ifdef __cplusplus
}
#endif
#endif
