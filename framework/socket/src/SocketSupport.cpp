// Start-up and shutdown of the socket library: the lock of the host-route
// table. The monitor framework's start-up calls these.
#include "LumoSocket.h"

#include <cstddef>
#include <cstring>

#include "LumoZepMsg.h"

extern "C" {
LumoMutex route_lock = nullptr;
}

namespace {
bool socketSupportReady = false;
} // namespace

extern "C" int socketSupportInit(void)
{
    if (socketSupportReady)
        return 0;
    if (LumoMutexCreate(&route_lock) != 0) {
        route_lock = nullptr;
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to initialise Socket support routines");
        return 17;
    }
    socketSupportReady = true;
    return 0;
}

extern "C" int socketSupportTerm(void)
{
    if (route_lock != nullptr) {
        LumoMutexDestroy(route_lock);
        route_lock = nullptr;
    }
    socketSupportReady = false;
    return 0;
}

extern "C" void TCPsocketClear(TCPsocket *sock)
{
    if (sock == nullptr)
        return;
    constexpr size_t start = offsetof(TCPsocket, buffer);
    constexpr size_t end = start + sizeof(sock->buffer);
    auto *bytes = reinterpret_cast<unsigned char *>(sock);
    memset(bytes, 0, start);
    memset(bytes + end, 0, sizeof(TCPsocket) - end);
    sock->buffer[0] = '\0';
}
