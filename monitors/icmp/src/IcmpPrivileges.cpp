// Dropping the capabilities the monitor no longer needs once its raw socket
// is open: the process keeps its user (root, or a service user given
// CAP_NET_RAW by its service manager) but only CAP_NET_RAW, and
// CAP_NET_ADMIN when it must still add and remove a host route.
//
// Capabilities belong to threads, not to the process: the calling thread
// drops them, the core's log signal thread (started at initialisation) is
// asked to drop them too, and threads started later inherit the reduced
// sets. Every thread's sets are then read back from /proc.
#include <dirent.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "IcmpLog.h"
#include "IcmpMonitor.h"

namespace {

uint64_t KeptMask(int routes)
{
    uint64_t keep = uint64_t(1) << CAP_NET_RAW;
    if (routes)
        keep |= uint64_t(1) << CAP_NET_ADMIN;
    return keep;
}

int LastCapability()
{
    int last = CAP_LAST_CAP;
    if (FILE *f = fopen("/proc/sys/kernel/cap_last_cap", "re")) {
        if (fscanf(f, "%d", &last) != 1)
            last = CAP_LAST_CAP;
        fclose(f);
    }
    return last;
}

bool InBoundingSet(int cap) { return prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1; }

bool BoundingSetBeyond(uint64_t keep)
{
    for (int cap = 0; cap <= LastCapability(); ++cap)
        if ((keep & (uint64_t(1) << cap)) == 0 && InBoundingSet(cap))
            return true;
    return false;
}

// The calling thread's permitted set.
uint64_t PermittedNow()
{
    struct __user_cap_header_struct header {};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] {};
    if (syscall(SYS_capget, &header, data) != 0)
        return 0;
    return uint64_t(data[0].permitted) | (uint64_t(data[1].permitted) << 32);
}

// The calling thread's bounding, ambient, inheritable, permitted and
// effective sets down to `keep`; for root, the root privilege bits locked
// so that an exec cannot give anything back. A service manager that bounds
// the process already (no CAP_SETPCAP to drop with) leaves less to drop:
// only what is still there must go. errno of the first failure, else 0.
int DropInThisThread(uint64_t keep)
{
    int failure = 0;
    // The bounding set first: dropping from it needs CAP_SETPCAP, which the
    // capset below takes away.
    for (int cap = 0; cap <= LastCapability(); ++cap)
        if ((keep & (uint64_t(1) << cap)) == 0 && InBoundingSet(cap) && prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 &&
            failure == 0)
            failure = errno;
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    // Without them an exec as root would regain the whole bounding set;
    // a bounding set of the kept ones alone gives nothing back anyway.
    if (geteuid() == 0 &&
        prctl(PR_SET_SECUREBITS, SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                                     SECBIT_NO_SETUID_FIXUP_LOCKED) != 0 &&
        BoundingSetBeyond(keep) && failure == 0)
        failure = errno;
    struct __user_cap_header_struct header {};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] {};
    data[0].effective = data[0].permitted = uint32_t(keep);
    data[1].effective = data[1].permitted = uint32_t(keep >> 32);
    if (syscall(SYS_capset, &header, data) != 0)
        return errno; // the sets the process works with: this failure counts most
    return failure;
}

int DropOnSignalThread(void *keep) { return DropInThisThread(*static_cast<uint64_t *>(keep)); }

// A capability mask line ("CapEff:\t0000000000002000") of a status file.
uint64_t StatusMask(const std::string &status, const char *name)
{
    const size_t at = status.find(name);
    return at == std::string::npos ? ~uint64_t(0) : strtoull(status.c_str() + at + strlen(name), nullptr, 16);
}

// Threads whose effective, permitted or bounding set holds more than
// `keep`, each logged; their number.
int ThreadsBeyond(uint64_t keep)
{
    int beyond = 0;
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return 0;
    while (struct dirent *task = readdir(tasks)) {
        if (task->d_name[0] == '.')
            continue;
        const std::string path = std::string("/proc/self/task/") + task->d_name + "/status";
        FILE *f = fopen(path.c_str(), "re");
        if (f == nullptr)
            continue; // the thread has ended
        std::string status;
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;)
            status.append(buffer, n);
        fclose(f);
        const uint64_t held = StatusMask(status, "CapEff:") | StatusMask(status, "CapPrm:") |
                              StatusMask(status, "CapBnd:");
        if ((held & ~keep) != 0) {
            ICMP_LOG(LumoZepMSG_ERROR, "Thread %s keeps capabilities %llx beyond the network ones", task->d_name,
                     static_cast<unsigned long long>(held));
            beyond += 1;
        }
    }
    closedir(tasks);
    return beyond;
}

} // namespace

int icmpMayOpenRawSocket() { return geteuid() == 0 || (PermittedNow() & (uint64_t(1) << CAP_NET_RAW)) != 0; }

int icmpKeepNetworkCapabilities(int routes)
{
    // What the process was not given it cannot keep (CAP_NET_ADMIN for a
    // service user that has only CAP_NET_RAW).
    uint64_t keep = KeptMask(routes) & PermittedNow();
    const int own = DropInThisThread(keep);
    if (own != 0) {
        ICMP_LOG(LumoZepMSG_ERROR, "Unable to drop privileges after opening the ICMP socket - %s", strerror(own));
        return -1;
    }
    const int other = LumoZepMsgRunOnSignalThread(DropOnSignalThread, &keep, 5);
    if (other != 0)
        ICMP_LOG(LumoZepMSG_ERROR, "Unable to drop privileges of the log signal thread - %s",
                 other > 0 ? strerror(other) : "no answer");
    if (other != 0 || ThreadsBeyond(keep) != 0)
        return -1;
    ICMP_LOG(LumoZepMSG_DEBUG, "Keeping only the network capabilities%s", routes ? " and host routes" : "");
    return 0;
}
