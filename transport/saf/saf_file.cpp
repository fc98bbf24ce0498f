/*
 * Manages the queue's disk files for a start: opening and locking the live file, copying it for
 * recovery, clearing it for reuse. openAndLock comes first, since the other steps rely on its lock
 * to keep other starts away from the live file and its copies. writeRecoveryCopy must finish
 * before resetFile, which destroys the old items. Failures are logged and returned to the caller,
 * except in syncDirectoryOf, which reports nothing.
 */
#include "saf_file.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "LumoZepMsg.h"

namespace saf {

std::string errorText(int err)
{
    // The GNU strerror_r may return a pointer to a fixed string and leave buf untouched, so the
    // result is built from the returned pointer.
    char buf[256];
    return std::string(strerror_r(err, buf, sizeof buf));
}

std::string recoveryName(const std::string &queueFile)
{
    return queueFile + "REC";
}

// Names a copy still being written. writeRecoveryCopy renames it only after its fsync, so an
// interrupted copy never carries the recoveryName name.
std::string partialRecoveryName(const std::string &queueFile)
{
    return queueFile + "REC.part";
}

// On Locked the caller owns fd, and closing it gives up the lock. On any other result fd is -1 and
// nothing stays open.
LockResult openAndLock(const std::string &name, int &fd)
{
    // No O_TRUNC: the file may hold items to recover, or be in use by another process, as the lock
    // is not yet held.
    fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to create map-disk file %s - %s", name.c_str(),
                      errorText(err).c_str());
        return LockResult::Failed;
    }
    // Checks the opened descriptor, not the path, so the answers concern the very file that gets
    // locked.
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        LumoZepMsgLog(LumoZepMSG_ERROR, "Cant stat %s - %s", name.c_str(), errorText(err).c_str());
        ::close(fd);
        fd = -1;
        return LockResult::Failed;
    }
    if (!S_ISREG(st.st_mode)) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to create map-disk file %s - %s", name.c_str(),
                      "not a regular file");
        ::close(fd);
        fd = -1;
        return LockResult::Failed;
    }
    if (st.st_nlink > 1) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to create map-disk file %s - %s", name.c_str(),
                      "it has more than one hard link");
        ::close(fd);
        fd = -1;
        return LockResult::Failed;
    }
    // flock belongs to this open file description: closing some other
    // descriptor of the same file elsewhere in the process keeps it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        fd = -1;
        if (err == EWOULDBLOCK) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "Cant use queue file %s - in use by another process",
                          name.c_str());
            return LockResult::InUse;
        }
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to lock map-disk file %s - %s", name.c_str(),
                      errorText(err).c_str());
        return LockResult::Failed;
    }
    // An older file may have been created with wider permissions.
    if ((st.st_mode & 07777) != 0600 && st.st_uid == ::geteuid())
        (void)::fchmod(fd, 0600);
    return LockResult::Locked;
}

// lstat does not follow links, so a dangling symbolic link counts as present.
bool pathExists(const std::string &name)
{
    struct stat st;
    return ::lstat(name.c_str(), &st) == 0;
}

bool setAside(const std::string &name, std::string &aside)
{
    // At time 1000, "qREC" becomes "qREC.bad.1000", then "qREC.bad.1000.1" and so on up to ".999".
    const std::string stem = name + ".bad." + std::to_string(static_cast<long long>(::time(nullptr)));
    for (int n = 0; n < 1000; ++n) {
        aside = n == 0 ? stem : stem + "." + std::to_string(n);
        // The queue file's lock is held, so no other start competes for the
        // name; a name taken by anything else is passed over.
        if (pathExists(aside))
            continue;
        if (::rename(name.c_str(), aside.c_str()) == 0) {
            syncDirectoryOf(name);
            return true;
        }
        const int err = errno;
        LumoZepMsgLog(LumoZepMSG_ERROR, "Cant rename %s to %s - %s", name.c_str(), aside.c_str(),
                      errorText(err).c_str());
        return false;
    }
    LumoZepMsgLog(LumoZepMSG_ERROR, "Cant rename %s - no free name", name.c_str());
    return false;
}

bool removeIfPresent(const std::string &name)
{
    // A file that is already gone counts as success: callers only need the name to be free.
    if (::unlink(name.c_str()) == 0 || errno == ENOENT)
        return true;
    LumoZepMsgLog(LumoZepMSG_ERROR, "Unable to remove disk map file %s", name.c_str());
    return false;
}

namespace {

// write may accept only part of the data, so the loop advances by what was taken.
bool writeAll(int fd, const char *p, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Copies all of `from` (read with pread, so its offset is untouched) to `to`.
bool copyFile(int from, int to)
{
    // With this 65536-byte buffer, a 150000-byte file takes reads of 65536, 65536 and 18928 bytes,
    // then one of 0 that ends the loop.
    std::vector<char> buf(1 << 16);
    off_t at = 0;
    for (;;) {
        const ssize_t r = ::pread(from, buf.data(), buf.size(), at);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (r == 0)
            return true;
        if (!writeAll(to, buf.data(), size_t(r)))
            return false;
        at += r;
    }
}

}  // namespace

bool writeRecoveryCopy(int fd, const std::string &queueFile)
{
    const std::string part = partialRecoveryName(queueFile);
    const std::string rec = recoveryName(queueFile);
    if (!removeIfPresent(part))
        return false;
    const int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        const int err = errno;
        LumoZepMsgLog(LumoZepMSG_ERROR, "Cant open %s - %s", part.c_str(), errorText(err).c_str());
        return false;
    }
    // Cleared so that a failure that sets no errno is reported as EIO, not as a stale code.
    int err = 0;
    errno = 0;
    if (!copyFile(fd, out) || ::fsync(out) != 0)
        err = errno ? errno : EIO;
    ::close(out);
    if (err == 0 && ::rename(part.c_str(), rec.c_str()) != 0)
        err = errno;
    if (err != 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Cant open %s - %s", rec.c_str(), errorText(err).c_str());
        (void)::unlink(part.c_str());
        return false;
    }
    syncDirectoryOf(queueFile);
    return true;
}

bool resetFile(int fd, const std::string &name, unsigned int size)
{
    // Cutting to zero first drops the old contents; growing again yields only zero bytes.
    if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, off_t(size)) != 0) {
        const int err = errno;
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to initialise map-disk file %s - %s", name.c_str(),
                      errorText(err).c_str());
        return false;
    }
    // Reserves the blocks now, as a store into a mapped hole on a full disk raises SIGBUS. The
    // error is the return value, not errno. EOPNOTSUPP and EINVAL are tolerated, leaving the file
    // at its size without reserved blocks.
    const int rc = ::posix_fallocate(fd, 0, off_t(size));
    if (rc != 0 && rc != EOPNOTSUPP && rc != EINVAL) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to initialise map-disk file %s - %s", name.c_str(),
                      errorText(rc).c_str());
        return false;
    }
    return true;
}

void syncDirectoryOf(const std::string &name)
{
    // "/a/q" gives "/a", "/q" gives "/", and "q" gives ".".
    const std::string::size_type slash = name.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return;
    (void)::fsync(dfd);
    ::close(dfd);
}

}  // namespace saf
