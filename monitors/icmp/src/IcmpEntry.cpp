// The 11-token ICMP query: defaults and range corrections.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "IcmpLog.h"
#include "IcmpProfile.h"
#include "LumoStatus.h"
#include "LumoUtil.h"
#include "LumoZepUtils.h"
#include "ProfileReader.h"

// One shared instance, built on the first call and handed out by reference. parseIcmpEntry reads
// it for each entry, so a changed limit affects entries parsed afterwards, not values already
// stored in a query.
IcmpLimits &icmpLimits()
{
    static IcmpLimits limits;
    return limits;
}

// The text begins with a space so that it can be appended directly to a log message, and is empty
// when the query is null or has no configuration file.
std::string icmpEntryPlace(const icmpQuery *query)
{
    if (query == nullptr || query->configFile.empty())
        return std::string();
    return " (entry at line " + std::to_string(query->fileLine) + " of configuration file " + query->configFile +
           ")";
}

namespace {

// Whole number of a checked token (empty reads 0), clamped to int.
int IntegerOf(const char *text)
{
    errno = 0;
    // Clamping keeps a huge number huge for the range checks that follow. A bare cast of
    // 4294967301 would typically wrap to 5 and pass as a valid value.
    const long long value = strtoll(text, nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return int(value);
}

// Wrapping the array in a struct lets a vector store and copy it, while the parsing helpers still
// get a writable buffer of known size.
struct Token {
    char text[ICMP_TOKEN_MAX + 1];
};

} // namespace

// Returns 0 with the query's settings filled in, or -1 when the token count is wrong or the host
// is empty. Each -1 return comes before the first write to the query, so a refused entry leaves
// its fields as they were. Later values that are out of range do not refuse the entry: they are
// replaced and logged.
int parseIcmpEntry(icmpQuery *query)
{
    const int line = query->fileLine;
    const std::string place = icmpEntryPlace(query);
    const std::string lineText = std::to_string(line);
    const char *file = query->configFile.c_str();
    const std::string &entry = query->entryText;

    std::vector<Token> tokens;
    Token token;
    // Carried from one parser call to the next, so that each call goes on where the last one
    // stopped.
    int position = 0;
    int quoted = 0;
    while (LumoPl_parser(0, token.text, int(sizeof token.text), entry.c_str(), " \t\r\n", "", "\"'", '^', nullptr,
                         &position, &quoted) == 0) {
        // An unquoted comment token ends the entry, while a quoted one is kept as a value. The
        // test comes before the carets are removed, so it sees the token as the parser returned
        // it.
        if (!quoted && isCommentLine(token.text))
            break;
        removeChar(token.text, '^');
        // Tested before the push, so only a token beyond the full count is refused; a trailing
        // comment has already left the loop and is not counted.
        if (tokens.size() == ICMP_QUERY_TOKENS) {
            ICMP_LOG(LumoZepMSG_WARNING, "Parse error at line %d of configuration file %s - Too many tokens in query",
                     line, file);
            return -1;
        }
        tokens.push_back(token);
    }
    if (tokens.size() < ICMP_QUERY_TOKENS) {
        ICMP_LOG(LumoZepMSG_WARNING, "Parse error at line %d of configuration file %s - Too few tokens in query",
                 line, file);
        return -1;
    }
    const IcmpLimits &limits = icmpLimits();
    // Checks the token in place against its default, then reads the number from the same buffer.
    // The later warnings therefore print the token as it stands after this check.
    auto checkInt = [&](int index, const char *name, const char *def) {
        checkInteger(tokens[size_t(index)].text, sizeof tokens[0].text, name, def, file, lineText.c_str());
        return IntegerOf(tokens[size_t(index)].text);
    };

    // 1 host
    if (tokens[0].text[0] == '\0') {
        // The host is the one value with no default to fall back on, so an empty one refuses the
        // whole entry.
        ICMP_LOG(LumoZepMSG_ERROR, "Parse error at line %d of configuration file %s - Invalid value for host", line,
                 file);
        return -1;
    }
    query->host = tokens[0].text;

    // 2 availability timeout
    checkReal(tokens[1].text, sizeof tokens[1].text, "availability timeout", "5", file, lineText.c_str());
    double timeout = strtod(tokens[1].text, nullptr);
    if (timeout == 0 || timeout < 0) {
        ICMP_LOG(LumoZepMSG_WARNING,
                 "Using default value %d for timeout in place of invalid value at line %d of configuration file %s", 5,
                 line, file);
        timeout = 5;
    }
    // A longer wait would hold a reload back for as long (a poll abandoned
    // for a reload still waits for the pings it has sent).
    if (timeout > ICMP_MAX_TIMEOUT) {
        ICMP_LOG(LumoZepMSG_WARNING,
                 "Setting timeout to %d seconds for entry at line %d of configuration file %s - Value %s exceeds the "
                 "maximum of %d seconds",
                 ICMP_MAX_TIMEOUT, line, file, tokens[1].text, ICMP_MAX_TIMEOUT);
        timeout = ICMP_MAX_TIMEOUT;
    }
    query->timeout = timeout;

    // 3 number packets, and the ping list
    int packets = checkInt(2, "number packets", "1");
    // An out-of-range count falls back to 1 and not to the nearest bound: 2000 sends one ping, not
    // 1000.
    if (packets < 1 || packets > 1000) {
        ICMP_LOG(LumoZepMSG_WARNING,
                 "Sending %d ping to entry at line %d of configuration file %s - Value %s is outside 1 and %d", 1, line,
                 file, tokens[2].text, 1000);
        packets = 1;
    }
    // Stored before allocPingList, which is given only the query and so has to find the count
    // there.
    query->numberPackets = packets;
    if (allocPingList(query) != 0)
        ICMP_LOG(LumoZepMSG_ERROR, "Cannot allocate ping_list%s", place.c_str());

    // 4 packets interval
    int interval = checkInt(3, "packets interval", "1");
    // The fallback here is 10 milliseconds, not the default of 1 given to the check above: both 0
    // and 20000 become 10.
    if (interval < 1 || interval > 10000) {
        ICMP_LOG(LumoZepMSG_WARNING,
                 "Setting packet interval to 10 milliseconds - %s is outside range of 1 to 10000 milliseconds%s",
                 tokens[3].text, place.c_str());
        interval = 10;
    }
    query->packetInterval = interval;

    // 5 packet size
    int size = checkInt(4, "packet size", "64");
    // The configured maximum is applied first and the fixed range then tests the result. With a
    // maximum of 2000, a size of 3000 becomes 2000 and is kept; with a maximum of 5000, a size of
    // 9000 becomes 5000, fails the range and ends as 64.
    if (size > limits.maxPacketSize) {
        ICMP_LOG(LumoZepMSG_WARNING,
                 "Setting ICMP packet size to %d Bytes for entry at line %d of configuration file %s - Value %s exceeds "
                 "MaxPacketSize of %d",
                 limits.maxPacketSize, line, file, tokens[4].text, limits.maxPacketSize);
        size = limits.maxPacketSize;
    }
    if (size < 28 || size > 4096) {
        ICMP_LOG(LumoZepMSG_WARNING,
                 "Setting ICMP packet size to %d Bytes for entry at line %d of configuration file %s - Value %s is "
                 "outside %d and %d",
                 64, line, file, tokens[4].text, 28, 4096);
        size = 64;
    }
    query->packetSize = size;

    // 6 type of service
    int tos = checkInt(5, "type of service", "0");
    // Must come before the narrowing to uint8_t below, which would turn 300 into 44 without a
    // warning.
    if (tos < 0 || tos > 255) {
        ICMP_LOG(LumoZepMSG_WARNING,
                 "Setting type of service to 0 for entry at line %d of configuration file %s - Value %s is outside %d "
                 "to %d",
                 line, file, tokens[5].text, 0, 255);
        tos = 0;
    }
    query->typeOfService = uint8_t(tos);

    // 7 packet retries
    int retries = checkInt(6, "packet retries", "5");
    // A value out of range turns retries off and does not restore the default: 11 gives 0, not 5
    // or 10.
    if (retries < 0 || retries > 10) {
        ICMP_LOG(LumoZepMSG_WARNING,
                 "Setting packet retries to 0 for entry at line %d of configuration file %s - Value %s is outside %d "
                 "to %d",
                 line, file, tokens[6].text, 0, 10);
        retries = 0;
    }
    query->packetRetries = retries;

    // 8 poll interval
    int poll = checkInt(7, "poll interval", "600");
    // Unlike the packet settings, the interval moves to the bound it crossed, so a host asked to
    // be polled too often is polled as often as allowed.
    if (poll < limits.minPoll) {
        ICMP_LOG(LumoZepMSG_WARNING,
                 "Using poll interval of %d for entry at line %d of configuration file %s - Value %s is below minimum "
                 "allowed",
                 limits.minPoll, line, file, tokens[7].text);
        poll = limits.minPoll;
    }
    // A longer interval would put the next poll past any time the monitor
    // runs (and near the end of time_t arithmetic): the host would never be
    // polled again.
    if (poll > ICMP_MAX_POLL_INTERVAL) {
        ICMP_LOG(LumoZepMSG_WARNING,
                 "Using poll interval of %d for entry at line %d of configuration file %s - Value %s is above maximum "
                 "allowed",
                 ICMP_MAX_POLL_INTERVAL, line, file, tokens[7].text);
        poll = ICMP_MAX_POLL_INTERVAL;
    }
    query->pollInterval = poll;

    // 9, 10 failure retests and their interval
    query->failureRetests = checkInt(8, "failure retests", "0");
    // Read after pollInterval has its final value, because the check below compares with it and
    // may copy it. With a poll interval of 600 and 3 retests, an interval of 0 or 900 becomes 600,
    // while 60 is kept.
    int retestInterval = checkInt(9, "failure retest interval", "0");
    if (retestInterval > 0 && query->failureRetests == 0) {
        ICMP_LOG(LumoZepMSG_WARNING, "Failure retest interval %d ignored as failure retests is 0%s", retestInterval,
                 place.c_str());
    } else if ((retestInterval == 0 || retestInterval > query->pollInterval) && query->failureRetests > 0) {
        ICMP_LOG(LumoZepMSG_WARNING, "Failure retest interval %d is invalid, resetting to poll interval %d%s",
                 retestInterval, query->pollInterval, place.c_str());
        retestInterval = query->pollInterval;
    }
    query->failureRetestInterval = retestInterval;

    // 11 extra
    query->extra = tokens[10].text;
    return 0;
}
