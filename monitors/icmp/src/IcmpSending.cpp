// Poll starts and the paced passes of the sending thread.
#include <cstring>

#include "IcmpEngine.h"
#include "IcmpLog.h"
#include "IcmpProfile.h"
#include "LumoMonitor.h"
#include "LumoSocket.h"

// Spreads a ping rate over time as a number of host visits followed by one wait. A rate of 300
// gives one visit per 3 ms and 5000 gives five visits per 1 ms. Integer division rounds, so 600
// and 1000 both wait 1 ms. Rates of 1 or less, zero and negatives included, take the first branch
// and so never reach the division.
IcmpPacing icmpPacing(int p)
{
    if (p <= 1)
        return {1, 1000};
    if (p <= 1000)
        return {1, 1000 / p};
    return {p / 1000, 1};
}

int icmpPollInterval(const icmpQuery *query)
{
    if (query->consecutiveFailures > 0 && query->failureRetests > 0)
        return query->failureRetestInterval;
    return query->pollInterval;
}

// Warns once per run of failed lookups: the flag silences repeats until a lookup succeeds and
// clears it.
void noteHostLookup(icmpQuery *query, bool resolved)
{
    if (resolved) {
        query->lookupFailureSaid = false;
        return;
    }
    if (query->lookupFailureSaid)
        return;
    query->lookupFailureSaid = true;
    ICMP_LOG(LumoZepMSG_WARNING, "%s: Unable to locate host entry%s", query->host.c_str(),
             icmpEntryPlace(query).c_str());
}

// Holds the query's lock through preparation, lookup and first echo, but releases it before
// calling the result sink. A failed lookup still returns 0. Only a failed preparation returns -1,
// which sendingPass hands on and which ends the sending thread's loop.
int startPoll(IcmpEngine &engine, icmpQuery *query, int hostIndex, IcmpResolver resolver,
              const char *lookupFailedMessage)
{
    IcmpIo &io = *engine.io;
    {
        std::lock_guard<std::recursive_mutex> hold(query->lock);
        if (preparePoll(query) != 0) {
            ICMP_LOG(LumoZepMSG_ERROR, "Failed to initialise ping list from %s", query->host.c_str());
            return -1;
        }
        memset(&query->address, 0, sizeof query->address);
        // Set before the lookup, so a host that does not resolve also waits a full interval before
        // its next try.
        query->lastPollStart = io.wallSeconds();
        query->startTime = io.now();
        const in_addr_t address = (resolver != nullptr ? resolver : lookupHostAddress)(query->host.c_str());
        noteHostLookup(query, address != 0);
        if (address != 0) {
            query->address.sin_family = AF_INET;
            query->address.sin_addr.s_addr = address;
            const long double after = io.now();
            if (after != -1 && query->startTime != -1)
                query->lookupTime = after - query->startTime;
            query->inPoll.store(POLL_RUNNING);
            query->sentTime = io.now();
            sendEchoRequest(engine, query, hostIndex);
            return 0;
        }
    }
    if (engine.resultSink)
        engine.resultSink(query, lookupFailedMessage);
    return 0;
}

// Visits each host once and returns how many polls are still open, or -1 when a poll could not be
// prepared. The caller keeps visitCount between passes: with five visits per wait and two hosts,
// the sleep falls in the third pass.
int sendingPass(IcmpEngine &engine, const IcmpPacing &pacing, int *visitCount, bool holdNewPolls,
                IcmpResolver resolver)
{
    IcmpIo &io = *engine.io;
    const int count = engine.hostCount.load();
    for (int i = 0; i < count && i < int(engine.hostTable.size()); ++i) {
        if (!engine.engineUsable.load() || monitorStopFlag() != 0)
            break;
        *visitCount += 1;
        if (*visitCount >= pacing.visits) {
            io.sleepMs(pacing.waitMs);
            *visitCount = 0;
        }
        icmpQuery *query = engine.hostTable[size_t(i)];
        const time_t now = io.wallSeconds();
        std::unique_lock<std::recursive_mutex> hold(query->lock);
        const int state = query->inPoll.load();
        if (state == POLL_IDLE) {
            const bool due = !holdNewPolls && now >= query->lastPollStart + icmpPollInterval(query);
            // Released first because startPoll calls the result sink; the recursive mutex would
            // otherwise stay held through that call.
            hold.unlock();
            if (due && startPoll(engine, query, i, resolver, "ICMP echo failed - Lookup failed") != 0)
                return -1;
        } else if (state == POLL_RUNNING && query->outstanding < query->numberPackets) {
            sendEchoRequest(engine, query, i);
        }
    }
    int inPoll = 0;
    for (int i = 0; i < count && i < int(engine.hostTable.size()); ++i)
        inPoll += engine.hostTable[size_t(i)]->inPoll.load() != POLL_IDLE ? 1 : 0;
    return inPoll;
}

// Closes the polls that are running and not already closing. The lock is dropped before
// closeOpenPoll, whose results add up to the polls that ended at once.
int abandonOpenPolls(IcmpEngine &engine)
{
    int abandoned = 0, endedNow = 0;
    const int count = engine.hostCount.load();
    for (int i = 0; i < count && i < int(engine.hostTable.size()); ++i) {
        icmpQuery *query = engine.hostTable[size_t(i)];
        {
            std::lock_guard<std::recursive_mutex> hold(query->lock);
            if (query->inPoll.load() != POLL_RUNNING || query->closing)
                continue;
        }
        endedNow += closeOpenPoll(engine, query);
        abandoned += 1;
    }
    // One line per edit: a large profile has thousands of open polls.
    if (abandoned > 0)
        ICMP_LOG(LumoZepMSG_WARNING,
                 "Polls abandoned for a configuration change: %d; ended at once: %d; ending with the pings they have "
                 "sent: %d",
                 abandoned, endedNow, abandoned - endedNow);
    return abandoned;
}
