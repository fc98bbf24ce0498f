// Feeds arbitrary bytes through a socket pair into the frame reader, the way a
// hostile or broken monitor would, until the reader reports the end.
#include "commsInternal.h"
#include "LumoZepMsg.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    LumoZepMsgSetLevel(LumoZepMSG_FATAL); // the reader's Error lines are expected here
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 100000) // input and acknowledgements fit the socket buffers: nothing blocks
        return 0;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        abort();
    int buffer = 1 << 20;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(pair[0], data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += size_t(n);
    }
    shutdown(pair[0], SHUT_WR); // the reader meets the end of the input, never a wait

    bSocket *sock = lumocomms::newSocket();
    sock->sock_id = pair[1];
    sock->timeout = 1;
    fcntl(pair[1], F_SETFL, fcntl(pair[1], F_GETFL) | O_NONBLOCK);

    for (int frames = 0; frames < 10000; ++frames) {
        cData *msg = nullptr;
        if (commsRecvMsg(sock, &msg) != 0)
            abort();
        const int status = msg->status;
        if (status == COMMS_OK) {
            // A delivered message must be exactly what its checksum covers.
            if (msg->data == nullptr || msg->len < 0 || msg->len > COMMS_MAX_MESSAGE || msg->data[msg->len] != '\0')
                abort();
            char *sum = commsGetChecksum(msg->data, size_t(msg->len));
            if (strncmp(sum, msg->checksum, 32) != 0)
                abort();
            free(sum);
            commsAckMsg(sock, msg);
        } else if (msg->data != nullptr) {
            abort(); // a failed receive never hands out data
        }
        commsRecvFree(&msg);
        if (status == COMMS_BROKEN || status == COMMS_BAD_FRAME || status == COMMS_NO_MEMORY ||
            status == COMMS_TIMED_OUT)
            break;
    }
    lumocomms::closeSocket(&sock);
    close(pair[0]);
    return 0;
}
