// The remote-ping query: the profile's tokens into the node's slots, with
// the checks, defaults and bounds of each field.
#include "RpingMonitor.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "LumoBridgeLink.h"
#include "LumoMonitor.h"
#include "LumoUtil.h"
#include "LumoZepMsg.h"
#include "LumoZepUtils.h"
#include "ProfileReader.h"
#include "RpingInternal.h"

namespace lumo::rping {

// parseRpingQuery and rpingMaskedQueryText both split through here, so index 3 is the community in
// both. A change in how tokens are split therefore also moves what gets masked. A null query gives
// an empty list.
std::vector<std::string> SplitQuery(const char *query, bool *escapesFailed)
{
    std::vector<std::string> tokens;
    if (escapesFailed != nullptr)
        *escapesFailed = false;
    if (query == nullptr)
        return tokens;
    char token[kTokenSize];
    // Both are handed to the parser by address and carry its state from one call to the next, so
    // they are set once, outside the loop.
    int position = 0;
    int quoted = 0;
    while (LumoPl_parser(0, token, int(sizeof token), query, " \t\r\n", "", "\"'", '^', nullptr, &position,
                         &quoted) == 0) {
        // Tested while the escapes are still in the token: ^#x begins with "^" here and is kept as
        // #x, and a quoted "#x" is kept too.
        if (quoted == 0 && token[0] == '#')
            break;
        // A failure is only recorded and the token is still added; the caller decides whether the
        // result is usable.
        if (removeChar(token, '^') != 0 && escapesFailed != nullptr)
            *escapesFailed = true;
        tokens.emplace_back(token);
    }
    return tokens;
}

} // namespace lumo::rping

namespace {

// Holds pointers and no copies, so the texts must stay in place for the whole parse. The line
// number is text because the messages print it with %s.
struct Where {
    const char *file;
    const char *line;
};

void OutOfMemory(const char *what)
{
    LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to create %s string - Out of memory", what);
    sendInternalAlert("Out of memory.", 4);
}

// Any nonzero result of query_node_set is reported here as out of memory, so callers just return
// -1 without logging again.
bool Store(QueryNode *node, int slot, const std::string &text, const char *what)
{
    if (query_node_set(node, slot, text.c_str()) == 0)
        return true;
    OutOfMemory(what);
    return false;
}

// The one bound a field has of its own; the INT_MAX ceiling in StoreInteger applies on top of it
// to each kind.
enum class Bound { None, Max, Min };

struct IntegerField {
    const char *name;     // name in the warnings
    const char *def;      // default for a value that is not a number
    Bound bound;
    // Not read for Bound::None. It must fit an int, because the warnings print it as one.
    long long limit;      // the bound's value
};

// Checked (not a number: the default, with checkInteger's warning), read
// with strtoll and clamped: to the field's bound with its warning, and to
// what an int holds.
bool StoreInteger(QueryNode *node, int slot, const std::string &given, const IntegerField &field, Where where,
                  long long *out)
{
    // Sized for the longer of the given text and the default, since checkInteger may put the
    // default in its place: "x" for packetTimeout gets 5 bytes, enough for "2000". The zero fill
    // also terminates the copied text.
    std::vector<char> buffer(std::max(given.size(), strlen(field.def)) + 1, '\0');
    memcpy(buffer.data(), given.data(), given.size());
    if (checkInteger(buffer.data(), buffer.size(), field.name, field.def, where.file, where.line) != 0)
        return false;
    // A text still empty after the check, as from a missing token, takes the default without a
    // warning from here.
    if (buffer[0] == '\0')
        snprintf(buffer.data(), buffer.size(), "%s", field.def);
    const char *value = buffer.data();
    // strtoll sets errno only on an error, so an old ERANGE would otherwise be taken for this
    // number's.
    errno = 0;
    long long number = strtoll(value, nullptr, 10);
    // Lifts a too large number above any limit, so that the checks below settle it: 3000000000
    // becomes 2000000000 for numPings, which has a maximum, and 2147483647 for timeout, which has
    // only a minimum.
    if (errno == ERANGE || number > INT_MAX)
        number = LLONG_MAX;
    if (field.bound == Bound::Max && number > field.limit) {
        LumoZepMsgLog(LumoZepMSG_WARNING,
                      "Using %s of %d for entry at line %s of configuration file %s - Value %s is above maximum allowed",
                      field.name, int(field.limit), where.line, where.file, value);
        number = field.limit;
    } else if (field.bound == Bound::Min && number < field.limit) {
        LumoZepMsgLog(LumoZepMSG_WARNING,
                      "Using %s of %d for entry at line %s of configuration file %s - Value %s is below minimum allowed",
                      field.name, int(field.limit), where.line, where.file, value);
        number = field.limit;
    }
    if (number > INT_MAX) {
        LumoZepMsgLog(LumoZepMSG_WARNING,
                      "Using %s of %d for entry at line %s of configuration file %s - Value %s is above maximum allowed",
                      field.name, INT_MAX, where.line, where.file, value);
        number = INT_MAX;
    }
    *out = number;
    // The slot gets the number written out again after clamping, not the text given; `out` hands
    // the same number to the caller for checks across fields.
    return Store(node, slot, std::to_string(number), field.name);
}

// Returns -1 so that the caller can log and leave in one statement.
int Refuse(const char *what, Where where)
{
    LumoZepMsgLog(LumoZepMSG_ERROR, "Parse error at line %s of configuration file %s - Invalid value for %s", where.line,
                  where.file, what);
    return -1;
}

} // namespace

