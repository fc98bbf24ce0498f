// The test monitor's poll: canned or computed elements chosen by the
// test's mode, forwarded like any monitor's.
#include "TestMonitor.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "ElementList.h"
#include "LumoForward.h"
#include "LumoZepMsg.h"
#include "LumoZepProp.h"

namespace testmonitor {

namespace {

// Polls in progress in this process; atomic because polls may overlap.
std::atomic<int> g_running{0};

// Kept in the node's monitor_data between polls, so each node counts its own.
struct NodeState {
    long polls = 0;
};

// The node holds the state as void *, so the cast back to NodeState is needed for delete to be
// valid.
void FreeNodeState(void *data) { delete static_cast<NodeState *>(data); }

// Each line is one write to a file opened for appending: lines of
// concurrent polls never mix.
void Note(const std::string &line)
{
    char *path = nullptr;
    if (LumoZepPropGetValue("TestResultFile", &path) != LumoZepOK || path == nullptr)
        return;
    if (path[0] != '\0') {
        // O_NOFOLLOW makes the open fail if the last path component is a symbolic link; a new file
        // is readable and writable by its owner only.
        int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            const std::string text = line + "\n";
            // The result is dropped on purpose: a note that cannot be written does not change the
            // poll's outcome.
            ssize_t written = write(fd, text.data(), text.size());
            (void)written;
            close(fd);
        }
    }
    free(path);
}

// Turns an unset slot into "", since a std::string must not be built from a null pointer.
const char *Text(const QueryNode *node, int slot)
{
    const char *text = query_node_get(node, slot);
    return text != nullptr ? text : "";
}

} // namespace

int TestService(QueryNode *node)
{
    const std::string host = Text(node, QUERY_SLOT_HOST);
    const std::string mode = Text(node, kSlotMode);
    const std::string argument = Text(node, kSlotArgument);

    // The incremented value is kept rather than read again, as another poll could change the
    // counter before the note is written.
    const int running = ++g_running;
    Note("start " + host + " " + Text(node, QUERY_SLOT_PROFILE) + " running=" + std::to_string(running));

    // The first poll creates the state and registers its matching free function; later polls find
    // it and go on counting.
    if (node->monitor_data == nullptr) {
        node->monitor_data = new NodeState;
        node->monitor_data_free = FreeNodeState;
    }
    const long polls = ++static_cast<NodeState *>(node->monitor_data)->polls;

    if (mode == "delay") {
        // A long test; only a stop at once cuts it short (by ending the
        // process).
        const int steps = atoi(argument.c_str()) * 10;
        for (int i = 0; i < steps; ++i)
            poll(nullptr, 0, 100);
    }

    List list = nullptr;
    // If this fails nothing is forwarded, yet the counter is still lowered and the end note
    // written below.
    if (init_elements(&list, 0, node) == 0) {
        list_pairs_add(&list, "testMode", mode.c_str(), 1);
        list_pairs_add(&list, "testResult", mode == "fail" ? "fail" : "ok", 1);
        // In mode "ok" the argument is the reported time, so "3" yields totalTime 3. Mode "fail"
        // reports 999, and the rest, including "ok" without an argument, 0.1.
        list_pairs_add(&list, "totalTime",
                       mode == "ok" && !argument.empty() ? argument.c_str()
                       : mode == "fail"                  ? "999"
                                                         : "0.1",
                       1);
        list_pairs_add(&list, "pollCount", std::to_string(polls).c_str(), 1);
        if (mode == "value")
            list_pairs_add(&list, "testValue", argument.c_str(), 1);
        forward_elements(&list, node);
        list_pairs_free(list);
    }

    const int after = --g_running;
    Note("end " + host + " running=" + std::to_string(after));
    return 0;
}

} // namespace testmonitor
