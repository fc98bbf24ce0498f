// Value holders: literal, "$" token reference or "@" constant reference.
#include "value_holder.h"

#include <cfloat>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "decimal_number.h"

namespace {

double decimal_of(const char *text)
{
    double v;
    vexo::read_decimal_prefix(text, v);
    return v;
}

double number_of(const char *text)
{
    // "NAN" in any letter case becomes FLT_MAX, an ordinary large number that can be compared,
    // unlike a real NaN.
    return strcasecmp(text, "NAN") == 0 ? FLT_MAX : decimal_of(text);
}

void set_string(value_holder *h, const char *text)
{
    // The precision cuts the text to what fits with its terminator, so a longer text is shortened
    // without an error.
    std::snprintf(h->string, VALUE_HOLDER_SIZE, "%.*s", VALUE_HOLDER_SIZE - 1, text);
}

} // namespace

extern "C" {

const char *const gValueHolderNull = "NULL";

int value_holder_create_from_string(const char *text, value_holder *h)
{
    if (h == nullptr)
        return 1;
    // The defaults are set before the text is checked, so a refused text (null, empty, or a lone
    // "$" or "@") still leaves a valid, empty literal with the value 0.
    h->type = VALUE_HOLDER_LITERAL;
    h->string[0] = '\0';
    h->numeric = 0.0;
    if (text == nullptr || text[0] == '\0' || std::strcmp(text, "$") == 0 || std::strcmp(text, "@") == 0)
        return 1;
    const char sign = text[0];
    bool escaped = false;
    if (sign == '$' || sign == '@') {
        // Only the same sign twice is an escape: "$$x" is the literal "$x", while "$@x" is a token
        // reference named "@x".
        if (text[1] == sign) {
            set_string(h, text + 1); // a doubled sign writes the sign itself
            escaped = true;
        } else {
            // The sign is kept in the type alone; `string` holds the bare name, which is what the
            // token lookup needs.
            h->type = sign == '$' ? VALUE_HOLDER_TOKEN : VALUE_HOLDER_CONSTANT;
            set_string(h, text + 1);
        }
    } else {
        set_string(h, text);
    }
    // A written sign marks the amount that follows it ("$$5" is the text
    // "$5" with the value 5), so the number is read after the sign.
    h->numeric = escaped ? decimal_of(h->string + 1) : number_of(h->string);
    return 0;
}

int value_holder_create_from_float(double number, value_holder *h)
{
    if (h == nullptr)
        return 1;
    h->type = VALUE_HOLDER_LITERAL;
    // The text has six decimals while `numeric` keeps the full value: 0.1234567 is written as
    // "0.123457".
    std::snprintf(h->string, VALUE_HOLDER_SIZE, "%f", number);
    h->numeric = number;
    return 0;
}

const char *value_holder_evaluate_string_quick(name_value_pair_container *tokens, const value_holder *h)
{
    if (h == nullptr)
        return nullptr;
    // Only tokens are looked up. A constant yields its name without the "@", and a literal its
    // text; for both, the pointer leads into the holder and lasts only as long as the holder stays
    // unchanged.
    if (h->type == VALUE_HOLDER_TOKEN)
        return get_value_null(tokens, h->string);
    return h->string;
}

const char *value_holder_evaluate_string_quick_not_null(name_value_pair_container *tokens, const value_holder *h)
{
    const char *v = value_holder_evaluate_string_quick(tokens, h);
    // A null holder and a token without a value both come out as the text "NULL".
    return v == nullptr ? gValueHolderNull : v;
}

int value_holder_evaluate_string(name_value_pair_container *tokens, const value_holder *h, const char **out)
{
    if (out == nullptr || h == nullptr)
        return 1;
    *out = value_holder_evaluate_string_quick(tokens, h);
    // For a token without a value, *out has already been set to null when 1 is returned.
    return *out == nullptr ? 1 : 0;
}

int value_holder_evaluate_float(name_value_pair_container *tokens, const value_holder *h, double *out)
{
    if (out == nullptr || h == nullptr)
        return 1;
    // Literals and constants use the number read at creation. A token's value is known only now,
    // so it is converted on each call, with "NAN" again giving FLT_MAX.
    if (h->type != VALUE_HOLDER_TOKEN) {
        *out = h->numeric;
        return 0;
    }
    const char *v = get_value_null(tokens, h->string);
    if (v == nullptr) {
        *out = 0.0;
        return 1;
    }
    *out = number_of(v);
    return 0;
}

double value_holder_evaluate_quick_float(name_value_pair_container *tokens, const value_holder *h)
{
    double v;
    // `v` is read only after success, as a null holder leaves it unset. The caller cannot tell a
    // failure from a real 0.
    return value_holder_evaluate_float(tokens, h, &v) == 0 ? v : 0.0;
}

char *value_holder_pretty_print(const value_holder *h, char *buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
        return buffer;
    if (h == nullptr) {
        std::snprintf(buffer, size, "ERROR");
        return buffer;
    }
    // Puts back the sign that creation took off. An escaped literal is not doubled again, so one
    // made from "$$5" prints as "$5".
    switch (h->type) {
    case VALUE_HOLDER_LITERAL: std::snprintf(buffer, size, "%s", h->string); break;
    case VALUE_HOLDER_TOKEN: std::snprintf(buffer, size, "$%s", h->string); break;
    case VALUE_HOLDER_CONSTANT: std::snprintf(buffer, size, "@%s", h->string); break;
    default: std::snprintf(buffer, size, "ERROR"); break;
    }
    return buffer;
}

int value_holder_get_type(const value_holder *h)
{
    // The holder must not be null here, nor in the two functions below.
    return h->type;
}

int value_holder_evaluate_string_no_context(const value_holder *h, const char **out)
{
    *out = h->string;
    // Returns the holder's type, not a 0 or 1 status. The caller has to look at it, because for a
    // token *out is only the name and not its value.
    return h->type;
}

int value_holder_evaluate_float_no_context(const value_holder *h, double *out)
{
    *out = h->numeric;
    // As above, the result is the type; for a token the number was read from its name, not from
    // its value.
    return h->type;
}

} // extern "C"
