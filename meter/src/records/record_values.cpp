// Readers of the values written in a record file.
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "decimal_number.h"
#include "record_file.h"
#include "string_functions.h"

namespace {

// Builds a copy of the text with each character listed in `chars` left out, wherever it stands.
// The loop ends before the terminator, so strchr is never asked for '\0', which it would find at
// the end of `chars`.
std::string without(const char *text, const char *chars)
{
    std::string s;
    for (const char *p = text; *p != '\0'; ++p)
        if (std::strchr(chars, *p) == nullptr)
            s += *p;
    return s;
}

// Splits on any of the delimiters, skipping empty pieces (as strtok does).
std::vector<std::string> split(const std::string &s, const char *delims)
{
    // `cur` collects the piece being read. A delimiter closes it only if it holds something, so
    // "(10-20)" with "(-)" gives "10" and "20", with no empty piece for the opening parenthesis.
    std::vector<std::string> parts;
    std::string cur;
    for (char c : s) {
        if (std::strchr(delims, c) != nullptr) {
            if (!cur.empty())
                parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty())
        parts.push_back(cur);
    return parts;
}

// The result of sf_copyBounded is passed on unchanged and becomes the return value of get_string
// and strip_char.
int copy_out(const std::string &s, char *out, size_t size)
{
    return sf_copyBounded(out, size, s.data(), s.size());
}

} // namespace

extern "C" {

int get_string(char *buffer, size_t size, const char *text)
{
    if (text == nullptr)
        return 1;
    return copy_out(without(text, "'"), buffer, size);
}

int get_numerical_value(int *out, const char *text)
{
    if (out == nullptr)
        return 1;
    *out = 0;
    if (text == nullptr)
        return 1;
    // Blanks and parentheses go first, so a value as written, such as "( 42 )", is read as "42".
    std::string s = without(text, " ()");
    int v;
    if (vexo::read_integer_prefix(s.c_str(), v)) {
        *out = v;
        return 0;
    }
    // No digits at the start reads as 0; digits beyond an int are a failure.
    const char *p = s.c_str();
    // The read has failed, so the first character after an optional sign tells the two causes
    // apart: "abc" returns 0 and "99999999999" returns 1, both with *out left at 0.
    if (*p == '+' || *p == '-')
        ++p;
    return *p >= '0' && *p <= '9' ? 1 : 0;
}

int get_float_value(double *out, const char *text)
{
    if (out == nullptr)
        return 1;
    *out = 0;
    if (text == nullptr)
        return 1;
    std::string s = without(text, " ()");
    double factor = 1;
    size_t skip = 0;
    if (!s.empty()) {
        // A leading letter scales the number and is skipped before reading: "(k5)" becomes "k5",
        // then 5 * 1024 = 5120.
        switch (s[0]) {
        case 'k': factor = 1024.0; skip = 1; break;
        case 'm': factor = 1024000.0; skip = 1; break;
        case 'h': factor = 1024000000.0; skip = 1; break;
        default: break;
        }
    }
    double v;
    vexo::read_decimal_prefix(s.c_str() + skip, v);
    *out = v * factor;
    return 0;
}

int get_numerical_value_range(int *low, int *high, const char *text)
{
    if (low == nullptr || high == nullptr)
        return 1;
    *low = *high = 0;
    if (text == nullptr)
        return 1;
    // "-" is a delimiter here, so the bounds carry no sign. The bounds may come in either order:
    // "(20-10)" gives low 10 and high 20. On failure both outputs stay 0.
    auto parts = split(without(text, " "), "(-)");
    int a, b;
    if (parts.size() < 2 || !vexo::read_integer_prefix(parts[0].c_str(), a) ||
        !vexo::read_integer_prefix(parts[1].c_str(), b))
        return 1;
    *low = a < b ? a : b;
    *high = a < b ? b : a;
    return 0;
}

int process_ip_address_byte(int *out, const char *part)
{
    if (out == nullptr || part == nullptr)
        return 1;
    // A star is stored as 256, one above the largest value a byte can hold.
    if (std::strcmp(part, "*") == 0) {
        *out = 256;
        return 0;
    }
    int v;
    vexo::read_integer_prefix(part, v);
    *out = v;
    return 0;
}

int process_ip_address(int *a, int *b, int *c, int *d, const char *text)
{
    if (a == nullptr || b == nullptr || c == nullptr || d == nullptr || text == nullptr)
        return 1;
    // "(10.0.*.1)" splits into "10", "0", "*" and "1". Pieces after the fourth are ignored, and
    // with fewer than four no output is written.
    auto parts = split(text, "(.)");
    if (parts.size() < 4)
        return 1;
    int *outs[4] = {a, b, c, d};
    for (int i = 0; i < 4; ++i)
        process_ip_address_byte(outs[i], parts[i].c_str());
    return 0;
}

int get_ip_address(int *a, int *b, int *c, int *d, const char *text)
{
    if (a == nullptr || b == nullptr || c == nullptr || d == nullptr || text == nullptr)
        return 1;
    std::string s = without(text, " ");
    // Index 1 is the character after "(", so "(DEFAULT)" and "(default)" are recognised by their D
    // alone and give the same four values as "(*.*.*.*)".
    if (s.size() > 1 && (s[1] == 'D' || s[1] == 'd')) {
        *a = *b = *c = *d = 256;
        return 0;
    }
    return process_ip_address(a, b, c, d, s.c_str());
}

int get_special_ip_address(int *a, int *b, int *c, int *d, int *mask, const char *text)
{
    if (mask == nullptr || text == nullptr)
        return 1;
    auto parts = split(without(text, " "), "(/)");
    if (parts.size() < 2)
        return 1;
    if (process_ip_address(a, b, c, d, parts[0].c_str()) != 0)
        return 1;
    int m;
    if (!vexo::read_integer_prefix(parts[1].c_str(), m))
        return 1;
    *mask = m;
    return 0;
}

int get_protocol_value(int *out, const char *text)
{
    if (out == nullptr)
        return 1;
    *out = 0;
    if (text == nullptr)
        return 1;
    std::string s = without(text, "'");
    char first = s.empty() ? '\0' : s[0];
    *out = (first == 'I' || first == 'i') ? 3 : (first == 'T' || first == 't') ? 1 : 2;
    return 0;
}

int strip_char(const char *input, char *output, size_t size, char c)
{
    if (input == nullptr)
        return 1;
    // Makes a one-character C string for without(). If c is '\0' the set is empty and nothing is
    // removed.
    const char chars[2] = {c, '\0'};
    return copy_out(without(input, chars), output, size);
}

// Returns 0 when each field of the reference has a field in the record with the same name and a
// matching type. Order does not matter and extra fields in the record are ignored.
int check_record_for_complete_fields(const parsed_record *record, const parsed_record *reference)
{
    if (record == nullptr || reference == nullptr || record->num_fields <= 1)
        return 1;
    // Number, "all" and range are interchangeable: a reference field of one of these kinds accepts
    // a record field of another.
    auto numeric = [](int kind) { return kind == VALUE_NUMBER || kind == VALUE_ALL || kind == VALUE_RANGE; };
    auto count = [](const parsed_record *r) {
        // num_fields is one more than the number of fields filled in, which is why a record with
        // num_fields of 1 or less is refused above. The clamp keeps the loops inside the `fields`
        // array.
        int n = r->num_fields - 1;
        return n < 0 ? 0 : (n > RECORD_MAX_FIELDS ? RECORD_MAX_FIELDS : n);
    };
    for (int i = 0; i < count(reference); ++i) {
        const parsed_field &want = reference->fields[i];
        bool found = false;
        for (int j = 0; !found && j < count(record); ++j) {
            const parsed_field &have = record->fields[j];
            found = std::strncmp(have.field_name, want.field_name, RECORD_FIELD_NAME_SIZE) == 0 &&
                    (have.field_type == want.field_type ||
                     (numeric(have.field_type) && numeric(want.field_type)));
        }
        if (!found)
            return 1;
    }
    return 0;
}

void printme(const parsed_record *) {}

} // extern "C"
