// Telling a service manager that waits for it (a Type=notify unit, which
// sets NOTIFY_SOCKET) that the bridge listens: the monitors ordered after it
// then find it listening and log no failed connection at every boot.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "Bridge.h"
#include "LumoZepMsg.h"

void tellServiceManagerReady()
{
    const char *where = std::getenv("NOTIFY_SOCKET");
    if (where == nullptr || (where[0] != '/' && where[0] != '@'))
        return; // not started by a service manager that waits
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t length = std::strlen(where);
    if (length >= sizeof address.sun_path) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "Unable to tell the service manager that the bridge is ready - "
                                          "NOTIFY_SOCKET is %zu characters long", length);
        return;
    }
    std::memcpy(address.sun_path, where, length);
    if (where[0] == '@')
        address.sun_path[0] = '\0'; // an abstract socket
    static const char kReady[] = "READY=1";
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || sendto(fd, kReady, sizeof kReady - 1, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&address),
                         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length)) < 0)
        LumoZepMsgLog(LumoZepMSG_WARNING, "Unable to tell the service manager that the bridge is ready - %s",
                      std::strerror(errno));
    if (fd >= 0)
        close(fd);
}
