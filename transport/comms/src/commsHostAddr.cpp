// Host addresses: a dotted quad or a looked-up name; the bridge's own address.
#include "commsInternal.h"

#include "LumoZepMsg.h"
#include "LumoZepProp.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <netdb.h>

namespace {

// Turns a host name, a dotted quad or the BridgeIPAddress setting into an IPv4 address in network
// byte order. Both lookups start from 0 and pass their result through this test, so callers see 0
// for failure and never all ones.
bool usable(uint32_t address)
{
    return address != 0 && address != 0xFFFFFFFFu;
}

} // namespace

extern "C" uint32_t commsGetIPAddr(const char *host)
{
    if (host == nullptr)
        return 0;
    const int check = commsValidateIPAddr(host);
    uint32_t address = 0;
    if (check == 0) {
        commsParseDottedQuad(host, &address);
    } else if (check == 7) { // letters: a host name
        LumoZepMsgLog(LumoZepMSG_INFO, "%s: Looking up database entry ...", host);
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *found = nullptr;
        if (getaddrinfo(host, nullptr, &hints, &found) == 0 && found != nullptr)
            address = reinterpret_cast<const sockaddr_in *>(found->ai_addr)->sin_addr.s_addr;
        if (found != nullptr)
            freeaddrinfo(found);
    }
    if (!usable(address)) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "Lumocomms: Unable to locate host entry for %s", host);
        return 0;
    }
    return address;
}

extern "C" uint32_t commsGetMyIPAddr(void)
{
    char *value = nullptr;
    const bool set = LumoZepPropGetValue("BridgeIPAddress", &value) == LumoZepOK && value != nullptr && value[0] != '\0';
    uint32_t address = 0;
    // An unset or empty setting means loopback, while a malformed one gives 0 rather than falling
    // back.
    if (!set) {
        address = htonl(INADDR_LOOPBACK);
    } else if (!commsParseDottedQuad(value, &address) || !usable(address)) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "BridgeIPAddress [%s] is not a usable IPv4 address", value);
        address = 0;
    }
    // The property text is released here on every path; free accepts null.
    free(value);
    return address;
}
