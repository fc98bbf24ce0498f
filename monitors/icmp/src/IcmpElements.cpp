// The element list of a finished poll, in its fixed order.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ElementList.h"
#include "IcmpEngine.h"
#include "IcmpLog.h"
#include "IcmpResult.h"
#include "LumoStatus.h"
#include "LumoUtil.h"

namespace {

// Adds elements in order; after the first failure nothing more is added.
class ElementAdder {
public:
    // Keeps the address of the caller's handle and does not own the list; freeing it after a
    // failure is left to buildIcmpElements.
    explicit ElementAdder(List *list) : list_(list) {}
    void Text(const char *name, const char *value)
    {
        // Once ok_ is false the && stops list_pairs_add from being called again, so callers can
        // add a long run of elements and test ok() once at the end.
        if (ok_ && list_pairs_add(list_, name, value, 1) != 0)
            ok_ = false;
    }
    void Text(const char *name, const std::string &value) { Text(name, value.c_str()); }
    void Int(const char *name, int value)
    {
        char text[32];
        snprintf(text, sizeof text, "%d", value);
        Text(name, text);
    }
    void Seconds(const char *name, long double value)
    {
        // -1 marks a time that was not measured. The element is then left out, so a reader of the
        // list sees no "-1.00000".
        if (value == -1)
            return;
        char text[64];
        // Five decimals, rounded: 0.0123456 goes out as 0.01235.
        snprintf(text, sizeof text, "%.5Lf", value);
        Text(name, text);
    }
    bool ok() const { return ok_; }

private:
    List *list_;
    bool ok_ = true;
};

bool AddressKnown(const icmpQuery *query)
{
    return query->address.sin_family == AF_INET && query->address.sin_addr.s_addr != 0;
}

// Each numbered element, directly followed by its copy under `copy` for the
// first responded and the first failed ping.
void AddPingWithCopy(ElementAdder &add, const ping_element &ping, const char *copy)
{
    // Element names count from 1: ping_number 0 gives pingAttempts1.
    const std::string k = std::to_string(ping.ping_number + 1);
    char name[64];
    struct Item {
        const char *format;
        int kind; // 0 attempts, 1 sent, 2 received, 3 rtt, 4 responder, 5 message
    } const items[] = {{"pingAttempts%s", 0}, {"pingSentTime%s", 1}, {"pingReceivedTime%s", 2},
                       {"pingRTT%s", 3},      {"pingRespondIP%s", 4}, {"pingMessage%s", 5}};
    // A null copy means this ping has only its numbered elements. k has to outlive this array,
    // which points into its text.
    const char *suffixes[2] = {k.c_str(), copy};
    // Items are the outer loop and suffixes the inner one, which keeps each copy next to its
    // original: pingAttempts1, pingAttemptsResponded, pingSentTime1, pingSentTimeResponded and so
    // on.
    for (const Item &item : items) {
        for (const char *suffix : suffixes) {
            if (suffix == nullptr)
                continue;
            snprintf(name, sizeof name, item.format, suffix);
            switch (item.kind) {
            case 0:
                if (ping.attempts_made != 0)
                    add.Int(name, ping.attempts_made);
                break;
            case 1:
                add.Seconds(name, ping.time_sent);
                break;
            case 2:
                add.Seconds(name, ping.time_received);
                break;
            case 3:
                add.Seconds(name, ping.round_trip_time);
                break;
            case 4:
                // Either family value means that no host answered, as with a timeout, so no
                // address is written.
                if (ping.responder.sin_family != PING_NO_RESPONDER && ping.responder.sin_family != 0)
                    add.Text(name, dottedAddress(ping.responder));
                break;
            default:
                // The length is bounded by the field's size, so a message that fills it without a
                // terminating zero is not read past its end.
                add.Text(name, std::string(ping.message, strnlen(ping.message, PING_MESSAGE_SIZE)));
                break;
            }
        }
    }
}

} // namespace

