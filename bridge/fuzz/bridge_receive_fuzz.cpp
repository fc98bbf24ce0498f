// The bridge's receive path as a hostile or broken monitor meets it: the
// instance id exchange, then the bridge's own connection loop (frames read,
// stored in a real queue, acknowledged) over a socket pair, until the input
// ends.
//
// Input: one mode byte, then the bytes the peer sends.
//   mode bit 0: every well-formed frame header in the bytes gets the right
//               checksum for its data, so frames get past the checksum and
//               are stored and acknowledged (else checksums stay as given)
//   mode bit 1: the bytes start with a valid instance id (else the id is
//               part of the fuzzed bytes)
#include "Bridge.h"
#include "commsInternal.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "LumoSAF.h"
#include "LumoZepMsg.h"

// The framework's process-wide stop flag, which the bridge's loops read; this
// program has no framework and never stops.
volatile int signal_flag = 0;

namespace {

constexpr size_t kMaxInput = 100000; // peer bytes and acknowledgements fit the socket buffers
int g_reader = -1;

// Writes the right checksum into every well-formed header whose data is all there.
void FixChecksums(std::string &bytes)
{
    for (size_t at = bytes.find(COMMS_FRAME_MARKER); at != std::string::npos;
         at = bytes.find(COMMS_FRAME_MARKER, at + 1)) {
        if (bytes.size() - at < COMMS_FRAME_HEADER_SIZE)
            break;
        uint32_t len = 0;
        if (!lumocomms::parseHeader(bytes.data() + at, &len) || bytes.size() - at - COMMS_FRAME_HEADER_SIZE < len)
            continue;
        char *sum = commsGetChecksum(bytes.data() + at + COMMS_FRAME_HEADER_SIZE, len);
        if (sum == nullptr)
            abort();
        std::memcpy(&bytes[at + lumocomms::kChecksumOffset], sum, lumocomms::kChecksumDigits);
        free(sum);
    }
}

// Takes every stored item off the queue; each must be whole.
void DrainQueue()
{
    const int queue = lumo::bridge::bridgeQueue();
    for (;;) {
        qData *item = safGetItemFromQ(queue, g_reader);
        if (item == nullptr)
            break;
        if (item->len <= 0 || item->len > COMMS_MAX_MESSAGE)
            abort(); // an empty or oversized frame must never be stored
        volatile char sink = 0;
        for (int i = 0; i < item->len; ++i)
            sink = char(sink ^ item->data[i]);
        (void)sink;
        safRemoveItemFromQ(queue, g_reader);
    }
}

// What the bridge sent back: its id with its NUL, then whole 33-byte
// acknowledgements only (32 lowercase hex digits and a NUL each).
void CheckReplies(int fd)
{
    std::string got;
    char buffer[4096];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0)
            break;
        got.append(buffer, size_t(n));
    }
    const size_t idEnd = got.find('\0');
    if (idEnd == std::string::npos)
        return; // the id was not all sent before the exchange failed
    const std::string acks = got.substr(idEnd + 1);
    if (acks.size() % COMMS_ACK_SIZE != 0)
        abort();
    for (size_t at = 0; at < acks.size(); at += COMMS_ACK_SIZE) {
        for (size_t i = 0; i < lumocomms::kChecksumDigits; ++i)
            if (std::strchr("0123456789abcdef", acks[at + i]) == nullptr || acks[at + i] == '\0')
                abort();
        if (acks[at + lumocomms::kChecksumDigits] != '\0')
            abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    LumoZepMsgSetLevel(LumoZepMSG_FATAL); // the receive path's Error lines are expected here
    char folder[] = "/tmp/bridge_receive_fuzz_XXXXXX";
    if (mkdtemp(folder) == nullptr)
        abort();
    const std::string file = std::string(folder) + "/bridge.saf";
    const int queue = safStartQ(file.c_str(), SAF_MIN_FILE_SIZE, 0);
    if (queue < 0)
        abort();
    lumo::bridge::setBridgeQueue(queue);
    g_reader = safRegisterClient(queue);
    if (g_reader < 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > kMaxInput)
        return 0;
    const uint8_t mode = data[0];
    std::string peer(reinterpret_cast<const char *>(data + 1), size - 1);
    if (mode & 2)
        peer.insert(0, std::string("Lumo/fuzz/1") + '\0');
    if (mode & 1)
        FixChecksums(peer);

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        abort();
    int buffer = 1 << 20;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
    setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    size_t sent = 0;
    while (sent < peer.size()) {
        const ssize_t n = send(pair[0], peer.data() + sent, peer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            abort();
        sent += size_t(n);
    }
    shutdown(pair[0], SHUT_WR); // the bridge meets the end of the input, never a wait

    bSocket *sock = lumocomms::newSocket();
    if (sock == nullptr)
        abort();
    sock->sock_id = pair[1];
    sock->timeout = 1;
    sock->frame_timeout = 1;
    fcntl(pair[1], F_SETFL, fcntl(pair[1], F_GETFL) | O_NONBLOCK);

    // As the listener does: the id exchange, then the bridge's loop, which
    // closes the socket and unregisters itself.
    if (lumocomms::exchangeIds(sock) == COMMS_OK) {
        if (commsIncrementConnections(pthread_self(), sock) != 0)
            abort();
        bridgeConnectionThread(sock);
        if (commsGetNumConnections() != 0)
            abort();
    } else {
        lumocomms::closeSocket(&sock);
    }
    CheckReplies(pair[0]);
    close(pair[0]);
    DrainQueue();
    return 0;
}
