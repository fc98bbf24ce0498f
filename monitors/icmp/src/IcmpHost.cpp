// Host entries and their ping lists.
#include "IcmpHost.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "ElementList.h"

// Creates, resets and frees host entries and tracks the state of each ping. A poll needs
// allocPingList once numberPackets is known, then preparePoll; after that nextDuePing picks a
// ping, markPingSent counts the attempt and updatePingElement settles it or makes it pending
// again. The entry owns its dvc, service-level strings and previous elements, which the destructor
// releases.
icmpQuery::~icmpQuery()
{
    freeDvcHolder(dvc);
    free(lastServiceLevel);
    free(serviceLevelCounter);
    list_pairs_free(previous);
}

icmpQuery *allocQuery(const char *profile)
{
    icmpQuery *query = new (std::nothrow) icmpQuery;
    if (query == nullptr)
        return nullptr;
    try {
        query->profile = profile != nullptr ? profile : "";
    } catch (const std::bad_alloc &) {
        // Copying the profile text can run out of memory, so the half-made entry is deleted and
        // the caller sees the same null as for a failed allocation.
        delete query;
        return nullptr;
    }
    return query;
}

void freeQuery(icmpQuery *query) { delete query; }

namespace {

// The list size must equal numberPackets. If that number changes after allocation, lookups are
// refused until allocPingList runs again.
bool ListUsable(const icmpQuery *query, int index)
{
    return query != nullptr && query->numberPackets > 0 &&
           query->ping_list.size() == size_t(query->numberPackets) && index >= 0 &&
           index < query->numberPackets;
}

} // namespace

int allocPingList(icmpQuery *query)
{
    if (query == nullptr || query->numberPackets <= 0)
        return -1;
    try {
        query->ping_list.assign(size_t(query->numberPackets), ping_element{});
    } catch (const std::bad_alloc &) {
        query->ping_list.clear();
        return -1;
    }
    return 0;
}

int initPingElement(icmpQuery *query, int index)
{
    if (!ListUsable(query, index))
        return -1;
    ping_element &ping = query->ping_list[size_t(index)];
    ping = ping_element{};
    ping.ping_number = index;
    ping.status = PING_PENDING;
    // Retries come on top of the first attempt: 2 retries allow 3 attempts, and a negative setting
    // still allows 1.
    ping.attempts_allowed = query->packetRetries + 1 > 1 ? query->packetRetries + 1 : 1;
    ping.attempts_made = 0;
    // Seconds after the query's sentTime, from an interval in milliseconds: ping 3 at 200 ms is
    // due at 0.6. The cast comes first so that neither the product nor the division is done in
    // integers.
    ping.send_offset = (long double)index * query->packetInterval / 1000.0L;
    ping.responder.sin_family = PING_NO_RESPONDER;
    ping.message[0] = '\0';
    return 0;
}

int initPingList(icmpQuery *query)
{
    if (query == nullptr || query->ping_list.empty() ||
        query->ping_list.size() != size_t(query->numberPackets))
        return -1;
    for (int i = 0; i < query->numberPackets; ++i)
        initPingElement(query, i);
    return 0;
}

ping_element *getPingElement(icmpQuery *query, int index)
{
    return ListUsable(query, index) ? &query->ping_list[size_t(index)] : nullptr;
}

// Returns the lowest-numbered pending ping that is due, or -1. A retried ping keeps its old
// offset, so it is due again at once. sentTime must be set first: at -1 the offsets no longer hold
// pings back.
int nextDuePing(const icmpQuery *query, long double now)
{
    if (query == nullptr || query->ping_list.size() != size_t(query->numberPackets))
        return -1;
    for (const ping_element &ping : query->ping_list)
        if (ping.status == PING_PENDING && query->sentTime + ping.send_offset <= now)
            return ping.ping_number;
    return -1;
}

int markPingSent(icmpQuery *query, int index, long double time)
{
    ping_element *ping = getPingElement(query, index);
    if (ping == nullptr)
        return -1;
    // Overwritten on each attempt, so the round trip is measured from the latest send.
    ping->time_sent = time;
    ping->status = PING_SENT;
    ping->attempts_made += 1;
    return 0;
}

int updatePingElement(icmpQuery *query, int index, long double time, int outcome,
                      const struct sockaddr_in *responder, const char *message)
{
    ping_element *ping = getPingElement(query, index);
    if (ping == nullptr)
        return -1;
    if (outcome == PING_RESPONDED) {
        ping->time_received = time;
        ping->round_trip_time = time - ping->time_sent;
        ping->status = PING_RESPONDED;
    } else if (outcome == PING_FAILED) {
        // With 3 attempts allowed, a failure after the second makes the ping pending again and one
        // after the third is final. The returned status tells the caller which happened.
        ping->status = ping->attempts_made >= ping->attempts_allowed ? PING_FAILED : PING_PENDING;
    }
    if (responder != nullptr)
        ping->responder = *responder;
    if (message != nullptr) {
        strncpy(ping->message, message, PING_MESSAGE_SIZE - 1);
        ping->message[PING_MESSAGE_SIZE - 1] = '\0';
    }
    return ping->status;
}

// Clears one poll's measurements, with -1 for not yet known. The failure count, service level and
// previous elements are left alone because they span polls. Fails if the ping list does not match
// numberPackets.
int preparePoll(icmpQuery *query)
{
    query->startTime = query->lookupTime = query->sentTime = -1;
    query->endTime = query->pingTime = query->totalHostTime = -1;
    query->averageRTT = query->minRTT = query->maxRTT = query->respondPercent = query->jitter = -1;
    query->pingsResponded = query->pingsFailed = -1;
    query->outstanding = query->respondedCount = query->finishedCount = 0;
    query->closing = false;
    return initPingList(query);
}
