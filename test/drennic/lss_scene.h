// The scene of the LSS tests: the library on the in-process test bus with simulated devices, the
// engine running, and a recorder for what the library calls back. Library and devices go by a
// simulated clock that the test advances: an answer window, a time-out or a switch delay costs no
// real time, and a device's answer comes at the same point of the run however busy the machine is.
#pragma once

#include "library_fixture.h"

#include "simulated_clock.h"
#include "testbus.h"
#include "testbus_devices.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace drennic::test {

inline constexpr auto kGenerousWait = std::chrono::seconds(60);

// Advances `clock` in 1 ms steps until `done()`, at most `limitMs` of simulated time; true when
// done() came. The run goes in legs, each bounded in real time by the clock, so that a long stretch
// on a busy machine is not taken for a library that never settles; one that does not settle ends it.
// `done` runs with the clock's lock held: it may look at the test's own state only.
[[nodiscard]] inline bool runClockUntil(SimulatedClock& clock, const std::function<bool()>& done, uint32_t limitMs) {
    constexpr uint64_t kLegMs = 2000;
    const uint64_t endMs = clock.elapsedMs() + limitMs;
    for (;;) {
        const uint64_t fromMs = clock.elapsedMs();
        const uint64_t legMs = std::min(kLegMs, endMs > fromMs ? endMs - fromMs : 0);
        if (clock.runUntil(done, static_cast<uint32_t>(legMs))) {
            return true;
        }
        if (legMs == 0 || clock.elapsedMs() < fromMs + legMs) {
            return false;  // the whole limit passed, or the library did not settle
        }
    }
}

// Completions, progress reports and received frames, in the order they came.
struct Recorder {
    struct Completion {
        int32_t code = 0;
        std::u16string message;
        uint64_t atUs = 0;
        std::vector<CANFrame> sentSoFar;  // what the bus had carried when the completion came
    };

    void addCompletion(const ResultBlock& result) {
        Completion completion{result.code, messageOf(result), TestBus::nowUs(), {}};
        if (bus != nullptr) {
            completion.sentSoFar = bus->sent();
        }
        {
            std::lock_guard lock(mutex);
            completions.push_back(std::move(completion));
        }
    }
    void addProgress(float percent) {
        std::lock_guard lock(mutex);
        progress.push_back(percent);
    }
    void addReceived(const CANFrame& frame) {
        std::lock_guard lock(mutex);
        received.push_back(frame);
    }

    // Lets time pass on the clock (`timeout` of it) until `count` completions have come.
    [[nodiscard]] bool waitForCompletions(std::size_t count, std::chrono::milliseconds timeout = kGenerousWait) {
        return runClockUntil(
            *clock,
            [&] {
                std::lock_guard lock(mutex);
                return completions.size() >= count;
            },
            static_cast<uint32_t>(timeout.count()));
    }
    [[nodiscard]] std::vector<Completion> completionsSoFar() {
        std::lock_guard lock(mutex);
        return completions;
    }
    [[nodiscard]] Completion only() {
        std::lock_guard lock(mutex);
        return completions.empty() ? Completion{} : completions.front();
    }
    [[nodiscard]] std::vector<float> progressSoFar() {
        std::lock_guard lock(mutex);
        return progress;
    }
    [[nodiscard]] std::vector<CANFrame> receivedSoFar() {
        std::lock_guard lock(mutex);
        return received;
    }

    TestBus* bus = nullptr;
    SimulatedClock* clock = nullptr;
    std::mutex mutex;
    std::vector<Completion> completions;
    std::vector<float> progress;
    std::vector<CANFrame> received;
};

inline void recordCompletion(ResultBlock* result, void* user) { static_cast<Recorder*>(user)->addCompletion(*result); }
inline void recordProgress(float percent, void* user) { static_cast<Recorder*>(user)->addProgress(percent); }
inline void recordReceived(const CANFrame* frame, int32_t, void* user) {
    static_cast<Recorder*>(user)->addReceived(*frame);
}

