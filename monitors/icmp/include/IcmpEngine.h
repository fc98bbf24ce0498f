/*
 * The echo engine of the ICMP monitor: one raw socket for every host, the
 * sending of due pings, the matching of replies and ICMP errors to their
 * pings, the recording of each ping's outcome, the timeout sweep, the pacing
 * of the sending thread and the classification of received datagrams.
 *
 * The engine reaches the system only through IcmpIo (the send, the receive,
 * the type-of-service option, the clocks and the waits), so everything
 * here runs in tests without privileges against crafted datagrams and a
 * clock the test moves.
 *
 * Threads: the sending thread calls sendEchoRequest and startPoll; the
 * receiving thread calls acceptDatagram; the main thread calls
 * processReplies (which classifies and matches) and checkPingTimeouts. Each
 * entry's fields change under the entry's lock; the flags are atomic; the
 * reply list has its own mutex and a bound.
 */
#ifndef LUMO_ICMP_ENGINE_H
#define LUMO_ICMP_ENGINE_H

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "IcmpHost.h"
#include "IcmpPacket.h"

#define ICMP_MAX_HOSTS 65535
#define ICMP_RELOAD_HOLD_SECONDS 5 /* see IcmpEngine::reloadHoldSeconds */
#define ICMP_IDENTIFIER_RANGE 64000.0
#define ICMP_REPLY_LIST_MAX 8192 /* least number of queued datagrams before new ones are dropped */
#define ICMP_REPLY_LIST_SECONDS 10 /* the list holds this many seconds of replies at PingsPerSec */
#define ICMP_REPLY_LIST_LIMIT (1 << 20)

/* The system as the engine sees it. */
class IcmpIo {
public:
    virtual ~IcmpIo() = default;
    /* sendto: bytes sent or -1 with errno. */
    virtual ssize_t sendTo(int socket, const void *bytes, size_t length, const struct sockaddr_in &to) = 0;
    /* IP_TOS before each send (result not used). */
    virtual void setTypeOfService(int socket, int tos) = 0;
    /* Waits up to timeoutMs for a datagram and reads it: bytes read, 0 on
     * time-out or interruption, -1 with errno on an error, -2 for a read of
     * 0 bytes. *receivedAt gets the time the kernel stamped on the datagram
     * when it gave one (SO_TIMESTAMPNS), else -1. */
    virtual ssize_t receive(int socket, uint8_t *buffer, size_t size, struct sockaddr_in *from, int timeoutMs,
                            long double *receivedAt) = 0;
    /* Ends a wait in receive() at once (a stop). */
    virtual void wakeReceiver() {}
    /* Seconds since 1970 with microseconds (currentTimeSeconds). */
    virtual long double now() = 0;
    /* time() */
    virtual time_t wallSeconds() = 0;
    /* Sleeps; a stop flag cannot make it longer than asked. */
    virtual void sleepMs(int milliseconds) = 0;
};

/* The real system. */
IcmpIo &systemIcmpIo();

/* One queued datagram. */
struct icmpReply {
    std::vector<uint8_t> data; /* the datagram as read */
    struct sockaddr_in from {};
    long double receiveTime = -1;
};

/* The bounded reply list: appended by the receiving thread, taken by the
 * main thread. */
class ReplyList {
public:
    /* 1 appended; 0 dropped because the list is full (the drop is noted with
     * its time, reply.receiveTime). */
    int append(icmpReply &&reply);
    /* The most items the list holds (at least ICMP_REPLY_LIST_MAX). */
    void setCapacity(size_t items);
    size_t capacity();
    /* 1 once per overflow: when drops not yet reported exist and none came
     * in the last second before `now` (or at once when `now` is -1), with
     * their number in *count; else 0. */
    int dropReport(long double now, uint64_t *count);
    /* 1 with the first item moved to *out; 0 when empty. */
    int take(icmpReply *out);
    void clear();
    size_t size();
    /* Datagrams dropped because the list was full (for the log). */
    uint64_t dropped();
    /* Waits up to timeoutMs until the list holds an item; 1 when it does. */
    int waitForItems(int timeoutMs);

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<icmpReply> items_;
    size_t capacity_ = ICMP_REPLY_LIST_MAX;
    uint64_t dropped_ = 0;
    uint64_t reported_ = 0;
    long double lastDrop_ = 0;
};

