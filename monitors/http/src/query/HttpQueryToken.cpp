// parseQueryToken: one token of the query into its slot, with the checks and
// defaults of its field.
#include "HttpQuery.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "HttpPage.h"
#include "HttpQueryInternal.h"
#include "LumoMonitor.h"
#include "LumoStatus.h"
#include "LumoZepMsg.h"
#include "ProfileReader.h"

namespace {

using namespace lumo::http;

// Takes one token of a query, tells from its position which field it belongs to, checks it by that
// field's rules and stores the accepted or corrected text in the query node. parseQueryToken is
// the entry: it hands number fields to Parse functions of their own and positions past the fixed
// fields to ParseNameValue, while kFields supplies slots and memory-failure lines. All writes go
// through Store, and results are 0 for accepted and -1 for refused. The retest interval is judged
// against slots that earlier tokens filled, so tokens have to come in field order.
struct FieldRule {
    int slot;
    const char *outOfMemory; // the field's line when its copy cannot be made
};

// Indexed by QueryField.
const FieldRule kFields[kFieldCount] = {
    {QUERY_SLOT_HOST, "Failed to create hostname string - Out of memory"},
    {HTTP_SLOT_PAGE, "Failed to create URL string - Out of memory"},
    {HTTP_SLOT_PORT, "Failed to create port string - Out of memory"},
    {HTTP_SLOT_LOCAL_ADDRESS, "Failed to create hostname string - Out of memory"},
    {QUERY_SLOT_TIMEOUT, "Failed to create timeout string - Out of memory"},
    {QUERY_SLOT_POLL_INTERVAL, "Failed to create pause string - Out of memory"},
    {QUERY_SLOT_RETESTS, "Failed to create failure retests string - Out of memory"},
    {QUERY_SLOT_RETEST_INTERVAL, "Failed to create failure retest interval string - Out of memory"},
    {HTTP_SLOT_COMMAND, "Failed to create command string - Out of memory"},
    {HTTP_SLOT_FORM_NAME, "Failed to create form name string - Out of memory"},
    {HTTP_SLOT_AUTH_TYPE, "Failed to create authentication string - Out of memory"},
    {HTTP_SLOT_DOMAIN, "Failed to create domain string - Out of memory"},
    {HTTP_SLOT_USER, "Failed to create username string - Out of memory"},
    {HTTP_SLOT_PASSWORD, "Failed to create password string - Out of memory"},
    {HTTP_SLOT_SSL_CERT, "Failed to create SSL certificate file string - Out of memory"},
    {HTTP_SLOT_SSL_KEY, "Failed to create SSL key file string - Out of memory"},
    {HTTP_SLOT_SSL_KEY_PASSWORD, "Failed to create SSL key password string - Out of memory"},
    {QUERY_SLOT_EXTRA, "Failed to create extra field string - Out of memory"},
    {HTTP_SLOT_PROXY_CACHE, "Failed to create proxy cache flag string - Out of memory"},
    {HTTP_SLOT_PROXY, "Failed to create proxy flag string - Out of memory"},
    {HTTP_SLOT_PROXY_SERVER, "Failed to create proxy server string - Out of memory"},
    {HTTP_SLOT_PROXY_PORT, "Failed to create proxy port string - Out of memory"},
    {HTTP_SLOT_PROXY_AUTH_TYPE, "Failed to create proxy authentication string - Out of memory"},
    {HTTP_SLOT_PROXY_DOMAIN, "Failed to create proxy domain string - Out of memory"},
    {HTTP_SLOT_PROXY_USER, "Failed to create proxy username string - Out of memory"},
    {HTTP_SLOT_PROXY_PASSWORD, "Failed to create proxy password string - Out of memory"},
};

// Both texts are borrowed from the node's file and line slots and are not freed here. The line
// number is text too, hence the %s in the messages.
struct Where {
    const char *file;
    const char *line;
};

// Treats a nonzero result of the node's setter as a failed copy: the field's own line is logged, a
// general status event is posted, and the -1 travels up through parseQueryToken.
int Store(QueryNode *node, int slot, const char *value, const char *outOfMemory)
{
    if (query_node_set(node, slot, value) == 0)
        return 0;
    LumoZepMsgLog(LumoZepMSG_ERROR, "%s", outOfMemory);
    post_status_event("Out of memory.", 4, "VDX");
    return -1;
}

// A checked number field: the check may replace the value by its default.
// False when the check refuses the value.
bool Checked(int (*check)(char *, size_t, const char *, const char *, const char *, const char *),
             const char *token, const char *name, const char *def, const Where &where,
             std::string &value)
{
    // The check works in place on a writable buffer, so the const token is copied first. A token
    // that doesn't fit is cut to PROFILE_TOKEN_SIZE - 1 bytes plus the NUL.
    char buffer[PROFILE_TOKEN_SIZE];
    snprintf(buffer, sizeof buffer, "%s", token);
    if (check(buffer, sizeof buffer, name, def, where.file, where.line) != 0)
        return false;
    value = buffer;
    return true;
}

// Once past the digit check, "8080" is stored as written, while "0", "00" and an empty value
// become "80". A refused token leaves the slot untouched.
int ParsePort(QueryNode *node, const char *token, const Where &where, const char *oom)
{
    std::string value;
    if (!Checked(checkInteger, token, "port", "80", where, value))
        return -1;
    // An empty value passes the digit check and counts as 0.
    if (atoi(value.c_str()) == 0) {
        LumoZepMsgLog(LumoZepMSG_WARNING,
                      "Using default value %s for port in place of invalid value at line %s of "
                      "configuration file %s",
                      "80", where.line, where.file);
        value = "80";
    }
    return Store(node, HTTP_SLOT_PORT, value.c_str(), oom);
}

int ParseTimeout(QueryNode *node, const char *token, const Where &where, const char *oom)
{
    std::string value;
    if (!Checked(checkReal, token, "availability timeout", "30", where, value)) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Not a real number");
        return -1;
    }
    // atof gives 0 for an empty text as well as for "0" and "0.00", so any of these that passes
    // the check becomes "30", while "2.5" is kept as written.
    if (atof(value.c_str()) == 0.0) {
        LumoZepMsgLog(LumoZepMSG_WARNING,
                      "Using default value %s for timeout in place of invalid value at line %s of "
                      "configuration file %s",
                      "30", where.line, where.file);
        value = "30";
    }
    return Store(node, QUERY_SLOT_TIMEOUT, value.c_str(), oom);
}