class LssScene : public DrennicLibrary {
protected:
    void SetUp() override {
        DrennicLibrary::SetUp();
        setEngineClock(&clock_);  // resetLibraryState puts the monotonic clock back
        bus_ = std::make_unique<TestBus>();
        CANopenDLL_Startup(1, u"");
        CANopen_SetPostTransmitDelay(0);
        devices_ = std::make_unique<ostrel::fixtures::TestBusDevices>(*bus_);
        recorder_.bus = bus_.get();
        recorder_.clock = &clock_;
    }
    void TearDown() override {
        EXPECT_TRUE(callWhileTimePasses([] {
            Hardware_Close();
            CANopenDLL_Shutdown();
        }));
        devices_.reset();
        bus_.reset();
        DrennicLibrary::TearDown();
    }

    // Powers the devices on, keeping the clock's time, and starts the engine.
    void start() {
        devices_->start(clock_);
        ResultBlock result = patternedResult();
        Hardware_Initialize(1, u"lss test", 0, 0, &result);
        ASSERT_EQ(result.code, DRN_OK);
        Event_Receive(recordReceived, &recorder_);
    }

    ostrel::fixtures::SimNode& addNode(uint8_t nodeId, ostrel::fixtures::LssIdentity identity,
                                       uint64_t responseLatencyUs = 0) {
        ostrel::fixtures::SimNodeConfig config;
        config.nodeId = nodeId;
        config.identity = identity;
        config.responseLatencyUs = responseLatencyUs;
        return devices_->bus().addNode(config, ostrel::fixtures::SimObjectDictionary::builtin("minimal"));
    }

    // The LSS master frames sent so far (identifier 0x7E5), oldest first.
    [[nodiscard]] std::vector<CANFrame> lssFramesSent() const { return lssFrames(bus_->sent()); }
    [[nodiscard]] static std::vector<CANFrame> lssFrames(const std::vector<CANFrame>& frames) {
        std::vector<CANFrame> out;
        std::copy_if(frames.begin(), frames.end(), std::back_inserter(out),
                     [](const CANFrame& f) { return f.id == 0x7E5; });
        return out;
    }
    // Microseconds from a frame's transmit stamp (32-bit ms of the bus's time) to `laterUs`;
    // negative when the frame came after it.
    [[nodiscard]] static int64_t usAfter(const CANFrame& frame, uint64_t laterUs) {
        const auto ms = static_cast<int32_t>(static_cast<uint32_t>(laterUs / 1000) - frame.timeMs);
        return int64_t{ms} * 1000 + static_cast<int64_t>(laterUs % 1000) - int64_t{frame.timeUs};
    }
    [[nodiscard]] static int64_t usBetween(const CANFrame& earlier, const CANFrame& later) {
        return usAfter(earlier, uint64_t{later.timeMs} * 1000 + later.timeUs);
    }

    TestBus& bus() { return *bus_; }
    [[nodiscard]] bool runUntil(const std::function<bool()>& done, uint32_t limitMs) {
        return runClockUntil(clock_, done, limitMs);
    }
    // Calls `action` (a close or a shut-down) on a thread of its own that the clock waits for as for
    // the library's: time passes only while that thread waits on the clock (for a sequence the
    // engine must finish first), as it would while it waited in real time. True when the action
    // returned within `limitMs` of simulated time.
    [[nodiscard]] bool callWhileTimePasses(const std::function<void()>& action, uint32_t limitMs = 60'000) {
        std::atomic<bool> returned{false};
        std::thread caller([&, ticket = ClockThread(clock_)]() mutable {
            ticket.running();
            action();
            returned = true;
        });
        const bool inTime = runUntil([&] { return returned.load(); }, limitMs);
        // Late or not, the action is let run to its end, so that its thread can be joined.
        for (int i = 0; !returned && i < 60 && clock_.advance(1000); ++i) {
        }
        caller.join();
        return inTime;
    }

    SimulatedClock clock_;  // outlives the engine and the devices
    Recorder recorder_;

private:
    std::unique_ptr<TestBus> bus_;
    std::unique_ptr<ostrel::fixtures::TestBusDevices> devices_;
};

// The command bytes of a list of frames, to compare sequences at a glance.
inline std::vector<uint8_t> commandsOf(const std::vector<CANFrame>& frames) {
    std::vector<uint8_t> out;
    for (const CANFrame& f : frames) {
        out.push_back(f.data[0]);
    }
    return out;
}

} // namespace drennic::test
