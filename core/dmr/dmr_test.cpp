// Threads and locks of libLumoDmr.
#include "LumoDmr.h"
#include "LumoDmrRecords.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Polls pred for at most ten seconds.
bool wait_until(const std::function<bool()> &pred)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// ---- recursive mutex ----

class MutexFixture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(LumoMutexCreate(&mutex), 0); }
    void TearDown() override { EXPECT_EQ(LumoMutexDestroy(mutex), 0); }
    LumoMutex mutex = nullptr;
};

TEST_F(MutexFixture, OwnerHoldsUntilLastUnlockWhileAnotherWaits)
{
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(LumoMutexLock(mutex), 0);
    EXPECT_EQ(mutex->count, 3u);
    EXPECT_TRUE(pthread_equal(mutex->owner, pthread_self()));

    std::atomic<bool> trying{false}, acquired{false};
    std::thread other([&] {
        trying = true;
        LumoMutexLock(mutex);
        acquired = true;
        LumoMutexUnlock(mutex);
    });
    ASSERT_TRUE(wait_until([&] { return trying.load(); }));
    for (unsigned int left = 2; left > 0; --left) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it reach the lock
        EXPECT_FALSE(acquired.load());
        EXPECT_EQ(LumoMutexUnlock(mutex), 0);
        EXPECT_EQ(mutex->count, left);
    }
    EXPECT_FALSE(acquired.load());
    EXPECT_EQ(LumoMutexUnlock(mutex), 0);
    other.join();
    EXPECT_TRUE(acquired.load());
    EXPECT_EQ(mutex->count, 0u);
}

TEST_F(MutexFixture, UnlockByNonOwnerChangesNothing)
{
    LumoMutexLock(mutex);
    LumoMutexLock(mutex);
    const pthread_t me = pthread_self();
    std::thread([&] { EXPECT_EQ(LumoMutexUnlock(mutex), 0); }).join();
    EXPECT_TRUE(pthread_equal(mutex->owner, me));
    EXPECT_EQ(mutex->count, 2u);

    LumoMutexUnlock(mutex);
    LumoMutexUnlock(mutex);
    EXPECT_EQ(mutex->count, 0u);
    EXPECT_EQ(mutex->owner, pthread_t{});
    // An unlock of a free mutex is ignored as well.
    EXPECT_EQ(LumoMutexUnlock(mutex), 0);
    EXPECT_EQ(mutex->count, 0u);
}

// ---- counting semaphore ----

TEST(Semaphore, TryWaitCountsDown)
{
    LumoSemaphore sem;
    ASSERT_EQ(LumoSemaphoreCreateN(0, &sem), 0);
    EXPECT_EQ(LumoSemaphoreTryWait(sem), 11);
    LumoSemaphorePost(sem);
    EXPECT_EQ(LumoSemaphoreTryWait(sem), 0);
    EXPECT_EQ(LumoSemaphoreTryWait(sem), 11);
    EXPECT_EQ(LumoSemaphoreDestroy(sem), 0);
}

struct Waiter {
    LumoSemaphore sem;
    std::atomic<int> *started;
    std::atomic<int> *passed;
};

void *wait_once(void *arg)
{
    auto *w = static_cast<Waiter *>(arg);
    ++*w->started;
    LumoSemaphoreWait(w->sem);
    ++*w->passed;
    return nullptr;
}

