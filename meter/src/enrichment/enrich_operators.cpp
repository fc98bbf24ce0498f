// Comparison, string, assignment and dump operators of the enrichment.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "enrich_fixfile.h"
#include "enrich_log.h"
#include "enrich_operators.h"
#include "mediator_files.h"

namespace {

// Treats null as empty and cuts to ENRICH_RESULT_SIZE - 1 characters. The source must not overlap
// result.
char *copy_cut(char *result, const char *text)
{
    std::snprintf(result, ENRICH_RESULT_SIZE, "%s", text ? text : "");
    return result;
}

} // namespace

extern "C" {

int initialise_conditional_enrich(cond_enrich_root *root, const char *op)
{
    ENRICH_LOG(LumoZepMSG_DEBUG, "CONDITIONAL ENRICH - initialise - operator %s", op ? op : "(null)");
    // The flag reads backwards: 1 means the plain comparison and 0 means the result is inverted.
    root->negate = 1;
    root->_operator = COND_UNKNOWN;
    if (op == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "CONDITIONAL ENRICH - initialise - bad operator %s", "(null)");
        return 1;
    }
    const char *word = op;
    // Only one '!' is taken off, so "!!eq" fails as a bad operator.
    if (*word == '!') {
        root->negate = 0;
        ++word;
    }
    // The position plus one is stored as the operator, for example 3 for "gt". The order must
    // therefore match the COND_ values and the symbols in dump_conditional_enrich.
    static const char *const words[] = {"eq", "cmp", "gt", "gteq", "lt", "lteq", "contains"};
    for (int i = 0; i < 7; ++i)
        if (strcasecmp(word, words[i]) == 0) {
            root->_operator = i + 1;
            return 0;
        }
    LumoZepMsgLog(LumoZepMSG_ERROR, "CONDITIONAL ENRICH - initialise - bad operator %s", op);
    return 1;
}

int conditional_enrich(const cond_enrich_root *root, const char *a, const char *b)
{
    ENRICH_LOG(LumoZepMSG_DEBUG, "CONDITIONAL ENRICH - conditional_enrich - %d %s %s", root->_operator, a, b);
    a = a ? a : "";
    b = b ? b : "";
    bool holds = false;
    // All but cmp and contains compare numbers through atof, which reads text without a leading
    // number as 0. So "1.0" and "1" are equal under eq but not under cmp, and "abc" eq "xyz"
    // holds. An empty b is contained in any a.
    switch (root->_operator) {
    case COND_EQ: holds = std::atof(a) == std::atof(b); break;
    case COND_CMP: holds = std::strcmp(a, b) == 0; break;
    case COND_GT: holds = std::atof(a) > std::atof(b); break;
    case COND_GTEQ: holds = std::atof(a) >= std::atof(b); break;
    case COND_LT: holds = std::atof(a) < std::atof(b); break;
    case COND_LTEQ: holds = std::atof(a) <= std::atof(b); break;
    case COND_CONTAINS: holds = std::strstr(a, b) != nullptr; break;
    default: break;
    }
    if (root->negate == 0)
        holds = !holds;
    // Zero means the condition holds and 1 that it does not, the reverse of a C truth value.
    return holds ? 0 : 1;
}

char *dump_conditional_enrich(const cond_enrich_root *root, char *buffer)
{
    // Indexed by the stored operator, with "?" for an unknown one. The numeric eq is shown as "=",
    // while "eq" stands for the string comparison cmp.
    static const char *const symbols[] = {"?", "=", "eq", ">", ">=", "<", "<=", "contains"};
    int op = root->_operator >= 0 && root->_operator <= 7 ? root->_operator : 0;
    // The caller's buffer must have at least 16 bytes; the longest text, "!contains", needs 10
    // with its terminator.
    std::snprintf(buffer, 16, "%s%s", root->negate == 0 ? "!" : "", symbols[op]);
    return buffer;
}

void finalise_conditional_enrich(cond_enrich_root *) {}

