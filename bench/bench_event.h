/*
 * The event the bridge benchmarks send: a datalogged result of about 1 KB
 * serialised, named by its sender and sequence number ("SENDER:SEQ" in the
 * datalog's id column), so a follower of the datalog can tell which arrived.
 */
#ifndef LUMO_BENCH_BENCH_EVENT_H
#define LUMO_BENCH_BENCH_EVENT_H

#include "EventBytes.h"

#include <string>

namespace bench {

// datalogPath: the test's datalog folder ("all": one file for every event);
// `pad` bytes of filler: 820 bring an event to about 1 KB serialised.
inline std::string DatalogEventBytes(int sender, long seq, const std::string &datalogPath = "all", size_t pad = 820)
{
    return testsupport::EventBytes({
        {"type", "bench"},
        {"datalog", "1"},
        {"datalogFormat", "$id (count)|"},
        {"datalogNameFormat", "never"},
        {"profile", "bench"},
        {"datalogpath", datalogPath},
        {"time", std::to_string(1700000000 + seq)},
        {"totalTime", "0.5"},
        {"serviceLevel", "1"},
        {"resultString", "OK"},
        {"id", std::to_string(sender) + ":" + std::to_string(seq)},
        {"_pad", std::string(pad, 'p')},
    });
}

} // namespace bench

#endif
