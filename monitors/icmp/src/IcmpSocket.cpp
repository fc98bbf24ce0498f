// The raw ICMP socket of both modes, the ICMP identifier, and the one-shot
// host route.
#include <arpa/inet.h>
#include <net/route.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <thread>

#include "IcmpLog.h"
#include "IcmpMonitor.h"
#include "IcmpProperties.h"
#include "LumoSocket.h"
#include "LumoSupport.h"
#include "LumoUtil.h"
#include "ProfileReader.h"

namespace {

std::string ErrorText(int error)
{
    char text[128];
    return TCPsocketErrorText(error, text, sizeof text);
}

// Returns -1 both when the lookup fails and when it succeeds without finding an entry.
int IcmpProtocol()
{
    struct protoent entry {};
    struct protoent *found = nullptr;
    char buffer[1024];
    if (getprotobyname_r("icmp", &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr)
        return -1;
    return found->p_proto;
}

// 67108864 bytes, which RateBufferBytes reaches at 32768 pings per second. The cap is applied
// while the value is still a long, so the narrowing to int keeps it intact.
constexpr int kMaxBufferBytes = 64 << 20;

// Receive buffer for the configured rate: a second of replies and of our own
// requests, which loopback hands to the raw socket as well (about 1 KB each
// in the kernel's accounting).
int RateBufferBytes()
{
    int pps = 100;
    icmpReadInt("PingsPerSec", &pps);
    // Two datagrams of 1 KB for each ping: a rate of 100 asks for 204800 bytes. Rates below 1
    // count as 1.
    const long bytes = long(pps < 1 ? 1 : pps) * 2 * 1024;
    return int(bytes > kMaxBufferBytes ? kMaxBufferBytes : bytes);
}

// Makes the receive buffer at least `bytes`: forced beyond the system's
// limit when the process may, else as far as the limit allows. False when
// the system refuses the size.
bool SizeReceiveBuffer(int fd, int bytes)
{
    int current = 0;
    socklen_t length = sizeof current;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &current, &length) == 0 && current / 2 >= bytes)
        return true; // the kernel reports twice the size asked for
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0)
        return true;
    // The kernel cuts this request to its limit without an error, so true does not prove the size
    // was granted. WarnIfBufferShort therefore reads the size back.
    return setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

// A buffer below a second of replies drops replies in a burst, and each
// dropped reply becomes a false "Timed out": said once, at the start.
void WarnIfBufferShort(int fd, int wanted)
{
    int current = 0;
    socklen_t length = sizeof current;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &current, &length) == 0 && current / 2 < wanted)
        ICMP_LOG(LumoZepMSG_WARNING,
                 "ICMP socket receive buffer is %d bytes, below the %d bytes PingsPerSec needs - replies may be "
                 "lost in bursts (CAP_NET_ADMIN at start lets the monitor go beyond net.core.rmem_max)",
                 current / 2, wanted);
}

// The socket opened at start-up, else a new one; -1 after logging.
int OpenRawSocket(IcmpEngine &engine)
{
    if (engine.icmpSocket >= 0)
        return 0;
    const int protocol = IcmpProtocol();
    if (protocol < 0) {
        ICMP_LOG(LumoZepMSG_ERROR, "ICMP protocol unknown by operating system!");
        engine.engineUsable = 0;
        return -1;
    }
    // Raw sockets need a privilege (CAP_NET_RAW on Linux). SOCK_CLOEXEC keeps the descriptor out
    // of programs this process may execute.
    const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        ICMP_LOG(LumoZepMSG_ERROR, "Failed to create raw socket");
        engine.engineUsable = 0;
        return -1;
    }
    engine.icmpSocket = fd;
    // Receive times come from the kernel's stamp on each datagram.
    int on = 1;
    // Failure is not fatal: without a stamp, receive leaves its time at -1 and receivingThread
    // uses the engine's clock instead.
    if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0)
        ICMP_LOG(LumoZepMSG_WARNING, "Unable to ask for receive times on the ICMP socket - %s",
                 ErrorText(errno).c_str());
    // Sized while the process may still go beyond the system's limit
    // (SO_RCVBUFFORCE); the set-up later never makes it smaller.
    const int wanted = RateBufferBytes();
    // The result is not needed here, because the next call measures what the kernel really gave.
    SizeReceiveBuffer(fd, wanted);
    WarnIfBufferShort(fd, wanted);
    return 0;
}

