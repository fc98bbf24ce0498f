// The test monitor's query parser: the profile's fields into the node's
// slots, with the framework's value checks.
#include "TestMonitor.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "LumoUtil.h"
#include "LumoZepMsg.h"
#include "LumoZepUtils.h"
#include "ProfileReader.h"

namespace testmonitor {

namespace {

// Cuts the query into fields at blanks, tabs and line ends, with either quote character and '^'
// given to the parser as quote and escape marks. A null query gives an empty vector, which
// ParseQuery then rejects for its missing host.
std::vector<std::string> SplitQuery(const char *query)
{
    std::vector<std::string> tokens;
    if (query == nullptr)
        return tokens;
    std::vector<char> token(PROFILE_TOKEN_SIZE);
    // Carries the parser's place from one call to the next, so it must outlive the loop body.
    int position = 0;
    while (LumoPl_parser(0, token.data(), int(token.size()), query, " \t\r\n", "", "\"'", '^', nullptr,
                         &position, nullptr) == 0) {
        removeChar(token.data(), '^');
        tokens.emplace_back(token.data());
    }
    return tokens;
}

// An integer field: checked (an invalid value becomes the default), then
// raised to `minimum`.
bool SetInteger(QueryNode *node, int slot, const std::string &given, const char *name,
                const char *def, int minimum, const char *file, const char *line)
{
    char value[32];
    snprintf(value, sizeof value, "%s", given.c_str());
    // The length is taken from `given`, because snprintf has already cut `value` to 31 characters
    // and a shortened number would pass as a different one.
    if (given.size() >= sizeof value ||
        checkInteger(value, sizeof value, name, def, file, line) != 0)
        return false;
    // The default goes in before the minimum is applied, so an empty poll interval with a minimum
    // of 300 is stored as "300", not "60".
    if (value[0] == '\0')
        snprintf(value, sizeof value, "%s", def);
    if (atoi(value) < minimum)
        snprintf(value, sizeof value, "%d", minimum);
    return query_node_set(node, slot, value) == 0;
}

} // namespace

// Fields go by position: host, poll interval, mode, argument, retests, retest interval, timeout,
// extra. Further fields are ignored. On -1 the node may be partly filled.
int ParseQuery(QueryNode *node)
{
    const std::vector<std::string> fields = SplitQuery(query_node_get(node, QUERY_SLOT_QUERY));
    const char *file = query_node_get(node, QUERY_SLOT_FILE);
    const char *line = query_node_get(node, QUERY_SLOT_LINE);
    // A field past the end reads as empty, so trailing fields can be left out.
    auto field = [&](size_t i) { return i < fields.size() ? fields[i] : std::string(); };

    if (field(0).empty() || field(2).empty()) {
        LumoZepMsgLog(LumoZepMSG_ERROR,
                      "Parse error at line %s of configuration file %s - host and mode are required",
                      line != nullptr ? line : "", file != nullptr ? file : "");
        return -1;
    }
    // After the first failure `ok` short-circuits the rest: later slots are not written, earlier
    // ones keep their new values.
    bool ok = query_node_set(node, QUERY_SLOT_HOST, field(0).c_str()) == 0;
    ok = ok && SetInteger(node, QUERY_SLOT_POLL_INTERVAL, field(1), "poll interval", "60",
                          monitorMinPoll(), file, line);
    ok = ok && query_node_set(node, kSlotMode, field(2).c_str()) == 0;
    ok = ok && query_node_set(node, kSlotArgument, field(3).c_str()) == 0;
    ok = ok && SetInteger(node, QUERY_SLOT_RETESTS, field(4), "failure retests", "0", 0, file, line);
    ok = ok && SetInteger(node, QUERY_SLOT_RETEST_INTERVAL, field(5), "failure retest interval", "0",
                          0, file, line);
    ok = ok && SetInteger(node, QUERY_SLOT_TIMEOUT, field(6), "timeout", "10", 1, file, line);
    ok = ok && query_node_set(node, QUERY_SLOT_EXTRA, field(7).c_str()) == 0;
    return ok ? 0 : -1;
}

} // namespace testmonitor
