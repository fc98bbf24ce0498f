// Back-off with a cap, "complain once, then every N", and the count of
// events a full queue overwrote.
#include <gtest/gtest.h>

#include <vector>

#include "QueueLossReport.h"
#include "RateLimit.h"

using namespace lumo;
using namespace std::chrono_literals;

TEST(BackoffTest, DoublesFromTheFirstStepUpToTheCapAndStartsOverAfterReset)
{
    Backoff backoff(1000ms, 60000ms);
    std::vector<long> waits;
    for (int i = 0; i < 9; ++i)
        waits.push_back(backoff.Next().count());
    EXPECT_EQ(waits, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
    backoff.Reset();
    EXPECT_EQ(backoff.Next().count(), 1000);

    // Odd limits: a cap below the first step is raised to it; no step is ever 0.
    Backoff tight(500ms, 100ms);
    EXPECT_EQ(tight.Next().count(), 500);
    EXPECT_EQ(tight.Next().count(), 500);
    Backoff zero(0ms, 4ms);
    EXPECT_EQ(zero.Next().count(), 1);
    EXPECT_EQ(zero.Next().count(), 2);
    EXPECT_EQ(zero.Next().count(), 4);
}

TEST(ComplaintLimiterTest, FirstComplaintPassesThenOnePerPeriodWithTheHeldBackCounted)
{
    ComplaintLimiter limiter(300s);
    const Clock::time_point t0{};
    const struct {
        std::chrono::seconds at;
        bool allowed;
        unsigned suppressed;       // Suppressed() after the call
        unsigned suppressedBefore; // SuppressedBefore() when allowed
    } steps[] = {
        {0s, true, 0, 0},    {1s, false, 1, 0},   {299s, false, 2, 0}, {300s, true, 0, 2},
        {301s, false, 1, 2}, {1000s, true, 0, 1}, {1000s, false, 1, 1},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.at.count());
        EXPECT_EQ(limiter.Allow(t0 + step.at), step.allowed);
        EXPECT_EQ(limiter.Suppressed(), step.suppressed);
        if (step.allowed) {
            EXPECT_EQ(limiter.SuppressedBefore(), step.suppressedBefore);
        }
    }
}

TEST(RepeatLimiterTest, NewTextsPassAtOnceAndOnlyRepeatsWaitForTheirPeriod)
{
    RepeatLimiter limiter(300s, 3);
    const Clock::time_point t0{};
    const struct {
        std::chrono::seconds at;
        const char *text;
        bool allowed;
        unsigned suppressedBefore; // when allowed
    } steps[] = {
        {0s, "disk full", true, 0},
        {1s, "disk full", false, 0},
        {2s, "cannot open a.xml", true, 0}, // a different text is news
        {3s, "disk full", false, 0},
        {299s, "cannot open a.xml", false, 0},
        {300s, "disk full", true, 2},       // its period is over; two were held back
        {301s, "cannot open b.xml", true, 0},
        {302s, "cannot open a.xml", true, 1},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(std::string(step.text) + " at " + std::to_string(step.at.count()));
        EXPECT_EQ(limiter.Allow(step.text, t0 + step.at), step.allowed);
        if (step.allowed) {
            EXPECT_EQ(limiter.SuppressedBefore(), step.suppressedBefore);
        }
    }

    // Never more texts than its capacity: the one let through longest ago goes
    // first, and may then pass again early.
    EXPECT_EQ(limiter.Size(), 3u);
    EXPECT_TRUE(limiter.Allow("fourth", t0 + 303s));
    EXPECT_EQ(limiter.Size(), 3u);
    EXPECT_TRUE(limiter.Allow("disk full", t0 + 304s));
    EXPECT_FALSE(limiter.Allow("fourth", t0 + 305s));
}

TEST(ComplaintLimiterTest, ReadyTellsWithoutCounting)
{
    ComplaintLimiter limiter(10s);
    const Clock::time_point t0{};
    EXPECT_TRUE(limiter.Ready(t0));
    EXPECT_TRUE(limiter.Allow(t0));
    EXPECT_FALSE(limiter.Ready(t0 + 5s));
    EXPECT_EQ(limiter.Suppressed(), 0u);
    EXPECT_TRUE(limiter.Ready(t0 + 10s));
}

// A queue overrunning on every add: the first loss is told at once, then one
// line per period with the adds since the last line; a count held back is
// told by the first add after the period even when that add lost nothing.
TEST(QueueLossReportTest, FirstLossAtOnceThenCountsPerPeriodAndHeldBackCountsAreNotDropped)
{
    QueueLossReport report(10s);
    const Clock::time_point t0{};
    const struct {
        std::chrono::milliseconds at;
        bool overran;
        unsigned told; // 0: nothing logged
    } steps[] = {
        {0ms, false, 0},     {1ms, true, 1},      {2ms, true, 0},     {3ms, true, 0},
        {9999ms, true, 0},   {10001ms, true, 4},  {10002ms, false, 0}, // nothing held back
        {10003ms, true, 0},  {10004ms, true, 0},  {15000ms, false, 0}, // held back, period not over
        {20001ms, false, 2}, {20002ms, false, 0}, {20003ms, true, 0},  {40000ms, true, 2},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.at.count());
        EXPECT_EQ(report.Added(step.overran, t0 + step.at), step.told);
    }
}

// The queue stops within the period: what was held back is told then, once.
TEST(QueueLossReportTest, CountHeldBackAtTheStopIsTakenOnce)
{
    QueueLossReport report(10s);
    const Clock::time_point t0{};
    EXPECT_EQ(report.TakeHeldBack(), 0u);
    EXPECT_EQ(report.Added(true, t0), 1u);
    EXPECT_EQ(report.Added(true, t0 + 1ms), 0u);
    EXPECT_EQ(report.Added(true, t0 + 2ms), 0u);
    EXPECT_EQ(report.TakeHeldBack(), 2u);
    EXPECT_EQ(report.TakeHeldBack(), 0u);
    EXPECT_EQ(report.Added(false, t0 + 20s), 0u); // nothing left to tell
}
