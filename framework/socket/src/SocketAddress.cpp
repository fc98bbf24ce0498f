// Addresses: host lookup, the dotted-address check and the choice of the
// local address a connection is bound to.
#include "SocketInternal.h"

#include "LumoCommsAddr.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "LumoZepMsg.h"

namespace lumosocket {

std::optional<in_addr_t> parseDottedQuad(const char *text)
{
    // One routine reads dotted quads for the whole system (leading zeros
    // are decimal): the transport's.
    uint32_t address = 0;
    if (text == nullptr || commsParseDottedQuad(text, &address) != 1)
        return std::nullopt;
    return address;
}

std::string addressText(in_addr_t address)
{
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = address;
    inet_ntop(AF_INET, &a, text, sizeof(text));
    return text;
}

std::optional<std::string> pickLocalAddress(const char *testAddress, const char *ipAddress)
{
    if (checkLocalAddress(testAddress) == 0) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Using local IP from profile: %s", testAddress);
        return std::string(testAddress);
    }
    if (checkLocalAddress(ipAddress) == 0) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Using local IP from properties file: %s", ipAddress);
        return std::string(ipAddress);
    }
    // Nothing configured: leave the choice of source address to the
    // system's routes. Binding the host name's address would break
    // connections to networks that address cannot reach.
    return std::nullopt;
}

int bindLocal(TCPsocket *sock, in_addr_t address, bool &reuseFailed)
{
    reuseFailed = false;
    const int on = 1;
    // Address reuse has to be set before bind, because bind is where it takes effect.
    if (setsockopt(sock->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        reuseFailed = true;
        return -1;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Port 0 lets the kernel pick the port; the recorded local address keeps 0, not the port
    // picked.
    local.sin_port = 0;
    local.sin_addr.s_addr = address;
    if (bind(sock->fd, reinterpret_cast<const sockaddr *>(&local), sizeof(local)) != 0)
        return -1;
    sock->local = local;
    return 0;
}

} // namespace lumosocket

using namespace lumosocket;

extern "C" in_addr_t lookupHostAddress(const char *host)
{
    if (host == nullptr || *host == '\0') {
        errno = EINVAL;
        return 0;
    }
    if (const auto dotted = parseDottedQuad(host))
        return *dotted;
    // getaddrinfo sizes its answer itself, so a name with many addresses or
    // aliases is found like any other.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *answer = nullptr;
    in_addr_t address = 0;
    if (getaddrinfo(host, nullptr, &hints, &answer) == 0) {
        for (const addrinfo *a = answer; a != nullptr; a = a->ai_next) {
            if (a->ai_family == AF_INET && a->ai_addr != nullptr) {
                address = reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_addr.s_addr;
                break;
            }
        }
        freeaddrinfo(answer);
    }
    // getaddrinfo reports through its own return codes, not reliably through errno, so each failed
    // lookup is given the same EINVAL.
    if (address == 0)
        errno = EINVAL;
    return address;
}

extern "C" in_addr_t resolveHost(const char *host)
{
    if (host != nullptr && *host != '\0' && !parseDottedQuad(host))
        LumoZepMsgLog(LumoZepMSG_INFO, "%s: Looking up database entry ...", host);
    const in_addr_t address = lookupHostAddress(host);
    if (address == 0 && host != nullptr && *host != '\0') {
        LumoZepMsgLog(LumoZepMSG_WARNING, "%s: Unable to locate host entry", host);
        errno = EINVAL;
    }
    return address;
}

// Gives 0 for a usable address and -1 otherwise. Only the text is checked; whether this machine
// owns the address shows when bindLocal binds it.
extern "C" int checkLocalAddress(const char *address)
{
    if (address == nullptr || *address == '\0')
        return -1;
    const auto parsed = parseDottedQuad(address);
    if (!parsed) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "IP: %s is an invalid IP address", address);
        return -1;
    }
    if (*parsed == 0) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Local IP of 0.0.0.0 ignored");
        return -1;
    }
    return 0;
}

// The caller owns the copy and must free it. Null means that neither address was usable or that
// memory ran out.
extern "C" char *chooseLocalAddress(const char *testAddress, const char *ipAddress)
{
    const auto chosen = pickLocalAddress(testAddress, ipAddress);
    return chosen ? strdup(chosen->c_str()) : nullptr;
}

// A configured address is handed back as written, without being parsed; only when there is none is
// the host's own name looked up. The caller frees the result.
extern "C" char *localHostAddress(void)
{
    const std::string configured = ipAddressProperty();
    if (!configured.empty())
        return strdup(configured.c_str());
    // The array is zeroed and its last byte kept out of the call, so a name that gethostname cuts
    // short is still terminated.
    char name[256] = {};
    if (gethostname(name, sizeof(name) - 1) != 0)
        return nullptr;
    const in_addr_t address = resolveHost(name);
    if (address == 0)
        return nullptr;
    return strdup(addressText(address).c_str());
}
