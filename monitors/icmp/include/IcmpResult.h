/*
 * Results of the ICMP monitor: the statistics of a finished poll, its
 * element list in the fixed order, the service level, failure retests,
 * history, and either the queued "icmp" event (daemon mode) or the result
 * lines on standard output (one-shot mode).
 *
 * Numbers: "%d" integers, "%.5Lf" times and statistics, "%f" timeout, "%lu"
 * time. Unknown values (-1) give no element unless stated.
 */
#ifndef LUMO_ICMP_RESULT_H
#define LUMO_ICMP_RESULT_H

#include "Dvc.h"
#include "IcmpHost.h"
#include "List.h"

/*
 * computePingStatistics - over the finished pings in order: responded and
 * failed counts, average, minimum and maximum round trip, respond percent
 * (100 x responded / (responded + failed), which is numberPackets once
 * every ping has ended; -1 when none answered) and jitter (mean
 * absolute difference of successive round trips; -1 below two answers).
 * Average, minimum and maximum are -1 when none answered. 0, or -1 for a
 * missing list.
 */
int computePingStatistics(const ping_element *pings, int numberPackets, int *pingsResponded, int *pingsFailed,
                          long double *averageRTT, long double *minRTT, long double *maxRTT,
                          long double *respondPercent, long double *jitter);

/* What the result step needs besides the entry. */
struct IcmpResultSettings {
    int transactionMode = 0; /* 1: result lines, no history */
    int fullHostInfo = 0;    /* FullHostInfo */
};

/*
 * buildIcmpElements - the element list of a finished poll (elements 1 to 34
 * of the result: service ... per-ping elements), in order. 0 with *list
 * set, -1 when the list cannot be made or an element cannot be added (the
 * list is then freed and *list null). Caller holds the entry's lock.
 */
int buildIcmpElements(icmpQuery *query, const char *message, const IcmpResultSettings &settings, List *list);

/*
 * checkFailureRetests - failed: consecutiveFailures + 1 (from 0 when -1) is
 * added as an element; the result is queued only once the count passes
 * failureRetests (the count then restarts at 0). Not failed:
 * consecutiveFailures "0" after a run, then -1. *queue receives 1 or 0.
 */
void checkFailureRetests(icmpQuery *query, int failed, List *list, int *queue);

/*
 * addDaemonResultElements - after the element list and its classification
 * (level, reason): serviceLevel, resultString, the failure-retest rule,
 * service-level history, contact, previous elements, monitor names and
 * time, in that order. *queue receives whether the result is queued.
 * 0, or -1 when an element cannot be added. Caller holds the entry's lock.
 */
int addDaemonResultElements(icmpQuery *query, List *list, int level, const char *reason, int *queue);

/* addPreviousElements - adds the kept pairs as "previous<name>". 0 or -1. */
int addPreviousElements(List kept, List *list);

/* queueIcmpResult - when `queue` is set, the list becomes an "icmp" event in
 * the bridge link's queue. The list is freed in every case. */
void queueIcmpResult(List list, int queue);

/* printTransxResult - the three leading lines (totalTime, serviceLevel,
 * resultString) and one line per element: name, 0x1C, value, line feed.
 * 1 written, 0 when standard output refused it. */
int printTransxResult(List list, const char *totalTime, int level, const char *reason);

/*
 * forwardIcmpResult - the result step of a finished poll (or of a host that
 * could not be resolved), with the process's settings. Ends the poll
 * (finishPoll) on every path. 0, or -1 when no result could be made.
 */
int forwardIcmpResult(icmpQuery *query, const char *message);
int forwardIcmpResultWith(icmpQuery *query, const char *message, const IcmpResultSettings &settings);

/* The process's result settings (set once at start-up). */
IcmpResultSettings &icmpResultSettings();

/* The names of this machine, looked up on first use and kept. */
struct IcmpMonitorNames {
    std::string host, dns, nis;
    bool hasHost = false, hasDns = false, hasNis = false;
};
const IcmpMonitorNames &icmpMonitorNames();

#endif
