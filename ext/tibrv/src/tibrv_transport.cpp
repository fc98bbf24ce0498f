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
    natsStatistics *statistics = nullptr; // read under send_lock
    std::mutex send_lock; // one publish and confirmation at a time
    std::string description;
    std::string url;              // "nats://host:port" of the server
    std::string address;          // "host:port" of the server
    std::vector<uint8_t> payload; // reused for every message sent (under send_lock)
    uint64_t replaced = 0;        // connections given up and made afresh (under send_lock)
    // The connection (see connection_number) the first message not yet
    // confirmed went out on, when there is one.
    bool unconfirmed = false;
    uint64_t unconfirmed_on = 0;
    ~Transport()
    {
        if (connection != nullptr)
            natsConnection_Destroy(connection);
        if (statistics != nullptr)
            natsStatistics_Destroy(statistics);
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

// How many times the client has connected again: a confirmation is only
// worth something on the connection its messages went out on. A server
// lost and back (or another at its address) within the wait answers a
// confirmation sent while reconnecting, and what went out on the old
// connection is gone with it.
uint64_t connection_number(Transport &transport)
{
    uint64_t reconnects = 0;
    if (natsConnection_GetStats(transport.connection, transport.statistics) == NATS_OK)
        natsStatistics_GetCounts(transport.statistics, nullptr, nullptr, nullptr, nullptr, &reconnects);
    return transport.replaced << 32 | (reconnects & 0xffffffffu);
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

// The client gives up for good when its very first connection is closed
// by the far end before the greeting (a server still starting, or one at
// its connection limit): begin afresh then, so that a server that is not
// there yet is waited for whatever the first try met. Under send_lock.
void renew_if_given_up(Transport &transport)
{
    if (natsConnection_Status(transport.connection) != NATS_CONN_STATUS_CLOSED)
        return;
    natsConnection *fresh = nullptr;
    natsStatus s = connect(transport.url, &fresh);
    if ((s != NATS_OK && s != NATS_NOT_YET_CONNECTED) || fresh == nullptr) {
        if (fresh != nullptr)
            natsConnection_Destroy(fresh);
        return;
    }
    natsConnection_Destroy(transport.connection);
    transport.connection = fresh;
    ++transport.replaced;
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
    made->url = url;
    made->address = url.substr(std::strlen("nats://"));
    natsStatus s = natsStatistics_Create(&made->statistics);
    if (s == NATS_OK)
        s = connect(url, &made->connection);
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
    renew_if_given_up(*found);
    // Numbered before the status is looked at: a reconnection in between
    // can then only make a confirmation fail, never pass.
    const uint64_t number = connection_number(*found);
    // While reconnecting the client would keep the data for later: refuse
    // instead, so the caller knows nothing went out and can offer it again.
    if (natsConnection_Status(found->connection) != NATS_CONN_STATUS_CONNECTED)
        return TIBRV_DAEMON_NOT_CONNECTED;
    natsStatus s = natsConnection_Publish(found->connection, message->subject.c_str(), found->payload.data(),
                                          static_cast<int>(found->payload.size()));
    if (s != NATS_OK)
        return TIBRV_SEND_FAILED;
    if (!found->unconfirmed) {
        found->unconfirmed = true;
        found->unconfirmed_on = number;
    }
    return TIBRV_OK;
}

tibrv_status tibrvTransport_Confirm(tibrvTransport transport)
{
    auto found = find_transport(transport);
    if (found == nullptr)
        return TIBRV_INVALID_TRANSPORT;
    std::lock_guard<std::mutex> guard(found->send_lock);
    const bool unconfirmed = found->unconfirmed;
    found->unconfirmed = false; // confirmed now, or failed and offered again by the caller
    renew_if_given_up(*found);
    if (natsConnection_Status(found->connection) != NATS_CONN_STATUS_CONNECTED)
        return TIBRV_DAEMON_NOT_CONNECTED;
    if (natsConnection_FlushTimeout(found->connection, kConfirmTimeoutMs) != NATS_OK)
        return TIBRV_SEND_FAILED;
    // Answered on a later connection than the messages went out on: they
    // may have been lost with the earlier one.
    if (unconfirmed && connection_number(*found) != found->unconfirmed_on)
        return TIBRV_DAEMON_NOT_CONNECTED;
    return TIBRV_OK;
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
