// The own instance id and its exchange right after a connection is made.
#include "commsInternal.h"

#include "LumoZepMsg.h"
#include "LumoZepProp.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lumocomms {
namespace {

// Builds this process's id as class/name/pid and swaps it with the peer's on a new connection. The
// id is made on first need, or set explicitly, and shared by all connections under this lock. The
// exchange works on a copy, so the lock is not held during network waits. It must finish before
// any frame is sent or read, because both use the same byte stream.
std::mutex g_id_lock;
std::string g_instance_id; // empty until built
constexpr const char *kIdClass = "Lumo";

// A "/" inside a part would add one to the id, and the peer refuses an id
// without exactly two.
std::string withoutSlashes(const char *text)
{
    std::string s = text != nullptr ? text : "";
    std::replace(s.begin(), s.end(), '/', '_');
    return s;
}

// Joins the parts into at most COMMS_INSTANCE_ID_SIZE - 1 characters, leaving space for the NUL.
// With 64 bytes, class "Lumo" and pid "1234", 63 are available, 6 are fixed and 4 go to the class,
// so the name keeps up to 53.
std::string buildId(const char *class_name, const char *name)
{
    const std::string cls = withoutSlashes(class_name);
    std::string own = withoutSlashes(name);
    const std::string pid = std::to_string(static_cast<unsigned long>(getpid()));
    const size_t room = COMMS_INSTANCE_ID_SIZE - 1;
    // Shorten the name first, then (absurdly long) the class: the second "/"
    // and the process id always stay.
    const size_t fixed = 2 + pid.size();
    size_t cls_room = std::min(cls.size(), room - fixed);
    size_t name_room = std::min(own.size(), room - fixed - cls_room);
    return cls.substr(0, cls_room) + "/" + own.substr(0, name_room) + "/" + pid;
}

// Returns a copy taken under the lock. Once built, the id ignores later changes of the Name
// property until it is cleared.
std::string ownId()
{
    std::lock_guard<std::mutex> hold(g_id_lock);
    if (g_instance_id.empty()) {
        char *name = nullptr;
        const bool have = LumoZepPropGetValue("Name", &name) == LumoZepOK && name != nullptr && name[0] != '\0';
        g_instance_id = buildId(kIdClass, have ? name : "UNKNOWN");
        free(name);
    }
    return g_instance_id;
}

// Peer text is shown in logs: keep it printable.
void storePeerId(bSocket *sock, const char *id, size_t len)
{
    size_t n = std::min(len, sizeof(sock->other_guys_id) - 1);
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(id[i]);
        sock->other_guys_id[i] = (c >= 0x20 && c < 0x7f) ? char(c) : '?';
    }
    sock->other_guys_id[n] = '\0';
}

} // namespace

// Sends the own id and reads the peer's in one loop, so neither end has to wait for the other to
// go first. The peer's id ends at its NUL and must hold exactly two slashes.
int exchangeIds(bSocket *sock)
{
    const std::string own = ownId();
    const size_t own_size = own.size() + 1; // with its NUL
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Sending our Instance ID: %s of size %d", own.c_str(), int(own_size));

    char peer[COMMS_INSTANCE_ID_SIZE];
    size_t got = 0;
    size_t sent = 0;
    bool peer_done = false;
    int empty_waits = 0;
    const int fd = sock->sock_id;

    while (sent < own_size || !peer_done) {
        // Only the unfinished directions are polled; asking for POLLOUT after the id is sent would
        // wake the loop at once each time.
        pollfd p{fd, short((peer_done ? 0 : POLLIN) | (sent < own_size ? POLLOUT : 0)), 0};
        const int r = poll(&p, 1, 999);
        if (r < 0) {
            if (errno == EINTR) {
                usleep(100 * 1000);
                continue;
            }
            return COMMS_BROKEN;
        }
        if (r == 0) {
            // The count is never reset, so the fourth empty wait of 999 ms ends the exchange even
            // if bytes arrived in between.
            if (++empty_waits > 3)
                return COMMS_TIMED_OUT;
            continue;
        }
        // Errors and hangups also lead to the call, which then reports the failure; poll signals
        // them even when not asked for.
        if (sent < own_size && (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            const ssize_t n = send(fd, own.c_str() + sent, own_size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += size_t(n);
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return COMMS_BROKEN;
        }
        if (!peer_done && (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
            // Take the id up to its NUL and no further: what follows belongs
            // to the messages.
            const ssize_t n = recv(fd, peer + got, sizeof(peer) - got, MSG_PEEK | MSG_DONTWAIT);
            if (n == 0)
                return COMMS_BROKEN;
            if (n < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    return COMMS_BROKEN;
                continue;
            }
            const void *nul = memchr(peer + got, '\0', size_t(n));
            // For "Lumo/a/7" with its NUL and then a frame, take is 9 and the frame stays in the
            // socket.
            const size_t take = nul != nullptr ? size_t(static_cast<const char *>(nul) - (peer + got)) + 1 : size_t(n);
            // Removes the bytes just peeked at, which are already waiting.
            const int taken = recvExact(sock, peer + got, take, nowMs() + 999);
            if (taken != COMMS_OK)
                return COMMS_BROKEN;
            got += take;
            if (nul != nullptr)
                peer_done = true;
            else if (got == sizeof(peer)) {
                storePeerId(sock, peer, got);
                LumoZepMsgLog(LumoZepMSG_DEBUG, "Other party's Instance ID is: %s", sock->other_guys_id);
                return COMMS_BAD_ID; // no NUL within 64 bytes
            }
        }
    }

    // The loop ends only after a NUL was taken, so got is at least 1 and this cannot wrap.
    const size_t length = got - 1;
    storePeerId(sock, peer, length);
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Other party's Instance ID is: %s", sock->other_guys_id);
    // Counted in the received bytes, not in the printable copy kept for logs.
    if (length == 0 || std::count(peer, peer + length, '/') != 2)
        return COMMS_BAD_ID;
    return COMMS_OK;
}

} // namespace lumocomms

extern "C" void commsInitLumoInstanceId(void)
{
    (void)lumocomms::ownId();
}

// Replaces any id already built; exchanges that start later send the new one. The text is put
// together before locking, as buildId touches no shared state.
extern "C" int commsInitInstanceId(const char *class_name, const char *name)
{
    std::string id = lumocomms::buildId(class_name, name);
    std::lock_guard<std::mutex> hold(lumocomms::g_id_lock);
    lumocomms::g_instance_id = std::move(id);
    return 0;
}

// The pointer refers to the shared string: callers must not free it, and it holds only until the
// id is replaced or cleared.
extern "C" const char *commsGetInstanceId(void)
{
    (void)lumocomms::ownId();
    std::lock_guard<std::mutex> hold(lumocomms::g_id_lock);
    return lumocomms::g_instance_id.c_str();
}

// Forgets the id, including one set by commsInitInstanceId; the next use builds it again from the
// Name property.
extern "C" void commsDestroySockets(void)
{
    std::lock_guard<std::mutex> hold(lumocomms::g_id_lock);
    lumocomms::g_instance_id.clear();
}
