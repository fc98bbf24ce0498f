/*
 * The datalog files the module is writing, kept open between events so an
 * event costs one write instead of an open, a read of the end and a close.
 *
 * An open file is used only while its path still names it: Find() compares
 * the path's device, inode and size with what the module knows, so a file
 * removed, renamed (rotated), replaced or changed by someone else is let go
 * and the path opened again (a new file then starts from its template).
 * That look at the path is taken when the file change watch signalled a
 * change since the file was last looked at, and at least once a second;
 * without the watch, before every line. Files idle for a while are closed,
 * and no more than a bounded number stay open. Used from the module's one
 * dispatch thread only.
 */
#ifndef LUMO_DATALOG_OPEN_FILES_H
#define LUMO_DATALOG_OPEN_FILES_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include <sys/types.h>

#include "DatalogChangeWatch.h"
#include "ModuleFileIo.h"

namespace lumo::datalog {

class OpenDatalogs {
public:
    using Clock = std::chrono::steady_clock;

    // One open datalog: where its closing tag starts and how long the file is
    // (longer than closing + tag only right after a repair).
    struct File {
        lumo::modules::UniqueFd fd;
        ChangeWatch::Handle watch; // after fd: removed before fd is closed
        uint64_t lookedAt = 0;     // the changes taken in at the last look
        Clock::time_point nextLook;
        dev_t device = 0;
        ino_t inode = 0;
        off_t closing = 0;
        off_t size = 0;
        Clock::time_point used;
    };

    // How long an unused file stays open, and how many stay open at most.
    static constexpr std::chrono::seconds kIdleClose{60};
    static constexpr std::size_t kMostOpen = 128;
    // A watched file's path is looked at again at least this often, for
    // what its watch does not see (a folder above it renamed).
    static constexpr std::chrono::seconds kLookEvery{1};

    // The open file for path when the path still names it unchanged; else
    // null (and a file held for the path is closed).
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

private:
    void CloseLeastRecent();
    bool NeedsLook(const File &file, Clock::time_point now);
    void Looked(File &file, Clock::time_point now) const;

    ChangeWatch watch_; // before files_: outlives their watches
    uint64_t seenChanges_ = 0; // the change count when the queue was last emptied
    std::unordered_map<std::string, File> files_;
    Clock::time_point lastSweep_{};
};

} // namespace lumo::datalog

#endif
