/*
 * Follows a file that another process appends to, on a thread of its own,
 * and hands each complete new line to a callback with the time it was first
 * seen. The file may not exist yet; it is opened once it does.
 */
#ifndef LUMO_BENCH_FILE_FOLLOWER_H
#define LUMO_BENCH_FILE_FOLLOWER_H

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace benchbridge {

class FileFollower {
public:
    using Clock = std::chrono::steady_clock;
    // onLine(line, seen) returns false to leave that line and what follows
    // unread until the next pass (for a closing line that the writer
    // overwrites with the next entry).
    FileFollower(std::string path, std::function<bool(std::string_view, Clock::time_point)> onLine)
        : path_(std::move(path)), onLine_(std::move(onLine))
    {
        thread_ = std::thread([this] { Run(); });
        // Return only once the thread watches the file: a thread that is still
        // starting (its buffer not yet touched) while the senders start was
        // seen to notice the first lines 10-20 ms after they were written,
        // which the latencies would then count against the writer.
        while (!watching_.load())
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ~FileFollower()
    {
        stop_.store(true);
        thread_.join();
    }
    FileFollower(const FileFollower &) = delete;
    FileFollower &operator=(const FileFollower &) = delete;

private:
    void Run()
    {
        int fd = -1;
        off_t offset = 0;
        std::vector<char> buffer(1 << 20);
        watching_.store(true);
        while (!stop_.load()) {
            if (fd < 0)
                fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
            const ssize_t n = fd >= 0 ? pread(fd, buffer.data(), buffer.size(), offset) : 0;
            const auto now = Clock::now();
            size_t start = 0;
            for (ssize_t end = 0; end < n; ++end) {
                if (buffer[size_t(end)] != '\n')
                    continue;
                if (!onLine_(std::string_view(buffer.data() + start, size_t(end) - start), now))
                    break;
                start = size_t(end) + 1;
            }
            offset += off_t(start);
            if (start == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (fd >= 0)
            close(fd);
    }

    std::string path_;
    std::function<bool(std::string_view, Clock::time_point)> onLine_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> watching_{false};
    std::thread thread_;
};

} // namespace benchbridge

#endif
