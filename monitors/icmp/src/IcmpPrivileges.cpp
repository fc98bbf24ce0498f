// Dropping the capabilities the monitor no longer needs once its raw socket
// is open: the process stays root (uid 0) but keeps only CAP_NET_RAW, and
// CAP_NET_ADMIN when it must still add and remove a host route.
#include <linux/capability.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "IcmpLog.h"
#include "IcmpMonitor.h"

int icmpKeepNetworkCapabilities(int routes)
{
    // Root must not get everything back through an exec.
    if (prctl(PR_SET_SECUREBITS, SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                                     SECBIT_NO_SETUID_FIXUP_LOCKED) != 0)
        ICMP_LOG(LumoZepMSG_WARNING, "Unable to lock the root privilege bits - %s", strerror(errno));
    struct __user_cap_header_struct header {};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] {};
    uint32_t keep = 1u << CAP_NET_RAW;
    if (routes)
        keep |= 1u << CAP_NET_ADMIN;
    data[0].effective = keep;
    data[0].permitted = keep;
    data[0].inheritable = 0;
    if (syscall(SYS_capset, &header, data) != 0) {
        ICMP_LOG(LumoZepMSG_ERROR, "Unable to drop privileges after opening the ICMP socket - %s", strerror(errno));
        return -1;
    }
    ICMP_LOG(LumoZepMSG_DEBUG, "Keeping only the network capabilities%s", routes ? " and host routes" : "");
    return 0;
}
