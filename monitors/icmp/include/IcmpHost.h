/*
 * Host entries and pings of the ICMP monitor.
 *
 * Each configured host is one `icmpQuery`: its settings (read from a profile
 * element or the one-shot query line), the state of its current poll, its
 * pings and the result history kept from poll to poll. A poll sends
 * `numberPackets` echo requests, each when it becomes due; every ping ends
 * answered or failed, and when the last one has ended the poll is complete
 * and the entry goes to the result step (IcmpResult.h).
 *
 * Threads: the sending thread (poll starts, sends), the main thread (replies,
 * timeouts, completion) and, in daemon mode, the configuration thread
 * (creating and freeing entries while no poll runs) use the same entries.
 * Every poll field and every ping is changed only while holding the entry's
 * own `lock` (recursive). `inPoll` is atomic so that loops may read it
 * without the lock.
 */
#ifndef LUMO_ICMP_HOST_H
#define LUMO_ICMP_HOST_H

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Dvc.h"
#include "List.h"
#include "QueryNode.h"

/* Ping states. */
enum PingStatus { PING_PENDING = 0, PING_SENT = 1, PING_RESPONDED = 2, PING_FAILED = 3 };

/* Values of `inPoll`. 2 is held while the finished poll's result is built,
 * so that no second caller can complete or restart it meanwhile. */
enum IcmpPollState { POLL_IDLE = 0, POLL_RUNNING = 1, POLL_COMPLETING = 2 };

#define PING_MESSAGE_SIZE 50 /* at most 49 characters and a terminator */
#define PING_NO_RESPONDER 0xFFFF

/* One ping of a poll. Times are seconds since 1970; -1 = unknown. */
struct ping_element {
    int ping_number = 0;
    int status = PING_PENDING;
    int attempts_allowed = 1;
    int attempts_made = 0;
    long double send_offset = 0;
    long double time_sent = -1;
    long double time_received = -1;
    long double round_trip_time = -1;
    struct sockaddr_in responder {}; /* sin_family PING_NO_RESPONDER: none */
    char message[PING_MESSAGE_SIZE] = "";
};

/* One host entry. */
struct icmpQuery {
    std::string profile;
    std::string configFile;
    int entryNumber = 0;
    /* Line of the entry's element (its start tag) in configFile: the
     * "line" that messages about the entry name. 0 for the one-shot query. */
    int fileLine = 0;
    std::string entryText;
    std::string host;
    DvcHolder *dvc = nullptr; /* owned */
    /* The profile's contact block, shared by the entries of one file; null
     * when there is none (one-shot). */
    std::shared_ptr<const QueryContact> contact;
    struct sockaddr_in address {};
    double timeout = 5;
    int numberPackets = 1;
    int packetInterval = 1;
    int packetSize = 64;
    uint8_t typeOfService = 0;
    int packetRetries = 5;
    int pollInterval = 600;
    std::string description, extra, datalogpath;
    char *lastServiceLevel = nullptr;    /* owned, or null */
    char *serviceLevelCounter = nullptr; /* owned, or null */
    List previous = nullptr;             /* owned element list, or null */
    time_t lastPollStart = 0;
    std::atomic<int> inPoll{POLL_IDLE};
    long double startTime = -1, lookupTime = -1, sentTime = -1, endTime = -1, pingTime = -1,
                totalHostTime = -1;
    std::vector<ping_element> ping_list; /* numberPackets pings once parsed */
    int outstanding = 0, respondedCount = 0, finishedCount = 0;
    /* Set when a configuration change closes the poll early: no further
     * ping is sent, and the poll ends once its sent pings have ended. */
    bool closing = false;
    /* Set once a failed lookup of `host` has been logged; cleared by a
     * successful one. Carried to the same entry read again. */
    bool lookupFailureSaid = false;
    int pingsResponded = -1, pingsFailed = -1;
    long double averageRTT = -1, minRTT = -1, maxRTT = -1, respondPercent = -1, jitter = -1;
    int failureRetests = 0, failureRetestInterval = 0;
    int consecutiveFailures = -1;
    std::string elementXml, identifierChecksum;
    std::recursive_mutex lock;

    icmpQuery() = default;
    icmpQuery(const icmpQuery &) = delete;
    icmpQuery &operator=(const icmpQuery &) = delete;
    ~icmpQuery();
};

/* A new entry for `profile` (null: none): times -1, consecutiveFailures -1
 * ... as above; null when memory runs out. freeQuery frees it and all it
 * owns (rules, history, pings). */
icmpQuery *allocQuery(const char *profile);
void freeQuery(icmpQuery *query);

/*
 * Ping list operations. Each fails (-1, or null) for an index outside
 * 0..numberPackets-1 or a list of another size than numberPackets.
 *   allocPingList    numberPackets zeroed pings; -1 when memory runs out
 *   initPingElement  ping_number, pending, attempts_allowed packetRetries+1
 *                    (at least 1), attempts 0, times -1, no responder,
 *                    send_offset index x packetInterval / 1000, message ""
 *   initPingList     initPingElement for every ping; -1 for a missing list
 *   getPingElement   the ping, or null
 *   nextDuePing      index of the first pending ping with
 *                    sentTime + send_offset <= now; -1 when none
 *   markPingSent     time_sent = time, status sent, attempts_made + 1
 *   updatePingElement  see recordPingResult (IcmpEngine.h); returns the
 *                    ping's new status
 */
int allocPingList(icmpQuery *query);
int initPingElement(icmpQuery *query, int index);
int initPingList(icmpQuery *query);
ping_element *getPingElement(icmpQuery *query, int index);
int nextDuePing(const icmpQuery *query, long double now);
int markPingSent(icmpQuery *query, int index, long double time);
int updatePingElement(icmpQuery *query, int index, long double time, int outcome,
                      const struct sockaddr_in *responder, const char *message);

/* Resets the poll fields for a new poll: the six times and the statistics
 * -1, the counters 0, every ping initialised. -1 when the pings cannot be
 * initialised (no list). Caller holds the entry's lock. */
int preparePoll(icmpQuery *query);

#endif
