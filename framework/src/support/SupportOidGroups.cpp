// Keeps a work copy of the default profiles' oidgroups.xml up to date.
#include "LumoSupport.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FrameworkLinks.h"
#include "LumoZepMsg.h"
#include "LumoZepUtils.h"

namespace {

// Copies the source file to the work file when its stamp differs from the one recorded at the last
// good copy. checkOidGroupsFile drives it: stat and compare, wait for running tests to end and for
// the size to settle, copy, then record the stamp. g_lock is held throughout, waits included, so a
// second caller blocks until the first is done.
constexpr size_t kBlockSize = 2000;
constexpr int kMaxStabilityChecks = 30;

// What identifies one version of the file: a change within the same second
// still shows in the nanoseconds, the size or the inode.
struct Stamp {
    bool known = false;
    struct timespec mtime {};
    off_t size = 0;
    ino_t inode = 0;

    // Sets `known`, so a real file differs from a default Stamp and the first check leads to a
    // copy.
    static Stamp Of(const struct stat &st) { return Stamp{true, st.st_mtim, st.st_size, st.st_ino}; }
    bool operator==(const Stamp &o) const
    {
        return known == o.known && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
               size == o.size && inode == o.inode;
    }
};

std::mutex g_lock;
Stamp g_recorded; // guarded by g_lock

std::string ErrorText(int error)
{
    char buffer[256];
    const char *text = strerror_r(error, buffer, sizeof buffer);
    return (text != nullptr && *text != '\0') ? text : "Unknown system error";
}

bool StatFile(const std::string &path, struct stat &st)
{
    int rc;
    do {
        rc = stat(path.c_str(), &st);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// Waits (bounded) until the size is the same over two one-second pauses.
void WaitUntilSizeStable(const std::string &path)
{
    struct stat st {};
    // -1 stands for a file that cannot be examined, which is compared like any other size.
    off_t previous = StatFile(path, st) ? st.st_size : -1;
    int agreeing = 0;
    for (int i = 0; i < kMaxStabilityChecks && agreeing < 2; ++i) {
        sleep(1);
        const off_t current = StatFile(path, st) ? st.st_size : -1;
        // One difference starts the count afresh: 100 at first, then 150, 150, 150 gives 0, 1, 2
        // and ends after three pauses.
        agreeing = current == previous ? agreeing + 1 : 0;
        previous = current;
    }
}

int OpenRetrying(const char *path, int flags, mode_t mode = 0)
{
    int fd;
    do {
        fd = open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool WriteAll(int fd, const char *data, size_t n)
{
    while (n > 0) {
        const ssize_t w = write(fd, data, n);
        if (w < 0 && errno == EINTR)
            continue;
        // A result of 0 counts as failure too, as retrying without progress could loop forever.
        if (w <= 0)
            return false;
        data += w;
        n -= size_t(w);
    }
    return true;
}

// Copies source to work; on success `copied` is the stamp of what was read.
bool CopyFile(const std::string &source, const std::string &work, Stamp &copied)
{
    const int in = OpenRetrying(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        // Saved first, because the calls that build the log line may change errno.
        const int error = errno;
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to open oidgroup file %s - %s", source.c_str(), ErrorText(error).c_str());
        return false;
    }
    // O_TRUNC empties the old copy at once, so a later failure leaves the work file incomplete.
    // O_NOFOLLOW refuses a symbolic link as the last part of the path.
    const int out = OpenRetrying(work.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (out < 0) {
        const int error = errno;
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to open oidgroup work file %s - %s", work.c_str(),
                      ErrorText(error).c_str());
        close(in);
        return false;
    }
    char *block = static_cast<char *>(malloc(kBlockSize));
    bool ok = block != nullptr;
    if (!ok)
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to allocate memory for oidgrp buffer");
    while (ok) {
        const ssize_t r = read(in, block, kBlockSize);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            // 0 is the end of the file, the one way out of the loop that counts as success.
            ok = r == 0;
            break;
        }
        ok = WriteAll(out, block, size_t(r));
    }
    free(block);
    struct stat st {};
    // Taken from the open descriptor, so the stamp belongs to the file that was read even if the
    // path has since been given another one.
    if (ok && fstat(in, &st) == 0)
        copied = Stamp::Of(st);
    else
        ok = false;
    // close can report a write error that write did not, so its result counts.
    if (close(out) != 0)
        ok = false;
    close(in);
    return ok;
}

} // namespace

extern "C" int checkOidGroupsFile(void)
{
    std::lock_guard<std::mutex> guard(g_lock);
    const std::string home = LumoZepGetCORVAHOME();
    const std::string source = home + "/vdx/profiles/default/oidgroups.xml";
    const std::string work = home + "/var/vdx/.oidgroups.wrk";

    struct stat st {};
    if (!StatFile(source, st)) {
        // Forgetting the stamp makes a file that returns count as new, even an identical one. The
        // work copy stays in place.
        if (g_recorded.known) {
            LumoZepMsgLog(LumoZepMSG_INFO, "oidgroup file %s has been removed", source.c_str());
            g_recorded = Stamp{};
        }
        return 0;
    }
    if (Stamp::Of(st) == g_recorded)
        return 0;

    const bool first = !g_recorded.known;
    LumoZepMsgLog(LumoZepMSG_INFO, "oidgroup file %s has changed", source.c_str());
    lumo::links::WaitForNoRunningTests();
    WaitUntilSizeStable(source);
    LumoZepMsgLog(LumoZepMSG_INFO, first ? "Reading oidgroup file %s" : "Re-reading oidgroup file %s", source.c_str());

    Stamp copied;
    // On failure g_recorded keeps its old value, so the next call sees the difference again and
    // retries.
    if (!CopyFile(source, work, copied))
        return -1;
    g_recorded = copied;
    return 0;
}
