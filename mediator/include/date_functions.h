/*
 * Fields of a build banner's date written into a struct tm.
 * Results: 0 success, 1 when the text does not hold the field.
 */
#ifndef CONDUIT_DATE_FUNCTIONS_H
#define CONDUIT_DATE_FUNCTIONS_H

#include <stddef.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Three-letter English month name, any case: tm_mon 0 (Jan) .. 11. */
int df_getMonthOfYear(const char *text, struct tm *tm);
/* Two digits 01..31: tm_mday. */
int df_getDayOfMonth(const char *text, struct tm *tm);
/* hh:mm:ss (00..23, 00..59, 00..60): tm_hour, tm_min, tm_sec. */
int df_getTime(const char *text, struct tm *tm);
/* Two digits: "80".."99" give 1980..1999, "00".."79" 2000..2079 (tm_year counts from 1900). */
int df_getYearTwoDigits(const char *text, struct tm *tm);
/*
 * Splits a banner: first = the text before " on ", second = the text between
 * " on " and " (", third = the text after " (" up to its second blank (or
 * its end). Each buffer has `size` bytes; 1 when a marker is missing or a
 * part does not fit (the buffers are then empty).
 */
int ParseCompileDate(const char *banner, char *first, char *second, char *third, size_t size);

#ifdef __cplusplus
}
#endif
#endif
