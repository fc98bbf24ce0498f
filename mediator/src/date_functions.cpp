// Date fields of a build banner.
#include "date_functions.h"

#include <cctype>
#include <cstring>
#include <string_view>
#include <strings.h>

namespace {

// Splits a build banner into three texts and turns short date and time texts into struct tm
// fields. Each setter checks the characters it reads before it writes, so a refused text leaves
// the struct unchanged. The public functions return 0 for success and 1 for refusal.
bool two_digits(const char *t, int &out)
{
    // The second character is read only after the first proved to be a digit, so a short text is
    // never read past its terminator.
    if (t == nullptr || !std::isdigit(static_cast<unsigned char>(t[0])) ||
        !std::isdigit(static_cast<unsigned char>(t[1])))
        return false;
    out = (t[0] - '0') * 10 + (t[1] - '0');
    return true;
}

bool copy_part(std::string_view part, char *out, size_t size)
{
    if (part.size() >= size)
        return false;
    std::memcpy(out, part.data(), part.size());
    out[part.size()] = '\0';
    return true;
}

} // namespace

extern "C" {

int df_getMonthOfYear(const char *text, struct tm *tm)
{
    static const char *const months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                         "jul", "aug", "sep", "oct", "nov", "dec"};
    if (text == nullptr || tm == nullptr)
        return 1;
    for (int i = 0; i < 12; ++i) {
        // Three letters decide, in either case: "March" and "MAR" both give 2.
        if (strncasecmp(text, months[i], 3) == 0) {
            tm->tm_mon = i;
            return 0;
        }
    }
    return 1;
}

int df_getDayOfMonth(const char *text, struct tm *tm)
{
    int d;
    if (tm == nullptr || !two_digits(text, d) || d < 1 || d > 31)
        return 1;
    tm->tm_mday = d;
    return 0;
}

int df_getTime(const char *text, struct tm *tm)
{
    int h, m, s;
    // Testing from left to right keeps each read inside the text; second 60 admits a leap second.
    if (tm == nullptr || !two_digits(text, h) || text[2] != ':' || !two_digits(text + 3, m) ||
        text[5] != ':' || !two_digits(text + 6, s) || h > 23 || m > 59 || s > 60)
        return 1;
    tm->tm_hour = h;
    tm->tm_min = m;
    tm->tm_sec = s;
    return 0;
}

int df_getYearTwoDigits(const char *text, struct tm *tm)
{
    int y;
    if (tm == nullptr || !two_digits(text, y))
        return 1;
    // tm_year counts from 1900: "80" gives 80 (1980), "79" gives 179 (2079).
    tm->tm_year = y >= 80 ? y : y + 100;
    return 0;
}

int ParseCompileDate(const char *banner, char *first, char *second, char *third, size_t size)
{
    if (first == nullptr || second == nullptr || third == nullptr || size == 0)
        return 1;
    first[0] = second[0] = third[0] = '\0';
    if (banner == nullptr)
        return 1;
    std::string_view text(banner);
    size_t on = text.find(" on ");
    if (on == std::string_view::npos)
        return 1;
    size_t paren = text.find(" (", on + 4);
    if (paren == std::string_view::npos)
        return 1;
    // For "a on b (c d e)" the parts are "a", "b" and "c d"; with fewer than two blanks the third
    // part is everything after the bracket.
    std::string_view rest = text.substr(paren + 2);
    size_t blank = rest.find(' ');
    if (blank != std::string_view::npos)
        blank = rest.find(' ', blank + 1);
    if (!copy_part(text.substr(0, on), first, size) ||
        !copy_part(text.substr(on + 4, paren - on - 4), second, size) ||
        !copy_part(rest.substr(0, blank), third, size)) {
        // An earlier part may already have been copied; a failure leaves all three empty.
        first[0] = second[0] = third[0] = '\0';
        return 1;
    }
    return 0;
}

} // extern "C"
