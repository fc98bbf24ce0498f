// Broken-down time to seconds since 1970, counted as UTC, with every field
// checked (no libc call: timegm would normalise bad fields silently).
#include "LumoSupport.h"

#include <cstdint>

namespace {

constexpr int kLastYear = 9999;

bool IsLeap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int64_t year, int month0)
{
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month0 == 1 && IsLeap(year) ? 29 : kDays[month0];
}

// Days from 1970-01-01 to the given proleptic Gregorian date.
int64_t DaysFromCivil(int64_t year, int month, int day)
{
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yoe = year - era * 400;
    const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

} // namespace

extern "C" time_t tmToEpochSeconds(struct tm *tm)
{
    if (tm == nullptr)
        return -1;
    int64_t year;
    if (tm->tm_year >= 1970 && tm->tm_year <= kLastYear)
        year = tm->tm_year;
    else if (tm->tm_year >= 70 && tm->tm_year < 1000)
        year = int64_t(tm->tm_year) + 1900;
    else
        return -1;
    if (tm->tm_mon < 0 || tm->tm_mon > 11)
        return -1;
    if (tm->tm_mday < 1 || tm->tm_mday > DaysInMonth(year, tm->tm_mon))
        return -1;
    if (tm->tm_hour < 0 || tm->tm_hour > 23 || tm->tm_min < 0 || tm->tm_min > 59 || tm->tm_sec < 0 ||
        tm->tm_sec > 60)
        return -1;

    // The time is UTC: an unknown daylight-saving flag means none, whatever
    // the local zone says.
    if (tm->tm_isdst < 0)
        tm->tm_isdst = 0;

    int64_t seconds = DaysFromCivil(year, tm->tm_mon + 1, tm->tm_mday) * 86400 +
                      int64_t(tm->tm_hour) * 3600 + int64_t(tm->tm_min) * 60 + tm->tm_sec;
    if (tm->tm_isdst > 0)
        seconds -= 3600;
    if (seconds < 0)
        return -1;
    return static_cast<time_t>(seconds);
}
