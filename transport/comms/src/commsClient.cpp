// The monitor's end: connect, exchange ids, send a frame and wait for its
// acknowledgement.
#include "commsInternal.h"

#include "LumoZepMsg.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

using namespace lumocomms;

namespace {

// A connect bounded by the socket's timeout: 0 or the error number.
int connectBounded(bSocket *sock)
{
    const auto *target = reinterpret_cast<const sockaddr *>(&sock->cAddress);
    if (connect(sock->sock_id, target, sizeof(sock->cAddress)) == 0)
        return 0;
    if (errno != EINPROGRESS && errno != EINTR)
        return errno;
    const int w = waitFd(sock->sock_id, POLLOUT, nowMs() + timeoutMs(sock));
    if (w == 0)
        return ETIMEDOUT;
    if (w < 0)
        return errno;
    int error = 0;
    socklen_t size = sizeof(error);
    if (getsockopt(sock->sock_id, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        return errno;
    return error;
}

} // namespace

extern "C" int commsOpenClientSocket(const socketConfig *conf, bSocket **sock)
{
    if (sock == nullptr)
        return EINVAL;
    *sock = nullptr;
    if (conf == nullptr)
        return EINVAL;
    commsInitLumoInstanceId();
    bSocket *s = newSocket();
    if (s == nullptr)
        return ENOMEM;
    *sock = s;
    s->comms_flags = kFlagClient;
    s->timeout = conf->timeout;
    s->cAddress.sin_family = AF_INET;
    s->cAddress.sin_addr.s_addr = conf->hostIP;
    s->cAddress.sin_port = htons(conf->port);

    // 0 and all ones are what a failed lookup gives: never connect to them.
    if (conf->hostIP == 0 || conf->hostIP == 0xFFFFFFFFu)
        return EDESTADDRREQ;

    s->sock_id = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s->sock_id < 0)
        return errno;
    if (int e = tuneConnection(s->sock_id); e != 0)
        return e;
    if (int e = connectBounded(s); e != 0)
        return e;
    s->connection_time = commsGetTime();
    socklen_t size = sizeof(s->sAddress);
    getsockname(s->sock_id, reinterpret_cast<sockaddr *>(&s->sAddress), &size);

    const int rc = exchangeIds(s);
    if (rc != COMMS_OK) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to exchange Instance Id with %s:%d. ret=%d.  Closing Connection.",
                      addressText(s->cAddress).c_str(), int(conf->port), rc);
        return 5;
    }
    s->comms_flags |= kFlagConnected; // established: closing it now pauses
    return 0;
}

extern "C" int commsSendMsg(bSocket *sock, const void *data, int len)
{
    if (sock == nullptr || len < 0 || (data == nullptr && len > 0))
        return EINVAL;
    if (len > COMMS_MAX_MESSAGE)
        return EMSGSIZE;
    if (sock->sock_id < 0 || (sock->comms_flags & kFlagBroken) != 0)
        return COMMS_BROKEN;

    char checksum[COMMS_CHECKSUM_SIZE];
    checksumText(data, size_t(len), checksum);
    char header[COMMS_FRAME_HEADER_SIZE];
    buildHeader(uint32_t(len), checksum, header);

    // Header and data leave in one call: with no-delay on, the pair goes out
    // as one segment for small frames.
    int rc = sendAll(sock, header, sizeof(header), data, size_t(len));
    if (rc != COMMS_OK) {
        dropConnection(sock); // a partial frame must not be followed by another
        return rc;
    }

    char expected[COMMS_ACK_SIZE];
    ackText(checksum, expected);
    char ack[COMMS_ACK_SIZE];
    rc = recvExact(sock, ack, sizeof(ack), nowMs() + timeoutMs(sock), true);
    if (rc != COMMS_OK) {
        dropConnection(sock); // a late acknowledgement must not meet the next frame
        return rc;
    }
    if (memcmp(ack, expected, sizeof(ack)) != 0) {
        dropConnection(sock);
        return COMMS_BAD_CHECKSUM;
    }
    return COMMS_OK;
}
