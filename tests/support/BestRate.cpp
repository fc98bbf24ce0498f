/*
 * Runs a workload several times against the steady clock and returns its fastest rate, n per
 * second.
 */
#include "BestRate.h"

#include <chrono>

namespace testsupport {

double BestRate(long n, const std::function<void(long)> &body, int rounds)
{
    using Clock = std::chrono::steady_clock;
    double best = 0;
    for (int round = 0; round < rounds; ++round) {
        const auto start = Clock::now();
        body(n);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // A round measured as zero seconds is skipped, avoiding a division by zero.
        if (seconds > 0 && n / seconds > best)
            best = n / seconds;
    }
    return best;
}

} // namespace testsupport
