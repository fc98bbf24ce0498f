// The first elements of every result: the test's identity and settings.
#include "LumoForward.h"
#include "ForwardInternal.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <string>

#include "LumoCommsAddr.h"
#include "LumoStatus.h"
#include "LumoUtil.h"
#include "LumoZepMsg.h"
#include "LumoZepProp.h"
#include "RegexpCollection.h"

namespace {

using lumo::forward::InTransactionMode;

// Maps a query slot to the element it fills. Rows with outsideTransactionOnly set are skipped in
// transaction mode.
struct SlotElement {
    const char *name;
    int slot;
    bool outsideTransactionOnly;
};

// In this order, each when its slot is not empty.
constexpr SlotElement kSlotElements[] = {
    {"profile", QUERY_SLOT_PROFILE, false},
    {"datalogpath", QUERY_SLOT_DATALOG_PATH, true},
    {"host", QUERY_SLOT_HOST, false},
    {"timeout", QUERY_SLOT_TIMEOUT, false},
    {"pollInterval", QUERY_SLOT_POLL_INTERVAL, true},
    {"description", QUERY_SLOT_DESCRIPTION, true},
    {"failureRetests", QUERY_SLOT_RETESTS, true},
    {"failureRetestInterval", QUERY_SLOT_RETEST_INTERVAL, true},
};

bool LooksDotted(const char *host)
{
    for (const char *p = host; *p != '\0'; ++p) {
        if ((*p < '0' || *p > '9') && *p != '.')
            return false;
    }
    return true;
}

// hostIP for a name, hostName for a dotted address; failures only log.
int AddHostDetails(List *list, const char *host)
{
    // Lookup failures return 0 because the poll can go on without the extra element; a nonzero
    // result comes only from list_pairs_add.
    if (LooksDotted(host)) {
        uint32_t address = 0;
        if (commsParseDottedQuad(host, &address) != 1) {
            LumoZepMsgLog(LumoZepMSG_ERROR,
                          "%s: Problem to convert IP address: invalid host IP address", host);
            return 0;
        }
        char *name = reverseLookup(host, &address, sizeof(address), AF_INET);
        if (name == nullptr) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "%s: Failed to find the host name", host);
            return 0;
        }
        const int rc = list_pairs_add(list, "hostName", name, 1);
        free(name);
        return rc;
    }
    addrinfo hints{};
    // Restricted to IPv4, since the code below casts the address to sockaddr_in and its buffer is
    // sized for IPv4 text.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "%s: Failed to find host IP Address", host);
        return 0;
    }
    char text[INET_ADDRSTRLEN] = "";
    // Only the first address found is used, and its text is copied before the result chain is
    // freed.
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr, text,
              sizeof(text));
    freeaddrinfo(found);
    return list_pairs_add(list, "hostIP", text, 1);
}

// Frees the partly filled list and nulls the caller's pointer, so that a failed init_elements
// leaves nothing to release or use by mistake.
int Fail(List *list)
{
    list_pairs_free(*list);
    *list = nullptr;
    return -1;
}

} // namespace

// On success the caller owns the new list. Any list pointer already in *list is overwritten
// without being freed. A null node is not an error and yields an empty list.
extern "C" int init_elements(List *list, int, QueryNode *node)
{
    if (list == nullptr)
        return -1;
    *list = ListCreate();
    if (*list == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to allocate memory for internal list");
        post_status_event("Out of memory.", 4, "VDX");
        return -1;
    }
    if (node == nullptr)
        return 0;

    const bool transaction = InTransactionMode();
    for (const auto &row : kSlotElements) {
        if (transaction && row.outsideTransactionOnly)
            continue;
        const char *value = query_node_get(node, row.slot);
        if (value != nullptr && value[0] != '\0' && list_pairs_add(list, row.name, value, 1) != 0)
            return Fail(list);
    }
    // The collection adds its own elements through the callback; only a negative result counts as
    // failure.
    if (node->regexps != nullptr &&
        regexpCollectionElements(node->regexps, list, list_pairs_add_element) < 0)
        return Fail(list);
    if (!transaction) {
        // Unlike the slot elements above, the checksum is added even when it is empty; only a
        // missing one is skipped.
        const char *checksum = query_node_get(node, QUERY_SLOT_IDENT_CHECKSUM);
        if (checksum != nullptr && list_pairs_add(list, "identchecksum", checksum, 1) != 0)
            return Fail(list);
    }

    const char *host = query_node_get(node, QUERY_SLOT_HOST);
    int fullHostInfo = 0;
    // The conditions are evaluated in order, so the name lookup, which may wait on the network,
    // runs only for a non-empty host with FullHostInfo set to exactly 1.
    if (host != nullptr && host[0] != '\0' &&
        LumoZepPropGetValue("FullHostInfo", &fullHostInfo) == LumoZepOK && fullHostInfo == 1 &&
        AddHostDetails(list, host) != 0)
        return Fail(list);

    const long double now = currentTimeSeconds();
    // A negative time is taken as a failed clock reading and discards the whole list.
    if (now < 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "%s: Failed to get start time", host != nullptr ? host : "");
        return Fail(list);
    }
    // Whole seconds, truncated: rounding would put the start of a poll begun
    // in the second half of a second after the event's own "time".
    char text[32];
    // The cast drops the fraction: 1000.9 becomes "1000", where rounding would give "1001".
    snprintf(text, sizeof(text), "%lld", static_cast<long long>(now));
    if (list_pairs_add(list, "startTimePoll", text, 1) != 0)
        return Fail(list);
    return 0;
}
