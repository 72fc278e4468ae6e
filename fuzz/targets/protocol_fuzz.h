// What the protocol fuzz targets share: the library on the in-process test bus with a log of what the
// engine handled, sent and completed, in one order.
#pragma once

#include "fuzz_script.h"

#include "engine/engine.h"
#include "engine/engine_clock.h"
#include "engine/library_state.h"
#include "lss_fastscan.h"
#include "simulated_clock.h"
#include "testbus.h"

#include <drennic/drennic.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::fuzz {

inline std::string narrow(const ResultBlock& result) {
    std::string text;
    for (std::size_t i = 0; i < DRN_MESSAGE_CHARS && result.message[i] != 0; ++i) {
        text.push_back(result.message[i] < 0x80 ? static_cast<char>(result.message[i]) : '?');
    }
    return text;
}

inline uint32_t le32(const uint8_t* d) {
    return uint32_t{d[0]} | (uint32_t{d[1]} << 8) | (uint32_t{d[2]} << 16) | (uint32_t{d[3]} << 24);
}

inline CANFrame frame8(uint32_t id, const uint8_t* data, uint8_t flags = 0) {
    CANFrame f{};
    f.id = id;
    f.length = 8;
    f.flags = flags;
    std::memcpy(f.data, data, 8);
    return f;
}

// Everything the engine did with the bus, in the order it happened: frames the devices put on the bus
// (injected), frames the engine took from it and handed to the receive callback (handled, with the
// callback's answersRequest), frames the library sent, and completions (with how many injected
// frames were still waiting then).
class EngineLog {
public:
    struct Event {
        enum Kind { Injected, Handled, Sent, Completed, Posted } kind;
        CANFrame frame{};
        int answers = 0;
        // Completed: what the request ended with (kept apart: most events are frames).
        std::shared_ptr<const ResultBlock> result{};
        std::size_t waiting = 0;  // Completed: injected frames not handled yet
    };

    void injected(const CANFrame& frame) { add({Event::Injected, frame}); }
    void handled(const CANFrame& frame, int answers) {
        Event e{Event::Handled, frame};
        e.answers = answers;
        add(e);
    }
    void sent(const CANFrame& frame) { add({Event::Sent, frame}); }
    void posted() { add({Event::Posted}); }
    void completed(const ResultBlock& result) {
        Event e{Event::Completed};
        e.result = std::make_shared<const ResultBlock>(result);
        std::lock_guard lock(mutex_);
        e.waiting = injectedCount_ - handledCount_;
        events_.push_back(e);
        ++completions_;
        changed_.notify_all();
    }

    [[nodiscard]] std::size_t size() {
        std::lock_guard lock(mutex_);
        return events_.size();
    }
    [[nodiscard]] std::vector<Event> since(std::size_t from) {
        std::lock_guard lock(mutex_);
        return std::vector<Event>(events_.begin() + static_cast<std::ptrdiff_t>(std::min(from, events_.size())),
                                  events_.end());
    }
    [[nodiscard]] int completions() {
        std::lock_guard lock(mutex_);
        return completions_;
    }
    // Waits until `count` completions have come; false after `limit`.
    [[nodiscard]] bool awaitCompletions(int count, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return completions_ >= count; });
    }
    // Waits until the engine has handled every injected frame; false after `limit`.
    [[nodiscard]] bool awaitDrained(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return handledCount_ == injectedCount_; });
    }

    static void onReceive(const CANFrame* frame, int32_t answers, void* user) {
        static_cast<EngineLog*>(user)->handled(*frame, answers);
    }

private:
    void add(const Event& e) {
        std::lock_guard lock(mutex_);
        events_.push_back(e);
        injectedCount_ += e.kind == Event::Injected ? 1 : 0;
        handledCount_ += e.kind == Event::Handled ? 1 : 0;
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    // A deque: it grows without moving what it holds, so the engine's thread never waits for a copy.
    std::deque<Event> events_;
    std::size_t injectedCount_ = 0;
    std::size_t handledCount_ = 0;
    int completions_ = 0;
};

