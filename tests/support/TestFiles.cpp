/*
 * File helpers and polling loops for tests. Reads go through ReadFile and turn failure into empty
 * text, so a poll can start before the file exists, whereas WriteFile throws.
 */
#include "TestFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The order of the files is whatever the directory iteration gives, so callers must not depend on
// it.
std::string ReadFolder(const std::string &path)
{
    std::string text;
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator(path, ignored))
        text += ReadFile(entry.path());
    return text;
}

std::string ReadFrom(const std::string &path, size_t offset)
{
    const std::string all = ReadFile(path);
    return all.size() > offset ? all.substr(offset) : std::string();
}

std::string FileTail(const std::string &path, size_t bytes)
{
    const std::string all = ReadFile(path);
    return all.size() > bytes ? all.substr(all.size() - bytes) : all;
}

// The mode, reduced by the umask, applies only when the file is created; an existing file keeps
// its permissions.
void WriteFile(const std::string &path, const std::string &text, mode_t mode)
{
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty())
        std::filesystem::create_directories(parent);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        throw SupportError("cannot write " + path + ": " + strerror(errno));
    size_t done = 0;
    // write may take only part of the data: of 10 bytes it may accept 6, and the next round then
    // sends the remaining 4.
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            close(fd);
            throw SupportError("cannot write " + path);
        }
        done += size_t(n);
    }
    close(fd);
}

std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> FileLines(const std::string &path) { return Lines(ReadFile(path)); }

// Each search resumes after the last match, so "aa" occurs twice in "aaaa". An empty `what` would
// never advance, hence the early return.
size_t CountOf(const std::string &text, const std::string &what)
{
    size_t n = 0;
    if (what.empty())
        return 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// The condition is tested before the clock, so it is checked at least once even with a zero
// timeout, and once more after the last sleep.
bool WaitFor(const std::function<bool()> &done, std::chrono::milliseconds timeout, std::chrono::milliseconds step)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

bool WaitWhileProgressing(const std::function<bool()> &done, const std::function<long long()> &progress,
                          std::chrono::milliseconds stall, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    long long last = progress();
    auto moved = std::chrono::steady_clock::now();
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        // Any change restarts the stall clock, a decrease too. With a stall of 30s, a change at
        // 29s allows waiting until 59s, but never past the deadline.
        if (const long long current = progress(); current != last) {
            last = current;
            moved = now;
        }
        if (now >= deadline || now - moved >= stall)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

} // namespace testsupport
