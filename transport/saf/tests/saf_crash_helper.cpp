// Runs a queue from the command line, one step per argument, so a test can run
// it as a real process, kill it and start it again:
//   saf_crash_helper FILE STEP...
//   start            safStartQ(FILE, 1024000, recover 1)
//   start-norecover  the same with recover 0
//   reg              registers a reader; later steps use the newest one
//   use:N            later steps use reader N
//   add:A-B          adds the items "item-A" .. "item-B"
//   ack:N            takes and acknowledges N items
//   take             takes one item without acknowledging it
//   drain            takes and acknowledges until nothing is left
//   stop             safStopQ
//   remove           safRemoveQ
//   hold             prints "ready" and waits to be killed (at most 60 s)
// Each item taken is printed as "got <reader> <data> again=<0|1>".
// Exit status: 0, or 2 + the number of the step that failed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "LumoSAF.h"

namespace {

int queue = -1;
int reader = -1;

bool takeOne(bool acknowledge)
{
    qData *item = safGetItemFromQ(queue, reader);
    if (item == nullptr)
        return false;
    std::printf("got %d %.*s again=%d\n", reader, item->len, item->data, item->again);
    std::fflush(stdout);
    if (acknowledge && safRemoveItemFromQ(queue, reader) != 0)
        std::exit(90);
    return true;
}

bool runStep(const char *file, const std::string &step)
{
    if (step == "start" || step == "start-norecover") {
        queue = safStartQ(file, SAF_MIN_FILE_SIZE, step == "start" ? 1 : 0);
        return queue >= 0;
    }
    if (step == "reg") {
        reader = safRegisterClient(queue);
        return reader >= 0;
    }
    if (step.rfind("use:", 0) == 0) {
        reader = std::atoi(step.c_str() + 4);
        return true;
    }
    if (step.rfind("add:", 0) == 0) {
        int from = 0;
        int to = 0;
        if (std::sscanf(step.c_str() + 4, "%d-%d", &from, &to) != 2)
            return false;
        for (int i = from; i <= to; ++i) {
            char text[32];
            const int len = std::snprintf(text, sizeof text, "item-%d", i);
            if (safAddItemToQ(queue, text, len) != SAF_ADD_WRITTEN)
                return false;
        }
        return true;
    }
    if (step.rfind("ack:", 0) == 0) {
        const int n = std::atoi(step.c_str() + 4);
        for (int i = 0; i < n; ++i)
            if (!takeOne(true))
                return false;
        return true;
    }
    if (step == "take")
        return takeOne(false);
    if (step == "drain") {
        for (int guard = 0; guard < 100000 && takeOne(true); ++guard) {
        }
        return true;
    }
    if (step == "stop")
        return safStopQ(queue) == 0;
    if (step == "remove")
        return safRemoveQ(queue) == 0;
    if (step == "hold") {
        std::printf("ready\n");
        std::fflush(stdout);
        sleep(60);
        return false;
    }
    return false;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s FILE STEP...\n", argv[0]);
        return 1;
    }
    for (int i = 2; i < argc; ++i) {
        if (!runStep(argv[1], argv[i])) {
            std::fprintf(stderr, "step %d (%s) failed\n", i - 1, argv[i]);
            return 2 + i - 1;
        }
    }
    return 0;
}
