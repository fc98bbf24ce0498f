// Cookie dates: the tolerant token reading that browsers use, so every form
// servers send ("Wdy, DD-Mon-YYYY HH:MM:SS GMT", "Wdy, DD Mon YYYY ...",
// two-digit years, the asctime form) gives the same time. Locale-free.
#include "HttpCookies.h"

#include <cstring>
#include <string_view>

namespace {

// The colon, 0x3a, lies between two of these ranges and is not a delimiter, so a time stays one
// token. The hyphen is one, so "06-Nov-1994" splits into three.
bool IsDelimiter(unsigned char c)
{
    return c == 0x09 || (c >= 0x20 && c <= 0x2f) || (c >= 0x3b && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
           (c >= 0x7b && c <= 0x7e);
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads min..max digits at pos; the value, or -1.
int Digits(std::string_view token, size_t &pos, size_t min, size_t max)
{
    // The position moves even when the result is -1, so a caller must reset it before trying
    // again. The digit limit also keeps the value far from overflow.
    size_t start = pos;
    int value = 0;
    while (pos < token.size() && IsDigit(token[pos]) && pos - start < max) {
        value = value * 10 + (token[pos] - '0');
        ++pos;
    }
    if (pos - start < min)
        return -1;
    // More digits than allowed make the token something else.
    if (pos < token.size() && IsDigit(token[pos]))
        return -1;
    return value;
}

// Checks the form, not the ranges: "99:99:99" passes here and is refused at the end of
// parseCookieDate. Text after the seconds is ignored, and a failure may leave some outputs
// written.
bool ReadTime(std::string_view token, int &hour, int &minute, int &second)
{
    size_t pos = 0;
    hour = Digits(token, pos, 1, 2);
    if (hour < 0 || pos >= token.size() || token[pos++] != ':')
        return false;
    minute = Digits(token, pos, 1, 2);
    if (minute < 0 || pos >= token.size() || token[pos++] != ':')
        return false;
    second = Digits(token, pos, 1, 2);
    return second >= 0;
}

// Only the first three letters count, in either case, so "November" gives 11.
int ReadMonth(std::string_view token)
{
    static const char *const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                          "jul", "aug", "sep", "oct", "nov", "dec"};
    if (token.size() < 3)
        return -1;
    char lower[3];
    for (int i = 0; i < 3; ++i) {
        const char c = token[i];
        lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    for (int month = 0; month < 12; ++month) {
        if (memcmp(lower, kMonths[month], 3) == 0)
            return month + 1;
    }
    return -1;
}

bool IsLeap(int64_t year)
{
    // By this rule 2000 is a leap year and 1900 is not.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int64_t year, int month)
{
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be 1 to 12, as it indexes the table; ReadMonth yields no other positive
    // value.
    return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t year, int month, int day)
{
    // Counts January and February as the end of the year before, so a leap day falls last and
    // needs no special case. For 1970-01-01 this gives year 1969, era 4, year of era 369, day of
    // year 306 and day of era 135080; 4 * 146097 + 135080 - 719468 is 0.
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

} // namespace

extern "C" int parseCookieDate(const char *text, int64_t *seconds)
{
    if (text == nullptr || seconds == nullptr)
        return -1;
    const std::string_view all(text);
    bool haveTime = false;
    bool haveDay = false;
    bool haveMonth = false;
    bool haveYear = false;
    int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;

    size_t pos = 0;
    while (pos < all.size()) {
        while (pos < all.size() && IsDelimiter(static_cast<unsigned char>(all[pos])))
            ++pos;
        const size_t start = pos;
        while (pos < all.size() && !IsDelimiter(static_cast<unsigned char>(all[pos])))
            ++pos;
        const std::string_view token = all.substr(start, pos - start);
        if (token.empty())
            continue;
        int h, m, s;
        size_t at = 0;
        // Each token goes to the first field that is still open and fits it. In "Sun, 06 Nov 1994
        // 08:49:37 GMT", "Sun" and "GMT" fit nothing and are skipped, and "1994" is too long for a
        // day, so it becomes the year.
        if (!haveTime && ReadTime(token, h, m, s)) {
            haveTime = true;
            hour = h;
            minute = m;
            second = s;
        } else if (at = 0; !haveDay && Digits(token, at, 1, 2) >= 0) {
            at = 0;
            day = Digits(token, at, 1, 2);
            haveDay = true;
        } else if (!haveMonth && ReadMonth(token) > 0) {
            month = ReadMonth(token);
            haveMonth = true;
        } else if (at = 0; !haveYear && Digits(token, at, 2, 4) >= 0) {
            at = 0;
            year = Digits(token, at, 2, 4);
            haveYear = true;
        }
    }
    if (!haveTime || !haveDay || !haveMonth || !haveYear)
        return -1;
    // Two-digit years pivot at 70: 94 becomes 1994 and 69 becomes 2069.
    if (year >= 70 && year <= 99)
        year += 1900;
    else if (year >= 0 && year <= 69)
        year += 2000;
    // Runs after the century is added, since the length of February depends on the full year. A
    // second of 60 is refused, and the output is left unwritten.
    if (year < 1601 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 || second > 59)
        return -1;
    *seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return 0;
}
