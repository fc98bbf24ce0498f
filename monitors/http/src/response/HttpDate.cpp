// HTTP dates in their three forms, read without the locale, and the
// seconds since a page's last modification.
#include "HttpResponse.h"

#include "LumoSupport.h"
#include "LumoZepMsg.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// The position is the value for tm_mon, which counts from 0, so "nov" gives 10. The order must not
// change.
constexpr const char *kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                   "jul", "aug", "sep", "oct", "nov", "dec"};
// Only membership counts for the day names, so their order carries no meaning.
constexpr const char *kShortDays[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
constexpr const char *kLongDays[] = {"monday", "tuesday", "wednesday", "thursday",
                                     "friday", "saturday", "sunday"};

char Lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i]))
            return false;
    }
    return true;
}

bool IsLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// A cursor over the date text.
class Scanner {
public:
    // The text must end in NUL and outlive the scanner, since the cursor and the views from Word
    // point into it. No method rewinds after a failure, so a failed form cannot be tried again as
    // another one on the same scanner.
    explicit Scanner(const char *text) : at_(text) {}

    void Blanks()
    {
        while (*at_ == ' ' || *at_ == '\t')
            ++at_;
    }
    bool Char(char c)
    {
        if (*at_ != c)
            return false;
        ++at_;
        return true;
    }
    // The word may be empty when no letter follows. Month and Weekday then find no match, while
    // Zone accepts it as a missing zone.
    std::string_view Word()
    {
        const char *start = at_;
        while (IsLetter(*at_))
            ++at_;
        return std::string_view(start, static_cast<size_t>(at_ - start));
    }
    // minDigits..maxDigits decimal digits.
    bool Number(int minDigits, int maxDigits, int *value, int *digits = nullptr)
    {
        int n = 0;
        int count = 0;
        // The digit limit also keeps the sum small: no caller asks for more than four digits, so
        // it stays at 9999 or below.
        while (IsDigit(*at_) && count < maxDigits) {
            n = n * 10 + (*at_ - '0');
            ++at_;
            ++count;
        }
        // A digit left over means the number is too long. Number(4, 4) on "19945" reads 1994, sees
        // the 5 and fails, leaving *value unset.
        if (count < minDigits || IsDigit(*at_))
            return false;
        *value = n;
        if (digits != nullptr)
            *digits = count;
        return true;
    }
    char Peek() const { return *at_; }
    const char *Rest() const { return at_; }

private:
    const char *at_;
};

bool Month(std::string_view word, int *month)
{
    for (int i = 0; i < 12; ++i) {
        if (SameNoCase(word, kMonths[i])) {
            *month = i;
            return true;
        }
    }
    return false;
}

// Short and long names are accepted in each of the three forms, and the day is not compared with
// the date.
bool Weekday(std::string_view word)
{
    for (int i = 0; i < 7; ++i) {
        if (SameNoCase(word, kShortDays[i]) || SameNoCase(word, kLongDays[i]))
            return true;
    }
    return false;
}

bool TimeOfDay(Scanner &s, struct tm &tm)
{
    // Each field needs exactly two digits, so "8:49:37" is refused. The chain stops at the first
    // part that does not fit.
    return s.Number(2, 2, &tm.tm_hour) && s.Char(':') && s.Number(2, 2, &tm.tm_min) && s.Char(':') &&
           s.Number(2, 2, &tm.tm_sec);
}

// What may follow the time: "GMT", "UTC" or nothing.
bool Zone(Scanner &s)
{
    s.Blanks();
    const std::string_view zone = s.Word();
    s.Blanks();
    // The text must end after the zone: "GMT+1" fails because the plus sign is still there.
    return s.Peek() == '\0' && (zone.empty() || SameNoCase(zone, "gmt") || SameNoCase(zone, "utc"));
}

