/*
 * The remote-ping monitor (pqa_m_rping): asks a router to ping a remote
 * host by running the router type's script (libLumoScript, LumoScript.h)
 * and reports the script's round-trip figures as the test's result.
 *
 * The framework runs start-up, profiles, scheduling, forwarding and
 * transaction mode (LumoMonitor.h); this monitor adds the MibDir property,
 * its hook stages, its query parser, its test and the formatascii callback
 * that scripts use to build string table indexes.
 *
 * Secrets: the community is an SNMP password. It reaches the script as the
 * input "communityString" and nothing else; element values, the test's
 * identifier, its query line and log lines show it masked ("<N bytes>")
 * wherever it stands as a token, whatever punctuation is around it. A
 * script's figures are taken as they are; its output names and averageRTT
 * are checked before use (RpingInternal.h).
 */
#ifndef LUMO_RPING_MONITOR_H
#define LUMO_RPING_MONITOR_H

#include <stddef.h>

#include "QueryNode.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The monitor's slots of the query node (the framework's are in QueryNode.h). */
enum RpingSlot {
    RPING_SLOT_REMOTE_HOST = 27,
    RPING_SLOT_ROUTER_TYPE = 28,
    RPING_SLOT_COMMUNITY = 29,
    RPING_SLOT_VPN = 30,
    RPING_SLOT_NUM_PINGS = 31,
    RPING_SLOT_PACKET_SIZE = 32,
    RPING_SLOT_PACKET_TIMEOUT = 33,
    RPING_SLOT_RETRIES = 34
};

/* Tokens of a query: at least 12 (the profile reader's count), at most 14. */
#define RPING_MAX_TOKENS 14
/* Longest router type (a script's file name without ".s"). */
#define RPING_ROUTER_TYPE_MAX 64
/* Longest formatascii result. */
#define RPING_FORMATASCII_MAX 2047

/* The default DatalogFormat of this monitor. */
extern const char RPING_DATALOG_FORMAT[];

/*
 * rpingHookDispatch - the monitor hook (setMonitorHook):
 *   0  defineMibDirProperty: 0, or 6 when MibDir cannot be defined
 *   1  initialiseMibSupport: 0
 *   2  nothing: 0
 */
int rpingHookDispatch(int stage);
int defineMibDirProperty(void);
int initialiseMibSupport(void);

/*
 * parseRpingQuery - splits the query text (slot 5) and stores its tokens in
 * the node's slots: router address 20, router type 28, remote host 27,
 * community 29, VPN 30, number of pings 31, packet size 32, packet timeout
 * 33 (milliseconds), retries 34, poll interval 22, failure retests 23,
 * failure retest interval 24, timeout 21 (seconds), extra 25. Integers are
 * checked (invalid: the default with a warning), read with strtoll and
 * clamped to their bounds (with a warning). A missing timeout is 600.
 * Returns 0, or -1 (Error logged) for an empty router address, router type
 * or remote host, more than 14 tokens, or when memory runs out.
 */
int parseRpingQuery(QueryNode *node);

/*
 * testService - one poll: runs the router type's script with the test's
 * inputs, bounded by the test's timeout, and forwards the common elements,
 * the script's outputs, "message" and, for a run that succeeded,
 * "totalTime". A router type that is not a usable file name, or without a
 * script, fails the poll ("message" names why; no "totalTime").
 */
int testService(QueryNode *node);

/*
 * formatascii - the callback scripts call as formatascii(text): the text as
 * a string table index (length, then "." and each byte's unsigned value;
 * "" gives "0"), handed to makeTokenHandler. Returns 1, or 0 when memory
 * runs out or the handler refuses.
 */
int formatascii(void *handle, const char *text, void *slot);

/*
 * rpingFormatAscii - the text formatascii delivers, as a malloc'd text:
 * at most 2047 characters, bytes that would not fit are left out and the
 * length prefix counts the bytes written. Null when memory runs out.
 */
char *rpingFormatAscii(const char *text);

/*
 * rpingScriptName - the router type as a script name: lower-cased, and
 * only when it is 1 to 64 characters of a-z, 0-9, "_" and "-". Writes it to
 * `name` (`size` bytes) and returns 1; 0 when it is not usable.
 */
int rpingScriptName(const char *routerType, char *name, size_t size);

/* The masked form of a community ("<N bytes>"), malloc'd; null when memory
 * runs out. The empty community stays "". */
char *rpingMaskCommunity(const char *community);

/* The node's query text with the community token masked, malloc'd; null
 * when memory runs out. */
char *rpingMaskedQueryText(const QueryNode *node);

#ifdef __cplusplus
}
#endif
#endif
