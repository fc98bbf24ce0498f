// The comparison of mapping filters: eq, cmp, gt, gteq, lt, lteq, contains,
// each negated by a leading "!".
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "LumoZepMsg.h"
#include "ipdr_mapping.h"

namespace {
// The index is the operator code, shared with kSymbols and the switch in the comparison, so all
// three must change together. Code 0 means no operator.
const char *const kWords[] = {nullptr, "eq", "cmp", "gt", "gteq", "lt", "lteq", "contains"};
const char *const kSymbols[] = {"?", "=", "eq", ">", ">=", "<", "<=", "contains"};
} // namespace

extern "C" {

int mapping_condition_initialise(mapping_condition *c, const char *text)
{
    // The flag is stored inverted: 1 is a plain condition, 0 a negated one. "!gteq" gives negate 0
    // and operator 4.
    c->negate = 1;
    c->_operator = 0;
    if (text == nullptr)
        return 1;
    const char *word = text;
    if (*word == '!') {
        c->negate = 0;
        ++word;
    }
    for (int op = 1; op <= 7; ++op)
        if (strcasecmp(word, kWords[op]) == 0) {
            c->_operator = op;
            return 0;
        }
    return 1;
}

// Returns 0 when the condition holds, 1 when not. All but cmp and contains compare as numbers:
// "1.0" eq "1" holds, cmp does not. Text with no leading number counts as 0.
int mapping_condition_compare(const mapping_condition *c, const char *a, const char *b)
{
    a = a != nullptr ? a : "";
    b = b != nullptr ? b : "";
    double x = atof(a);
    double y = atof(b);
    bool holds = false;
    switch (c->_operator) {
    case 1: holds = x == y; break;
    case 2: holds = strcmp(a, b) == 0; break;
    case 3: holds = x > y; break;
    case 4: holds = x >= y; break;
    case 5: holds = x < y; break;
    case 6: holds = x <= y; break;
    case 7: holds = strstr(a, b) != nullptr; break;
    default: holds = false; break;
    }
    if (c->negate == 0)
        holds = !holds;
    return holds ? 0 : 1;
}

char *mapping_condition_dump(const mapping_condition *c, char *buffer, size_t size)
{
    // A code outside 0 to 7 is shown as "?" instead of indexing past the table.
    int op = c->_operator >= 0 && c->_operator <= 7 ? c->_operator : 0;
    snprintf(buffer, size, "%s%s", c->negate == 0 ? "!" : "", kSymbols[op]);
    return buffer;
}

} // extern "C"
