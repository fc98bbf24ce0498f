// Host routes over a local interface (AddRoute): a process-wide table of
// shared kernel routes, each with a reference count, changed only under
// route_lock.
#include "SocketInternal.h"

#include <cerrno>
#include <cstring>
#include <net/route.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "LumoZepMsg.h"

using namespace lumosocket;

namespace {

struct RouteEntry {
    sockaddr_in remote;
    sockaddr_in local;
    int count;  // 0: free
};

RouteEntry route_added_global[SOCKET_ROUTE_ENTRIES];

// Adds or deletes the kernel host route to `remote` with the local address
// in the gateway field. 0, or -1 with errno.
int kernelRoute(unsigned long request, const sockaddr_in &remote, const sockaddr_in &local)
{
    rtentry route{};
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_addr = remote.sin_addr;
    sockaddr_in gateway{};
    gateway.sin_family = AF_INET;
    gateway.sin_addr = local.sin_addr;
    memcpy(&route.rt_dst, &destination, sizeof(destination));
    memcpy(&route.rt_gateway, &gateway, sizeof(gateway));
    route.rt_flags = request == SIOCADDRT ? (RTF_UP | RTF_HOST) : RTF_HOST;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int r = ioctl(fd, request, &route);
    const int error = errno;
    close(fd);
    errno = error;
    return r == 0 ? 0 : -1;
}

bool samePair(const RouteEntry &entry, const TCPsocket *sock)
{
    return entry.remote.sin_addr.s_addr == sock->remote.sin_addr.s_addr &&
           entry.local.sin_addr.s_addr == sock->local.sin_addr.s_addr;
}

RouteEntry *findEntry(const TCPsocket *sock)
{
    for (auto &entry : route_added_global)
        if (entry.count > 0 && samePair(entry, sock))
            return &entry;
    return nullptr;
}

RouteEntry *freeEntry()
{
    for (auto &entry : route_added_global)
        if (entry.count == 0)
            return &entry;
    return nullptr;
}

// Takes or shares the route for sock's pair; called under route_lock.
void holdRoute(TCPsocket *sock, const std::string &localText)
{
    if (RouteEntry *entry = findEntry(sock)) {
        entry->count++;
        LumoZepMsgLog(LumoZepMSG_DEBUG, "%s: Route from %s already exists", sock->host, localText.c_str());
        sock->routeFlag = 1;
        return;
    }
    RouteEntry *entry = freeEntry();
    if (entry == nullptr) {
        // Without an entry the route could never be found again to be
        // deleted, so it is not added at all.
        LumoZepMsgLog(LumoZepMSG_WARNING, "%s: Route table full, no route added from %s", sock->host,
                      localText.c_str());
        return;
    }
    if (kernelRoute(SIOCADDRT, sock->remote, sock->local) != 0) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "%s: Failed to add route from  %s - %s", sock->host,
                      localText.c_str(), errorText(errno).c_str());
        return;  // the entry stays free: this connection holds nothing
    }
    entry->remote = sock->remote;
    entry->local = sock->local;
    entry->count = 1;
    sock->routeFlag = 1;
}

} // namespace

extern "C" int useLocalInterface(TCPsocket *sock)
{
    if (sock == nullptr || sock->fd <= 0) {
        errno = EBADF;
        return -1;
    }
    const std::string configured = ipAddressProperty();
    const auto address = parseDottedQuad(configured.c_str());
    if (!address || *address == 0) {
        // The gateway of a host route is the local address: without one
        // there is no route to add.
        LumoZepMsgLog(LumoZepMSG_WARNING, "%s: No local interface in IpAddress, no route added", sock->host);
        return -1;
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "%s: Using local interface %s", sock->host, configured.c_str());
    sock->local.sin_family = AF_INET;
    sock->local.sin_port = 0;
    sock->local.sin_addr.s_addr = *address;

    LumoZepMsgLog(LumoZepMSG_DEBUG, "%s: Adding route from %s", sock->host, configured.c_str());
    if (route_lock == nullptr) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "%s: Socket support not initialised, no route added from %s",
                      sock->host, configured.c_str());
    } else {
        LumoMutexLock(route_lock);
        holdRoute(sock, configured);
        LumoMutexUnlock(route_lock);
    }

    // Bound to the local address whether the route is new, shared or
    // missing, so every connection leaves from the interface asked for.
    bool reuseFailed = false;
    if (bindLocal(sock, *address, reuseFailed) != 0) {
        const int error = errno;
        if (reuseFailed)
            LumoZepMsgLog(LumoZepMSG_WARNING, "%s: Failed to make socket reuse address - %s", sock->host,
                          errorText(error).c_str());
        else
            LumoZepMsgLog(LumoZepMSG_WARNING, "%s: Failed to use requested local interface %s - %s",
                          sock->host, configured.c_str(), errorText(error).c_str());
    }
    return sock->routeFlag ? 0 : -1;
}

extern "C" int releaseLocalRoute(TCPsocket *sock)
{
    if (sock == nullptr || !sock->routeFlag)
        return -1;
    const std::string remoteText = addressText(sock->remote.sin_addr.s_addr);
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Removing route to %s", remoteText.c_str());
    sock->routeFlag = 0;
    if (route_lock == nullptr) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "Trying to remove route to host: %s, which never added",
                      remoteText.c_str());
        return -1;
    }
    int result = -1;
    LumoMutexLock(route_lock);
    if (RouteEntry *entry = findEntry(sock)) {
        if (entry->count > 1) {
            entry->count--;
            result = 0;
        } else {
            // Deleted before the entry is given up, under the lock: a
            // connection that takes the entry next adds its route only
            // after this one is gone.
            result = kernelRoute(SIOCDELRT, entry->remote, entry->local);
            *entry = RouteEntry{};
        }
    } else {
        LumoZepMsgLog(LumoZepMSG_WARNING, "Trying to remove route to host: %s, which never added",
                      remoteText.c_str());
    }
    LumoMutexUnlock(route_lock);
    return result;
}
