#include "simulated_clock.h"

#include <algorithm>

namespace drennic {
namespace {

// The participant record of this thread, and the clock it belongs to.
thread_local const SimulatedClock* tOwner = nullptr;
thread_local void* tParticipant = nullptr;

} // namespace

SimulatedClock::SimulatedClock(uint32_t startMs) : startMs_(startMs), now_(startMs) {}

SimulatedClock::~SimulatedClock() = default;

uint32_t SimulatedClock::nowMs() noexcept { return static_cast<uint32_t>(now_.load()); }

void SimulatedClock::wakeUp(Waiter& waiter) {
    if (waiter.woken) {
        return;
    }
    waiter.woken = true;
    if (waiter.who != nullptr) {
        waiter.who->waiting = false;  // busy again from now on, before it has even woken
    }
    waiter.wake.notify_one();
}

void SimulatedClock::notify(std::condition_variable& changed) {
    {
        std::lock_guard guard(mutex_);
        for (Waiter* waiter : waiters_) {
            if (waiter->on == &changed) {
                wakeUp(*waiter);
            }
        }
    }
    changed.notify_all();  // waits on it that do not go through the clock
}

void SimulatedClock::sleepMs(uint32_t ms) {
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock lock(mutex);
    (void)waitFor(lock, never, ms, [] { return false; });
}

void SimulatedClock::threadStarting() noexcept {
    std::lock_guard guard(mutex_);
    ++starting_;
}

void SimulatedClock::threadNotStarted() noexcept {
    std::lock_guard guard(mutex_);
    --starting_;
    onSettling();
}

void SimulatedClock::threadRunning() noexcept {
    std::lock_guard guard(mutex_);
    --starting_;
    try {
        participants_.push_back(std::make_unique<Participant>());
        tOwner = this;
        tParticipant = participants_.back().get();
    } catch (...) {
        // Not counted: the clock may then advance while this thread works, as a real one does.
    }
}

void SimulatedClock::threadEnding() noexcept {
    std::lock_guard guard(mutex_);
    if (tOwner == this) {
        std::erase_if(participants_, [](const std::unique_ptr<Participant>& p) { return p.get() == tParticipant; });
        tOwner = nullptr;
        tParticipant = nullptr;
    }
    onSettling();
}

bool SimulatedClock::settled() const {
    return starting_ == 0 &&
           std::all_of(participants_.begin(), participants_.end(), [](const auto& p) { return p->waiting; });
}

bool SimulatedClock::settle(std::chrono::milliseconds limit) {
    std::unique_lock guard(mutex_);
    return settles_.wait_for(guard, limit, [this] { return settled(); });
}

void SimulatedClock::passTime(uint32_t ms) {
    now_ += ms;
    for (Waiter* waiter : waiters_) {
        if (waiter->deadlineMs <= now_.load()) {
            wakeUp(*waiter);
        }
    }
}

void SimulatedClock::onSettling() {
    while (settled()) {
        if (run_ == nullptr || run_->over) {
            settles_.notify_all();
            return;
        }
        Run& run = *run_;
        if ((*run.done)() || now_.load() >= run.endMs) {
            run.reached = (*run.done)();
            run.over = true;
            settles_.notify_all();
            return;
        }
        passTime(run.stepMs);
    }
}

bool SimulatedClock::advance(uint32_t ms) {
    if (!settle()) {
        return false;
    }
    {
        std::lock_guard guard(mutex_);
        passTime(ms);
    }
    return settle();
}

bool SimulatedClock::runUntil(const std::function<bool()>& done, uint32_t limitMs, uint32_t stepMs) {
    Run run;
    run.done = &done;
    run.endMs = now_.load() + limitMs;
    run.stepMs = stepMs;
    std::unique_lock guard(mutex_);
    run_ = &run;
    onSettling();  // nothing of the library may wait on the clock at all
    // Bounded as every wait: a library that never settles ends the run.
    const bool ended = settles_.wait_for(guard, kRealTimeLimit, [&] { return run.over; });
    run_ = nullptr;
    return ended && run.reached;
}

bool SimulatedClock::wait(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, uint32_t timeoutMs,
                          bool (*ready)(void*), void* readyContext) {
    // Wakes come through notify, which every waker calls: the wait is entered under the clock's lock
    // before the caller's lock is let go, so that no wake is lost in between.
    Participant* const self = tOwner == this ? static_cast<Participant*>(tParticipant) : nullptr;
    const uint64_t deadline = now_.load() + timeoutMs;
    const auto realLimit = std::chrono::steady_clock::now() + kRealTimeLimit;
    for (;;) {
        if (ready(readyContext)) {
            return true;
        }
        std::unique_lock guard(mutex_);
        if (now_.load() >= deadline) {
            return false;
        }
        Waiter waiter;
        waiter.on = &changed;
        waiter.who = self;
        waiter.deadlineMs = deadline;
        waiters_.push_back(&waiter);
        if (self != nullptr) {
            self->waiting = true;
            onSettling();  // may wake this very wait: then it goes on at once
        }
        lock.unlock();
        const bool woken = waiter.wake.wait_until(guard, realLimit, [&] { return waiter.woken; });
        std::erase(waiters_, &waiter);
        if (self != nullptr) {
            self->waiting = false;
        }
        guard.unlock();
        lock.lock();
        if (!woken) {
            return ready(readyContext);
        }
    }
}

} // namespace drennic
