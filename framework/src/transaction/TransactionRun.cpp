// runTransaction: the one-shot test of transaction mode, from the input
// lines to the monitor's own parser and test.
#include "Transaction.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Dvc.h"
#include "LumoMonitor.h"
#include "LumoZepMsg.h"
#include "ProfileReader.h"

extern "C" {
int transactionRunning = 0;
}

namespace {

// Room for the tokeniser's rewritten text, which may exceed the line.
constexpr size_t kTokeniseRoom = 65536;

[[noreturn]] void AnswerParseFailure()
{
    LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to execute transaction step - Error parsing configuration");
    transxWriteParseFailure();
    transactionRunning = 0;
    transxExit(1);
}

[[noreturn]] void OutOfMemory()
{
    LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to allocate memory for the transaction test, exiting");
    transactionRunning = 0;
    transxExit(1);
}

// A line of the input; the end of input gives an empty line. A line over
// the limit or with a NUL byte is refused as a whole: reading it as two
// lines, or up to the NUL, would run another test than the one sent.
char *ReadInputLine(const char *what)
{
    char *line = nullptr;
    switch (transxReadLine(stdin, TRANSX_LINE_MAX, &line)) {
    case TRANSX_LINE_OK:
        return line;
    case TRANSX_LINE_END:
        line = strdup("");
        if (line == nullptr)
            OutOfMemory();
        return line;
    case TRANSX_LINE_TOO_LONG:
        LumoZepMsgLog(LumoZepMSG_ERROR, "Transaction %s is longer than %d characters", what,
                      TRANSX_LINE_MAX);
        AnswerParseFailure();
    case TRANSX_LINE_NUL:
        LumoZepMsgLog(LumoZepMSG_ERROR, "Transaction %s holds a NUL byte", what);
        AnswerParseFailure();
    default:
        OutOfMemory();
    }
}

// Counts the tokens as the profile reader does. The line already is in the
// layout's order, so the tokeniser works on a copy and its rewritten text
// is dropped.
int CountTokens(const char *query, const QueryLayout *layout)
{
    const size_t length = strlen(query);
    std::vector<char> copy(std::max(length + 1, kTokeniseRoom));
    memcpy(copy.data(), query, length + 1);
    int tooFew = 0;
    const int count = tokenise_query(copy.data(), copy.size(), layout, &tooFew);
    LumoZepMsgLog(LumoZepMSG_DEBUG, "main() - tokenCount - %d", count);
    return tooFew ? -1 : count;
}

void StripLineEnd(char *line)
{
    size_t length = strlen(line);
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r'))
        line[--length] = '\0';
}

} // namespace

extern "C" int runTransaction(void)
{
    transactionRunning = 1;
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Running in -transx mode");
    const MonitorDefinition *definition = getMonitorDefinition();
    if (definition == nullptr || definition->layout == nullptr || definition->testService == nullptr)
        AnswerParseFailure();

    // The query may hold passwords: only its length is logged.
    char *query = ReadInputLine("query line");
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Got query line of %d characters", int(strlen(query)));
    const int count = CountTokens(query, definition->layout);
    if (count < 0) {
        free(query);
        AnswerParseFailure();
    }
    QueryNode *node = init_query_node(count + definition->layout->tally_base, definition->layout);
    if (node == nullptr || query_node_take(node, QUERY_SLOT_QUERY, query) != 0) {
        free(query);
        OutOfMemory();
    }

    char *rules = ReadInputLine("rule line");
    StripLineEnd(rules);
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Got %s", rules);
    node->dvc = processDvcInfo(rules);
    free(rules);
    if (node->dvc == nullptr)
        OutOfMemory();

    if (transxRegexpsEnabled() && transxRegexpsRead(node) < 0)
        AnswerParseFailure();

    LumoZepMsgLog(LumoZepMSG_DEBUG, "Setting profile to TRANSX");
    if (query_node_set(node, QUERY_SLOT_RUNNING, "0") != 0 ||
        query_node_set(node, QUERY_SLOT_FILE, "Transaction") != 0 ||
        query_node_set(node, QUERY_SLOT_LINE, "0") != 0 ||
        query_node_set(node, QUERY_SLOT_PROFILE, "TRANSX") != 0) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Failed to allocate memory for profile name, exiting");
        transactionRunning = 0;
        transxExit(1);
    }

    if (definition->parseQuery != nullptr && definition->parseQuery(node) < 0)
        AnswerParseFailure();

    // The test's forwarding writes the result and exits; that exit and any
    // other during the test end through the guard.
    transxGuardExit();
    definition->testService(node);
    transxUnguardExit();

    LumoZepMsgLog(LumoZepMSG_DEBUG, "Returned from testService()");
    transactionRunning = 0;
    free_query_node(node);
    return 0;
}