/* Called once per finished poll with the entry and the message (the result
 * step, forwardIcmpResult, unless a test puts its own). It must end with
 * finishPoll. */
using IcmpResultSink = std::function<void(icmpQuery *, const char *message)>;

/* The engine's process-wide state. */
struct IcmpEngine {
    IcmpIo *io = nullptr;
    int icmpSocket = -1;
    std::atomic<int> icmpIdentifier{0};
    std::vector<icmpQuery *> hostTable; /* changed only while no sending thread runs */
    std::atomic<int> hostCount{0};
    ReplyList reply_list;
    std::atomic<int> engineUsable{1};
    std::atomic<int> sendingThreadRunning{0};
    std::atomic<int> acceptReplies{0};
    std::atomic<int> configChanged{0};
    std::atomic<int> replyLoopRunning{0};
    std::atomic<int> configThreadRunning{0};
    std::atomic<int> receivingThreadRunning{0};
    std::atomic<int> receiverReady{0}; /* set once the receiving thread reads */
    IcmpResultSink resultSink;
    std::thread receiver, sender, configThread; /* joined when stopped */
    /* Only the pacing of the sending thread reads this. */
    int pingsPerSec = 100;
    /* Longest time a configuration change holds back new polls while open
     * ones finish; polls still open then are closed (abandonOpenPolls) and
     * end once their sent pings have ended, within their timeout. */
    int reloadHoldSeconds = ICMP_RELOAD_HOLD_SECONDS;
};

/* The engine of the process (io = systemIcmpIo(), sink forwardIcmpResult). */
IcmpEngine &icmpEngine();

/* ---- Sending ---- */

/*
 * startPoll - starts the entry's poll at the sending thread's visit: the
 * poll fields reset, lastPollStart = now, startTime, the host resolved
 * (resolver may be null for resolveHost). An unresolvable host is handed to
 * the result sink with "ICMP echo failed - Lookup failed" without entering
 * the poll. Otherwise address, lookupTime, inPoll 1 and sentTime are set and
 * the first ping is sent. -1 when the ping list cannot be initialised (the
 * sending thread then ends), else 0.
 */
using IcmpResolver = in_addr_t (*)(const char *host);
/* noteHostLookup - after each lookup of the entry's host: a failure is
 * logged (Warning "%s: Unable to locate host entry" with the entry's place,
 * icmpEntryPlace) once, not again at later polls until a lookup succeeds or
 * the entry changes. Caller holds the entry's lock. */
void noteHostLookup(icmpQuery *query, bool resolved);
int startPoll(IcmpEngine &engine, icmpQuery *query, int hostIndex, IcmpResolver resolver,
              const char *lookupFailedMessage);

/*
 * sendEchoRequest - sends the entry's first due pending ping, if any. The
 * ping is marked sent (time and attempt) and counted outstanding before the
 * packet goes out; an EINTR or EAGAIN send undoes both, so the ping stays
 * pending; any other failure or a short send is recorded as a failed attempt
 * ("ICMP echo failed"). Returns 1 when a packet was sent, 0 when nothing was
 * due, -1 when a send failed.
 */
int sendEchoRequest(IcmpEngine &engine, icmpQuery *query, int hostIndex);

/* ---- Outcomes ---- */

/*
 * recordPingResult - records one ping's outcome (PING_RESPONDED or
 * PING_FAILED) at `time`; responder and message may be null. A report for a
 * ping that had already finished changes no counter (a second echo reply
 * only sets the message "Double echo reply"). The call that moves
 * finishedCount to numberPackets while the entry is in its poll sets the
 * poll's end times, computes the statistics and hands the entry to the
 * result sink with "Pings Complete": exactly once per poll.
 */
void recordPingResult(IcmpEngine &engine, long double time, icmpQuery *query, int outcome, int pingIndex,
                      const struct sockaddr_in *responder, const char *message);

/*
 * handleEchoResult - matches a classified datagram (type 0 reply, or an
 * error quoting one of our requests) to its ping and records it; rejects
 * (logged at Information) a ping index outside the list, a send stamp other
 * than the ping's time_sent, and a round trip over the timeout. Returns 1
 * when recorded, 0 when dropped.
 */
