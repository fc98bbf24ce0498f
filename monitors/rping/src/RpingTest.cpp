// One remote-ping poll: the test's elements, the router type's script run
// with the test's inputs, its outputs merged into the result, forwarded.
#include "RpingMonitor.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "ElementList.h"
#include "LumoBridgeLink.h"
#include "LumoForward.h"
#include "LumoMonitor.h"
#include "LumoScript.h"
#include "LumoSupport.h"
#include "LumoUtil.h"
#include "LumoZepMsg.h"
#include "LumoZepProp.h"
#include "LumoZepUtils.h"
#include "RpingInternal.h"
#include "Transaction.h"

static_assert(sizeof(ScriptPair) == sizeof(list_pairs) && offsetof(ScriptPair, name) == offsetof(list_pairs, name) &&
                  offsetof(ScriptPair, value) == offsetof(list_pairs, value),
              "script pairs and element pairs share one layout");

namespace {

const char *Slot(const QueryNode *node, int slot)
{
    const char *text = query_node_get(node, slot);
    return text != nullptr ? text : "";
}

// An element could not be added: the poll's result is dropped; in
// transaction mode the run ends with the failure line.
void ElementFailed()
{
    if (transactionMode == 1) {
        fputs("totalTime\x1c" TRANSX_NO_TOTAL_TIME "\n", stdout);
        transxExit(1);
    }
}

bool Add(List *list, const char *name, const char *value)
{
    if (list_pairs_add(list, name, value, 1) == 0)
        return true;
    ElementFailed();
    return false;
}

void OutOfMemory(const char *text)
{
    LumoZepMsgLog(LumoZepMSG_ERROR, "%s", text);
    sendInternalAlert("Out of memory.", 4);
}

// The test's own elements (step by step as the result expects them).
bool AddTestElements(QueryNode *node, List *list, const std::string &masked)
{
    if (!Add(list, "service", "RPING") || !Add(list, "community", masked.c_str()) ||
        !Add(list, "numPacketSent", Slot(node, RPING_SLOT_NUM_PINGS)) ||
        !Add(list, "packetSize", Slot(node, RPING_SLOT_PACKET_SIZE)) ||
        !Add(list, "packetTimeout", Slot(node, RPING_SLOT_PACKET_TIMEOUT)) ||
        !Add(list, "remoteHost", Slot(node, RPING_SLOT_REMOTE_HOST)) || !Add(list, "vpn", Slot(node, RPING_SLOT_VPN)))
        return false;

    int datalog = 0;
    const bool withDatalog = LumoZepPropGetValue("Datalog", &datalog) == LumoZepOK && datalog == 1;
    if (withDatalog) {
        std::string id;
        try {
            id = std::string("RPING ") + Slot(node, QUERY_SLOT_HOST) + " " + Slot(node, RPING_SLOT_REMOTE_HOST) + " " +
                 masked;
        } catch (const std::bad_alloc &) {
            OutOfMemory("Failed to create identification - Out of memory");
            return false;
        }
        if (!Add(list, "_id_", id.c_str()) || !Add(list, "_file_", Slot(node, RPING_SLOT_REMOTE_HOST)))
            return false;
    }
    if (transactionMode != 1 && node->first_poll == 1) {
        if (withDatalog) {
            char *line = rpingMaskedQueryText(node);
            const bool added = line != nullptr && Add(list, "_line_", line);
            free(line);
            if (!added)
                return false;
        }
        node->first_poll = 0;
    }
    return true;
}

bool AddInput(ScriptContext *context, const char *name, const char *value)
{
    return list_pairs_add(&context->input, name, value, 1) == 0;
}

// The total time the monitor measures and the masked community are the
// monitor's own: a script's pair of either name is left out (the
// framework's own elements begin with "_", which no output name may).
bool ReservedName(const std::string &name) { return name == "totalTime" || name == "community"; }

// Every output pair, first to last, into the result; each leaves the
// script's list as it is taken. Figures go in as the script gave them,
// other values with the community masked. A name that cannot be an
// element's is left out and refuses the run (`refused` says why, for the
// first). False when an element could not be added.
bool MoveOutputs(ScriptContext *context, List *list, const std::string &community, std::string &refused)
{
    while (void *item = ListFirst(context->output)) {
        auto *pair = static_cast<ScriptPair *>(item);
        bool added = true;
        if (pair->name != nullptr && pair->value != nullptr) {
            const std::string name = pair->name;
            const std::string why = lumo::rping::RefusedOutputName(name, community);
            if (!why.empty()) {
                if (refused.empty())
                    refused = why;
            } else if (!ReservedName(name)) {
                added = Add(list, name.c_str(), lumo::rping::ShownValue(pair->value, community).c_str());
            }
        }
        ListDelete(context->output, item);
        free(pair->name);
        free(pair->value);
        ListFree(item, nullptr);
        if (!added)
            return false;
    }
    return true;
}

// What the script's runner wrote to its standard error: a fault of the
// runner (a sanitizer's report, a library's complaint), masked and bounded
// by the library, shown escaped.
void LogRunnerFault(const std::string &host, const char *scriptName, const char *text)
{
    char *shown = escapeNonPrintable(text);
    LumoZepMsgLog(LumoZepMSG_ERROR, "%s: Script %s.s runner fault - %s", host.c_str(), scriptName,
                  shown != nullptr ? shown : "");
    free(shown);
}

// The failed run's result: "message" is the reason; no "totalTime".
void ForwardFailure(QueryNode *node, List *list, const std::string &reason)
{
    if (Add(list, "message", reason.c_str()))
        forward_elements(list, node);
}

bool AddTotalTime(List *list, long double start, const std::string &host)
{
    char text[64];
    if (transactionMode == 1) {
        const char *average = list_pairs_value(*list, "averageRTT");
        if (average == nullptr)
            return true;
        // Checked as a figure of 0 or more; "-0" is written as 0.
        const long double seconds = strtold(average, nullptr) * 0.001L;
        snprintf(text, sizeof text, "%.5Lf", seconds > 0 ? seconds : 0.0L);
    } else {
        if (start < 0)
            return true;
        const long double end = currentTimeSeconds();
        if (end < 0) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "%s: Failed to get completion time", host.c_str());
            return true;
        }
        snprintf(text, sizeof text, "%.5Lf", end - start);
    }
    if (list_pairs_add(list, "totalTime", text, 1) != 0) {
        OutOfMemory("Failed to create element $totalTime - Out of memory");
        ElementFailed();
        return false;
    }
    return true;
}

