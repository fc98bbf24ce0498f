/*
 * The record-file language of the metering engine.
 *
 * A record file holds VHUB, ENRICH and SERVICETYPE records:
 *
 *     # comment
 *     VHUB {
 *         Source: 'web'  Port: (8080)  Hosts: (10.*.0.*)  Net: (10.0.0.0/8)
 *         Span: (1-9)    Kind: (ALL)
 *     }
 *
 * Each record is a list of named values; commas, blanks, tabs and newlines
 * separate tokens. Keywords are all upper or all lower case. Lines may end in
 * LF or CR LF; the last line needs no newline (a comment may end the file).
 *
 * Parsing hands every complete record to a record handler, in file order,
 * and every syntax error to an error handler with its line number (the line
 * holding the offending token; the last line for a file that ends too
 * early). After an error the record being built is dropped and tokens are
 * skipped up to the next record opener; a further error is reported only
 * once three tokens were accepted since the previous one.
 *
 * Limits: 64 fields a record, field names of 63 characters, values of 255.
 * A record beyond a limit is refused whole: the error handler gets
 * "record refused: ..." with the line of the offending field, and the record
 * never reaches the record handler; parsing goes on after its closer.
 *
 * Results of the readers: 0 success, 1 failure.
 */
#ifndef VEXO_RECORD_FILE_H
#define VEXO_RECORD_FILE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_FIELD_NAME_SIZE 64   /* at most 63 characters */
#define RECORD_FIELD_VALUE_SIZE 256 /* at most 255 characters */
#define RECORD_MAX_FIELDS 64

enum { RECORD_VHUB = 1, RECORD_ENRICH = 2, RECORD_SERVICETYPE = 3 };

/* Value kinds. */
enum {
    VALUE_ADDRESS_MASK = 1, /* (1.2.3.4/24) */
    VALUE_ADDRESS = 2,      /* (1.*.3.4), (DEFAULT) */
    VALUE_NUMBER = 3,       /* (10), (k10) */
    VALUE_ALL = 4,          /* (ALL) */
    VALUE_RANGE = 5,        /* (1-9) */
    VALUE_STRING = 6        /* 'text' */
};

typedef struct parsed_field {
    int field_type;
    char field_name[RECORD_FIELD_NAME_SIZE];
    char field_value[RECORD_FIELD_VALUE_SIZE]; /* as written, with its parentheses or quotes */
    int line;                                  /* the file line its value starts on */
} parsed_field;

typedef struct parsed_record {
    int record_type;
    int num_fields; /* fields + 1: read fields 0 .. num_fields - 2 */
    parsed_field fields[RECORD_MAX_FIELDS];
    int line; /* the file line of its opener */
} parsed_record;

/* The record is valid only during the call: copy what you keep. */
typedef void (*record_handler_fn)(parsed_record *record);
typedef void (*record_error_handler_fn)(const char *message, int line);

/* 1 when a handler is null or the file cannot be opened (no handler call; errno says why); else 0, also after
 * errors. */
int pull_records_from_file(const char *file_name, record_handler_fn on_record, record_error_handler_fn on_error);
/* The same over bytes in memory (for example a file already read). */
int pull_records_from_memory(const char *data, size_t length, record_handler_fn on_record,
                             record_error_handler_fn on_error);

/* ---- Value readers ---- */

/* The text without its "'" characters into buffer (size bytes); 1 for null or when it does not fit. */
int get_string(char *buffer, size_t size, const char *text);
/* Blanks and parentheses removed, then the decimal integer at the start (0 when none); 1 (out 0) for null or out of int range. */
int get_numerical_value(int *out, const char *text);
/* Blanks and parentheses removed; a first "k" (1024), "m" (1024000) or "h" (1024000000) is a factor; out = number x factor. */
int get_float_value(double *out, const char *text);
/* Blanks removed; two numbers split on "(", "-", ")"; low the smaller. 1 (both 0) when one is missing. */
int get_numerical_value_range(int *low, int *high, const char *text);
/* Blanks removed; a second character "D"/"d" ((DEFAULT)) gives 256 x 4; else four parts, "*" 256. */
int get_ip_address(int *a, int *b, int *c, int *d, const char *text);
/* Blanks removed; the address before "/" as above and the mask number after it. */
int get_special_ip_address(int *a, int *b, int *c, int *d, int *mask, const char *text);
/* Quotes removed; "I..." 3, "T..." 1, anything else 2 (any case); 1 (out 0) for null. */
int get_protocol_value(int *out, const char *text);
/* Splits an address text on "(", "." and ")" into four parts; 1 when one is missing. */
int process_ip_address(int *a, int *b, int *c, int *d, const char *text);
/* "*" gives 256, else the decimal value (0 when none). */
int process_ip_address_byte(int *out, const char *part);
/* Copies input to output (size bytes) without any `c`; 1 when it does not fit. */
int strip_char(const char *input, char *output, size_t size, char c);
/* 0 when every field of the reference has a field of the same name whose
 * kind is equal (number, ALL and range count as one kind); 1 otherwise and
 * for a record without fields. */
int check_record_for_complete_fields(const parsed_record *record, const parsed_record *reference);
/* Nothing. */
void printme(const parsed_record *record);

#ifdef __cplusplus
}
#endif
#endif
