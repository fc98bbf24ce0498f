// Transports: one NATS connection each, kept in a handle table.
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include <nats/nats.h>

#include "tibrv_internal.h"

namespace {

constexpr int64_t kConnectTimeoutMs = 2000;
constexpr int64_t kConfirmTimeoutMs = 2000;
constexpr int64_t kReconnectWaitMs = 250;

struct Transport {
    natsConnection *connection = nullptr;
    std::mutex send_lock; // one publish and confirmation at a time
    std::string description;
    std::string address;          // "host:port" of the server
    std::vector<uint8_t> payload; // reused for every message sent (under send_lock)
    ~Transport()
    {
        if (connection != nullptr)
            natsConnection_Destroy(connection);
    }
};

std::mutex gTableLock;
int gOpenCount = 0;
tibrvTransport gNextHandle = 1;
std::map<tibrvTransport, std::shared_ptr<Transport>> gTransports;

std::shared_ptr<Transport> find_transport(tibrvTransport handle)
{
    std::lock_guard<std::mutex> guard(gTableLock);
    auto it = gTransports.find(handle);
    return it != gTransports.end() ? it->second : nullptr;
}

// Called by the client once a connection made in the background is up.
void connected_later(natsConnection *, void *) {}

// Connects to `url`; a server that is not there yet is tried again in the
// background (NATS_NOT_YET_CONNECTED), as a daemon on the local machine
// would be waiting for its network.
natsStatus connect(const std::string &url, natsConnection **connection)
{
    natsOptions *options = nullptr;
    natsStatus s = natsOptions_Create(&options);
    if (s == NATS_OK)
        s = natsOptions_SetURL(options, url.c_str());
    if (s == NATS_OK)
        s = natsOptions_SetTimeout(options, kConnectTimeoutMs);
    if (s == NATS_OK)
        s = natsOptions_SetAllowReconnect(options, true);
    if (s == NATS_OK)
        s = natsOptions_SetMaxReconnect(options, -1);
    if (s == NATS_OK)
        s = natsOptions_SetReconnectWait(options, kReconnectWaitMs);
    if (s == NATS_OK)
        s = natsOptions_SetRetryOnFailedConnect(options, true, connected_later, nullptr);
    // Written at once instead of by the client's flusher thread: a sender
    // that waits for the confirmation gains nothing from the delay, and is
    // spared a thread wake-up per message.
    if (s == NATS_OK)
        s = natsOptions_SetSendAsap(options, true);
    if (s == NATS_OK)
        s = natsConnection_Connect(connection, options);
    natsOptions_Destroy(options);
    return s;
}

} // namespace

