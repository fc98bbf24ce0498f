// Datalog files kept open between events, let go when their path changes.
#include "DatalogOpenFiles.h"

#include <algorithm>
#include <iterator>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace lumo::datalog {

namespace {

// Half the descriptor limit, so sockets and the rest of the bridge keep
// theirs; never fewer than 128 and never more than 65536.
std::size_t OpenFileBudget()
{
    constexpr std::size_t kLeast = 128, kMost = 65536;
    struct rlimit limit = {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return kLeast;
    return std::clamp<std::size_t>(std::size_t(limit.rlim_cur / 2), kLeast, kMost);
}

} // namespace

OpenDatalogs::OpenDatalogs() : mostOpen_(OpenFileBudget()) {}

OpenDatalogs::File *OpenDatalogs::Find(const std::string &path, Clock::time_point now)
{
    auto it = files_.find(path);
    if (it == files_.end())
        return nullptr;
    File &file = it->second;
    // Not following links: a link put in the file's place is not the file.
    // Only the identity and size are asked for: asking for the file's times
    // would make the kernel keep them to the nanosecond, and every following
    // write would then have to update the inode.
    struct statx status = {};
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_SIZE, &status) != 0 ||
        makedev(status.stx_dev_major, status.stx_dev_minor) != file.device || status.stx_ino != file.inode ||
        off_t(status.stx_size) != file.size) {
        files_.erase(it);
        return nullptr;
    }
    file.used = now;
    return &file;
}

OpenDatalogs::File *OpenDatalogs::Keep(const std::string &path, lumo::modules::UniqueFd fd, off_t closing,
                                       off_t size, Clock::time_point now)
{
    struct stat status = {};
    if (fstat(fd.get(), &status) != 0)
        return nullptr;
    files_.erase(path);
    if (files_.size() >= mostOpen_)
        CloseLeastRecent();
    File &file = files_[path];
    file.fd = std::move(fd);
    file.device = status.st_dev;
    file.inode = status.st_ino;
    file.closing = closing;
    file.size = size;
    file.used = now;
    return &file;
}

void OpenDatalogs::Forget(const std::string &path) { files_.erase(path); }

void OpenDatalogs::CloseIdle(Clock::time_point now)
{
    if (now - lastSweep_ < std::chrono::seconds(1))
        return;
    lastSweep_ = now;
    for (auto it = files_.begin(); it != files_.end();)
        it = now - it->second.used > kIdleClose ? files_.erase(it) : std::next(it);
}

void OpenDatalogs::CloseLeastRecent()
{
    auto oldest = files_.begin();
    for (auto it = files_.begin(); it != files_.end(); ++it)
        if (it->second.used < oldest->second.used)
            oldest = it;
    if (oldest != files_.end())
        files_.erase(oldest);
}

} // namespace lumo::datalog
