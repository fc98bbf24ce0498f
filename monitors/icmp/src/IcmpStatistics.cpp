// Statistics of a finished poll.
#include "IcmpResult.h"

// Returns -1 and leaves the outputs untouched for a null list or a count below 1. With no
// response, times and percentage are -1, not 0. Pings in other states count nowhere: 3 responses,
// 1 failure and 6 unsent give 75 percent.
int computePingStatistics(const ping_element *pings, int numberPackets, int *pingsResponded, int *pingsFailed,
                          long double *averageRTT, long double *minRTT, long double *maxRTT,
                          long double *respondPercent, long double *jitter)
{
    if (pings == nullptr || numberPackets <= 0)
        return -1;
    int responded = 0, failed = 0;
    long double sum = 0, jitterSum = 0, previous = 0, minimum = -1, maximum = 0;
    for (int i = 0; i < numberPackets; ++i) {
        const ping_element &ping = pings[i];
        if (ping.status == PING_RESPONDED) {
            const long double r = ping.round_trip_time;
            // Jitter is the mean absolute change between successive responses, passing over
            // failures: times of 10, 14 and 11 give (4 + 3) / 2 = 3.5. One response has no change
            // to measure and yields -1.
            if (responded > 0)
                jitterSum += r > previous ? r - previous : previous - r;
            responded += 1;
            sum += r;
            if (r >= maximum)
                maximum = r;
            if (minimum == -1 || r <= minimum)
                minimum = r;
            previous = r;
        } else if (ping.status == PING_FAILED) {
            failed += 1;
        }
    }
    *pingsResponded = responded;
    *pingsFailed = failed;
    *jitter = responded >= 2 ? jitterSum / (responded - 1) : -1;
    *averageRTT = responded >= 1 ? sum / responded : -1;
    *maxRTT = responded >= 1 ? maximum : -1;
    *minRTT = responded >= 1 ? minimum : -1;
    // Of the pings that ended: a poll closed early counts no ping it never
    // sent (every ping ends in a poll that completes).
    *respondPercent = responded >= 1 ? 100.0L * responded / (responded + failed) : -1;
    return 0;
}