// Returns 0 with a new list in *list, which the caller then owns, or -1 with *list null. A null
// message is written as an empty string.
int buildIcmpElements(icmpQuery *query, const char *message, const IcmpResultSettings &settings, List *list)
{
    *list = ListCreate();
    if (*list == nullptr) {
        ICMP_LOG(LumoZepMSG_ERROR, "Failed to allocate memory for internal list");
        post_status_event("Out of memory.", 4, "VDX");
        return -1;
    }
    // Mode 0 adds the elements that only the daemon reports: profile, description, the failure
    // retest settings and datalogpath.
    const bool daemon = settings.transactionMode == 0;
    ElementAdder add(list);
    char text[128];
    add.Text("service", "ICMP");
    if (daemon && !query->profile.empty())
        add.Text("profile", query->profile);
    // The timeout does not go through Seconds, so it has six decimals: 5 is written as 5.000000.
    snprintf(text, sizeof text, "%f", query->timeout);
    add.Text("timeout", text);
    add.Text("host", query->host);
    if (settings.fullHostInfo == 1 && AddressKnown(query)) {
        const std::string dotted = dottedAddress(query->address);
        add.Text("hostIP", dotted);
        // The name is looked up only when the entry gave the host as a dotted address; otherwise
        // the host element already carries a name.
        if (query->host == dotted) {
            char *name = reverseLookup(query->host.c_str(), &query->address.sin_addr, sizeof(struct in_addr), AF_INET);
            if (name != nullptr)
                add.Text("hostName", name);
            // The looked-up name belongs to this function; free accepts the null of a failed
            // lookup.
            free(name);
        }
    }
    add.Int("numberPackets", query->numberPackets);
    add.Int("packetSize", query->packetSize);
    add.Int("typeOfService", query->typeOfService);
    add.Int("packetInterval", query->packetInterval);
    add.Int("packetRetries", query->packetRetries);
    add.Int("pollInterval", query->pollInterval);
    if (daemon)
        add.Text("description", query->description);
    add.Seconds("startTime", query->startTime);
    add.Seconds("lookupTime", query->lookupTime);
    add.Seconds("sentTime", query->sentTime);
    add.Seconds("endTime", query->endTime);
    add.Seconds("pingTime", query->pingTime);
    add.Seconds("totalHostTime", query->totalHostTime);
    if (query->pingsResponded != -1)
        add.Int("pingsResponded", query->pingsResponded);
    if (query->pingsFailed != -1)
        add.Int("pingsFailed", query->pingsFailed);
    add.Seconds("averageRTT", query->averageRTT);
    // Both parts must be measured, or the -1 marker would enter the sum: 0.02 and -1 would give
    // -0.98.
    if (query->averageRTT != -1 && query->lookupTime != -1)
        add.Seconds("totalTime", query->averageRTT + query->lookupTime);
    add.Seconds("jitter", query->jitter);
    add.Seconds("maxRTT", query->maxRTT);
    add.Seconds("minRTT", query->minRTT);
    // Without this test two unmeasured values would give -1 - -1 = 0, which looks like a real
    // spread.
    if (query->maxRTT != -1 && query->minRTT != -1)
        add.Seconds("spreadRTT", query->maxRTT - query->minRTT);
    // Written even when no percentage was computed, as 0 in place of -1. The cast drops any
    // fraction, so 66.7 becomes 66.
    add.Int("respondPercent", query->respondPercent == -1 ? 0 : int(query->respondPercent));
    if (daemon) {
        add.Int("failureRetests", query->failureRetests);
        add.Int("failureRetestInterval", query->failureRetestInterval);
    }
    if (!query->extra.empty())
        add.Text("extra", query->extra);
    if (daemon && !query->datalogpath.empty())
        add.Text("datalogpath", query->datalogpath);
    add.Text("message", message != nullptr ? message : "");

    bool firstResponded = true, firstFailed = true;
    for (const ping_element &ping : query->ping_list) {
        // A poll closed early can still hold pings that were never sent. They are skipped, and the
        // others keep their own numbers, so the numbering may have gaps.
        if (ping.status != PING_RESPONDED && ping.status != PING_FAILED)
            continue;
        const char *copy = nullptr;
        if (ping.status == PING_RESPONDED && firstResponded) {
            copy = "Responded";
            firstResponded = false;
        } else if (ping.status == PING_FAILED && firstFailed) {
            copy = "Failed";
            firstFailed = false;
        }
        AddPingWithCopy(add, ping, copy);
    }
    if (!add.ok()) {
        // The adder stops at its first failure, so the list may be cut short anywhere. It is freed
        // whole, and the handle cleared so that the caller cannot use or free it again.
        list_pairs_free(*list);
        *list = nullptr;
        return -1;
    }
    return 0;
}
