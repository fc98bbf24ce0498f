// Per-test history kept on the query node: the run of failed polls (failure
// retests) and the run of polls with the same service level.
#include "LumoForward.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "LumoZepMsg.h"

namespace {

constexpr long kCounterWrap = 2147483646; // the counter after this value is 1 again

// Missing, non-numeric, zero, negative and overflowing texts all give 0, so the caller's next
// counter is 1.
long CounterValue(const char *text)
{
    if (text == nullptr)
        return 0;
    // strtol reports overflow through errno but does not clear it on success, so an old error
    // would otherwise discard a good value.
    errno = 0;
    const long value = strtol(text, nullptr, 10);
    return errno == 0 && value > 0 ? value : 0;
}

} // namespace

// The node's count is the length of the current failure run, and -1 means the last poll succeeded.
// With 2 retests, the first and second failures send counts 1 and 2 marked "_nolog_"; the third
// sends 3 without the mark and resets the count to 0.
extern "C" void consecutive_failures(QueryNode *node, int failed, List *list)
{
    if (node == nullptr)
        return;
    const char *retestText = query_node_get(node, QUERY_SLOT_RETESTS);
    const int retests = retestText != nullptr ? atoi(retestText) : 0;
    int count = node->consecutive_failures;
    char text[16];
    if (failed) {
        count = count < 0 ? 1 : (count < INT_MAX ? count + 1 : count);
        snprintf(text, sizeof(text), "%d", count);
        list_pairs_add(list, "consecutiveFailures", text, 1);
        if (count > retests)
            count = 0; // forwarded as a failure; the next one starts a new run
        else
            list_pairs_add(list, "_nolog_", "", 1);
    } else {
        // Only the first success after a failure, or after a count of 0, reports "0". Later
        // successes find -1 and add nothing.
        if (count >= 0)
            list_pairs_add(list, "consecutiveFailures", "0", 1);
        count = -1;
    }
    node->consecutive_failures = count;
}

// The stored strings are heap memory that is freed and replaced here; the outputs are copies the
// caller must free. Stored level "1" with counter "4" and current "1" gives counter "5"; current
// "3" gives "1".
extern "C" void service_level_history(char **last, char **counter, const char *current,
                                      char **lastOut, char **counterOut)
{
    if (lastOut != nullptr)
        *lastOut = nullptr;
    if (counterOut != nullptr)
        *counterOut = nullptr;
    if (last == nullptr || counter == nullptr || current == nullptr)
        return;

    if (*last != nullptr) {
        // Copied before the stored level is freed further down.
        if (lastOut != nullptr) {
            *lastOut = strdup(*last);
            if (*lastOut == nullptr)
                LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to create lastServiceLevel");
        }
        long next = 1;
        if (strcmp(*last, current) == 0) {
            next = CounterValue(*counter) + 1;
            // A stored 2147483646 would make 2147483647, which is above the limit, so the counter
            // restarts at 1.
            if (next > kCounterWrap)
                next = 1;
        }
        char text[25];
        snprintf(text, sizeof(text), "%ld", next);
        char *replacement = strdup(text);
        // The new text is made before the old one is freed, so running out of memory keeps the old
        // counter.
        if (replacement == nullptr) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to create ServiceLevelCounter element");
        } else {
            free(*counter);
            *counter = replacement;
        }
        free(*last);
        *last = nullptr;
    } else if (*counter == nullptr) {
        *counter = strdup("1");
        if (*counter == nullptr)
            LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to create ServiceLevelCounter element");
    }

    *last = strdup(current);
    if (*last == nullptr)
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to set ServiceLevel");
    if (counterOut != nullptr && *counter != nullptr) {
        *counterOut = strdup(*counter);
        if (*counterOut == nullptr)
            LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to retrieve ServiceLevelCounter");
    }
}
