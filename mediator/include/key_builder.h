/*
 * Keys built from several texts and numbers (C++ only). Each text is written
 * as its length, ":" and its bytes, a null text as "~", each number as its
 * decimal form and ";", so two different part lists never give the same key
 * ("ab"+"c" is "2:ab1:c", "a"+"bc" is "1:a2:bc"). Use it for every key made
 * of several parts: IPDR records, data-source status, pools.
 */
#ifndef CONDUIT_KEY_BUILDER_H
#define CONDUIT_KEY_BUILDER_H

#include <cstddef>
#include <cstring>
#include <string>

namespace conduit {

inline void key_add_text(std::string &key, const char *text)
{
    if (text == nullptr) {
        key += '~'; // a null text: no digits, so distinct from any length
        return;
    }
    key += std::to_string(std::strlen(text));
    key += ':';
    key += text;
}

// Header texts are fixed fields: read them only within the field.
inline void key_add_field(std::string &key, const char *field, size_t field_size)
{
    size_t n = strnlen(field, field_size);
    key += std::to_string(n);
    key += ':';
    key.append(field, n);
}

inline void key_add_number(std::string &key, long long number)
{
    key += std::to_string(number);
    key += ';';
}

// Copies `key` into a caller's buffer as snprintf would; returns the key length.
inline size_t key_copy_out(const std::string &key, char *buffer, size_t size)
{
    if (buffer != nullptr && size > 0) {
        size_t n = key.size() < size - 1 ? key.size() : size - 1;
        std::memcpy(buffer, key.data(), n);
        buffer[n] = '\0';
    }
    return key.size();
}

} // namespace conduit

#endif