TEST(Semaphore, PostNReleasesThatManyWaiters)
{
    LumoSemaphore sem;
    ASSERT_EQ(LumoSemaphoreCreateN(0, &sem), 0);
    std::atomic<int> started{0}, passed{0};
    Waiter w{sem, &started, &passed};
    LumoThread ids[3];
    for (LumoThread &id : ids)
        ASSERT_EQ(LumoThreadSpawn(wait_once, &w, &id), 0);
    ASSERT_TRUE(wait_until([&] { return started.load() == 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let them reach the wait
    EXPECT_EQ(passed.load(), 0);

    EXPECT_EQ(LumoSemaphorePostN(sem, 3), 0);
    EXPECT_TRUE(wait_until([&] { return passed.load() == 3; }));
    EXPECT_TRUE(wait_until([&] {
        for (LumoThread id : ids)
            if (LumoThreadAlive(id))
                return false;
        return true;
    }));
    EXPECT_EQ(LumoSemaphoreTryWait(sem), 11);  // all three counts spent
    LumoSemaphoreDestroy(sem);
}

// ---- threads ----

struct Parked {
    LumoSemaphore release;
    bool use_exit;
};

void *park(void *arg)
{
    auto *p = static_cast<Parked *>(arg);
    LumoSemaphoreWait(p->release);
    if (p->use_exit)
        LumoThreadExit(nullptr);
    return nullptr;
}

TEST(Thread, AliveUntilTheBodyEnds)
{
    LumoSemaphore release;
    ASSERT_EQ(LumoSemaphoreCreateN(0, &release), 0);
    // Repeated spawns also meet reused thread ids: each new thread must be
    // reported alive although an ended thread had the same id.
    for (int round = 0; round < 20; ++round) {
        Parked parked{release, round % 2 == 1};
        LumoThread id;
        ASSERT_EQ(LumoThreadSpawn(park, &parked, &id), 0);
        EXPECT_EQ(LumoThreadAlive(id), 1) << round;
        LumoSemaphorePost(release);
        EXPECT_TRUE(wait_until([&] { return LumoThreadAlive(id) == 0; })) << round;
    }
    EXPECT_EQ(LumoThreadAlive(pthread_self()), 1);
    LumoSemaphoreDestroy(release);
}

// A kept thread is handed the next body once its body has ended; a body
// that leaves by LumoThreadExit ends its thread; bodies running at the same
// time each get a thread of their own; the stop waits for every one, bounded.
// Runs in a child: the stop is for the whole process.
TEST(Thread, KeptThreadsAreReusedCountedAndStopped)
{
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(60);
        int failures = 0;
        const auto check = [&failures](bool ok) { failures += ok ? 0 : 1; };
        LumoSemaphore release;
        check(LumoSemaphoreCreateN(0, &release) == 0);

        Parked first{release, false};
        LumoThread firstId{};
        check(LumoThreadRunKept(park, &first, &firstId) == 0);
        check(LumoThreadAlive(firstId) == 1);
        LumoSemaphorePost(release);
        int idle = 0;
        check(wait_until([&] { return LumoThreadKeptCount(&idle) == 1 && idle == 1; }));
        check(LumoThreadAlive(firstId) == 0);

        // The same thread runs the next body, which is alive until it ends.
        Parked second{release, false};
        LumoThread secondId{};
        check(LumoThreadRunKept(park, &second, &secondId) == 0);
        check(pthread_equal(firstId, secondId) != 0);
        check(LumoThreadAlive(secondId) == 1);

        // Three at once: two more threads.
        Parked more[2] = {{release, false}, {release, true}};
        LumoThread moreIds[2]{};
        for (int i = 0; i < 2; ++i)
            check(LumoThreadRunKept(park, &more[i], &moreIds[i]) == 0);
        check(LumoThreadKeptCount(&idle) == 3 && idle == 0);
        check(!pthread_equal(moreIds[0], secondId) && !pthread_equal(moreIds[1], secondId) &&
              !pthread_equal(moreIds[0], moreIds[1]));
        LumoSemaphorePostN(release, 3);
        // The body that left by LumoThreadExit took its thread with it.
        check(wait_until([&] { return LumoThreadKeptCount(&idle) == 2 && idle == 2; }));
        for (LumoThread id : {secondId, moreIds[0], moreIds[1]})
            check(LumoThreadAlive(id) == 0);

        // A start woken later: the idle thread is named and counted busy at
        // once, and runs the body when woken (not only at its idle limit).
        Parked deferred{release, false};
        LumoThread deferredId{};
        LumoKeptWake wake = nullptr;
        check(LumoThreadRunKeptLater(park, &deferred, &deferredId, &wake) == 0);
        check(wake != nullptr && LumoThreadAlive(deferredId) == 1);
        check(LumoThreadKeptCount(&idle) == 2 && idle == 1);
        LumoThreadKeptWake(wake);
        LumoSemaphorePost(release);
        check(wait_until([&] {
            return LumoThreadAlive(deferredId) == 0 && LumoThreadKeptCount(&idle) == 2 && idle == 2;
        }));

        // A body still running holds the stop up to its limit only.
        Parked busy{release, false};
        check(LumoThreadRunKept(park, &busy, nullptr) == 0);
        check(LumoThreadKeptStop(100) == ETIMEDOUT);
        LumoSemaphorePost(release);
        check(LumoThreadKeptStop(10000) == 0);
        check(LumoThreadKeptCount(&idle) == 0 && idle == 0);

        // After the stop a body still runs, and its thread ends with it.
        Parked late{release, false};
        LumoThread lateId{};
        check(LumoThreadRunKept(park, &late, &lateId) == 0);
        LumoSemaphorePost(release);
        check(wait_until([&] { return LumoThreadKeptCount(nullptr) == 0 && LumoThreadAlive(lateId) == 0; }));
        LumoSemaphoreDestroy(release);
        _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "checks failed in the child";
}

// A child of fork has none of its parent's kept threads: its first body
// gets a new thread instead of waiting for one that does not exist there.
TEST(Thread, ForkedChildStartsWithoutKeptThreads)
{
    LumoSemaphore release;
    ASSERT_EQ(LumoSemaphoreCreateN(0, &release), 0);
    Parked parked{release, false};
    ASSERT_EQ(LumoThreadRunKept(park, &parked, nullptr), 0);
    LumoSemaphorePost(release);
    int idle = 0;
    ASSERT_TRUE(wait_until([&] { return LumoThreadKeptCount(&idle) >= 1 && idle >= 1; }));

    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(30);
        int childIdle = -1;
        const bool empty = LumoThreadKeptCount(&childIdle) == 0 && childIdle == 0;
        Parked inChild{release, false};
        LumoThread id{};
        const bool started = LumoThreadRunKept(park, &inChild, &id) == 0;
        LumoSemaphorePost(release);
        const bool ended = wait_until([&] { return LumoThreadAlive(id) == 0; });
        _exit(empty && started && ended ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    LumoSemaphoreDestroy(release);
}

// ---- message queue ----

struct Producer {
    LumoMsgQueue queue;
    std::vector<int> *values;
};

void *produce(void *arg)
{
    auto *p = static_cast<Producer *>(arg);
    for (int &v : *p->values)
        LumoMsgQueuePut(p->queue, &v);
    return nullptr;
}

TEST(MsgQueue, FirstInFirstOutAcrossThreads)
{
    LumoMsgQueue queue;
    ASSERT_EQ(LumoMsgQueueCreate(&queue), 0);
    std::vector<int> values(1000);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<int>(i);
    Producer producer{queue, &values};
    LumoThread id;
    ASSERT_EQ(LumoThreadSpawn(produce, &producer, &id), 0);

    for (size_t i = 0; i < values.size(); ++i) {
        void *object = nullptr;
        ASSERT_EQ(LumoMsgQueueGet(queue, &object), 0);
        ASSERT_EQ(object, &values[i]) << i;
    }
    EXPECT_EQ(LumoMsgQueueNumItems(queue), 0);

    // Entries still queued at destroy are freed; the objects are not touched.
    int left[2] = {1, 2};
    LumoMsgQueuePut(queue, &left[0]);
    LumoMsgQueuePut(queue, &left[1]);
    EXPECT_EQ(LumoMsgQueueNumItems(queue), 2);
    EXPECT_EQ(LumoMsgQueueDestroy(queue), 0);
    EXPECT_EQ(left[0] + left[1], 3);
}

// ---- sleep ----

std::atomic<int> signals_seen{0};

void note_signal(int)
{
    ++signals_seen;
}

TEST(CPUProtectWait, SignalCutsItShort)
{
    EXPECT_EQ(LumoCPUProtectWait(0), 0);
    EXPECT_EQ(LumoCPUProtectWait(-5), 0);
    EXPECT_EQ(LumoCPUProtectWait(5), 0);

    struct sigaction action {}, previous {};
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    // Keep signalling until the sleeper is back: the first signal may land
    // before it starts to sleep.
    const pthread_t sleeper = pthread_self();
    std::atomic<bool> done{false};
    std::thread kicker([&] {
        for (int i = 0; i < 2000 && !done.load(); ++i) {
            pthread_kill(sleeper, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const int rc = LumoCPUProtectWait(60000);
    done = true;
    kicker.join();
    sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_EQ(rc, -1);
    EXPECT_GE(signals_seen.load(), 1);
}

// ---- event and gate ----

TEST(EventAndGate, WaitersWakeOnSignalReleaseAndOpen)
{
    LumoEvent event;
    ASSERT_EQ(LumoEventCreate(&event), 0);
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        LumoEventWait(event);
        woke = true;
    });
    // A signal with nobody waiting is lost, so keep signalling until it lands.
    EXPECT_TRUE(wait_until([&] {
        LumoEventSignal(event);
        return woke.load();
    }));
    waiter.join();
    LumoEventDestroy(event);

    LumoGate gate;
    ASSERT_EQ(LumoGateCreate(&gate), 0);  // closed
    std::atomic<bool> passed{false};
    std::thread gated([&] {
        LumoGateWait(gate);
        passed = true;
    });
    EXPECT_TRUE(wait_until([&] {
        LumoGateRelease(gate);
        return passed.load();
    }));
    gated.join();
    LumoGateOpen(gate);
    EXPECT_EQ(LumoGateWait(gate), 0);  // open: passes at once
    LumoGateDestroy(gate);
}

// ---- System V semaphore ----

TEST(IPCSemaphore, IdComesBackThroughTheHandle)
{
    LumoIPCSemaphore sem = nullptr;
    EXPECT_EQ(LumoIPCSemaphoreCreate("/nonexistent/lumo-ipc-key", 0, &sem), ENOENT);
    EXPECT_EQ(sem, nullptr);

    char path[] = "/tmp/lumo-ipc-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    const int rc = LumoIPCSemaphoreCreate(path, 0, &sem);
    if (rc == ENOSYS) {
        unlink(path);
        GTEST_SKIP() << "no System V semaphores here";
    }
    ASSERT_EQ(rc, 0);
    ASSERT_NE(sem, nullptr);
    const int semid = LumoIPCSemaphoreId(sem);
    EXPECT_GE(semid, 0);

    while (LumoIPCSemaphoreTryWait(sem) == 0) {
    }  // start from 0 whatever an earlier set held
    EXPECT_EQ(LumoIPCSemaphoreTryWait(sem), 11);
    EXPECT_EQ(LumoIPCSemaphorePost(sem), 0);
    EXPECT_EQ(LumoIPCSemaphoreWait(sem), 0);
    EXPECT_EQ(LumoIPCSemaphoreTryWait(sem), 11);

    EXPECT_EQ(LumoIPCSemaphoreDestroy(sem), 0);
    semctl(semid, 0, IPC_RMID);
    unlink(path);
}

// ---- reader/writer locks ----

struct RwFamily {
    const char *name;
    std::function<void *()> create;
    std::function<void(void *)> destroy, read, write, unlock;
};

std::vector<RwFamily> rw_families()
{
    return {
        {"LumoLock",
         [] {
             LumoLock l = nullptr;
             return LumoLockCreate(&l) == 0 ? static_cast<void *>(l) : nullptr;
         },
         [](void *l) { LumoLockDestroy(static_cast<LumoLock>(l)); },
         [](void *l) { LumoLockForRead(static_cast<LumoLock>(l)); },
         [](void *l) { LumoLockForWrite(static_cast<LumoLock>(l)); },
         [](void *l) { LumoLockUnlock(static_cast<LumoLock>(l)); }},
        {"LumoRWLock",
         [] {
             LumoRWLock l = nullptr;
             return LumoRWLockCreate(&l) == 0 ? static_cast<void *>(l) : nullptr;
         },
         [](void *l) { LumoRWLockDestroy(static_cast<LumoRWLock>(l)); },
         [](void *l) { LumoRWLockForRead(static_cast<LumoRWLock>(l)); },
         [](void *l) { LumoRWLockForWrite(static_cast<LumoRWLock>(l)); },
         [](void *l) { LumoRWLockUnlock(static_cast<LumoRWLock>(l)); }},
    };
}

TEST(ReaderWriterLocks, ReadersShareWritersExclude)
{
    for (const RwFamily &f : rw_families()) {
        void *lock = f.create();
        ASSERT_NE(lock, nullptr) << f.name;

        // A second reader gets in while the first holds the lock.
        f.read(lock);
        std::atomic<bool> second_in{false};
        std::thread reader([&] {
            f.read(lock);
            second_in = true;
            f.unlock(lock);
        });
        EXPECT_TRUE(wait_until([&] { return second_in.load(); })) << f.name;
        f.unlock(lock);
        reader.join();

        // Writers change a pair together; readers must never see it torn.
        long a = 0, b = 0;
        std::atomic<int> torn{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 2000; ++i) {
                    if (t % 2 == 0) {
                        f.write(lock);
                        ++a;
                        ++b;
                        f.unlock(lock);
                    } else {
                        f.read(lock);
                        if (a != b)
                            ++torn;
                        f.unlock(lock);
                    }
                }
            });
        }
        for (std::thread &t : threads)
            t.join();
        EXPECT_EQ(torn.load(), 0) << f.name;
        EXPECT_EQ(a, 4000) << f.name;
        f.destroy(lock);
    }
}

TEST(Version, IsOneDotZero)
{
    EXPECT_STREQ(LumoDmr_getversion(), "1.0");
}

}  // namespace
