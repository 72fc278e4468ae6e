// The time the engine and its services go by. The library does not read a clock of its own: it is
// handed one. The shipped library is handed the monotonic clock; tests hand it a simulated clock that
// they advance, so that a time-out or a step delay costs no real time and comes at the same point of
// a run however busy the machine is.
//
// Every wait of the engine thread and the fast scan thread for time or for an event goes through the
// clock, and so does every wake-up of such a wait: a simulated clock lets time pass only while every
// such thread waits and nothing has been changed for it since.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace drennic {

class EngineClock {
public:
    EngineClock() = default;
    virtual ~EngineClock() = default;
    EngineClock(const EngineClock&) = delete;
    EngineClock& operator=(const EngineClock&) = delete;

    // Milliseconds; wraps at 2^32, differences stay right across the wrap.
    [[nodiscard]] virtual uint32_t nowMs() noexcept = 0;

    // With `lock` held on the mutex that guards what `ready` reads: waits until `ready()` or until
    // `timeoutMs` have passed on this clock. Returns ready(). Whoever makes `ready` true calls notify.
    template <typename Ready>
    bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, uint32_t timeoutMs,
                 Ready ready) {
        return wait(lock, changed, timeoutMs, [](void* r) { return static_cast<bool>((*static_cast<Ready*>(r))()); },
                    &ready);
    }
    // Wakes the waits on `changed` after what they wait for has changed (under their mutex).
    virtual void notify(std::condition_variable& changed) = 0;
    // Lets `ms` pass on this clock.
    virtual void sleepMs(uint32_t ms) = 0;

    // The library's own threads that wait on the clock (the engine, a fast scan): `threadStarting` on
    // the starting thread before the thread exists, `threadRunning` first and `threadEnding` last on
    // the thread itself; `threadNotStarted` when it could not be started.
    virtual void threadStarting() noexcept {}
    virtual void threadNotStarted() noexcept {}
    virtual void threadRunning() noexcept {}
    virtual void threadEnding() noexcept {}

protected:
    virtual bool wait(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, uint32_t timeoutMs,
                      bool (*ready)(void*), void* readyContext) = 0;
};

// The clock the shipped library runs on.
[[nodiscard]] EngineClock& monotonicClock() noexcept;

// The library's clock. Set only while the library is shut down (no engine or scan thread runs);
// null puts the monotonic clock back, as does resetting the library's state.
[[nodiscard]] EngineClock& engineClock() noexcept;
void setEngineClock(EngineClock* clock) noexcept;

// Marks one of the library's own threads as a waiter on `clock` for as long as it lives; made on the
// starting thread, handed to the thread.
class ClockThread {
public:
    explicit ClockThread(EngineClock& clock) noexcept : clock_(&clock) { clock_->threadStarting(); }
    ~ClockThread() {
        if (clock_ != nullptr) {
            running_ ? clock_->threadEnding() : clock_->threadNotStarted();
        }
    }
    ClockThread(ClockThread&& other) noexcept : clock_(other.clock_), running_(other.running_) {
        other.clock_ = nullptr;
    }
    ClockThread(const ClockThread&) = delete;
    ClockThread& operator=(const ClockThread&) = delete;
    ClockThread& operator=(ClockThread&&) = delete;

    // First thing on the thread.
    void running() noexcept {
        running_ = true;
        clock_->threadRunning();
    }

private:
    EngineClock* clock_;
    bool running_ = false;
};

} // namespace drennic