extern "C" {

tibrv_status tibrv_Open(void)
{
    std::lock_guard<std::mutex> guard(gTableLock);
    if (gOpenCount == 0 && nats_Open(-1) != NATS_OK)
        return TIBRV_INIT_FAILURE;
    ++gOpenCount;
    return TIBRV_OK;
}

tibrv_status tibrv_Close(void)
{
    std::map<tibrvTransport, std::shared_ptr<Transport>> left;
    {
        std::lock_guard<std::mutex> guard(gTableLock);
        if (gOpenCount == 0)
            return TIBRV_NOT_INITIALIZED;
        if (--gOpenCount > 0)
            return TIBRV_OK;
        left.swap(gTransports);
    }
    left.clear(); // closes every connection before the library stops
    nats_Close();
    return TIBRV_OK;
}

tibrv_status tibrvTransport_Create(tibrvTransport *transport, const char * /*service*/,
                                   const char * /*network*/, const char *daemon)
{
    if (transport == nullptr)
        return TIBRV_INVALID_ARG;
    *transport = 0;
    std::string url;
    if (!tibrv_internal::daemon_to_url(daemon, url))
        return TIBRV_INVALID_ARG;
    {
        std::lock_guard<std::mutex> guard(gTableLock);
        if (gOpenCount == 0)
            return TIBRV_NOT_INITIALIZED;
    }
    auto made = std::make_shared<Transport>();
    made->address = url.substr(std::strlen("nats://"));
    natsStatus s = connect(url, &made->connection);
    if (s == NATS_NO_MEMORY)
        return TIBRV_NO_MEMORY;
    if ((s != NATS_OK && s != NATS_NOT_YET_CONNECTED) || made->connection == nullptr)
        return TIBRV_DAEMON_NOT_FOUND;
    std::lock_guard<std::mutex> guard(gTableLock);
    if (gOpenCount == 0)
        return TIBRV_NOT_INITIALIZED; // closed meanwhile: `made` disconnects
    tibrvTransport handle = gNextHandle++;
    if (gNextHandle == 0)
        gNextHandle = 1;
    gTransports.emplace(handle, std::move(made));
    *transport = handle;
    return TIBRV_OK;
}

tibrv_status tibrvTransport_SetDescription(tibrvTransport transport, const char *description)
{
    auto found = find_transport(transport);
    if (found == nullptr)
        return TIBRV_INVALID_TRANSPORT;
    std::lock_guard<std::mutex> guard(found->send_lock);
    found->description = description != nullptr ? description : "";
    return TIBRV_OK;
}

tibrv_status tibrvTransport_Publish(tibrvTransport transport, tibrvMsg message)
{
    if (message == nullptr)
        return TIBRV_INVALID_MSG;
    if (message->subject.empty())
        return TIBRV_NO_SUBJECT;
    auto found = find_transport(transport);
    if (found == nullptr)
        return TIBRV_INVALID_TRANSPORT;
    std::lock_guard<std::mutex> guard(found->send_lock);
    try {
        tibrv_internal::encode_payload(*message, found->payload);
    } catch (const std::bad_alloc &) {
        return TIBRV_NO_MEMORY;
    }
    if (found->payload.size() > static_cast<size_t>(INT_MAX))
        return TIBRV_INVALID_ARG;
    // While reconnecting the client would keep the data for later: refuse
    // instead, so the caller knows nothing went out and can offer it again.
    if (natsConnection_Status(found->connection) != NATS_CONN_STATUS_CONNECTED)
        return TIBRV_DAEMON_NOT_CONNECTED;
    natsStatus s = natsConnection_Publish(found->connection, message->subject.c_str(), found->payload.data(),
                                          static_cast<int>(found->payload.size()));
    return s == NATS_OK ? TIBRV_OK : TIBRV_SEND_FAILED;
}

tibrv_status tibrvTransport_Confirm(tibrvTransport transport)
{
    auto found = find_transport(transport);
    if (found == nullptr)
        return TIBRV_INVALID_TRANSPORT;
    std::lock_guard<std::mutex> guard(found->send_lock);
    if (natsConnection_Status(found->connection) != NATS_CONN_STATUS_CONNECTED)
        return TIBRV_DAEMON_NOT_CONNECTED;
    return natsConnection_FlushTimeout(found->connection, kConfirmTimeoutMs) == NATS_OK ? TIBRV_OK
                                                                                         : TIBRV_SEND_FAILED;
}

tibrv_status tibrvTransport_Send(tibrvTransport transport, tibrvMsg message)
{
    tibrv_status status = tibrvTransport_Publish(transport, message);
    return status == TIBRV_OK ? tibrvTransport_Confirm(transport) : status;
}

tibrv_status tibrvTransport_GetDaemonAddress(tibrvTransport transport, const char **address)
{
    if (address == nullptr)
        return TIBRV_INVALID_ARG;
    *address = nullptr;
    auto found = find_transport(transport);
    if (found == nullptr)
        return TIBRV_INVALID_TRANSPORT;
    *address = found->address.c_str(); // fixed at creation: no lock needed to read it
    return TIBRV_OK;
}

tibrv_status tibrvTransport_Destroy(tibrvTransport transport)
{
    std::shared_ptr<Transport> gone;
    {
        std::lock_guard<std::mutex> guard(gTableLock);
        auto it = gTransports.find(transport);
        if (it == gTransports.end())
            return TIBRV_INVALID_TRANSPORT;
        gone = std::move(it->second);
        gTransports.erase(it);
    }
    return TIBRV_OK;
}

} // extern "C"
