// The receiving and sending threads, and their bounded start and stop.
#include <cerrno>
#include <chrono>
#include <thread>

#include "IcmpLog.h"
#include "IcmpMonitor.h"
#include "IcmpProperties.h"
#include "LumoSocket.h"

namespace {

// Waits up to `seconds` until `running` is clear; then joins the thread
// (it has left its loop), else leaves it detached. 0 when it stopped.
int StopThread(std::thread &thread, std::atomic<int> &running, int seconds, const char *name)
{
    if (!thread.joinable())
        return 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (running.load() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (running.load()) {
        ICMP_LOG(LumoZepMSG_ERROR, "%s did not stop within %d seconds", name, seconds);
        thread.detach();
        return -1;
    }
    thread.join();
    return 0;
}

void SetStopFlag()
{
    if (monitorStopFlag() == 0)
        __atomic_store_n(&signal_flag, 1, __ATOMIC_SEQ_CST);
}

} // namespace

void receivingThread(IcmpEngine &engine)
{
    std::vector<uint8_t> buffer(ICMP_RECEIVE_SIZE);
    engine.receiverReady = 1;
    for (;;) {
        if (!engine.engineUsable.load() || monitorStopFlag() != 0) {
            ICMP_LOG(LumoZepMSG_DEBUG, "Stopping Receiving thread");
            break;
        }
        struct sockaddr_in from {};
        long double receivedAt = -1;
        const ssize_t n = engine.io->receive(engine.icmpSocket, buffer.data(), buffer.size(), &from, 999, &receivedAt);
        if (n == 0)
            continue;
        if (n == -2) {
            ICMP_LOG(LumoZepMSG_ERROR, "Failed to read from socket - socket is blocking");
            SetStopFlag();
            break;
        }
        if (n < 0) {
            const int error = errno;
            if (error == EINTR || error == EAGAIN)
                continue;
            char text[128];
            ICMP_LOG(LumoZepMSG_ERROR, "Failed to read from ICMP socket - %s (%d s:%d)",
                     TCPsocketErrorText(error, text, sizeof text), error, int(n));
            SetStopFlag();
            break;
        }
        acceptDatagram(engine, buffer.data(), size_t(n), from, receivedAt != -1 ? receivedAt : engine.io->now());
    }
    engine.receivingThreadRunning = 0;
}

int startReceivingThread(IcmpEngine &engine)
{
    try {
        engine.receivingThreadRunning = 1;
        engine.receiverReady = 0;
        engine.receiver = std::thread([&engine] { receivingThread(engine); });
        // Receive times are taken at the read: the first echo goes out only
        // once the thread reads (at most one second).
        for (int i = 0; i < 1000 && !engine.receiverReady.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } catch (const std::exception &) {
        engine.receivingThreadRunning = 0;
        ICMP_LOG(LumoZepMSG_ERROR, "Failed to start the receiving thread");
        return -1;
    }
    return 0;
}

int stopReceivingThread(IcmpEngine &engine, int seconds)
{
    if (engine.receiver.joinable())
        engine.io->wakeReceiver();
    return StopThread(engine.receiver, engine.receivingThreadRunning, seconds, "Receiving thread");
}

void sendingThread(IcmpEngine &engine)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ICMP_LOG(LumoZepMSG_DEBUG, "Starting Sending thread");
    const IcmpPacing pacing = icmpPacing(engine.pingsPerSec);
    ICMP_LOG(LumoZepMSG_DEBUG, "PingsPerSec=%d -> %d ping(s) then wait %d milliseconds", engine.pingsPerSec,
             pacing.visits, pacing.waitMs);
    int visits = 0;
    bool hold = false, closed = false;
    long double holdSince = 0;
    while (engine.engineUsable.load() && monitorStopFlag() == 0) {
        const int open = sendingPass(engine, pacing, &visits, hold, nullptr);
        if (open < 0)
            break;
        if (engine.configChanged.load()) {
            if (!hold)
                holdSince = engine.io->now();
            hold = true;
            if (open == 0)
                break;
            // New polls of every host wait for the open ones: a reload
            // holds them back only for a short while, then the open polls
            // send nothing more and end with the pings they have sent.
            if (!closed && engine.io->now() - holdSince >= engine.reloadHoldSeconds) {
                abandonOpenPolls(engine);
                closed = true;
            }
        }
    }
    ICMP_LOG(LumoZepMSG_DEBUG, "Stopping Sending thread");
    engine.sendingThreadRunning = 0;
}

int startSendingThread(IcmpEngine &engine)
{
    int pps = 100;
    icmpReadInt("PingsPerSec", &pps);
    engine.pingsPerSec = pps;
    try {
        engine.sendingThreadRunning = 1;
        engine.sender = std::thread([&engine] { sendingThread(engine); });
    } catch (const std::exception &) {
        engine.sendingThreadRunning = 0;
        ICMP_LOG(LumoZepMSG_ERROR, "Failed to start the sending thread");
        return -1;
    }
    return 0;
}

int joinSendingThread(IcmpEngine &engine, int seconds)
{
    return StopThread(engine.sender, engine.sendingThreadRunning, seconds, "Sending thread");
}
