// Sending echo requests, recording each ping's outcome, matching replies
// and errors to their pings, and the timeout sweep.
#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "IcmpEngine.h"
#include "IcmpLog.h"
#include "IcmpResult.h"
#include "LumoSocket.h"

std::string dottedAddress(const struct sockaddr_in &address)
{
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return text;
}

namespace {

bool AnyPingSent(const icmpQuery *query)
{
    for (const ping_element &ping : query->ping_list)
        if (ping.status == PING_SENT)
            return true;
    return false;
}

// Completes the poll once every ping has finished, or, for a poll being
// closed early, once no sent ping is still open; the caller holds the
// entry's lock. true for the one call that completes it.
bool FinishLocked(icmpQuery *query, long double time)
{
    if (query->inPoll.load() != POLL_RUNNING)
        return false;
    if (query->finishedCount != query->numberPackets && !(query->closing && !AnyPingSent(query)))
        return false;
    query->inPoll.store(POLL_COMPLETING);
    query->endTime = time;
    query->pingTime = query->endTime - query->sentTime;
    query->totalHostTime = query->endTime - query->startTime;
    computePingStatistics(query->ping_list.data(), query->numberPackets, &query->pingsResponded,
                          &query->pingsFailed, &query->averageRTT, &query->minRTT, &query->maxRTT,
                          &query->respondPercent, &query->jitter);
    return true;
}

// Records an outcome; the caller holds the entry's lock. Returns true for
// the one call that completes the poll (the caller then hands the entry to
// the result sink, after releasing the lock).
bool RecordLocked(icmpQuery *query, long double time, int outcome, int pingIndex,
                  const struct sockaddr_in *responder, const char *message)
{
    ping_element *ping = getPingElement(query, pingIndex);
    if (ping == nullptr)
        return false;
    if (ping->status == PING_RESPONDED || ping->status == PING_FAILED) {
        // Already finished: a second reply only notes itself; its times and
        // the counters stay those of the first outcome.
        if (outcome == PING_RESPONDED && message != nullptr)
            updatePingElement(query, pingIndex, time, -1, nullptr, message);
        return false;
    }
    if (ping->status != PING_SENT)
        return false; // nothing is outstanding for a pending ping
    switch (updatePingElement(query, pingIndex, time, outcome, responder, message)) {
    case PING_PENDING:
        query->outstanding -= 1;
        break;
    case PING_RESPONDED:
        query->respondedCount += 1;
        query->finishedCount += 1;
        query->outstanding -= 1;
        break;
    case PING_FAILED:
        query->finishedCount += 1;
        query->outstanding -= 1;
        break;
    default:
        break;
    }
    return FinishLocked(query, time);
}

void Complete(IcmpEngine &engine, icmpQuery *query, const char *message)
{
    // A poll closed before any of its pings ended has nothing to report;
    // the host is polled again at once in the new table.
    if (query->finishedCount == 0) {
        finishPoll(query);
        return;
    }
    if (engine.resultSink)
        engine.resultSink(query, message);
    else
        finishPoll(query);
}

} // namespace

void finishPoll(icmpQuery *query)
{
    if (query != nullptr)
        query->inPoll.store(POLL_IDLE);
}

void recordPingResult(IcmpEngine &engine, long double time, icmpQuery *query, int outcome, int pingIndex,
                      const struct sockaddr_in *responder, const char *message)
{
    if (query == nullptr)
        return;
    bool complete;
    {
        std::lock_guard<std::recursive_mutex> hold(query->lock);
        complete = RecordLocked(query, time, outcome, pingIndex, responder, message);
    }
    if (complete)
        Complete(engine, query, "Pings Complete");
}

