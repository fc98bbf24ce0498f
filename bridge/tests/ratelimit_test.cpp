// Back-off with a cap and "complain once, then every N".
#include <gtest/gtest.h>

#include <vector>

#include "RateLimit.h"

using namespace lumo::bridge;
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
