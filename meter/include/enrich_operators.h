/*
 * Enrichment operators: the state and computation behind the "conditional",
 * "function", "math", "string", "assign" and "dump" entries of the ENRICH
 * rules, and the comparison every rule filter uses.
 *
 * Each initialiser fills a zeroed state record from the configured word
 * (compared without regard to case): 0 success, 1 unknown word (logged; the
 * state then says "unknown" and computes a comparison that never holds,
 * "NULL", 0 or the empty text). Result buffers hold ENRICH_RESULT_SIZE bytes
 * (at most 511 characters). Finalisers release nothing: the caller frees the
 * state record. No locks; the random generator is one per process.
 */
#ifndef VEXO_ENRICH_OPERATORS_H
#define VEXO_ENRICH_OPERATORS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ENRICH_RESULT_SIZE 512

/* ---- Comparison: [!]eq cmp gt gteq lt lteq contains ---- */

enum { COND_UNKNOWN = 0, COND_EQ, COND_CMP, COND_GT, COND_GTEQ, COND_LT, COND_LTEQ, COND_CONTAINS };

typedef struct cond_enrich_root {
    int negate;    /* 1 without a leading "!", 0 with one */
    int _operator; /* COND_* */
} cond_enrich_root;

int initialise_conditional_enrich(cond_enrich_root *root, const char *op);
/* 0 when the comparison holds (after negation), else 1. eq/gt/... compare numbers as atof reads them. */
int conditional_enrich(const cond_enrich_root *root, const char *a, const char *b);
/* The operator's symbol ("!=", "eq", ">", "contains", "?") into buffer (>= 16 bytes); returns buffer. */
char *dump_conditional_enrich(const cond_enrich_root *root, char *buffer);
void finalise_conditional_enrich(cond_enrich_root *root);

/* ---- Functions on addresses and names (no name resolution) ---- */

enum {
    FUNC_UNKNOWN = 0, FUNC_IP = 1, FUNC_HOST = 2, FUNC_DOMAINIP = 3, FUNC_DOMAINHOST = 4,
    FUNC_IPNUMBER = 5, FUNC_IPSTRING = 6, FUNC_SUBNET24 = 8
};

typedef struct function_enrich_root {
    int ident; /* FUNC_* */
} function_enrich_root;

/* The context is not read (may be null). */
int initialise_function_enrich(void *context, function_enrich_root *root, const char *name);
/*
 * The function of `param` into result (ENRICH_RESULT_SIZE bytes); "NULL"
 * when it does not apply. IPSTRING reads the decimal text with strtoll and
 * uses its low 32 bits. Returns result.
 */
char *function_enrich(const function_enrich_root *root, const char *param, char *result);
void finalise_function_enrich(function_enrich_root *root);

/* ---- Arithmetic ---- */

enum {
    MATH_UNKNOWN = 0, MATH_ADD, MATH_SUBTRACT, MATH_MULTIPLY, MATH_DIVIDE, MATH_MINIMUM, MATH_MAXIMUM,
    MATH_AVERAGE, MATH_PERCENTAGE, MATH_RANDOM
};

typedef struct math_enrich_root {
    int _operator; /* MATH_* */
} math_enrich_root;

/* A "random" operator also seeds the generator with the time in seconds. */
int initialise_math_enrich(math_enrich_root *root, const char *op);
/*
 * The operation on a and b. random: a whole number uniform in [low, high],
 * low and high being a and b cut toward zero to 32-bit integers (swapped
 * when high < low); one generator value is drawn and discarded first, then
 * values are drawn until one falls inside the range without bias.
 */
double math_enrich(const math_enrich_root *root, double a, double b);
/* The operator word, "?" for random and unknown, into buffer (>= 16 bytes); returns buffer. */
char *dump_math_enrich(const math_enrich_root *root, char *buffer);
void finalise_math_enrich(math_enrich_root *root);

/* Park-Miller minimal standard generator: seed (low 31 bits; 0 becomes 1) and next value (1..2^31-2). */
void math_enrich_seed(uint32_t seed);
int32_t math_enrich_next_random(void);

/* ---- Strings: cat, remainder ---- */

enum { STRING_OP_UNKNOWN = 0, STRING_OP_CAT = 1, STRING_OP_REMAINDER = 2 };

typedef struct string_enrich_root {
    int _operator;
} string_enrich_root;

int initialise_string_enrich(string_enrich_root *root, const char *op);
/* cat: a then b; remainder: the rest of a after a leading b, else empty; cut to 511. Returns result. */
char *string_enrich(const string_enrich_root *root, const char *a, const char *b, char *result);
char *dump_string_enrich(const string_enrich_root *root, char *buffer);
void finalise_string_enrich(string_enrich_root *root);

/* ---- Assignment ---- */

typedef struct assign_enrich_root {
    int _operator;
} assign_enrich_root;

int initialise_assign_enrich(assign_enrich_root *root);
/* A copy of a (cut to 511). Returns result. */
char *assign_enrich(const assign_enrich_root *root, const char *a, char *result);
char *dump_assign_enrich(const assign_enrich_root *root, char *buffer);
void finalise_assign_enrich(assign_enrich_root *root);

/* ---- Dump to a file ---- */

typedef struct dump_enrich_root {
    char filename[512]; /* full path; empty when the name was refused */
} dump_enrich_root;

/* filename := fixfile(name). 0; 1 when the name is refused ("..", too long, empty). */
int initialise_dump_enrich(dump_enrich_root *root, const char *name);
/*
 * Appends text and a newline to the file (created 0640, a symbolic link
 * refused), opened and closed on every call. CR and LF inside the text are
 * left out, so no value can add a line. An unwritable file is logged.
 */
void do_dump_enrich(const char *path, const char *text);
void finalise_dump_enrich(dump_enrich_root *root);

#ifdef __cplusplus
}
#endif
#endif
