// Arithmetic operators of the enrichment and the Park-Miller generator.
#include <strings.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "enrich_log.h"
#include "enrich_operators.h"

namespace {

const int32_t kModulus = 2147483647; // 2^31 - 1
int32_t g_state = 1;

// Cuts toward zero into the 32-bit range (out-of-range doubles saturate).
int64_t to_int32(double v)
{
    if (std::isnan(v))
        return 0;
    if (v >= 2147483647.0)
        return 2147483647;
    if (v <= -2147483648.0)
        return -2147483648LL;
    return static_cast<int64_t>(std::trunc(v));
}

// A uniform whole number in [0, width) from the generator, width 1..2^32.
// Draws of 1..2^31-2 give 2147483646 equally likely values; the ones beyond
// the last whole multiple of the width are drawn again.
int64_t uniform_below(int64_t width)
{
    const int64_t values = kModulus - 1;
    if (width <= values) {
        int64_t limit = values / width * width;
        for (;;) {
            int64_t r = math_enrich_next_random() - 1;
            if (r < limit)
                return r / (values / width);
        }
    }
    // Wider than one draw: combine two draws into one value below values^2.
    const uint64_t space = uint64_t(values) * uint64_t(values);
    const uint64_t limit = space / uint64_t(width) * uint64_t(width);
    for (;;) {
        uint64_t r = uint64_t(math_enrich_next_random() - 1) * uint64_t(values) + uint64_t(math_enrich_next_random() - 1);
        if (r < limit)
            return int64_t(r % uint64_t(width));
    }
}

double random_between(double a, double b)
{
    int64_t low = to_int32(a), high = to_int32(b);
    if (high < low) {
        int64_t t = low;
        low = high;
        high = t;
    }
    math_enrich_next_random(); // the first value of each draw is discarded
    return double(low + uniform_below(high - low + 1));
}

} // namespace

extern "C" {

void math_enrich_seed(uint32_t seed)
{
    g_state = int32_t(seed & 0x7fffffffu);
    if (g_state == 0)
        g_state = 1;
    if (g_state == kModulus) // not a valid state: it would stay fixed
        g_state = 1;
}

// Schrage's method: (16807 * state) mod (2^31 - 1) without overflow.
int32_t math_enrich_next_random(void)
{
    const int32_t a = 16807, q = kModulus / a, r = kModulus % a;
    int32_t hi = g_state / q, lo = g_state % q;
    int32_t next = a * lo - r * hi;
    if (next <= 0)
        next += kModulus;
    g_state = next;
    return next;
}

int initialise_math_enrich(math_enrich_root *root, const char *op)
{
    ENRICH_LOG(LumoZepMSG_DEBUG, "MATH ENRICH - initialise - operator %s", op ? op : "(null)");
    static const char *const words[] = {"add",     "subtract", "multiply",   "divide", "minimum",
                                        "maximum", "average",  "percentage", "random"};
    root->_operator = MATH_UNKNOWN;
    for (int i = 0; op != nullptr && i < 9; ++i)
        if (strcasecmp(op, words[i]) == 0) {
            root->_operator = i + 1;
            if (root->_operator == MATH_RANDOM)
                math_enrich_seed(uint32_t(std::time(nullptr)));
            return 0;
        }
    LumoZepMsgLog(LumoZepMSG_ERROR, "MATH ENRICH - initialise - bad operator %s", op ? op : "(null)");
    return 1;
}

double math_enrich(const math_enrich_root *root, double a, double b)
{
    ENRICH_LOG(LumoZepMSG_DEBUG, "MATH ENRICH - math_enrich - %d %f %f", root->_operator, a, b);
    switch (root->_operator) {
    case MATH_ADD: return a + b;
    case MATH_SUBTRACT: return a - b;
    case MATH_MULTIPLY: return a * b;
    case MATH_DIVIDE: return a == 0 || b == 0 ? 0 : a / b;
    case MATH_MINIMUM: return a <= b ? a : b;
    case MATH_MAXIMUM: return a >= b ? a : b;
    case MATH_AVERAGE: return (a + b) * 0.5;
    case MATH_PERCENTAGE: return a == 0 ? 100 : b == 0 ? 0 : b / a * 100;
    case MATH_RANDOM: return random_between(a, b);
    default: return 0;
    }
}

char *dump_math_enrich(const math_enrich_root *root, char *buffer)
{
    static const char *const words[] = {"?",       "add",     "subtract",   "multiply", "divide",
                                        "minimum", "maximum", "average", "percentage"};
    int op = root->_operator >= 0 && root->_operator <= 8 ? root->_operator : 0;
    std::snprintf(buffer, 16, "%s", words[op]);
    return buffer;
}

void finalise_math_enrich(math_enrich_root *) {}

} // extern "C"