// A value that is too low is raised to the monitor's minimum, not refused: were the minimum 60,
// "30" would be stored as "60" and "600" kept. An empty value counts as 0 here. In transaction
// mode the token is neither checked nor stored.
int ParsePollInterval(QueryNode *node, const char *token, const Where &where, const char *oom)
{
    // A one-shot test has no poll interval.
    if (transactionMode == 1)
        return 0;
    std::string value;
    if (!Checked(checkInteger, token, "poll interval", "600", where, value))
        return -1;
    const int minPoll = monitorMinPoll();
    if (atoi(value.c_str()) < minPoll) {
        LumoZepMsgLog(LumoZepMSG_WARNING,
                      "Using poll interval of %d for entry at line %s of configuration file %s - "
                      "Value %s is below minimum allowed",
                      minPoll, where.line, where.file, value.c_str());
        value = std::to_string(minPoll);
    }
    return Store(node, QUERY_SLOT_POLL_INTERVAL, value.c_str(), oom);
}

// Serves both retest fields. The stored text also comes back through value, because
// ParseRetestInterval has to test it further.
int ParseCount(QueryNode *node, int slot, const char *token, const char *name, const Where &where,
               const char *oom, std::string &value)
{
    if (!Checked(checkInteger, token, name, "0", where, value))
        return -1;
    if (value.empty())
        value = "0";
    return Store(node, slot, value.c_str(), oom);
}

// Stores the interval first, then corrects the slot if it doesn't fit. With retests 3 and poll
// interval 600, "120" stays, while "0", an empty value and "900" are replaced by "600". With
// retests 0 the interval stays as stored. The retests and poll interval slots must already be
// filled when this runs.
int ParseRetestInterval(QueryNode *node, const char *token, const Where &where, const char *oom)
{
    std::string value;
    if (ParseCount(node, QUERY_SLOT_RETEST_INTERVAL, token, "failure retest interval", where, oom,
                   value) != 0)
        return -1;
    const int retests = atoi(SlotText(node, QUERY_SLOT_RETESTS).c_str());
    const int interval = atoi(value.c_str());
    if (retests == 0) {
        if (interval >= 1)
            LumoZepMsgLog(LumoZepMSG_WARNING,
                          "Failure retest interval %s ignored as failure retests is 0", value.c_str());
        return 0;
    }
    // ParsePollInterval stores nothing in this mode, so there is no poll interval from the query
    // to compare with.
    if (transactionMode == 1)
        return 0;
    const std::string poll = SlotText(node, QUERY_SLOT_POLL_INTERVAL);
    if (interval == 0 || interval > atoi(poll.c_str())) {
        LumoZepMsgLog(LumoZepMSG_WARNING,
                      "Failure retest interval %s is invalid, resetting to poll interval %s",
                      value.c_str(), poll.c_str());
        return Store(node, QUERY_SLOT_RETEST_INTERVAL, poll.c_str(),
                     "Failed to reallocate memory for failure retest interval string - Out of memory");
    }
    return 0;
}

