// A clock for tests and fuzz targets: time stands still until the test advances it, and it advances
// only once the library has done all that was due (every thread of the library that waits on the
// clock waits, and nothing it waits for has changed since). A time-out then comes at the same point of
// a run however busy the machine is, and costs no real time.
//
//     SimulatedClock clock;
//     setEngineClock(&clock);                  // while no engine runs; resetLibraryState undoes it
//     ... post a request ...
//     ASSERT_TRUE(clock.runUntil([&] { return done; }, 5000));  // up to 5 s of simulated time
//
// Waits of other threads on the clock (a test's sleep) end when the test has advanced far enough.
// Every wait is bounded in real time too (kRealTimeLimit): a thread that never comes to wait, or a
// wait that nobody advances, ends a run instead of hanging it.
#pragma once

#include "engine/engine_clock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace drennic {

class SimulatedClock final : public EngineClock {
public:
    static constexpr auto kRealTimeLimit = std::chrono::seconds(30);

    explicit SimulatedClock(uint32_t startMs = 1'000'000);
    ~SimulatedClock() override;

    [[nodiscard]] uint32_t nowMs() noexcept override;
    void notify(std::condition_variable& changed) override;
    void sleepMs(uint32_t ms) override;
    void threadStarting() noexcept override;
    void threadNotStarted() noexcept override;
    void threadRunning() noexcept override;
    void threadEnding() noexcept override;

    // Waits (real time, at most `limit`) until all that is due now has been done; false when it was not.
    [[nodiscard]] bool settle(std::chrono::milliseconds limit = kRealTimeLimit);
    // The step: once all that is due now has been done, lets `ms` pass and waits until all that has
    // become due has been done. False when the library did not settle.
    [[nodiscard]] bool advance(uint32_t ms);
    // Advances in steps of `stepMs` until `done()`, at most `limitMs`; true when done() came. Each
    // step is taken by whichever thread completes the settling (the last of the library's to wait),
    // so that a step costs no hand-over to the caller; `done` is then called on that thread, with
    // the clock's lock held: it may look at the test's own state only, never take a lock of the
    // library or the test bus.
    [[nodiscard]] bool runUntil(const std::function<bool()>& done, uint32_t limitMs, uint32_t stepMs = 1);
    // How long the test has let pass since the clock was made.
    [[nodiscard]] uint64_t elapsedMs() const noexcept { return now_.load() - startMs_; }

protected:
    bool wait(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, uint32_t timeoutMs,
              bool (*ready)(void*), void* readyContext) override;

private:
    struct Participant {
        bool waiting = false;  // in a wait that nothing has woken since it looked
    };
    // One wait in progress; woken by a notify of the condition it waits on, or when its time is up.
    struct Waiter {
        const std::condition_variable* on = nullptr;
        Participant* who = nullptr;
        uint64_t deadlineMs = 0;
        bool woken = false;
        std::condition_variable wake;
    };
    // A runUntil under way.
    struct Run {
        const std::function<bool()>* done = nullptr;
        uint64_t endMs = 0;
        uint32_t stepMs = 1;
        bool over = false;
        bool reached = false;
    };
    [[nodiscard]] bool settled() const;  // under mutex_
    void wakeUp(Waiter& waiter);         // under mutex_
    void passTime(uint32_t ms);          // under mutex_
    // Under mutex_, once a thread has come to wait: steps the run under way while the library is
    // settled, or tells settle() that it is.
    void onSettling();

    const uint64_t startMs_;
    std::atomic<uint64_t> now_;
    std::mutex mutex_;
    std::condition_variable settles_;  // settle()
    int starting_ = 0;                 // threads announced and not running yet
    std::vector<std::unique_ptr<Participant>> participants_;
    std::vector<Waiter*> waiters_;
    Run* run_ = nullptr;
};

} // namespace drennic