// A datagram reported by poll can be gone by the time it is read. Non-blocking mode turns that
// read into EAGAIN, which receivingThread skips, where a blocking read would stall past its stop
// checks.
int MakeNonBlocking(IcmpEngine &engine)
{
    int on = 1;
    if (ioctl(engine.icmpSocket, FIONBIO, &on) != 0) {
        ICMP_LOG(LumoZepMSG_ERROR, "Failed to set socket connection to non-blocking - %s", ErrorText(errno).c_str());
        icmpSocketClose(engine);
        engine.engineUsable = 0;
        return -1;
    }
    return 0;
}

// Binding a raw socket limits what it receives to datagrams for that local address; INADDR_ANY
// lifts the limit. On failure the socket is closed here, so callers may simply return.
int Bind(IcmpEngine &engine, in_addr_t address)
{
    struct sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = address;
    if (bind(engine.icmpSocket, reinterpret_cast<struct sockaddr *>(&local), sizeof local) != 0) {
        // Logged before the close, which could overwrite errno.
        ICMP_LOG(LumoZepMSG_ERROR, "Failed to bind socket to local address - %s", ErrorText(errno).c_str());
        icmpSocketClose(engine);
        engine.engineUsable = 0;
        return -1;
    }
    return 0;
}

// An address of 0 from resolveHost counts as not found. The buffer starts zeroed and gethostname
// gets one byte less than its size, so the name stays terminated.
in_addr_t ThisMachine(bool *found)
{
    char name[64] = "";
    if (gethostname(name, sizeof name - 1) != 0) {
        ICMP_LOG(LumoZepMSG_ERROR, "Failed to get my hostname - Can't get this machine's name.");
        *found = false;
        return 0;
    }
    const in_addr_t address = resolveHost(name);
    *found = address != 0;
    return address;
}

std::string DottedText(in_addr_t address)
{
    struct sockaddr_in in {};
    in.sin_addr.s_addr = address;
    return dottedAddress(in);
}

// The host route to `host` through the local address `local`.
struct rtentry HostRoute(in_addr_t host, in_addr_t local, unsigned short flags)
{
    struct rtentry route {};
    auto *dst = reinterpret_cast<struct sockaddr_in *>(&route.rt_dst);
    auto *gateway = reinterpret_cast<struct sockaddr_in *>(&route.rt_gateway);
    dst->sin_family = AF_INET;
    dst->sin_addr.s_addr = host;
    gateway->sin_family = AF_INET;
    gateway->sin_addr.s_addr = local;
    route.rt_flags = flags;
    return route;
}

// The identifier: one random number in [0, 1) scaled to 0..63999.
int RandomIdentifier()
{
    // The random numbers must be seeded first, which both set-ups do. The fraction is cut, not
    // rounded: 0.25 gives 16000, and no value below 1 can reach the range itself.
    float r = 0;
    rannums(&r, 1);
    return int(std::trunc(double(r) * ICMP_IDENTIFIER_RANGE));
}

} // namespace

int icmpOpenRawSocket(IcmpEngine &engine)
{
    const int opened = OpenRawSocket(engine);
    engine.engineUsable = 1; // a failure is reported again by the set-up
    return opened;
}

// May be called repeatedly, as the one-shot set-up does after a failed Bind. The -1 prevents a
// second close of a reused descriptor number and makes OpenRawSocket create a new socket.
void icmpSocketClose(IcmpEngine &engine)
{
    if (engine.icmpSocket >= 0)
        close(engine.icmpSocket);
    engine.icmpSocket = -1;
}

