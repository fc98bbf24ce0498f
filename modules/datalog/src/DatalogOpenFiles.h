/*
 * The datalog files the module is writing, kept open between events so an
 * event costs a write and a few checks instead of an open, a read of the
 * end and a close.
 *
 * An open file is used only while its path still names it as the module
 * left it: Find() compares the path's device, inode and size with what the
 * module wrote, before every line, so a file removed, renamed (rotated),
 * replaced, cut short or added to by someone else is let go and the path
 * opened again. What happens between that look and the write is caught by
 * the writer's look afterwards (DatalogFile.cpp). No signal, no watch: the
 * look is one statx of the path.
 *
 * Files idle for a while are closed; at most MostOpen() stay open, a share
 * of the process's descriptor limit, so a file per test stays open with
 * thousands of tests. Used from the module's one dispatch thread only.
 */
#ifndef LUMO_DATALOG_OPEN_FILES_H
#define LUMO_DATALOG_OPEN_FILES_H

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

#include <sys/types.h>

#include "ModuleFileIo.h"

namespace lumo::datalog {

class OpenDatalogs {
public:
    using Clock = std::chrono::steady_clock;

    // One open datalog: where its closing tag starts and how long the file is
    // (longer than closing + tag only right after a repair).
    struct File {
        lumo::modules::UniqueFd fd;
        dev_t device = 0;
        ino_t inode = 0;
        off_t closing = 0;
        off_t size = 0;
        Clock::time_point used;
    };

    // How long an unused file stays open.
    static constexpr std::chrono::seconds kIdleClose{60};

    OpenDatalogs();

    // The open file for path when the path still names it, as long as the
    // module left it; else null (and a file held for the path is closed).
    File *Find(const std::string &path, Clock::time_point now);

    // Keeps fd open for path: closing is where the next line goes, size the
    // file's length. Null when fd cannot be examined (it is closed then).
    File *Keep(const std::string &path, lumo::modules::UniqueFd fd, off_t closing, off_t size,
               Clock::time_point now);

    // Closes the file held for path, if any.
    void Forget(const std::string &path);

    // Closes files idle for longer than kIdleClose (looked at no more than
    // once a second).
    void CloseIdle(Clock::time_point now);

    void CloseAll() { files_.clear(); }
    std::size_t Count() const { return files_.size(); }
    // Files kept open at most: half the descriptor limit, at least 128.
    std::size_t MostOpen() const { return mostOpen_; }

private:
    void CloseLeastRecent();

    std::unordered_map<std::string, File> files_;
    std::size_t mostOpen_;
    Clock::time_point lastSweep_{};
};

} // namespace lumo::datalog

#endif
