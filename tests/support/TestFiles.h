/*
 * Files in tests: whole-file reads and writes, lines, counts, and the bounded
 * poll every test uses to wait for something another process writes.
 *
 *   WriteFile(home + "/etc/vdx/props/bridge.props", text);  // folders made
 *   WaitFor([&] { return ReadFile(log).find("started") != npos; }, 20s);
 */
#ifndef LUMO_TEST_SUPPORT_TEST_FILES_H
#define LUMO_TEST_SUPPORT_TEST_FILES_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

// What a support helper throws when it cannot do its job (a file it cannot
// write, a peer that does not start); the message says why.
struct SupportError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string &path);
// Every file of a folder, one after another; empty when there is no folder.
std::string ReadFolder(const std::string &path);
// The file from byte `offset` on; empty when it is shorter.
std::string ReadFrom(const std::string &path, size_t offset);
// The last `bytes` of a file, for failure messages.
std::string FileTail(const std::string &path, size_t bytes = 2000);
// Writes `text` (replacing the file, never following a link), making the
// folders above it; throws SupportError when it cannot.
void WriteFile(const std::string &path, const std::string &text, mode_t mode = 0600);
// The lines of a text, without their line ends.
std::vector<std::string> Lines(const std::string &text);
// The lines of a file.
std::vector<std::string> FileLines(const std::string &path);
// How often `what` occurs in `text`, not overlapping.
size_t CountOf(const std::string &text, const std::string &what);

// Polls `done` every `step` until it holds or `timeout` has passed; whether it
// held.
bool WaitFor(const std::function<bool()> &done, std::chrono::milliseconds timeout = 30s,
             std::chrono::milliseconds step = 10ms);
// Polls `done` for as long as `progress` (a count of work done) keeps
// moving: a busy machine slows the work down, only work that stopped ends
// the wait. False when `progress` stood still for `stall`, or after
// `limit` in all.
bool WaitWhileProgressing(const std::function<bool()> &done, const std::function<long long()> &progress,
                          std::chrono::milliseconds stall = 30s, std::chrono::milliseconds limit = 600s);

} // namespace testsupport

#endif
