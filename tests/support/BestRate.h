/*
 * Rates for the benchmarks: the best of a few timed runs of the same work.
 */
#ifndef LUMO_TEST_SUPPORT_BEST_RATE_H
#define LUMO_TEST_SUPPORT_BEST_RATE_H

#include <functional>

namespace testsupport {

// Best of `rounds` runs of `body(n)`, as operations per second (0 when no
// run took measurable time).
double BestRate(long n, const std::function<void(long)> &body, int rounds = 3);

} // namespace testsupport

#endif
