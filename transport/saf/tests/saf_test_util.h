// Small helpers shared by the queue tests: a temporary directory per test,
// reading the queue file's bytes, running a step in a child process.
#ifndef SAF_TEST_UTIL_H
#define SAF_TEST_UTIL_H

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "TempTree.h"
#include "LumoSAF.h"

namespace saftest {

constexpr unsigned kFileSize = SAF_MIN_FILE_SIZE;

// A fresh directory that is also the install directory; removed afterwards.
class TempDir : public testsupport::TempDir {
public:
    TempDir() : testsupport::TempDir("saf_test") { setenv("TARNHOME", path().c_str(), 1); }
    std::string file(const std::string &name) const { return Path(name); }
};

inline std::vector<uint8_t> readBytes(const std::string &path, size_t offset, size_t count)
{
    std::vector<uint8_t> out(count);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    const ssize_t n = pread(fd, out.data(), count, off_t(offset));
    close(fd);
    out.resize(n < 0 ? 0 : size_t(n));
    return out;
}

inline void writeBytes(const std::string &path, size_t offset, const std::vector<uint8_t> &bytes)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), off_t(offset)), ssize_t(bytes.size()));
    close(fd);
}

inline uint32_t le32(const std::vector<uint8_t> &b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

inline std::vector<uint8_t> le32Bytes(uint32_t v)
{
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

inline std::string itemText(int i)
{
    return "item-" + std::to_string(i);
}

inline int addText(int q, const std::string &text)
{
    return safAddItemToQ(q, text.data(), int(text.size()));
}

// Takes and acknowledges everything the reader has, as text.
inline std::vector<std::string> drain(int q, int reader, int limit = 100000)
{
    std::vector<std::string> got;
    for (int i = 0; i < limit; ++i) {
        qData *item = safGetItemFromQ(q, reader);
        if (item == nullptr)
            break;
        got.emplace_back(item->data, size_t(item->len));
        safRemoveItemFromQ(q, reader);
    }
    return got;
}

inline std::vector<std::string> texts(int from, int to)
{
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i)
        out.push_back(itemText(i));
    return out;
}

// Runs `body` in a forked child (bounded by an alarm) and returns its exit
// status; a killed child gives 128 + the signal. The child owns its own copy
// of the process's queues and releases its file locks when it ends.
inline int inChild(const std::function<int()> &body)
{
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(60);
        _exit(body());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace saftest

#endif