// Chooses the address to bind to: any address for "nobind", the given one when it passes
// checkIPAddress, else this machine's own. Unusable text sets invalid but still falls back to the
// machine's address, so the result can be 0 with invalid at 1. Null or empty text takes the
// fallback without setting invalid.
int icmpLocalAddress(const char *text, in_addr_t *address, int *invalid)
{
    *invalid = 0;
    if (text != nullptr && strcasecmp(text, "nobind") == 0) {
        *address = INADDR_ANY;
        return 0;
    }
    if (text != nullptr && text[0] != '\0') {
        char copy[64];
        snprintf(copy, sizeof copy, "%s", text);
        // The length test rejects text that was cut to fit; otherwise 64 characters or more would
        // be judged by their first 63.
        if (strlen(text) < sizeof copy && checkIPAddress(copy, sizeof copy, "IpAddress", nullptr, nullptr, nullptr) == 0) {
            *address = inet_addr(copy);
            return 0;
        }
        *invalid = 1;
    }
    bool found = false;
    *address = ThisMachine(&found);
    return found ? 0 : -1;
}

// Prepares socket, reply list and identifier before starting threads, since the receiving thread
// uses the socket at once. A failure after opening closes the socket, clears engineUsable and
// returns -1, on which runIcmpPolls gives up.
int icmpDaemonSocketSetup(IcmpEngine &engine, int allProfiles)
{
    engine.reply_list.clear();
    if (OpenRawSocket(engine) != 0)
        return -1;
    std::string ipAddress;
    if (!icmpReadString("IpAddress", &ipAddress))
        ipAddress.clear();
    in_addr_t local = 0;
    int invalid = 0;
    const int chosen = icmpLocalAddress(ipAddress.c_str(), &local, &invalid);
    if (invalid)
        ICMP_LOG(LumoZepMSG_WARNING, "IP address: %s specified by -ipaddress property invalid. Using default IP address",
                 ipAddress.c_str());
    if (chosen != 0) {
        icmpSocketClose(engine);
        engine.engineUsable = 0;
        return -1;
    }
    const std::string dottedText = DottedText(local);
    const char *dotted = dottedText.c_str();
    ICMP_LOG(LumoZepMSG_DEBUG, "Using %s as my IP address", dotted);
    if (Bind(engine, local) != 0)
        return -1;
    // All of 127.0.0.0/8 is loopback (Debian names this machine 127.0.1.1).
    if ((ntohl(local) >> 24) == 127) {
        ICMP_LOG(LumoZepMSG_ERROR,
                 "Attempting to ping from loopback. Set props file IpAddress to an IP or \"nobind\"");
        icmpSocketClose(engine);
        engine.engineUsable = 0;
        return -1;
    }
    if (MakeNonBlocking(engine) != 0)
        return -1;
    int kilobytes = 32;
    icmpReadInt("SocketBufferSize", &kilobytes);
    // Clamped to 32 KB through 1 GB: 16 becomes 32768 bytes, and the upper end, 1073741824, still
    // fits an int.
    const int bytes = (kilobytes < 32 ? 32 : kilobytes > 1048576 ? 1048576 : kilobytes) * 1024;
    const int rateBytes = RateBufferBytes();
    // The larger need wins: at 32 KB and 100 pings per second, 204800 bytes are asked for, not
    // 32768.
    if (!SizeReceiveBuffer(engine.icmpSocket, bytes > rateBytes ? bytes : rateBytes)) {
        ICMP_LOG(LumoZepMSG_ERROR, "Failed to set socket options.");
        icmpSocketClose(engine);
        engine.engineUsable = 0;
        return -1;
    }
    if (setsockopt(engine.icmpSocket, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0) {
        ICMP_LOG(LumoZepMSG_ERROR, "Failed to set socket send buffer size.");
        icmpSocketClose(engine);
        engine.engineUsable = 0;
        return -1;
    }
    int pps = 100;
    icmpReadInt("PingsPerSec", &pps);
    const long items = long(pps < 1 ? 1 : pps) * ICMP_REPLY_LIST_SECONDS;
    engine.reply_list.setCapacity(size_t(items > ICMP_REPLY_LIST_LIMIT ? ICMP_REPLY_LIST_LIMIT : items));
    ranInit();
    engine.sendingThreadRunning = 0;
    engine.acceptReplies = 0;
    ICMP_LOG(LumoZepMSG_INFO, "Initialising random number generator for identifier");
    engine.icmpIdentifier = RandomIdentifier();
    // The receiving thread is not started if the configuration thread fails; stopping it is then
    // harmless, because StopThread returns 0 for a thread that is not joinable.
    if (startConfigThread(engine, allProfiles) != 0 || startReceivingThread(engine) != 0) {
        // Cleared before the stops because the receiving thread leaves its loop on this flag. The
        // socket is closed last, so that the thread is not left reading a closed descriptor.
        engine.engineUsable = 0;
        stopConfigThread(engine, 5);
        stopReceivingThread(engine, 5);
        icmpSocketClose(engine);
        return -1;
    }
    return 0;
}

int icmpOneShotSocketSetup(IcmpEngine &engine)
{
    engine.reply_list.clear();
    // pingHost only clears this flag, so it has to be on before the first echo goes out.
    engine.acceptReplies = 1;
    if (OpenRawSocket(engine) != 0 || MakeNonBlocking(engine) != 0)
        return -1;
    int kilobytes = 32;
    icmpReadInt("SocketBufferSize", &kilobytes);
    int bytes = (kilobytes > 1048576 ? 1048576 : kilobytes) * 1024;
    // Small, zero and slightly negative settings end up here: 1 KB is 1024 bytes and is raised to
    // 4192.
    if (bytes < 4192)
        bytes = 4192;
    if (!SizeReceiveBuffer(engine.icmpSocket, bytes)) {
        ICMP_LOG(LumoZepMSG_ERROR, "Failed to set socket options.");
        icmpSocketClose(engine);
        engine.engineUsable = 0;
        return -1;
    }
    std::string ipAddress;
    if (!icmpReadString("IpAddress", &ipAddress))
        ipAddress.clear();
    char copy[64] = "";
    // The comma expression makes the copy only when the text fits and then yields true, so
    // checkIPAddress sees a complete copy or is not called.
    const bool dotted = ipAddress.size() < sizeof copy &&
                        (snprintf(copy, sizeof copy, "%s", ipAddress.c_str()), true) && !ipAddress.empty() &&
                        checkIPAddress(copy, sizeof copy, "IpAddress", nullptr, nullptr, nullptr) == 0;
    if (ipAddress.empty()) {
        bool found = false;
        const in_addr_t local = ThisMachine(&found);
        if (!found || Bind(engine, local) != 0) {
            icmpSocketClose(engine);
            engine.engineUsable = 0;
            return -1;
        }
    } else if (dotted) {
        if (Bind(engine, inet_addr(copy)) != 0)
            return -1;
    } else {
        // Unlike the daemon's set-up, this leaves the socket unbound, so the kernel chooses the
        // local address.
        ICMP_LOG(LumoZepMSG_WARNING, "IP address: %s specified by -ipaddress property invalid. Using default IP address",
                 ipAddress.c_str());
    }
    if (startReceivingThread(engine) != 0) {
        icmpSocketClose(engine);
        engine.engineUsable = 0;
        return -1;
    }
    // Concurrent one-shot runs must not share an identifier: the seed mixes
    // the time with the process id.
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    // The process id goes into both halves: 0x1234 contributes 0x12341234.
    ranSetSeed(uint32_t(now.tv_sec) ^ uint32_t(now.tv_nsec) ^ (uint32_t(getpid()) << 16) ^ uint32_t(getpid()));
    ICMP_LOG(LumoZepMSG_INFO, "Initialising random number generator for identifier");
    const long double a = currentTimeSeconds(), b = currentTimeSeconds();
    const long micro1 = long(1000000.0L * (a - (long double)(time_t)a)) % 100;
    const long micro2 = long(1000000.0L * (b - (long double)(time_t)b)) % 100;
    // Adds the distance between the last two microsecond digits of two clock readings: 56 and 59
    // add 3. The sum is at most 63999 + 99 = 64098, which still fits the 16-bit ICMP identifier
    // field.
    engine.icmpIdentifier = int(labs(micro1 - micro2)) + RandomIdentifier();
    return 0;
}

// Returns 1 only when the route is in place and the caller must remove it, as RouteGuard does.
// Missing settings and failures return 0, and the poll goes on without the route. local is written
// once IpAddress has passed its check, so 0 does not mean it was left untouched.
int addHostRoute(int socket, in_addr_t host, in_addr_t *local)
{
    int addRoute = 0;
    if (!icmpReadInt("AddRoute", &addRoute) || addRoute == 0)
        return 0;
    std::string ipAddress;
    if (!icmpReadString("IpAddress", &ipAddress))
        return 0;
    char copy[64] = "";
    if (ipAddress.empty() || ipAddress.size() >= sizeof copy)
        return 0;
    snprintf(copy, sizeof copy, "%s", ipAddress.c_str());
    if (checkIPAddress(copy, sizeof copy, "IpAddress", nullptr, nullptr, nullptr) != 0)
        return 0;
    ICMP_LOG(LumoZepMSG_DEBUG, "Using local interface %s", copy);
    *local = inet_addr(copy);
    int on = 1;
    if (setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        ICMP_LOG(LumoZepMSG_WARNING, "Failed to make socket reuse address - %s", ErrorText(errno).c_str());
    struct sockaddr_in bound {};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = *local;
    // EINVAL is how bind reports a socket that is already bound, so it is not worth a warning.
    if (bind(socket, reinterpret_cast<struct sockaddr *>(&bound), sizeof bound) != 0 && errno != EINVAL)
        ICMP_LOG(LumoZepMSG_WARNING, "Failed to use requested local interface %s - %s", copy, ErrorText(errno).c_str());
    const std::string hostText = DottedText(host);
    ICMP_LOG(LumoZepMSG_DEBUG, "Adding route to %s", hostText.c_str());
    struct rtentry route = HostRoute(host, *local, RTF_UP | RTF_HOST);
    // Recorded before the ioctl, so the route is never installed without an entry for its removal.
    icmpRouteArm(socket, HostRoute(host, *local, RTF_HOST));
    if (ioctl(socket, SIOCADDRT, &route) != 0) {
        // Saved because the calls before the log line may change errno.
        const int error = errno;
        icmpRouteTake();
        ICMP_LOG(LumoZepMSG_WARNING, "Failed to add route to %s - %s", hostText.c_str(), ErrorText(error).c_str());
        return 0;
    }
    if (icmpRouteAdded() == 0) {
        // A stop signal came while the route was being added.
        removeHostRoute(socket, host, *local);
        // The route is already gone; 0 keeps RouteGuard from removing it again.
        return 0;
    }
    return 1;
}

// Needs the same host and local address the route was added with, since they form the entry the
// kernel looks for.
int removeHostRoute(int socket, in_addr_t host, in_addr_t local)
{
    const std::string hostText = DottedText(host);
    ICMP_LOG(LumoZepMSG_DEBUG, "Removing route to %s", hostText.c_str());
    struct rtentry route = HostRoute(host, local, RTF_HOST);
    if (ioctl(socket, SIOCDELRT, &route) != 0) {
        ICMP_LOG(LumoZepMSG_ERROR, "Failed to remove route to %s - %s", hostText.c_str(), ErrorText(errno).c_str());
        return -1;
    }
    return 0;
}
