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

void SimulatedClock::notify(std::condition_variable& changed) {
    {
        std::lock_guard guard(mutex_);
        ++epoch_;
    }
    wakes_.notify_all();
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
    {
        std::lock_guard guard(mutex_);
        --starting_;
    }
    settles_.notify_all();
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
    {
        std::lock_guard guard(mutex_);
        if (tOwner == this) {
            std::erase_if(participants_, [](const std::unique_ptr<Participant>& p) { return p.get() == tParticipant; });
            tOwner = nullptr;
            tParticipant = nullptr;
        }
    }
    settles_.notify_all();
}

bool SimulatedClock::settled() const {
    return starting_ == 0 && std::all_of(participants_.begin(), participants_.end(), [this](const auto& p) {
               return p->waiting && p->epoch == epoch_;
           });
}

bool SimulatedClock::settle(std::chrono::milliseconds limit) {
    std::unique_lock guard(mutex_);
    return settles_.wait_for(guard, limit, [this] { return settled(); });
}

bool SimulatedClock::advance(uint32_t ms) {
    if (!settle()) {
        return false;
    }
    {
        std::lock_guard guard(mutex_);
        now_ += ms;
        ++epoch_;
    }
    wakes_.notify_all();
    return settle();
}

bool SimulatedClock::wait(std::unique_lock<std::mutex>& lock, std::condition_variable&, uint32_t timeoutMs,
                          bool (*ready)(void*), void* readyContext) {
    // Wakes come through notify, which every waker calls: the wait is on the clock's own condition,
    // entered before the caller's lock is let go, so that no wake is lost in between.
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
        const uint64_t seen = epoch_;
        if (self != nullptr) {
            self->waiting = true;
            self->epoch = seen;
            settles_.notify_all();
        }
        lock.unlock();
        const bool woken = wakes_.wait_until(guard, realLimit, [&] { return epoch_ != seen; });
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
