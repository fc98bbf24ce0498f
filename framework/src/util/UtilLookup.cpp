// Reverse lookup of an address to its host name (getnameinfo: reentrant).
#include "LumoUtil.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "LumoZepMsg.h"

// Turns a raw IPv4 or IPv6 address into a socket address and asks the resolver for its name,
// returned as a heap copy that the caller frees. An unusable address, a missing name and a failed
// copy all end in the same log line, EINVAL and null; host only labels that line.
extern "C" char *reverseLookup(const char *host, const void *address, size_t length, int family)
{
    // Large and aligned enough for either family. A length left at 0 marks an unusable address and
    // skips the lookup.
    struct sockaddr_storage storage {};
    socklen_t storage_length = 0;
    if (address != nullptr && family == AF_INET && length >= sizeof(struct in_addr)) {
        auto *sin = reinterpret_cast<struct sockaddr_in *>(&storage);
        sin->sin_family = AF_INET;
        memcpy(&sin->sin_addr, address, sizeof(struct in_addr));
        storage_length = sizeof *sin;
    } else if (address != nullptr && family == AF_INET6 && length >= sizeof(struct in6_addr)) {
        auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(&storage);
        sin6->sin6_family = AF_INET6;
        memcpy(&sin6->sin6_addr, address, sizeof(struct in6_addr));
        storage_length = sizeof *sin6;
    }

    char name[NI_MAXHOST];
    // NI_NAMEREQD makes a nameless address fail instead of returning its digits as text.
    if (storage_length != 0 &&
        getnameinfo(reinterpret_cast<struct sockaddr *>(&storage), storage_length, name, sizeof name, nullptr, 0,
                    NI_NAMEREQD) == 0) {
        char *copy = strdup(name);
        if (copy != nullptr)
            return copy;
    }
    LumoZepMsgLog(LumoZepMSG_INFO, "%s: Unable to locate host entry", host != nullptr ? host : "");
    // Set after logging, which could overwrite it.
    errno = EINVAL;
    return nullptr;
}
