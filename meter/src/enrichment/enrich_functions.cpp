// Address and host-name functions of the enrichment (no name resolution).
#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "enrich_log.h"
#include "enrich_operators.h"
#include "ip_functions.h"

namespace {

const char kNull[] = "NULL";

// 7 to 15 characters of decimal digits and dots.
bool is_address_text(const char *text)
{
    size_t n = std::strlen(text);
    if (n < 7 || n > 15)
        return false;
    return std::strspn(text, "0123456789.") == n;
}

// The four dot-separated decimal parts (missing parts 0); the text is not changed.
void address_parts(const char *text, long parts[4])
{
    const char *p = text;
    for (int i = 0; i < 4; ++i) {
        // strtol stops at the dot by itself, so the text needs no cutting. "10.1" gives 10, 1, 0,
        // 0.
        parts[i] = std::strtol(p, nullptr, 10);
        const char *dot = std::strchr(p, '.');
        if (dot == nullptr) {
            for (int j = i + 1; j < 4; ++j)
                parts[j] = 0;
            return;
        }
        p = dot + 1;
    }
}

// Returns result so that a case can fill it and return in one statement. The buffer must hold
// ENRICH_RESULT_SIZE bytes and must not overlap text.
char *put(char *result, const char *text)
{
    std::snprintf(result, ENRICH_RESULT_SIZE, "%s", text);
    return result;
}

} // namespace

extern "C" {

int initialise_function_enrich(void *, function_enrich_root *root, const char *name)
{
    ENRICH_LOG(LumoZepMSG_DEBUG, "FUNCTION ENRICH - initialise - function %s", name ? name : "(null)");
    static const struct {
        const char *word;
        int ident;
    } names[] = {{"IP", FUNC_IP},         {"HOST", FUNC_HOST},         {"DOMAINIP", FUNC_DOMAINIP},
                 {"DOMAINHOST", FUNC_DOMAINHOST}, {"IPNUMBER", FUNC_IPNUMBER}, {"IPSTRING", FUNC_IPSTRING},
                 {"SUBNET24", FUNC_SUBNET24}};
    // Set before the search, so after a failed initialisation function_enrich answers "NULL".
    root->ident = FUNC_UNKNOWN;
    for (auto &n : names)
        if (name != nullptr && strcasecmp(name, n.word) == 0) {
            root->ident = n.ident;
            return 0;
        }
    LumoZepMsgLog(LumoZepMSG_ERROR, "FUNCTION ENRICH - initialise - unknown function %s", name ? name : "(null)");
    return 1;
}

char *function_enrich(const function_enrich_root *root, const char *param, char *result)
{
    if (param == nullptr)
        param = "";
    // Decides between address and host name for most functions. FUNC_IP and FUNC_HOST are
    // complementary: for one input, one returns the text and the other "NULL".
    bool address = is_address_text(param);
    long p[4];
    switch (root->ident) {
    case FUNC_IP: return put(result, address ? param : kNull);
    case FUNC_HOST: return put(result, address ? kNull : param);
    case FUNC_DOMAINIP:
        if (!address)
            return put(result, kNull);
        address_parts(param, p);
        if (p[0] < 127)
            std::snprintf(result, ENRICH_RESULT_SIZE, "%ld.*.*.*", p[0]);
        else if (p[0] == 127)
            put(result, "127.*.*.*");
        else if (p[0] <= 191)
            std::snprintf(result, ENRICH_RESULT_SIZE, "%ld.%ld.*.*", p[0], p[1]);
        else if (p[0] <= 223)
            std::snprintf(result, ENRICH_RESULT_SIZE, "%ld.%ld.%ld.*", p[0], p[1], p[2]);
        else
            std::snprintf(result, ENRICH_RESULT_SIZE, "%ld.%ld.%ld.%ld", p[0], p[1], p[2], p[3]);
        return result;
    case FUNC_DOMAINHOST: {
        if (address)
            return put(result, kNull);
        // Everything after the first dot is the domain, so "a.b.c" gives "b.c". A name without a
        // dot gives "unknown", which keeps it apart from the "NULL" returned for an address.
        const char *dot = std::strchr(param, '.');
        if (dot == nullptr) {
            ENRICH_LOG(LumoZepMSG_DEBUG, "IP ENRICH - GetHostDomain failed %s", param);
            return put(result, "unknown");
        }
        return put(result, dot + 1);
    }
    case FUNC_IPNUMBER:
        // The text goes to the conversion without the address test, so this case has no "NULL"
        // answer of its own.
        std::snprintf(result, ENRICH_RESULT_SIZE, "%u", ip_functions_quick_convert_string_to_integer(param));
        return result;
    case FUNC_IPSTRING: {
        // The number may exceed a 32-bit long's range: read 64 bits, keep the low 32.
        uint32_t number = uint32_t(uint64_t(std::strtoll(param, nullptr, 10)) & 0xffffffffu);
        ip_functions_quick_convert_integer_to_string(&number, result, ENRICH_RESULT_SIZE);
        return result;
    }
    case FUNC_SUBNET24:
        if (!address)
            return put(result, kNull);
        address_parts(param, p);
        std::snprintf(result, ENRICH_RESULT_SIZE, "%ld.%ld.%ld.*", p[0], p[1], p[2]);
        return result;
    default: return put(result, kNull);
    }
}

void finalise_function_enrich(function_enrich_root *) {}

} // extern "C"
