// Helpers shared by the socket library's files; not part of its interface.
#ifndef LUMO_SOCKET_INTERNAL_H
#define LUMO_SOCKET_INTERNAL_H

#include <netinet/in.h>

#include <optional>
#include <string>

#include "LumoSocket.h"
#include "LumoSocketWait.h"

namespace lumosocket {

// Dotted IPv4 text ("a.b.c.d", each part one to three decimal digits below
// 256; leading zeros are decimal) to an address in network order.
std::optional<in_addr_t> parseDottedQuad(const char *text);

// "a.b.c.d" of an address in network order.
std::string addressText(in_addr_t address);

// The properties this library reads; a failed read logs
// "Failed to retrieve value for property %s - %s" and gives 0 / "".
int addRouteProperty();
std::string ipAddressProperty();

// The local address to bind, chosen as chooseLocalAddress describes.
std::optional<std::string> pickLocalAddress(const char *testAddress, const char *ipAddress);

// Binds sock's descriptor to address (port 0) with address reuse on, and
// records it as the local address. 0, or -1 with errno and nothing recorded;
// `reuseFailed` tells which step failed.
int bindLocal(TCPsocket *sock, in_addr_t address, bool &reuseFailed);

} // namespace lumosocket

#endif
