/*
 * Supplies the library's time source: a monotonic clock built on the platform tick counter, and
 * one process-wide pointer to the clock currently in use. Other threads read that pointer through
 * engineClock; setEngineClock swaps in another EngineClock or restores the monotonic one.
 */
#include "engine/engine_clock.h"

#include <platform/clock.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace drennic {
namespace {

class MonotonicClock final : public EngineClock {
public:
    uint32_t nowMs() noexcept override { return ostrel::platform::tickMs(); }
    void notify(std::condition_variable& changed) override { changed.notify_all(); }
    void sleepMs(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

protected:
    bool wait(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, uint32_t timeoutMs,
              bool (*ready)(void*), void* readyContext) override {
        // Returns the predicate's final value, so false means the timeout ran out while ready was
        // still false.
        return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return ready(readyContext); });
    }
};

// The library's clock, read by every thread of the library.
struct ClockModule {
    MonotonicClock monotonic;
    std::atomic<EngineClock*> current{&monotonic};
};

ClockModule& clocks() noexcept {
    static ClockModule instance;
    return instance;
}

} // namespace

EngineClock& monotonicClock() noexcept { return clocks().monotonic; }

EngineClock& engineClock() noexcept { return *clocks().current.load(std::memory_order_acquire); }

void setEngineClock(EngineClock* clock) noexcept {
    ClockModule& m = clocks();
    // A null argument falls back to the monotonic clock, so the pointer that engineClock
    // dereferences is never null.
    m.current.store(clock != nullptr ? clock : &m.monotonic, std::memory_order_release);
}

} // namespace drennic