// "06 Nov 1994 08:49:37 GMT" (after "Sun, ").
bool FixDate(Scanner &s, struct tm &tm)
{
    int year = 0;
    if (!s.Number(1, 2, &tm.tm_mday))
        return false;
    s.Blanks();
    if (!Month(s.Word(), &tm.tm_mon))
        return false;
    s.Blanks();
    if (!s.Number(4, 4, &year))
        return false;
    s.Blanks();
    if (!TimeOfDay(s, tm) || !Zone(s))
        return false;
    // tm_year counts from 1900, so 1994 is stored as 94.
    tm.tm_year = year - 1900;
    return true;
}

// "06-Nov-94 08:49:37 GMT" (after "Sunday, ").
bool Rfc850Date(Scanner &s, struct tm &tm)
{
    int year = 0;
    int digits = 0;
    // Number allows two to four digits, so a year of three digits has to be ruled out separately.
    if (!s.Number(1, 2, &tm.tm_mday) || !s.Char('-') || !Month(s.Word(), &tm.tm_mon) || !s.Char('-') ||
        !s.Number(2, 4, &year, &digits) || digits == 3)
        return false;
    // Two digits are placed between 1970 and 2069: 94 becomes 1994, 70 becomes 1970 and 69 becomes
    // 2069. A year of four digits is taken as it stands.
    if (digits == 2)
        year += year < 70 ? 2000 : 1900;
    s.Blanks();
    if (!TimeOfDay(s, tm) || !Zone(s))
        return false;
    tm.tm_year = year - 1900;
    return true;
}

// "Nov  6 08:49:37 1994" (after "Sun ").
bool AscDate(Scanner &s, struct tm &tm)
{
    int year = 0;
    if (!Month(s.Word(), &tm.tm_mon))
        return false;
    // This form pads a one-digit day with a second blank, and Blanks takes any number of them.
    s.Blanks();
    if (!s.Number(1, 2, &tm.tm_mday))
        return false;
    s.Blanks();
    if (!TimeOfDay(s, tm))
        return false;
    s.Blanks();
    if (!s.Number(4, 4, &year))
        return false;
    s.Blanks();
    if (s.Peek() != '\0')
        return false;
    tm.tm_year = year - 1900;
    return true;
}

} // namespace

extern "C" int parseHttpDate(const char *text, time_t *seconds)
{
    if (text == nullptr || seconds == nullptr)
        return -1;
    Scanner s(text);
    s.Blanks();
    // The weekday is required: a text that starts with the day number yields an empty word and is
    // refused.
    if (!Weekday(s.Word()))
        return -1;
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    bool read = false;
    // The comma tells the forms apart, since only the asctime form has none after the weekday.
    if (s.Char(',')) {
        s.Blanks();
        // The day is followed by a blank in the fixed form, by "-" in the
        // older form.
        const char *rest = s.Rest();
        // This looks ahead on a copy of the cursor, so the chosen parser still starts at the day.
        // In "06-Nov-94" it stops at "-", in "06 Nov 1994" at the blank.
        while (IsDigit(*rest))
            ++rest;
        read = *rest == '-' ? Rfc850Date(s, tm) : FixDate(s, tm);
    } else {
        s.Blanks();
        read = AscDate(s, tm);
    }
    if (!read)
        return -1;
    tm.tm_isdst = 0;
    const time_t value = tmToEpochSeconds(&tm);
    // Negative values count as failure, so a date before 1970 is refused too. *seconds is written
    // only on success.
    if (value < 0)
        return -1;
    *seconds = value;
    return 0;
}

extern "C" int computeTimeSinceModification(const char *lastModified, char *out, size_t size)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "data str: %s", lastModified != nullptr ? lastModified : "");
    time_t modified = 0;
    if (out == nullptr || size == 0 || parseHttpDate(lastModified, &modified) != 0)
        return -1;
    const time_t now = time(nullptr);
    // The difference is signed: with now at 1000, a page modified at 400 gives "600", and one
    // dated ahead at 1600 gives "-600".
    const long long since = static_cast<long long>(now) - static_cast<long long>(modified);
    snprintf(out, size, "%lld", since);
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Time since: %lld, now: %lld, mod %lld", since, static_cast<long long>(now),
                  static_cast<long long>(modified));
    return 0;
}