// The target's thread and the library's hand over to each other in turn: time stands still until all
// of them wait. Without wake-up preemption the thread that wakes another runs on until it waits
// itself, instead of being switched out while it still holds the lock the woken one needs; a
// hand-over then takes one switch, not three. Threads started later inherit the policy.
inline void runThreadsInTurn() {
    static const bool once = [] {
        const sched_param normal{};
        return sched_setscheduler(0, SCHED_BATCH, &normal) == 0;
    }();
    (void)once;
}

// The library started on a fresh test bus in mode 1, on a simulated clock, its engine running, no
// post-transmit pause; every frame it receives and sends goes to the log. Time passes only through
// runUntil (and the close), so an input takes the same path however busy the machine is. Gone with
// everything it started at the end of an input.
class EngineScene {
public:
    explicit EngineScene(bool selfReceive = false) {
        runThreadsInTurn();
        drennic::resetLibraryState();
        drennic::setEngineClock(&clock_);
        bus_ = std::make_unique<drennic::TestBus>();
        bus_->setSelfReceive(selfReceive);
        CANopenDLL_Startup(1, u"");
        CANopen_SetPostTransmitDelay(0);
        // With self-reception each frame sent comes back as one received: it is waiting for the engine too.
        listener_ = bus_->attach([this, selfReceive](const CANFrame& f) {
            log_.sent(f);
            if (selfReceive) log_.injected(f);
        });
        ResultBlock result{};
        Hardware_Initialize(1, u"fuzz", 0, 0, &result);
        FUZZ_CHECK(result.code == DRN_OK, "the test bus did not start: %d %s", result.code, narrow(result).c_str());
        Event_Receive(&EngineLog::onReceive, &log_);
    }
    ~EngineScene() {
        const auto close = [] {
            Hardware_Close();
            CANopenDLL_Shutdown();
        };
        // Only a request or scan still running may have the close wait for time to pass.
        if (drennic::engineRequestPending() || drennic::fastScanRunning()) {
            closeWhileTimePasses(close);
        } else {
            close();
        }
        bus_->detach(listener_);
        bus_.reset();
        drennic::resetLibraryState();
    }
    EngineScene(const EngineScene&) = delete;
    EngineScene& operator=(const EngineScene&) = delete;

    [[nodiscard]] drennic::TestBus& bus() { return *bus_; }
    [[nodiscard]] EngineLog& log() { return log_; }
    // A frame from a device: logged, then queued for the engine.
    void inject(const CANFrame& frame) {
        log_.injected(frame);
        bus_->inject(frame);
    }

    // The step: simulated time passes `stepMs` at a time, each step once the library has done all
    // that was due, until `done()`; false when `limitMs` passed first.
    template <typename Done>
    [[nodiscard]] bool runUntil(Done done, uint32_t limitMs) {
        return clock_.runUntil(done, limitMs, stepMs_);
    }
    // How far time moves in one step: 1 ms looks at every time-out as it comes; 10 ms is how often
    // the engine looks when no frame comes (its driver's wait), and gets through long waits quickly.
    void setStepMs(uint32_t ms) { stepMs_ = ms; }
    // The step an input runs with, from its length (so that no byte of its script changes meaning).
    static uint32_t stepFor(std::size_t inputSize) {
        static constexpr uint32_t kStepsMs[4] = {1, 10, 2, 5};
        return kStepsMs[inputSize % 4];
    }
    // Runs `close` (a close or shut-down of the library) on a thread of its own, letting time pass
    // whenever it and the library wait on the clock: a close may wait for a sequence the engine runs.
    void closeWhileTimePasses(const std::function<void()>& close) {
        std::atomic<bool> done{false};
        std::thread closer([&, ticket = drennic::ClockThread(clock_)]() mutable {
            ticket.running();
            close();
            done = true;
        });
        while (!done.load() && clock_.advance(1)) {
        }
        closer.join();
    }

private:
    drennic::SimulatedClock clock_;  // outlives the library's threads
    uint32_t stepMs_ = 1;
    EngineLog log_;
    std::unique_ptr<drennic::TestBus> bus_;
    drennic::TestBus::ListenerId listener_ = 0;
};

// A request's completion, handed to the engine as CompletionCallback.
inline void logCompletion(ResultBlock* result, void* user) { static_cast<EngineLog*>(user)->completed(*result); }

} // namespace ostrel::fuzz
