// The frames the script library and its runner process exchange over one
// local socket: a kind byte, a 32-bit length and the payload.
#ifndef LUMO_SCRIPT_WIRE_H
#define LUMO_SCRIPT_WIRE_H

#include <chrono>
#include <cstddef>
#include <string>

namespace lumo::script::wire {

using Clock = std::chrono::steady_clock;

// Library to runner, before the run: the limits ("limit main end": the
// limit in milliseconds, the deadlines of the script's part and of the
// clean-up in nanoseconds of the monotonic clock both processes share), the MIB directory, a callback name per callback, an input
// pair per input ("name\0value"), the script ("chunkname\0source"), go.
// During the run: the answer to a callback call (first byte '0' failed,
// '1' no result, '2' the result follows).
// Runner to library: an output pair ("name\0value"), a callback call
// ("index\0text"), and at the end: done, failed with the script's text
// (its error, the compiler's message: what the script produced, masked by
// the caller before anyone sees it), failed with the runner's own text (the
// time limit, memory: shown as it is), failed without a text.
enum Kind : char {
    kLimits = 'L',
    kMibDir = 'M',
    kCallbackName = 'C',
    kInput = 'I',
    kSource = 'S',
    kGo = 'G',
    kAnswer = 'A',
    kOutput = 'O',
    kCall = 'K',
    kDone = 'D',
    kFailed = 'E',
    kFailedOwn = 'F',
    kFailedNoText = 'N',
};

// The protocol's socket in the runner.
constexpr int kRunnerFd = 3;

// What one run may keep, counted alike by the runner and the library:
// the interpreter's memory and the output pairs together, the number of
// outputs (a name set again counts again, so the work a run hands the
// library stays bounded), the size of a name, of a value and of all
// outputs together, and the number of callback calls.
constexpr size_t kMemoryLimit = 64u << 20;
constexpr unsigned kOutputLimit = 1000;
constexpr unsigned kCallLimit = 1000;
constexpr size_t kOutputTotalMax = 1u << 20;
constexpr size_t kOutputNameMax = 256;
constexpr size_t kOutputValueMax = 64u << 10;

// Most of a script's error text the caller is given, and the room past
// that bound the runner sends too: a secret of up to that length standing
// across the bound is then masked whole before the text is cut.
constexpr size_t kErrorTextMax = 4096;
constexpr size_t kSecretMax = 256;

// Largest frame either side accepts: the script (1 MiB) and its name.
constexpr size_t kMaxFrame = (1u << 20) + 4096;

enum class Status { Ok, Closed, TimedOut, Bad };

// Writes one frame; waits for room at most until `deadline`.
Status Send(int fd, char kind, const std::string &payload, Clock::time_point deadline);
Status Send(int fd, char kind, const char *data, size_t length, Clock::time_point deadline);
// Reads one frame of at most `limit` payload bytes, waiting at most until
// `deadline`.
Status Receive(int fd, char &kind, std::string &payload, size_t limit, Clock::time_point deadline);

// "a\0b" split at the first NUL; false when there is none.
bool SplitPair(const std::string &payload, std::string &first, std::string &second);

} // namespace lumo::script::wire

#endif