int sendEchoRequest(IcmpEngine &engine, icmpQuery *query, int hostIndex)
{
    IcmpIo &io = *engine.io;
    bool complete = false;
    int result = 0;
    {
        std::lock_guard<std::recursive_mutex> hold(query->lock);
        if (query->closing)
            return 0;
        if (query->packetSize < ICMP_MIN_PACKET) {
            ICMP_LOG(LumoZepMSG_WARNING, "Ping packet size %d is too small!", query->packetSize);
            query->packetSize = ICMP_MIN_PACKET;
            ICMP_LOG(LumoZepMSG_WARNING, "Using packet size of %d", query->packetSize);
        }
        io.setTypeOfService(engine.icmpSocket, query->typeOfService);
        const int index = nextDuePing(query, io.now());
        if (index < 0)
            return 0;
        ping_element *ping = getPingElement(query, index);
        const long double before = ping->time_sent;
        std::vector<uint8_t> packet(size_t(query->packetSize));
        buildEchoRequest(packet.data(), packet.size(), uint16_t(engine.icmpIdentifier.load()),
                         uint16_t(hostIndex), 0, uint32_t(hostIndex), uint32_t(index));
        // The send time is read last, so the round trip holds no more of
        // our own work than the marking below.
        const long double stamp = io.now();
        stampEchoRequest(packet.data(), packet.size(), stamp);
        // The ping is sent before the packet leaves, so a quick answer can
        // never meet a ping that still looks unsent.
        if (markPingSent(query, index, stamp) != 0)
            ICMP_LOG(LumoZepMSG_WARNING, "Failed to set ping element as sent");
        query->outstanding += 1;
        errno = 0;
        const ssize_t sent = io.sendTo(engine.icmpSocket, packet.data(), packet.size(), query->address);
        const int error = errno;
        if (sent < 0 && (error == EINTR || error == EAGAIN)) {
            ping->status = PING_PENDING;
            ping->attempts_made -= 1;
            ping->time_sent = before;
            query->outstanding -= 1;
            return 0;
        }
        if (sent == ssize_t(packet.size()))
            return 1;
        if (sent < 0) {
            char text[128];
            ICMP_LOG(LumoZepMSG_ERROR, "Failed to send ICMP packet to %s - %s errno=(%d)", query->host.c_str(),
                     TCPsocketErrorText(error, text, sizeof text), error);
        } else {
            ICMP_LOG(LumoZepMSG_ERROR, "Failed to send ICMP packet to %s - errno=(%d)", query->host.c_str(),
                     error);
        }
        complete = RecordLocked(query, io.now(), PING_FAILED, index, nullptr, "ICMP echo failed");
        result = -1;
    }
    if (complete)
        Complete(engine, query, "Pings Complete");
    return result;
}

int handleEchoResult(IcmpEngine &engine, int type, const struct sockaddr_in *sender, const uint8_t *payload,
                     long double receiveTime, icmpQuery *query)
{
    if (query == nullptr || payload == nullptr)
        return 0;
    uint32_t index;
    memcpy(&index, payload + 16, 4);
    bool complete;
    {
        std::lock_guard<std::recursive_mutex> hold(query->lock);
        ping_element *ping = index < uint32_t(ICMP_MAX_HOSTS) ? getPingElement(query, int(index)) : nullptr;
        if (ping == nullptr) {
            ICMP_LOG(LumoZepMSG_INFO, "Ping element refered to in ICMP packet does not exist");
            return 0;
        }
        if (!icmpStampEqual(payload, ping->time_sent)) {
            ICMP_LOG(LumoZepMSG_INFO, "Ignoring this ICMP packet - time fired and time sent do not match");
            return 0;
        }
        if (receiveTime - ping->time_sent > query->timeout) {
            ICMP_LOG(LumoZepMSG_INFO, "Ignoring this ICMP packet - Response time is greater than timeout");
            return 0;
        }
        int outcome = PING_FAILED;
        const char *message;
        switch (type) {
        case 0:
            outcome = PING_RESPONDED;
            message = ping->status == PING_SENT ? "Echo reply" : "Double echo reply";
            break;
        case 3:
            message = "Destination unreachable";
            break;
        case 4:
            message = "Source quench";
            break;
        case 11:
            message = "Time exceeded";
            break;
        case 12:
            message = "Parameter problem";
            break;
        default:
            message = "Unknown ICMP message type";
            break;
        }
        complete = RecordLocked(query, receiveTime, outcome, int(index), sender, message);
    }
    if (complete)
        Complete(engine, query, "Pings Complete");
    return 1;
}

void checkPingTimeouts(IcmpEngine &engine, icmpQuery *query)
{
    if (query == nullptr)
        return;
    bool complete = false;
    {
        std::lock_guard<std::recursive_mutex> hold(query->lock);
        if (query->inPoll.load() != POLL_RUNNING)
            return;
        const long double now = engine.io->now();
        for (int i = 0; i < int(query->ping_list.size()); ++i) {
            const ping_element &ping = query->ping_list[size_t(i)];
            if (ping.time_sent != -1 && ping.status == PING_SENT && now - ping.time_sent > query->timeout)
                complete = RecordLocked(query, now, PING_FAILED, i, nullptr, "Timed out") || complete;
        }
    }
    if (complete)
        Complete(engine, query, "Pings Complete");
}

int closeOpenPoll(IcmpEngine &engine, icmpQuery *query)
{
    if (query == nullptr)
        return 0;
    bool complete;
    {
        std::lock_guard<std::recursive_mutex> hold(query->lock);
        if (query->inPoll.load() != POLL_RUNNING || query->closing)
            return 0;
        query->closing = true;
        for (ping_element &ping : query->ping_list) {
            if (ping.status == PING_SENT) {
                // Its answer or its timeout is its last outcome.
                ping.attempts_allowed = ping.attempts_made;
            } else if (ping.status == PING_PENDING && ping.attempts_made > 0) {
                // Sent, failed and waiting to be sent again: that failure
                // (its message kept) is its outcome.
                ping.status = PING_FAILED;
                query->finishedCount += 1;
            }
            // A ping never sent stays pending: it is no outcome at all.
        }
        complete = FinishLocked(query, engine.io->now());
    }
    if (complete)
        Complete(engine, query, "Pings Complete");
    return complete ? 1 : 0;
}