int handleEchoResult(IcmpEngine &engine, int type, const struct sockaddr_in *sender, const uint8_t *payload,
                     long double receiveTime, icmpQuery *query);

/* checkPingTimeouts - fails with "Timed out" every sent ping that has
 * waited longer than the timeout. */
void checkPingTimeouts(IcmpEngine &engine, icmpQuery *query);

/* closeOpenPoll - closes a running poll early: it sends no further ping;
 * a ping sent and not yet ended ends as usual (answer, error or "Timed
 * out" at its timeout) but is not sent again; a ping that failed and waits
 * to be sent again keeps that failure; a ping never sent is left out (no
 * outcome, no per-ping elements, not counted in respondPercent). The poll
 * completes ("Pings Complete") once no sent ping is open, at once when
 * none is; a poll with no ended ping at all gives no result. Returns 1 when
 * it completed the poll now, 0 otherwise (also when the poll was not
 * running or already closing). */
int closeOpenPoll(IcmpEngine &engine, icmpQuery *query);

/* finishPoll - ends the result step: inPoll back to idle (every exit of the
 * result step calls it). */
void finishPoll(icmpQuery *query);

/* ---- Receiving and classification ---- */

/*
 * acceptDatagram - the receiving thread's part after a read: drops a
 * datagram too short for ICMP ("Ignoring packet received from %s - Too
 * short for ICMP"), one that arrives while acceptReplies is clear, and every
 * datagram that can never match a ping: echo requests (ours, seen on
 * loopback, and other programs'), the types the classification ignores,
 * and echoes carrying another identifier (each logged as the classification
 * would, at Information). Queues the rest. Returns 1 when queued.
 */
int acceptDatagram(IcmpEngine &engine, const uint8_t *data, size_t length, const struct sockaddr_in &from,
                   long double receiveTime);

/* classifyIcmpReply - logs the datagram's type and matches types 0, 3, 4,
 * 11 and 12 (identifier, sequence number below hostCount) through
 * handleEchoResult; every other type is ignored ("Wrong message type").
 * Returns 1 when matched and recorded. */
int classifyIcmpReply(IcmpEngine &engine, const uint8_t *data, size_t length, long double receiveTime,
                      const struct sockaddr_in &sender);

/* processReplies - takes and classifies every queued datagram; reports an
 * overflow of the list once at Warning with the number dropped. 0. */
int processReplies(IcmpEngine &engine);

/* ---- Pacing ---- */

/* PingsPerSec p: p <= 1 one visit then 1000 ms; 2..1000 one visit then
 * 1000/p ms; above 1000 p/1000 visits then 1 ms. */
struct IcmpPacing {
    int visits;
    int waitMs;
};
IcmpPacing icmpPacing(int pingsPerSec);

/* The poll interval in force: failureRetestInterval while failures are
 * counted and retests configured, else pollInterval. */
int icmpPollInterval(const icmpQuery *query);

/*
 * sendingPass - one pass of the sending thread over hostTable: each visit
 * counts towards the batch (`visitCount` carries over between passes) and
 * waits the batch wait when the batch is full; a host not in a poll whose
 * interval has passed starts one unless `holdNewPolls`; a host in a poll
 * sends its next due ping. Returns the number of hosts in a poll after the
 * pass, or -1 when a ping list could not be initialised.
 */
int sendingPass(IcmpEngine &engine, const IcmpPacing &pacing, int *visitCount, bool holdNewPolls,
                IcmpResolver resolver);

/*
 * abandonOpenPolls - closes every poll of hostTable that is still running
 * with closeOpenPoll, and says so in one Warning for them all ("Polls
 * abandoned for a configuration change: %d; ended at once: %d; ending with
 * the pings they have sent: %d"), so that a reload waits for no ping that
 * is not yet sent: each such poll reports the replies it got, its sent
 * pings that timed out as "Timed out" (a silent host is reported however
 * often its profile changes), and nothing for the pings it never sent.
 * Returns the number closed.
 */
int abandonOpenPolls(IcmpEngine &engine);

/* The text of a sender address (dotted). */
std::string dottedAddress(const struct sockaddr_in &address);

#endif