int initialise_string_enrich(string_enrich_root *root, const char *op)
{
    ENRICH_LOG(LumoZepMSG_DEBUG, "STRING ENRICH - initialise - operator %s", op ? op : "(null)");
    // Stays in place when the word is not recognised, and string_enrich then returns an empty
    // string.
    root->_operator = STRING_OP_UNKNOWN;
    if (op != nullptr && strcasecmp(op, "cat") == 0)
        root->_operator = STRING_OP_CAT;
    else if (op != nullptr && strcasecmp(op, "remainder") == 0)
        root->_operator = STRING_OP_REMAINDER;
    else {
        LumoZepMsgLog(LumoZepMSG_ERROR, "STRING ENRICH - initialise - bad operator %s", op ? op : "(null)");
        return 1;
    }
    return 0;
}

char *string_enrich(const string_enrich_root *root, const char *a, const char *b, char *result)
{
    ENRICH_LOG(LumoZepMSG_DEBUG, "STRING ENRICH - string_enrich - %d %s %s", root->_operator, a, b);
    a = a ? a : "";
    b = b ? b : "";
    // Clearing result first gives the empty answer for a remainder without a match. It also means
    // result must not share memory with a or b, which are read afterwards.
    result[0] = '\0';
    if (root->_operator == STRING_OP_CAT) {
        std::snprintf(result, ENRICH_RESULT_SIZE, "%s%s", a, b);
    } else if (root->_operator == STRING_OP_REMAINDER) {
        size_t n = std::strlen(b);
        // Removes b from the front of a: "abcdef" and "abc" give "def", and an empty b gives the
        // whole of a. Equality over n characters proves that a is at least n long, so a + n stays
        // inside it.
        if (std::strncmp(a, b, n) == 0)
            copy_cut(result, a + n);
    }
    return result;
}

char *dump_string_enrich(const string_enrich_root *root, char *buffer)
{
    const char *word = root->_operator == STRING_OP_CAT ? "cat" : root->_operator == STRING_OP_REMAINDER ? "remainder" : "?";
    std::snprintf(buffer, 16, "%s", word);
    return buffer;
}

void finalise_string_enrich(string_enrich_root *) {}

int initialise_assign_enrich(assign_enrich_root *root)
{
    // There is only one kind of assignment, so assign_enrich never looks at this value.
    root->_operator = 1;
    return 0;
}

char *assign_enrich(const assign_enrich_root *, const char *a, char *result)
{
    ENRICH_LOG(LumoZepMSG_DEBUG, "ASSIGN ENRICH - assign_enrich - %s", a ? a : "(null)");
    return copy_cut(result, a);
}

char *dump_assign_enrich(const assign_enrich_root *, char *buffer)
{
    std::snprintf(buffer, 16, "?");
    return buffer;
}

void finalise_assign_enrich(assign_enrich_root *) {}

int initialise_dump_enrich(dump_enrich_root *root, const char *name)
{
    // Emptied first, so a refused name leaves an empty path, for which do_dump_enrich writes
    // nothing.
    root->filename[0] = '\0';
    char *path = fixfile(name);
    if (path == nullptr)
        return 1;
    // Keeping a copy inside the root lets the heap string from fixfile be freed at once, and
    // leaves nothing for finalise_dump_enrich to release.
    std::snprintf(root->filename, sizeof root->filename, "%s", path);
    std::free(path);
    ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - initialise_dump_enrich - file %s", root->filename);
    return 0;
}

void do_dump_enrich(const char *path, const char *text)
{
    ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - dump_enrich - message %s", text ? text : "(null)");
    if (path == nullptr || *path == '\0')
        return;
    // The file is opened and closed in each call, so no handle is kept between events and fclose
    // hands the line to the system before the call returns.
    FILE *file = mediator_open_append(path);
    if (file == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "ENRICHMENT - dump_enrich - failed to open file %s", path);
        return;
    }
    // Event text must not add lines of its own to the dump.
    for (const char *p = text ? text : ""; *p != '\0'; ++p)
        if (*p != '\n' && *p != '\r')
            std::fputc(*p, file);
    // Each call that opens the file ends exactly one line: "a\r\nb" is written as "ab", and null
    // or empty text as an empty line.
    std::fputc('\n', file);
    std::fclose(file);
}

void finalise_dump_enrich(dump_enrich_root *) {}

} // extern "C"