// Compares the whole word in any case, so "get" passes and "GETS" doesn't. The token is stored as
// written, so readers of the slot have to expect either case.
bool IsCommand(const char *token)
{
    static const char *const kCommands[] = {"HEAD", "GET", "GETALL", "POST"};
    for (const char *command : kCommands) {
        if (strcasecmp(token, command) == 0)
            return true;
    }
    return false;
}

// The counter is the index of the next free name-value slot. It belongs to the caller, who has to
// pass the same one for each token of a query.
int ParseNameValue(QueryNode *node, const char *token, int *nvpCount, const Where &where)
{
    const int slot = query_node_nvp_slot(node, nvpCount != nullptr ? *nvpCount : 0);
    if (slot < 0) {
        // Never written past the node's room: the node was made for fewer
        // tokens than the text holds.
        LumoZepMsgLog(LumoZepMSG_ERROR,
                      "Parse error at line %s of configuration file %s - More name-value fields than "
                      "the test has room for",
                      where.line, where.file);
        return -1;
    }
    if (Store(node, slot, token, "Failed to create name-value string - Out of memory") != 0)
        return -1;
    // Counted only after the store worked, so a failed token leaves no gap in the indexes.
    if (nvpCount != nullptr)
        ++*nvpCount;
    return 0;
}

} // namespace

// A token that the current mode skips also returns 0. An empty token is a legal value for many
// fields, unlike a null one. A refusal doesn't undo the fields stored by earlier calls.
extern "C" int parseQueryToken(int position, const char *token, QueryNode *node, int *nvpCount)
{
    if (node == nullptr || token == nullptr)
        return -1;
    const char *file = query_node_get(node, QUERY_SLOT_FILE);
    const char *line = query_node_get(node, QUERY_SLOT_LINE);
    const Where where{file != nullptr ? file : "", line != nullptr ? line : ""};

    const int field = FieldOfPosition(position);
    // This has to be sorted out before the table lookup: kFields has exactly kFieldCount entries,
    // so this index would lie one past its end.
    if (field == kFieldCount)
        return ParseNameValue(node, token, nvpCount, where);
    const FieldRule &rule = kFields[field];

    switch (field) {
    case kFieldServer:
        if (token[0] == '\0') {
            LumoZepMsgLog(LumoZepMSG_ERROR,
                          "Parse error at line %s of configuration file %s - Invalid value for server",
                          where.line, where.file);
            return -1;
        }
        break;
    case kFieldPage:
        if (token[0] == '\0') {
            LumoZepMsgLog(LumoZepMSG_ERROR,
                          "Parse error at line %s of configuration file %s - Invalid value for page",
                          where.line, where.file);
            return -1;
        }
        if (strchr(token, '\\') != nullptr) {
            LumoZepMsgLog(LumoZepMSG_WARNING, "Bad URL! for host %s url %s",
                          SlotText(node, QUERY_SLOT_HOST).c_str(), token);
            return -1;
        }
        break;
    case kFieldPort:
        return ParsePort(node, token, where, rule.outOfMemory);
    case kFieldTimeout:
        return ParseTimeout(node, token, where, rule.outOfMemory);
    case kFieldPollInterval:
        return ParsePollInterval(node, token, where, rule.outOfMemory);
    // The braces give value a scope of its own, since C++ doesn't let a switch jump past its
    // initialization to a later label.
    case kFieldRetests: {
        std::string value;
        return ParseCount(node, rule.slot, token, "failure retests", where, rule.outOfMemory, value);
    }
    case kFieldRetestInterval:
        return ParseRetestInterval(node, token, where, rule.outOfMemory);
    case kFieldCommand:
        if (!IsCommand(token)) {
            LumoZepMsgLog(LumoZepMSG_ERROR,
                          "Parse error at line %s of configuration file %s - Invalid value %s for "
                          "command",
                          where.line, where.file, token);
            return -1;
        }
        break;
    // Fields without a rule of their own, such as user or proxy server, are stored as they come,
    // empty text included.
    default:
        break;
    }
    return Store(node, rule.slot, token, rule.outOfMemory);
}