extern "C" int parseRpingQuery(QueryNode *node)
{
    if (node == nullptr)
        return -1;
    try {
        bool escapesFailed = false;
        const std::vector<std::string> tokens = lumo::rping::SplitQuery(query_node_get(node, QUERY_SLOT_QUERY),
                                                                        &escapesFailed);
        if (escapesFailed) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to create temporary buffer space - Out of memory");
            return -1;
        }
        const char *file = query_node_get(node, QUERY_SLOT_FILE);
        const char *line = query_node_get(node, QUERY_SLOT_LINE);
        const Where where{file != nullptr ? file : "", line != nullptr ? line : ""};
        // 14 tokens pass, the last at index 13; a fifteenth refuses the query before any slot is
        // written.
        if (tokens.size() > RPING_MAX_TOKENS) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "Too many tokens in query");
            return -1;
        }
        // A token beyond the end reads as empty, so a short query and a quoted "" are treated
        // alike: required fields are refused, integers take their defaults.
        auto token = [&](size_t i) { return i < tokens.size() ? tokens[i] : std::string(); };

        // In the fields' order: the router, its type, the remote host.
        if (token(0).empty())
            return Refuse("server", where);
        if (token(1).empty())
            return Refuse("router type", where);
        if (token(2).empty())
            return Refuse("server", where);
        // Storing starts only after the three required tokens are known to be present. A later
        // failure leaves the slots already written as they are. Community and VPN may be empty.
        if (!Store(node, QUERY_SLOT_HOST, token(0), "hostname") ||
            !Store(node, RPING_SLOT_ROUTER_TYPE, token(1), "router type") ||
            !Store(node, RPING_SLOT_REMOTE_HOST, token(2), "remote host") ||
            !Store(node, RPING_SLOT_COMMUNITY, token(3), "community") || !Store(node, RPING_SLOT_VPN, token(4), "vpn"))
            return -1;

        // Takes the results that no later check needs; the next three are compared with each other
        // below.
        long long value = 0;
        long long poll = 0;
        long long retests = 0;
        long long interval = 0;
        const IntegerField numPings{"numPings", "5", Bound::Max, 2000000000};
        const IntegerField packetSize{"packetSize", "100", Bound::Max, 18000};
        const IntegerField packetTimeout{"packetTimeout", "2000", Bound::Max, 20000};
        const IntegerField retries{"retries", "1", Bound::Max, 20};
        // The minimum is asked for at each parse and binds the default too: with a minimum of 900,
        // a missing interval becomes 600 and is then raised to 900 with a warning.
        const IntegerField pollInterval{"poll interval", "600", Bound::Min, monitorMinPoll()};
        const IntegerField failureRetests{"failure retests", "0", Bound::None, 0};
        const IntegerField retestInterval{"failure retests interval", "0", Bound::None, 0};
        const IntegerField timeout{"timeout", "600", Bound::Min, 5};
        if (!StoreInteger(node, RPING_SLOT_NUM_PINGS, token(5), numPings, where, &value) ||
            !StoreInteger(node, RPING_SLOT_PACKET_SIZE, token(6), packetSize, where, &value) ||
            !StoreInteger(node, RPING_SLOT_PACKET_TIMEOUT, token(7), packetTimeout, where, &value) ||
            !StoreInteger(node, RPING_SLOT_RETRIES, token(8), retries, where, &value) ||
            !StoreInteger(node, QUERY_SLOT_POLL_INTERVAL, token(9), pollInterval, where, &poll) ||
            !StoreInteger(node, QUERY_SLOT_RETESTS, token(10), failureRetests, where, &retests) ||
            !StoreInteger(node, QUERY_SLOT_RETEST_INTERVAL, token(11), retestInterval, where, &interval))
            return -1;

        const std::string intervalText = std::to_string(interval);
        const std::string pollText = std::to_string(poll);
        // Compares the clamped numbers. With 0 retests the interval is only warned about and stays
        // in its slot. With 3 retests and a poll interval of 600, an interval of 0 or 900 is
        // replaced by 600.
        if (interval >= 1 && retests == 0) {
            LumoZepMsgLog(LumoZepMSG_WARNING, "Failure retest interval %s ignored as failure retests is 0",
                          intervalText.c_str());
        } else if (retests > 0 && (interval == 0 || interval > poll)) {
            LumoZepMsgLog(LumoZepMSG_WARNING, "Failure retest interval %s is invalid, resetting to poll interval %s",
                          intervalText.c_str(), pollText.c_str());
            // Overwrites what StoreInteger put in this slot above, so it has to come after that
            // call.
            if (!Store(node, QUERY_SLOT_RETEST_INTERVAL, pollText, "failure retests interval"))
                return -1;
        }

        if (!StoreInteger(node, QUERY_SLOT_TIMEOUT, token(12), timeout, where, &value) ||
            !Store(node, QUERY_SLOT_EXTRA, token(13), "extra"))
            return -1;
        return 0;
    } catch (const std::bad_alloc &) {
        // Strings and vectors throw when memory runs out; catching it here keeps the exception
        // from leaving an extern "C" function.
        OutOfMemory("query");
        return -1;
    }
}
