/*
 * The profile reader: turns one profile XML file into a list of query nodes
 * (QueryNode.h), one per active test element, for the monitor whose token
 * layout it is given. It also provides the value checks that the monitors'
 * query parsers use.
 *
 * The file is read with expat in blocks. Text that expat hands over in
 * several pieces is joined per element before it is decoded (Base64 `crypt`
 * fields) or checked; a `crypt="true"` attribute applies to the element that
 * carries it. Proxy-details tokens always go to the layout's proxy positions,
 * wherever `proxydetails` stands among the children of a test element.
 *
 * A field's text goes into its token of the query text as written in the
 * profile, with the profile's "^" escapes ("^^" for a "^", "^\"" for a quote):
 * a query parser drops each "^" and keeps the character after it. Only what
 * would end the token early is escaped by the reader (a quote that no "^"
 * escapes, a "^" at the very end), so any field text stays one token.
 *
 * Nothing here logs field, parameter or token values (they may hold
 * passwords); messages name the element or the parameter and give lengths.
 */
#ifndef LUMO_PROFILE_READER_H
#define LUMO_PROFILE_READER_H

#include <stddef.h>
#include <stdio.h>

#include "List.h"
#include "QueryNode.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PROFILE_BLOCK_SIZE 8192      /* bytes handed to expat per read */
#define PROFILE_QUERY_MAX 16383      /* characters of a test's collected tokens */
#define PROFILE_TEXT_MAX 4095        /* description, oid group name, datalog path */
#define PROFILE_QUERY_LIMIT 4096     /* a rewritten query text stays below this */
#define PROFILE_NVP_LIMIT 8192       /* the name-value part while it is built */
#define PROFILE_TOKEN_SIZE 4096      /* room of one token when splitting */

/*
 * xml_read_config - reads the profile in `file` (open for reading, positioned
 * at its start; the caller closes it).
 *   profile  the profile name (slot 8; null gives "")
 *   path     the file path (slot 6; null gives "")
 *   layout   the monitor's token layout; its type_name names the section
 *            ("https"), test ("httpselement") and fields ("httpsfields")
 *            elements
 * First a contact pass reads the first `contact` element; the file is then
 * rewound (also after a failed contact pass) and the main pass reads the
 * tests of the first section element. Each active test becomes a node
 * (init_query_node with tally = token count + layout->tally_base) holding
 * the query text, file, element counter, profile, description, contact block,
 * rules, regular expressions (when the layout keeps them) and datalog path.
 * A test with fewer main tokens than the layout needs is refused with Error
 * "Parse error in config file at line %d - Not enough fields %d %d %d"
 * before any node is made; the next test is read.
 * Returns the list (possibly empty; free it with free_query_list). A parse
 * error logs Warning "Failed to parse profile's monitor details" and
 * "%s at line %d\n" (expat's text and line) and returns the tests completed
 * before the error. Null only when the list cannot be created ("Unable to
 * create query list") or an argument is null.
 */
List xml_read_config(FILE *file, const char *profile, const char *path, const QueryLayout *layout);

/* xml_read_config with another block size than 8192 (0 means 8192): expat
 * then gets the file in pieces of that many bytes. */
List xml_read_config_blocks(FILE *file, const char *profile, const char *path,
                            const QueryLayout *layout, size_t block_size);

/*
 * xml_read_contact - the contact pass on its own: fills `contact` (zeroed
 * first) with the texts of the first `contact` element's children username,
 * identifier, company, telephone, pager, notification, email and mobile (at
 * most 255 characters each) and rewinds `file` to its start.
 * Returns 0, or -1 after a parse error (Warnings "Failed to parse profile's
 * contact" and "%s at line %d\n"); the values read before it stay.
 * block_size 0 means 8192.
 */
int xml_read_contact(FILE *file, QueryContact *contact, size_t block_size);

/*
 * tokenise_query - splits the query text (core tokenizer: blank, TAB, CR, LF
 * separate; double and single quotes; "^" escapes; an unquoted token
 * beginning with "#" ends the text). Tokens beginning (any case) with
 * "cookie:", "DynName(", "DynNVP(" or "Set-Cookie:" are special; the others
 * are main tokens.
 *   query, size  the text, rewritten in place (size: its buffer's room)
 *   layout       the monitor's layout
 *   too_few      receives 1 when the test has fewer main tokens than the
 *                layout needs (then the text is left as it was), else 0
 *                (may be null)
 * Count-only layouts: returns main + special tokens. Classifying layouts:
 * the first core_tokens are core, the last proxy_tokens proxy and those
 * between name-value tokens; name-value tokens are accepted while the
 * rewritten text stays within 4095 characters (Warning "Values of form
 * parameters too long: using first %d parameters"); the text becomes core,
 * proxy, accepted name-value, special tokens, each quoted, one blank apart;
 * returns 2 + core + proxy + accepted + special tokens.
 * -1 when a token cannot be appended or the result does not fit `size`.
 */
int tokenise_query(char *query, size_t size, const QueryLayout *layout, int *too_few);

/*
 * append_token - appends `blanks` blanks, a double quote, `token` and a
 * double quote to `text` (a buffer of at least `limit` bytes) when the result
 * stays below `limit` characters, and increments *counter (may be null).
 * Returns 1, or -1 with Error lines naming the lengths (the token itself is
 * never logged).
 */
int append_token(char *text, const char *token, int *counter, int blanks, size_t limit);

/*
 * decrypt_field - Base64-decodes the first `length` characters of `text`
 * (blanks and line ends are skipped). Returns the decoded text, cut at its
 * first zero byte, as a malloc'd text the caller frees; null for a text
 * shorter than 2 characters, one that does not decode, or when memory runs
 * out.
 */
char *decrypt_field(const char *text, size_t length);

/*
 * Value checks for the query parsers. Each takes the value (a writable text
 * in a buffer of `size` bytes), the field name, a default text (or null),
 * the configuration file name (or null) and the line text (or null).
 * Returns 0 for a valid value, or for an invalid one replaced by the default
 * (Warning "Using default value %s for %s in place of invalid value %s at
 * line %s of configuration file %s"); -1 for an invalid value without
 * default (Error "Parse error at line %s of configuration file %s - Invalid
 * value %s for %s", silent when there is no file name either) or when the
 * default does not fit the buffer.
 *   checkInteger    empty, or decimal digits only
 *   checkReal       empty, or decimal digits with at most one "."
 *   checkIPAddress  exactly four "."-separated parts of 1 to 3 decimal
 *                   digits, each at most 255 (decimal: "010" is 10)
 */
int checkInteger(char *value, size_t size, const char *name, const char *def, const char *file,
                 const char *line);
int checkReal(char *value, size_t size, const char *name, const char *def, const char *file,
              const char *line);
int checkIPAddress(char *value, size_t size, const char *name, const char *def, const char *file,
                   const char *line);

/* The shared refusal of the checks above (same arguments and results). */
int reportInvalidValue(const char *def, char *value, size_t size, const char *name, const char *file,
                       const char *line);

#ifdef __cplusplus
}
#endif
#endif
