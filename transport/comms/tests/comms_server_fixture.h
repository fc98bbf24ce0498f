// A real listener (commsServerThread on 127.0.0.1, ephemeral port) whose
// connection threads behave like the bridge's: receive, store, acknowledge.
// Every receive outcome is recorded for the test to inspect.
#ifndef COMMS_SERVER_FIXTURE_H
#define COMMS_SERVER_FIXTURE_H

#include "comms_test_util.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace commstest {

struct Received {
    int status;
    bool has_data;
    std::string data;
    int end = COMMS_END_UNKNOWN; // commsConnectionEnd right after the receive
};

struct ServerState {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Received> got;
    bool hold_acks = false;  // store, then wait for release_acks before acknowledging
    int released = 0;        // acknowledgements allowed while holding
    volatile int stop = 0;   // the listener's and the connections' stop flag
};

inline ServerState &state()
{
    static ServerState s;
    return s;
}

inline void *bridgeLikeConnection(void *arg)
{
    bSocket *sock = static_cast<bSocket *>(arg);
    ServerState &st = state();
    while (__atomic_load_n(&st.stop, __ATOMIC_ACQUIRE) == 0) {
        cData *msg = nullptr;
        if (commsRecvMsg(sock, &msg) != 0)
            break;
        const int status = msg->status;
        {
            std::unique_lock<std::mutex> hold(st.lock);
            st.got.push_back({status, msg->data != nullptr, msg->data ? std::string(msg->data, size_t(msg->len)) : "",
                              commsConnectionEnd(sock)});
            st.changed.notify_all();
            if (status == COMMS_OK && st.hold_acks) {
                st.changed.wait_for(hold, std::chrono::seconds(20), [&] { return st.released > 0; });
                if (st.released > 0)
                    --st.released;
            }
        }
        if (status == COMMS_OK)
            commsAckMsg(sock, msg); // stored above, so now it may be acknowledged
        commsRecvFree(&msg);
        if (status == COMMS_BROKEN || status == COMMS_BAD_FRAME || status == COMMS_NO_MEMORY)
            break;
    }
    commsShutdownSocket(&sock);
    commsDecrementConnections(commsGetThreadID());
    return nullptr;
}

class TestServer {
public:
    TestServer(int timeout, int max_connections = 8, int frame_timeout = 0)
    {
        ServerState &st = state();
        {
            std::lock_guard<std::mutex> hold(st.lock);
            st.got.clear();
            st.hold_acks = false;
            st.released = 0;
        }
        __atomic_store_n(&st.stop, 0, __ATOMIC_RELEASE);
        config_.sConf = socketConfig{loopback(), 0, 16, timeout, 64, max_connections, frame_timeout};
        config_.acceptThreadFunction = bridgeLikeConnection;
        config_.signal_flag = &st.stop;
        config_.listen_port = 0;
        thread_ = std::thread([this] { commsServerThread(&config_); });
        for (int i = 0; i < 500 && __atomic_load_n(&config_.listen_port, __ATOMIC_ACQUIRE) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~TestServer()
    {
        __atomic_store_n(&state().stop, 1, __ATOMIC_RELEASE);
        release(1000);
        thread_.join(); // the listener waits for every connection thread
    }
    int port() const { return __atomic_load_n(&config_.listen_port, __ATOMIC_ACQUIRE); }

    void holdAcks()
    {
        std::lock_guard<std::mutex> hold(state().lock);
        state().hold_acks = true;
    }
    void release(int n = 1)
    {
        std::lock_guard<std::mutex> hold(state().lock);
        state().released += n;
        state().changed.notify_all();
    }
    // Waits (bounded) until at least n outcomes were recorded; returns them.
    std::vector<Received> waitFor(size_t n, int ms = 10000)
    {
        std::unique_lock<std::mutex> hold(state().lock);
        state().changed.wait_for(hold, std::chrono::milliseconds(ms), [&] { return state().got.size() >= n; });
        return state().got;
    }
    std::vector<Received> got()
    {
        std::lock_guard<std::mutex> hold(state().lock);
        return state().got;
    }

    socketConfig clientConfig(int timeout) const
    {
        return socketConfig{loopback(), uint16_t(port()), 1, timeout, 8, 1, 0};
    }

private:
    serverThreadConfig config_{};
    std::thread thread_;
};

// Connects a raw socket and completes the id exchange by hand.
inline int rawPeer(int port, const std::string &id = "Lumo/rawpeer/1")
{
    int fd = rawConnect(port);
    if (fd < 0)
        return -1;
    sendRaw(fd, id + std::string(1, '\0'));
    std::string server_id = readId(fd, 5000);
    if (server_id.empty() || server_id.back() != '\0') {
        close(fd);
        return -1;
    }
    return fd;
}

// Waits (bounded) until the process has no connection threads left.
inline bool connectionsDrain(int ms)
{
    for (int i = 0; i < ms / 20; ++i) {
        if (commsGetNumConnections() == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return commsGetNumConnections() == 0;
}

} // namespace commstest

#endif
