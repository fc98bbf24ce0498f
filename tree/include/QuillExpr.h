/*
 * Arithmetic expressions over a Quill tree.
 *
 *   exp: exp + exp | exp - exp | exp * exp | exp / exp | ( exp ) | NUMBER | PATH
 *
 * "*" and "/" bind tighter than "+" and "-", all four are left-associative,
 * there is no unary minus. NUMBER is digits, optionally "." and digits. PATH
 * is "$" and a property path of Quill_getPropertyByPath (node path, "@",
 * name), made of letters, digits and the characters _ . / @ [ ] : ("/"
 * only inside the node path before "@"; elsewhere, like "-", it is the
 * operator). Blanks, tabs and line ends separate tokens; other characters
 * are ignored.
 *
 * A PATH names a text property (the operand is its text), a number property
 * (its number) or nothing (an undefined operand). An operator takes both
 * operands' numeric values (see QuillExpressionResult_getNumericValue; an
 * undefined operand counts 0) and gives a long double. The whole expression's
 * result is the value of its top expression, so a lone PATH keeps its kind.
 *
 * Evaluations keep no shared state and may run in several threads at once.
 */
#ifndef LUMO_QUILLEXPR_H
#define LUMO_QUILLEXPR_H

#include "Quill.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    NEXPR_EMPTY = 0,
    NEXPR_UNDEFINED = 1,
    NEXPR_LONG_DOUBLE = 2,
    NEXPR_STRING = 3,
    NEXPR_ERROR = 4,
    NEXPR_MAX = 5
} QuillExpressionResultType;

typedef struct {
    QuillExpressionResultType type;
    union {
        long double number; /* NEXPR_LONG_DOUBLE */
        char *string;       /* NEXPR_STRING */
    } value;
    int isduplicate; /* 1 when value.string belongs to the result */
} QuillExpressionResult;

/* The parser's parameter: one evaluation. */
typedef struct {
    const char *expression;
    int errorflag;
    QUILLHANDLE n; /* paths are resolved in this node */
    QuillExpressionResult *result;
} QuillExpression;

/*
 * Evaluates expression with paths resolved in node (node may be null: every
 * path is then undefined). Returns a new result: NEXPR_LONG_DOUBLE,
 * NEXPR_STRING (an own copy of the property's text), NEXPR_UNDEFINED, or
 * NEXPR_ERROR for any scanner or syntax error (a null or empty expression
 * included). Null only when the result cannot be allocated. Free it with
 * QuillExpressionResult_destroy.
 */
QuillExpressionResult *QuillExpression_evaluate(const char *expression, QUILLHANDLE node);

/*
 * The number of a NEXPR_LONG_DOUBLE result; for NEXPR_STRING the text read
 * as a long double ("%Lf"), 0 when it does not read; 0 for the others.
 */
long double QuillExpressionResult_getNumericValue(const QuillExpressionResult *result);

/* Frees an owned text and the result, clears *result; null is ignored. */
void QuillExpressionResult_destroy(QuillExpressionResult **result);

/* Non-zero turns scanner and parser traces on standard output on, 0 off. */
void QuillExpression_setDebugMode(int flag);

/* Marks the evaluation's result NEXPR_ERROR (trace "DEBUG: PARSER: parse error %s\n" when debugging). */
void QuillExpressionerror(QuillExpression *param, const char *message);

#ifdef __cplusplus
}
#endif
#endif
