// The daemon run loop (host table, sending thread, reply loop) and the
// one-shot poll.
#include <arpa/inet.h>

#include <chrono>
#include <thread>

#include "IcmpLog.h"
#include "IcmpMonitor.h"
#include "IcmpProperties.h"
#include "IcmpResult.h"
#include "LumoBridgeLink.h"
#include "LumoSocket.h"

namespace {

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

constexpr int kThreadStopSeconds = 10;

} // namespace

int rebuildHostTable(IcmpEngine &engine)
{
    const int n = countQueries();
    if (n > ICMP_MAX_HOSTS)
        ICMP_LOG(LumoZepMSG_WARNING,
                 "Ignoring %u entries from configuration files - Maximum number of hosts that can be handled by this "
                 "monitor is %u",
                 unsigned(n - ICMP_MAX_HOSTS), unsigned(ICMP_MAX_HOSTS));
    engine.hostCount = 0;
    engine.hostTable.clear();
    try {
        engine.hostTable.reserve(size_t(n > ICMP_MAX_HOSTS ? ICMP_MAX_HOSTS : n));
        for (IcmpConfigFile &file : icmpConfigFiles())
            for (IcmpQueryPtr &host : file.hosts) {
                if (engine.hostTable.size() >= ICMP_MAX_HOSTS)
                    break;
                host->lastPollStart = 0;
                engine.hostTable.push_back(host.get());
            }
    } catch (const std::bad_alloc &) {
        engine.hostTable.clear();
        ICMP_LOG(LumoZepMSG_ERROR, "Unable to allocate array of hosts - Out of memory");
        sendInternalAlert("Out of memory.", 4);
    }
    return int(engine.hostTable.size());
}

int takeNewHostTable(IcmpEngine &engine)
{
    std::lock_guard<std::recursive_mutex> hold(icmpConfigMutex());
    const int count = rebuildHostTable(engine);
    engine.configChanged = 0;
    if (count > 0) {
        // Marked in use before the mutex goes: a check that waits for the
        // mutex may find a file edited again, and must then wait for this
        // table's polls before it frees the entries the table points to.
        // Replies are taken from before the first request goes out, and the
        // reply loop drains them from the start.
        engine.hostCount = count;
        engine.acceptReplies = 1;
    }
    return count;
}

int processReplyLoop(IcmpEngine &engine)
{
    if (monitorStopFlag() != 0)
        return 0;
    engine.replyLoopRunning = 1;
    while (engine.sendingThreadRunning.load()) {
        const int count = engine.hostCount.load();
        for (int i = 0; i < count && engine.sendingThreadRunning.load(); ++i) {
            processReplies(engine);
            checkPingTimeouts(engine, engine.hostTable[size_t(i)]);
            SleepMs(1);
        }
        if (monitorStopFlag() != 0)
            break;
    }
    uint64_t dropped = 0;
    if (engine.reply_list.dropReport(-1, &dropped) == 1)
        ICMP_LOG(LumoZepMSG_WARNING, "Reply list full (%zu replies) - %llu replies were dropped",
                 engine.reply_list.capacity(), static_cast<unsigned long long>(dropped));
    engine.replyLoopRunning = 0;
    return 0;
}

int runIcmpPolls(IcmpEngine &engine, int allProfiles)
{
    if (icmpDaemonSocketSetup(engine, allProfiles) != 0)
        return -1;
    while (monitorStopFlag() == 0) {
        if (engine.configChanged.load() && !engine.sendingThreadRunning.load()) {
            if (takeNewHostTable(engine) > 0) {
                if (startSendingThread(engine) == 0) {
                    processReplyLoop(engine);
                    joinSendingThread(engine, kThreadStopSeconds);
                }
                // From here a check may free the entries of this table.
                engine.acceptReplies = 0;
                engine.reply_list.clear();
            }
        }
        SleepMs(1);
    }
    ICMP_LOG(LumoZepMSG_DEBUG, "Waiting for events to be completed");
    joinSendingThread(engine, kThreadStopSeconds);
    engine.hostCount = 0;
    engine.hostTable.clear();
    // The threads stop before the socket closes and the entries go.
    engine.engineUsable = 0;
    stopReceivingThread(engine, kThreadStopSeconds);
    stopConfigThread(engine, kThreadStopSeconds);
    icmpSocketClose(engine);
    return 0;
}

namespace {

// Seconds until the next send or timeout of the one-shot poll is due.
long double NextEventIn(const icmpQuery *query, long double now)
{
    long double next = 1.0L;
    for (const ping_element &ping : query->ping_list) {
        long double at = -1;
        if (ping.status == PING_PENDING)
            at = query->sentTime + ping.send_offset;
        else if (ping.status == PING_SENT)
            at = ping.time_sent + query->timeout;
        if (at >= 0 && at - now < next)
            next = at - now;
    }
    return next < 0 ? 0 : next;
}

// Removes the one-shot host route on every way out of the poll.
class RouteGuard {
public:
    RouteGuard(int socket, in_addr_t host) : socket_(socket), host_(host)
    {
        added_ = addHostRoute(socket, host, &local_) == 1;
    }
    ~RouteGuard()
    {
        if (added_ && icmpRouteTake() == 1)
            removeHostRoute(socket_, host_, local_);
    }
    RouteGuard(const RouteGuard &) = delete;
    RouteGuard &operator=(const RouteGuard &) = delete;

private:
    int socket_;
    in_addr_t host_;
    in_addr_t local_ = 0;
    bool added_ = false;
};

} // namespace

int pingHost(IcmpEngine &engine, icmpQuery *query)
{
    engine.hostTable.assign(1, query);
    engine.hostCount = 1;
    IcmpIo &io = *engine.io;
    in_addr_t address;
    {
        std::lock_guard<std::recursive_mutex> hold(query->lock);
        if (preparePoll(query) != 0) {
            ICMP_LOG(LumoZepMSG_ERROR, "Failed to initialise ping list from %s", query->host.c_str());
            return -1;
        }
        query->lastPollStart = io.wallSeconds();
        query->startTime = io.now();
        address = lookupHostAddress(query->host.c_str());
        noteHostLookup(query, address != 0);
        if (address == 0) {
            engine.acceptReplies = 0;
        } else {
            query->address.sin_family = AF_INET;
            query->address.sin_addr.s_addr = address;
        }
    }
    if (address == 0) {
        engine.resultSink(query, "ICMP echo failed");
        return 0;
    }
    {
        RouteGuard route(engine.icmpSocket, address);
        {
            std::lock_guard<std::recursive_mutex> hold(query->lock);
            const long double after = io.now();
            if (after != -1 && query->startTime != -1)
                query->lookupTime = after - query->startTime;
            query->inPoll = POLL_RUNNING;
            query->sentTime = io.now();
        }
        engine.sendingThreadRunning = 1;
        while (query->inPoll.load() == POLL_RUNNING && monitorStopFlag() == 0) {
            sendEchoRequest(engine, query, 0);
            processReplies(engine);
            checkPingTimeouts(engine, query);
            if (query->inPoll.load() != POLL_RUNNING)
                break;
            long double wait;
            {
                std::lock_guard<std::recursive_mutex> hold(query->lock);
                wait = NextEventIn(query, io.now());
            }
            // Sleeps until the next send or timeout, or until a reply comes.
            engine.reply_list.waitForItems(int(wait * 1000.0L) + 1);
        }
        engine.sendingThreadRunning = 0;
    }
    engine.acceptReplies = 0;
    return 0;
}
