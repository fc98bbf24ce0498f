// The process-wide minimal standard random generator.
#include "LumoSupport.h"

#include <atomic>
#include <cmath>
#include <ctime>
#include <mutex>

#include "LumoDmr.h"

namespace {

constexpr uint32_t kModulus = 0x7FFFFFFFu; // 2^31 - 1
constexpr uint32_t kMultiplier = 16807u;

// Guarded by random_number_lock once it exists.
uint32_t g_seed = 1;
std::atomic<bool> g_seeded{false};

// Creation and destruction of the lock itself, so lazy creation from several
// threads makes exactly one.
std::mutex g_lockGuard;
std::atomic<LumoMutex> random_number_lock{nullptr};

uint32_t NormalisedSeed(uint32_t value)
{
    value &= kModulus;
    // 0 stays 0 under the generator, and so does 2^31-1 (it is the modulus).
    return (value == 0 || value == kModulus) ? 1u : value;
}

// Holds random_number_lock for a scope (the lock is made when missing).
class RandomLock {
public:
    RandomLock()
    {
        ranCreateLock();
        lock_ = random_number_lock.load();
        if (lock_ != nullptr)
            LumoMutexLock(lock_);
    }
    ~RandomLock()
    {
        if (lock_ != nullptr)
            LumoMutexUnlock(lock_);
    }
    RandomLock(const RandomLock &) = delete;
    RandomLock &operator=(const RandomLock &) = delete;

private:
    LumoMutex lock_ = nullptr;
};

} // namespace

extern "C" int ranCreateLock(void)
{
    std::lock_guard<std::mutex> guard(g_lockGuard);
    if (random_number_lock.load() != nullptr)
        return 0;
    LumoMutex made = nullptr;
    const int rc = LumoMutexCreate(&made);
    if (rc != 0)
        return rc;
    random_number_lock.store(made);
    return 0;
}

extern "C" void ranDestroyLock(void)
{
    std::lock_guard<std::mutex> guard(g_lockGuard);
    LumoMutex lock = random_number_lock.exchange(nullptr);
    if (lock != nullptr)
        LumoMutexDestroy(lock);
}

extern "C" uint32_t ranStep(uint32_t seed)
{
    // Split multiply without division: 16807 x seed as 16807 x low 16 bits
    // plus 16807 x high 15 bits shifted by 16, folded modulo 2^31-1.
    uint32_t lo = kMultiplier * (seed & 0xFFFFu);
    const uint32_t hi = kMultiplier * (seed >> 16);
    lo += (hi & 0x7FFFu) << 16;
    if (lo > kModulus)
        lo -= kModulus;
    lo += hi >> 15;
    if (lo > kModulus)
        lo -= kModulus;
    return lo;
}

extern "C" void ranSetSeed(uint32_t value)
{
    RandomLock hold;
    g_seed = NormalisedSeed(value);
    g_seeded.store(true);
}

extern "C" void ranInit(void)
{
    ranSetSeed(static_cast<uint32_t>(time(nullptr)));
}

extern "C" uint32_t ranNext(void)
{
    RandomLock hold;
    g_seed = ranStep(g_seed);
    return g_seed;
}

extern "C" void rannums(float *values, int count)
{
    if (values == nullptr || count <= 0)
        return;
    RandomLock hold;
    if (!g_seeded.load())
        ranInit();
    // Seeds near 2^31 round to 1.0f in single precision: keep the value just
    // below 1 so callers can rely on the open interval.
    const float below_one = std::nextafter(1.0f, 0.0f);
    for (int i = 0; i < count; ++i) {
        const float value = static_cast<float>(ldexp(static_cast<double>(ranNext()), -31));
        values[i] = value < 1.0f ? value : below_one;
    }
}
