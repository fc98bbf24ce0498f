/*
 * Tells the module's thread that a datalog file it holds open may no longer
 * be the file its path names, without a look at the path for every event.
 *
 * Each open file gets an inotify watch for being unlinked, replaced (both
 * change its link count), renamed, or opened or written and closed by
 * someone else. The inotify queue raises a real-time signal at the thread
 * that writes the files (O_ASYNC), sent from inside the call that made the
 * change, and the handler only counts it. The writing thread compares the
 * count before each line: unchanged, the line goes straight in; changed,
 * the queue is emptied (so the kernel signals the next change again) and
 * each open file is looked at once more before its next line.
 *
 * What no watch on the file sees (a folder above it renamed, a truncate(2)
 * by path without an open) the caller catches by looking at each file at
 * least once a second. Without inotify, or with the signal taken by someone
 * else, Active() is false and every line looks at its path first.
 */
#ifndef LUMO_DATALOG_CHANGE_WATCH_H
#define LUMO_DATALOG_CHANGE_WATCH_H

#include <cstdint>

#include <pthread.h>

namespace lumo::datalog {

class ChangeWatch {
public:
    // One file's watch, removed when destroyed.
    class Handle {
    public:
        Handle() = default;
        Handle(int queue, int watch) : queue_(queue), watch_(watch) {}
        Handle(Handle &&other) noexcept;
        Handle &operator=(Handle &&other) noexcept;
        ~Handle() { Remove(); }
        bool valid() const { return watch_ >= 0; }

    private:
        void Remove();
        int queue_ = -1;
        int watch_ = -1;
    };

    ChangeWatch() = default;
    ~ChangeWatch();
    ChangeWatch(const ChangeWatch &) = delete;
    ChangeWatch &operator=(const ChangeWatch &) = delete;

    // Watches the open file fd for the calling thread, starting the queue
    // on first use. An invalid handle when it cannot be watched.
    Handle Watch(int fd);

    // True once the queue runs; until then every file is looked at.
    bool Active() const { return queue_ >= 0; }

    // Changes signalled so far, read before the paths are looked at.
    static uint64_t Changes();

    // Empties the queue, so the next change is signalled again.
    void Drain();

private:
    bool Start();
    void SignalThisThread();

    int queue_ = -1;
    bool failed_ = false;
    pthread_t owner_{};
};

} // namespace lumo::datalog

#endif