void RunTest(QueryNode *node, List *list)
{
    const std::string host = Slot(node, QUERY_SLOT_HOST);
    const std::string community = Slot(node, RPING_SLOT_COMMUNITY);
    const long double start = currentTimeSeconds();
    if (start < 0)
        LumoZepMsgLog(LumoZepMSG_ERROR, "%s: Failed to get start time", host.c_str());

    if (init_elements(list, 0, node) != 0) {
        ElementFailed();
        return;
    }
    char *masked = rpingMaskCommunity(community.c_str());
    if (masked == nullptr) {
        OutOfMemory("Failed to create identification - Out of memory");
        ElementFailed();
        return;
    }
    const std::string shown = masked;
    free(masked);
    if (!AddTestElements(node, list, shown))
        return;

    // The router type names the script: a file in the scripts folder.
    const char *routerType = Slot(node, RPING_SLOT_ROUTER_TYPE);
    char scriptName[RPING_ROUTER_TYPE_MAX + 1];
    if (rpingScriptName(routerType, scriptName, sizeof scriptName) != 1) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "%s: Router type %s is not a script name (a-z, 0-9, _ and -, at most %d)",
                      host.c_str(), routerType, RPING_ROUTER_TYPE_MAX);
        ForwardFailure(node, list, "Invalid router type");
        return;
    }
    char path[4096];
    snprintf(path, sizeof path, "%s%cvdx%cscripts%crping%c%s.s", LumoZepGetCORVAHOME(), '/', '/', '/', '/',
             scriptName);

    ScriptContext *context = scriptStart(path, 0);
    if (context == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "%s: No usable script %s for router type %s", host.c_str(), path, routerType);
        ForwardFailure(node, list, "Operation failed");
        return;
    }
    // The run may take the test's timeout, no longer.
    context->time_limit_ms = atol(Slot(node, QUERY_SLOT_TIMEOUT)) * 1000L;
    if (context->time_limit_ms <= 0)
        context->time_limit_ms = 600000L;
    const bool inputs = AddInput(context, "host", host.c_str()) &&
                        AddInput(context, "remoteHost", Slot(node, RPING_SLOT_REMOTE_HOST)) &&
                        AddInput(context, "routerMan", routerType) &&
                        AddInput(context, "communityString", community.c_str()) &&
                        AddInput(context, "vpnName", Slot(node, RPING_SLOT_VPN)) &&
                        AddInput(context, "numPings", Slot(node, RPING_SLOT_NUM_PINGS)) &&
                        AddInput(context, "packetSize", Slot(node, RPING_SLOT_PACKET_SIZE)) &&
                        AddInput(context, "packetTimeout", Slot(node, RPING_SLOT_PACKET_TIMEOUT)) &&
                        AddInput(context, "timeout", Slot(node, RPING_SLOT_PACKET_TIMEOUT));
    // What the run produces is masked by the library before it cuts it;
    // its own words (the time limit, memory) are left as they are.
    context->mask = lumo::rping::ScrubbedCopy;
    context->mask_data = const_cast<std::string *>(&community);
    const int ran = inputs && scriptAddCallback(context, "formatascii", formatascii, 2) == 1 ? scriptParse(context)
                                                                                            : 0;
    if (context->diagnostics != nullptr)
        LogRunnerFault(host, scriptName, context->diagnostics);
    std::string refused;
    if (!MoveOutputs(context, list, community, refused)) {
        scriptEnd(context);
        return;
    }
    std::string reason;
    if (ran != 1) {
        reason = context->error != nullptr ? std::string(context->error) : std::string("Operation failed");
    } else if (!refused.empty()) {
        reason = refused;
    } else if (const char *average = list_pairs_value(*list, "averageRTT")) {
        // The round-trip time the result (and transaction mode's total
        // time) reports: a figure within what the test may take.
        reason = lumo::rping::RefusedAverage(average, context->time_limit_ms, community);
    }
    scriptEnd(context);
    if (!reason.empty()) {
        // The script's text may hold line breaks: shown escaped in the log.
        char *shown = escapeNonPrintable(reason.c_str());
        LumoZepMsgLog(LumoZepMSG_WARNING, "%s: Script %s.s failed - %s", host.c_str(), scriptName,
                      shown != nullptr ? shown : "");
        free(shown);
        ForwardFailure(node, list, reason);
        return;
    }
    if (!Add(list, "message", "Got Response") || !AddTotalTime(list, start, host))
        return;
    forward_elements(list, node);
}

} // namespace

extern "C" int testService(QueryNode *node)
{
    if (node == nullptr)
        return 0;
    List list = nullptr;
    try {
        RunTest(node, &list);
    } catch (const std::bad_alloc &) {
        OutOfMemory("Failed to create identification - Out of memory");
    }
    list_pairs_free(list);
    return 0;
}
