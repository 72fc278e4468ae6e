/*
 * Stands in for the ServerClient driver with an in-process bus: the constructor makes its Impl the
 * one active bus and swaps in a driver table whose operations all reach that bus through
 * activeBus(), falling back to unavailableDriverOps() or a neutral answer when none is installed.
 * A transmitted frame is stamped, logged, echoed into the receive queue when self-receive is on,
 * handed to every attached listener and then to the transmit callback. Frames from the test come
 * in through inject and are taken by Receive, whose waits go through the engine clock so that a
 * simulated clock can wake them. Impl is shared, so a driver call that has taken the bus keeps it
 * alive even while the TestBus is being destroyed.
 */
#include "testbus.h"

#include "engine/engine.h"
#include "engine/engine_clock.h"
#include "engine/library_state.h"
#include "engine/result_block.h"

#include <platform/clock.h>
#include <platform/utf16.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace drennic {

namespace {

// queueReceived drops the oldest frame once the queue holds more than this, so at most 100000
// frames wait at a time.
constexpr std::size_t kReceiveCapacity = 100000;  // the oldest frames go when nobody receives
// Clock time a Receive waits when no request is pending before it answers DRN_NO_FRAME.
constexpr uint32_t kReceiveWaitMs = 10;
// Real time a detach waits for deliveries still running on other threads; after it, detach returns
// anyway.
constexpr auto kDetachWaitLimit = std::chrono::seconds(10);
constexpr uint32_t kHardwareHandle = 1;
// Handle of the network the bus starts with; networks added later get 2, 3 and so on.
constexpr uint32_t kBuiltInNetwork = 1;

// Splits microseconds into the frame's fields: 1'234'567 us gives timeMs 1234 and timeUs 567; the
// overflow field is always 0 and timeMs keeps only the low 32 bits.
void stamp(CANFrame& frame, uint64_t us) {
    frame.timeMs = static_cast<uint32_t>(us / 1000);
    frame.timeMsOverflow = 0;
    frame.timeUs = static_cast<uint32_t>(us % 1000);
}

// Stamps with the time of the engine's current clock, as nowUs gives it.
void stamp(CANFrame& frame) {
    stamp(frame, TestBus::nowUs());
}

} // namespace

// All state of one bus; every field is read and written under `mutex`, except `listeners` entries'
// own listener calls.
struct TestBus::Impl {
    struct ListenerEntry {
        ListenerId id = 0;
        Listener listener;
        // Raised for every entry of the list a delivery took, before it looks at `detached`, so
        // detach can wait until it reaches the count of this thread's own running calls.
        int inFlight = 0;  // deliveries that hold this entry (running or about to run)
        bool detached = false;
    };
    struct Failure {
        int32_t code = 0;
        std::u16string message;
        // Transmits still to fail; when this reaches 0 the failure is cleared, and a negative
        // count is never decremented, so it fails every transmit until cleared.
        int remaining = -1;
    };

    mutable std::mutex mutex;
    mutable std::condition_variable changed;  // received queue, sent log, listener calls
    std::deque<CANFrame> received;
    std::vector<CANFrame> sentLog;
    bool selfReceive = false;
    bool wakeRequested = false;  // a Receive wait is to end now
    std::optional<Failure> failure;
    // Returned as-is by the Status operation; set only by setStatus.
    uint32_t status = 0;
    Counters counters;
    bool initialized = false;
    bool closed = false;  // Close ended the connection: nothing goes out until it is opened again
    bool errorFrames = false;
    bool oneShot = false;
    // Handle set by Initialize or SwitchNetworks; 0 stands for none, as currentBaudKbit reads it.
    uint32_t currentNetwork = 0;
    TransmitCallback transmitCallback = nullptr;
    void* transmitUser = nullptr;
    std::vector<NetworkInfo> networks;
    // Only ever counts up, so a deleted network's handle is never handed out again.
    uint32_t nextNetworkHandle = kBuiltInNetwork + 1;
    using ListenerList = std::vector<std::shared_ptr<ListenerEntry>>;
    // Replaced as a whole on attach and detach, so that a delivery takes it without copying.
    std::shared_ptr<const ListenerList> listeners = std::make_shared<const ListenerList>();
    // Ids start at 1 and are never reused, so a stale id given to detach finds nothing.
    ListenerId nextListenerId = 1;

    // The bus starts with one network named TestNet at 500 kbit, handle 1; DeleteNetwork may
    // remove it like any other.
    Impl() {
        NetworkInfo builtIn{};
        ostrel::platform::copyField(builtIn.name, DRN_NETWORK_NAME_CHARS, u"TestNet");
        builtIn.networkHandle = kBuiltInNetwork;
        builtIn.baudKbit = 500;
        networks.push_back(builtIn);
    }

    // Caller holds `mutex`.
    void queueReceived(const CANFrame& frame) {
        // Under capacity pressure the front (oldest) frame is dropped, not the new one.
        received.push_back(frame);
        if (received.size() > kReceiveCapacity) {
            received.pop_front();
        }
    }

    // The pointer points into `networks` and dies with the next push_back or erase, so it is used
    // only while `mutex` is still held.
    NetworkInfo* findNetwork(uint32_t handle) {
        const auto it = std::find_if(networks.begin(), networks.end(),
                                     [handle](const NetworkInfo& n) { return n.networkHandle == handle; });
        return it == networks.end() ? nullptr : &*it;
    }

    void deliver(const CANFrame& frame);
};

namespace {

// Listener entries whose call runs on this thread (a listener may transmit, which delivers again).
thread_local std::vector<const TestBus::Impl::ListenerEntry*> tRunningListeners;

// Guards gActiveBus and gReplacedFill together, so install and removal are seen whole.
std::mutex gInstallMutex;
std::shared_ptr<TestBus::Impl> gActiveBus;
DriverFill gReplacedFill = nullptr;

// Returns a copy of the shared pointer, so the caller keeps the Impl alive for the length of its
// call even if the TestBus goes meanwhile.
std::shared_ptr<TestBus::Impl> activeBus() {
    std::lock_guard lock(gInstallMutex);
    return gActiveBus;
}

// ---- The driver's operations over the active bus ----

void busStatus(uint32_t* status, ResultBlock* result) {
    const auto bus = activeBus();
    if (!bus) {
        return unavailableDriverOps().Status(status, result);
    }
    {
        std::lock_guard lock(bus->mutex);
        if (status != nullptr) {
            *status = bus->status;
        }
    }
    setResult(result, DRN_OK);
}

// Sets the flag under the bus lock and then notifies through the engine clock, so that a Receive
// waiting on a simulated clock is woken as well.
void busWakeReceive() {
    if (const auto bus = activeBus()) {
        {
            std::lock_guard lock(bus->mutex);
            bus->wakeRequested = true;
        }
        engineClock().notify(bus->changed);
    }
}

void busReceive(uint32_t* id, uint8_t* length, uint8_t* extended, uint8_t* remote, uint8_t* errorFrame,
                uint8_t* data, uint32_t* timeMs, uint32_t* timeMsOverflow, uint32_t* timeUs, ResultBlock* result) {
    const auto bus = activeBus();
    if (!bus) {
        return unavailableDriverOps().Receive(id, length, extended, remote, errorFrame, data, timeMs,
                                              timeMsOverflow, timeUs, result);
    }
    // Zero-filled so that an early return leaves nothing stale in `frame`.
    CANFrame frame{};
    {
        // While a request runs the engine looks at its time-outs every millisecond (as a busy bus
        // would wake it); a wait on a simulated clock then ends at every step.
        const uint32_t waitMs = engineRequestPending() ? 1 : kReceiveWaitMs;
        std::unique_lock lock(bus->mutex);
        const bool ready = engineClock().waitFor(lock, bus->changed, waitMs,
                                                 [&] { return !bus->received.empty() || bus->wakeRequested; });
        // A wake ends just the one wait it finds: the flag is cleared whether a frame came or not,
        // and a wake with an empty queue answers DRN_NO_FRAME.
        bus->wakeRequested = false;
        if (!ready || bus->received.empty()) {
            lock.unlock();
            setResult(result, DRN_NO_FRAME);
            return;
        }
        frame = bus->received.front();
        bus->received.pop_front();
    }
    *id = frame.id;
    *length = frame.length;
    *extended = (frame.flags & DRN_FLAG_EXTENDED) ? 1 : 0;
    *remote = (frame.flags & DRN_FLAG_REMOTE) ? 1 : 0;
    *errorFrame = (frame.flags & DRN_FLAG_ERROR) ? 1 : 0;
    // At most 8 bytes: inject clamps the length and Transmit refuses longer frames.
    std::memcpy(data, frame.data, frame.length);  // bytes behind `length` stay as the caller had them
    *timeMs = frame.timeMs;
    *timeMsOverflow = frame.timeMsOverflow;
    *timeUs = frame.timeUs;
    setResult(result, DRN_OK);
}

// Also undoes a Close, so transmits go out again.
int32_t busInitDriver() {
    if (const auto bus = activeBus()) {
        std::lock_guard lock(bus->mutex);
        ++bus->counters.initDriver;
        bus->closed = false;
    }
    return DRN_OK;
}

// Stops the engine only when the bus was initialized, outside the bus lock; `closed` is set after
// the engine has stopped, so transmits until then still go out.
void busClose() {
    const auto bus = activeBus();
    if (!bus) {
        return;
    }
    bool wasInitialized = false;
    {
        std::lock_guard lock(bus->mutex);
        ++bus->counters.close;
        wasInitialized = bus->initialized;
        bus->initialized = false;
    }
    if (wasInitialized) {
        engineStop();
        std::lock_guard lock(bus->mutex);
        bus->closed = true;
    }
}

// Counted as a CloseDriver and, in addition, as a Close, since it goes through busClose.
void busCloseDriver() {
    if (const auto bus = activeBus()) {
        std::lock_guard lock(bus->mutex);
        ++bus->counters.closeDriver;
    }
    busClose();
}

// Reports success without recording anything.
int32_t busAddNetworksToHardware(uint32_t, uint32_t, uint32_t, uint32_t) { return 1; }

void busGetCurrentTime(CANTimeStamp* time) {
    if (time == nullptr) {
        return;
    }
    // Stamped through the same helper as frames, so the time matches the stamps of received and
    // sent frames.
    CANFrame now{};
    stamp(now);
    *time = CANTimeStamp{now.timeMs, 0, now.timeUs};
}

// There is exactly one piece of hardware, handle kHardwareHandle.
int32_t busEnumerateHardware(HardwareInfo* hardware, int32_t maxCount) {
    if (hardware == nullptr || maxCount < 1) {
        return 0;
    }
    hardware[0] = HardwareInfo{};
    ostrel::platform::copyField(hardware[0].name, DRN_HARDWARE_NAME_CHARS, u"TestBus");
    hardware[0].hardwareHandle = kHardwareHandle;
    return 1;
}

// Copies at most `maxCount` networks in their order of addition; any other hardware handle has
// none.
int32_t busEnumerateNetworks(NetworkInfo* networks, int32_t maxCount, uint32_t hardwareHandle) {
    const auto bus = activeBus();
    if (!bus || networks == nullptr || maxCount < 1 || hardwareHandle != kHardwareHandle) {
        return 0;
    }
    std::lock_guard lock(bus->mutex);
    const auto count = std::min<std::size_t>(static_cast<std::size_t>(maxCount), bus->networks.size());
    std::copy_n(bus->networks.begin(), count, networks);
    return static_cast<int32_t>(count);
}

// The name is cut at DRN_NETWORK_NAME_CHARS characters; the new handle is returned, or -1 when the
// bus, name, baud rate or hardware does not fit.
int32_t busAddNetwork(const char16_t* name, uint32_t baudKbit, uint32_t hardwareHandle) {
    const auto bus = activeBus();
    if (!bus || name == nullptr || baudKbit == 0 || hardwareHandle != kHardwareHandle) {
        return -1;
    }
    NetworkInfo network{};
    const std::size_t length = std::min<std::size_t>(ostrel::platform::u16len(name), DRN_NETWORK_NAME_CHARS);
    ostrel::platform::copyField(network.name, DRN_NETWORK_NAME_CHARS, std::u16string_view(name, length));
    network.baudKbit = baudKbit;
    std::lock_guard lock(bus->mutex);
    network.networkHandle = bus->nextNetworkHandle++;
    bus->networks.push_back(network);
    return static_cast<int32_t>(network.networkHandle);
}

int32_t busDeleteNetwork(uint32_t networkHandle) {
    const auto bus = activeBus();
    if (!bus) {
        return DRN_DELETE_FAILED;
    }
    std::lock_guard lock(bus->mutex);
    // Only the network in use by an initialized bus is protected; once closed, the current network
    // may be deleted and `currentNetwork` is left pointing at nothing.
    if (bus->initialized && bus->currentNetwork == networkHandle) {
        return DRN_NETWORK_IN_USE;
    }
    const auto it = std::find_if(bus->networks.begin(), bus->networks.end(),
                                 [networkHandle](const NetworkInfo& n) { return n.networkHandle == networkHandle; });
    if (it == bus->networks.end()) {
        return DRN_DELETE_FAILED;
    }
    bus->networks.erase(it);
    return DRN_OK;
}

int32_t busGetBaudrate(uint32_t networkHandle) {
    const auto bus = activeBus();
    if (!bus) {
        return 0;
    }
    std::lock_guard lock(bus->mutex);
    const NetworkInfo* network = bus->findNetwork(networkHandle);
    return network ? static_cast<int32_t>(network->baudKbit) : 0;
}

// Counted even when it fails; an unknown network fails without touching the engine.
void busInitialize(uint32_t networkHandle, const char16_t*, uint32_t, uint32_t, ResultBlock* result) {
    const auto bus = activeBus();
    if (!bus) {
        setResult(result, DRN_NOT_INITIALIZED, kHardwareNotInitialized);
        return;
    }
    {
        std::lock_guard lock(bus->mutex);
        ++bus->counters.initialize;
        if (bus->findNetwork(networkHandle) == nullptr) {
            setResult(result, DRN_NOT_INITIALIZED, u"Failed to configure can bus");
            return;
        }
        // A second Initialize only moves the bus to the given network; the engine is not started
        // again.
        if (bus->initialized) {
            bus->currentNetwork = networkHandle;
            setResult(result, DRN_OK);
            return;
        }
        bus->initialized = true;
        bus->closed = false;
        bus->currentNetwork = networkHandle;
    }
    // Started outside the bus lock; if the start fails, `initialized` is set back so a later
    // Initialize tries again.
    if (!engineStart()) {
        std::lock_guard lock(bus->mutex);
        bus->initialized = false;
        setResult(result, DRN_NOT_INITIALIZED, u"Failed to configure can bus");
        return;
    }
    setResult(result, DRN_OK);
}

void busSwitchNetworks(int32_t connect, uint32_t networkHandle, ResultBlock* result) {
    const auto bus = activeBus();
    // Any other `connect` value returns with `result` left as it was.
    if (!bus || (connect != 0 && connect != 1)) {
        return;
    }
    std::lock_guard lock(bus->mutex);
    if (connect == 1 && bus->findNetwork(networkHandle) == nullptr) {
        setResult(result, DRN_NOT_INITIALIZED,
                  u"Failed to connect to the network (switch network - general). Please restart the application");
        return;
    }
    // Disconnect (connect 0) takes the handle without checking it exists.
    bus->currentNetwork = networkHandle;
    setResult(result, DRN_OK);
}

void busReset() {
    if (const auto bus = activeBus()) {
        std::lock_guard lock(bus->mutex);
        ++bus->counters.reset;
    }
}

// Returns 1 whenever a bus is installed, 0 otherwise.
int32_t busErrorFrames(int32_t on) {
    const auto bus = activeBus();
    if (!bus) {
        return 0;
    }
    std::lock_guard lock(bus->mutex);
    bus->errorFrames = on != 0;
    return 1;
}

void busOneShot(int32_t on) {
    if (const auto bus = activeBus()) {
        std::lock_guard lock(bus->mutex);
        bus->oneShot = on != 0;
    }
}

void busSelfReceive(int32_t on, ResultBlock* result) {
    if (const auto bus = activeBus()) {
        std::lock_guard lock(bus->mutex);
        bus->selfReceive = on != 0;
    }
    setResult(result, DRN_OK);
}

int32_t busSelfReceiving() {
    const auto bus = activeBus();
    // An empty lock when no bus is installed, so there is nothing to read and the answer is 0.
    std::unique_lock lock = bus ? std::unique_lock(bus->mutex) : std::unique_lock<std::mutex>();
    return bus && bus->selfReceive ? 1 : 0;
}

int32_t busIsNetworkFunctional() {
    const auto bus = activeBus();
    if (!bus) {
        return 0;
    }
    std::lock_guard lock(bus->mutex);
    return bus->initialized ? 1 : 0;
}

void busTransmit(uint32_t id, uint8_t length, const uint8_t* data, int32_t extended, int32_t remote,
                 int32_t errorFrame, ResultBlock* result) {
    const auto bus = activeBus();
    if (!bus) {
        return unavailableDriverOps().Transmit(id, length, data, extended, remote, errorFrame, result);
    }
    // Checked before the bus lock; a longer frame is neither logged nor delivered.
    if (length > 8) {
        setResult(result, DRN_BAD_PARAMETERS);
        return;
    }
    CANFrame frame{};
    frame.id = id;
    frame.length = length;
    frame.flags = static_cast<uint8_t>((extended ? DRN_FLAG_EXTENDED : 0) | (remote ? DRN_FLAG_REMOTE : 0) |
                                       (errorFrame ? DRN_FLAG_ERROR : 0));
    if (data != nullptr) {
        std::memcpy(frame.data, data, length);
    }
    TransmitCallback callback = nullptr;
    void* user = nullptr;
    bool echoed = false;
    {
        std::unique_lock lock(bus->mutex);
        if (bus->closed) {
            lock.unlock();
            setResult(result, DRN_TRANSMIT_ERROR, u"Transmit error");
            return;
        }
        if (bus->failure) {
            // Copied before the count goes down, since the last failing transmit resets the
            // optional it came from.
            const TestBus::Impl::Failure failure = *bus->failure;
            if (bus->failure->remaining > 0 && --bus->failure->remaining == 0) {
                bus->failure.reset();
            }
            lock.unlock();
            setResult(result, failure.code, failure.message);
            return;
        }
        // Stamped under the lock, so frames enter the sent log in the order of their stamps.
        stamp(frame);
        bus->sentLog.push_back(frame);
        if (bus->selfReceive) {
            bus->queueReceived(frame);
            echoed = true;
        }
        callback = bus->transmitCallback;
        user = bus->transmitUser;
    }
    // A wait for a frame is woken through the library's clock; one for the sent log needs no more.
    if (echoed) {
        engineClock().notify(bus->changed);
    } else {
        bus->changed.notify_all();
    }
    // The result is set before the listeners run; a listener that transmits runs this function
    // again on the same thread, outside the lock.
    setResult(result, DRN_OK);
    bus->deliver(frame);
    if (callback != nullptr) {
        // The callback gets a copy with all three time fields zeroed, while the log and the
        // listeners see the stamped frame.
        CANFrame untimed = frame;
        untimed.timeMs = 0;
        untimed.timeMsOverflow = 0;
        untimed.timeUs = 0;
        callback(&untimed, user);
    }
}

void busSetTransmitCallback(TransmitCallback callback, void* user) {
    if (const auto bus = activeBus()) {
        std::lock_guard lock(bus->mutex);
        bus->transmitCallback = callback;
        bus->transmitUser = user;
    }
}

// The table handed to replaceDriverFill, so the library's ServerClient driver is built from these
// operations.
void fillTestBusOps(DriverOps& ops) {
    ops = DriverOps{
        .Status = busStatus,
        .Receive = busReceive,
        .InitDriver = busInitDriver,
        .CloseDriver = busCloseDriver,
        .AddNetworksToHardware = busAddNetworksToHardware,
        .GetCurrentTime = busGetCurrentTime,
        .EnumerateHardware = busEnumerateHardware,
        .EnumerateNetworks = busEnumerateNetworks,
        .AddNetwork = busAddNetwork,
        .DeleteNetwork = busDeleteNetwork,
        .GetBaudrate = busGetBaudrate,
        .Initialize = busInitialize,
        .SwitchNetworks = busSwitchNetworks,
        .Close = busClose,
        .Reset = busReset,
        .ErrorFrames = busErrorFrames,
        .OneShot = busOneShot,
        .SelfReceive = busSelfReceive,
        .IsNetworkFunctional = busIsNetworkFunctional,
        .Transmit = busTransmit,
        .SetTransmitCallback = busSetTransmitCallback,
        .WakeReceive = busWakeReceive,
        .SelfReceiving = busSelfReceiving,
    };
}

} // namespace

// Takes the list as it stands and marks each entry in flight under one lock, so a detach that
// comes later waits for this delivery; an entry detached since is skipped but still released.
void TestBus::Impl::deliver(const CANFrame& frame) {
    std::shared_ptr<const ListenerList> targets;
    {
        std::lock_guard lock(mutex);
        targets = listeners;
        for (const auto& entry : *targets) {
            ++entry->inFlight;
        }
    }
    for (const auto& entry : *targets) {
        bool call = false;
        {
            std::lock_guard lock(mutex);
            call = !entry->detached;
        }
        if (call) {
            tRunningListeners.push_back(entry.get());
            try {
                entry->listener(frame);
            } catch (...) {
                // A failing device must not take the transmitting thread down.
            }
            tRunningListeners.pop_back();
        }
        {
            std::lock_guard lock(mutex);
            --entry->inFlight;
        }
        // Notified after every entry, so a detach waiting on it rechecks its count.
        changed.notify_all();  // a detach waiting for the call; nothing to receive came of it
    }
}

// Throws when a TestBus already exists; otherwise installs this bus and keeps the replaced fill to
// restore later.
TestBus::TestBus() : impl_(std::make_shared<Impl>()) {
    std::lock_guard lock(gInstallMutex);
    if (gActiveBus) {
        throw std::logic_error("only one TestBus may exist at a time");
    }
    gActiveBus = impl_;
    gReplacedFill = replaceDriverFill(DriverKind::ServerClient, fillTestBusOps);
}

// Stops the library only when the driver in use is this bus's, then restores the replaced fill and
// removes the bus; a driver call still running keeps its own copy of Impl.
TestBus::~TestBus() {
    const auto driver = currentDriver();
    if (driver && driver->ops.Transmit == busTransmit) {
        stopLibrary();
    }
    std::lock_guard lock(gInstallMutex);
    (void)replaceDriverFill(DriverKind::ServerClient, gReplacedFill);
    gReplacedFill = nullptr;
    gActiveBus.reset();
}

// Copies the list and replaces it whole, so deliveries running on an older list are not disturbed.
TestBus::ListenerId TestBus::attach(Listener listener) {
    auto entry = std::make_shared<Impl::ListenerEntry>();
    entry->listener = std::move(listener);
    std::lock_guard lock(impl_->mutex);
    entry->id = impl_->nextListenerId++;
    auto listeners = std::make_shared<Impl::ListenerList>(*impl_->listeners);
    listeners->push_back(entry);
    impl_->listeners = std::move(listeners);
    return entry->id;
}

void TestBus::detach(ListenerId id) {
    std::unique_lock lock(impl_->mutex);
    auto listeners = std::make_shared<Impl::ListenerList>(*impl_->listeners);
    const auto it = std::find_if(listeners->begin(), listeners->end(), [id](const auto& e) { return e->id == id; });
    // An unknown or already detached id returns at once.
    if (it == listeners->end()) {
        return;
    }
    const std::shared_ptr<Impl::ListenerEntry> entry = *it;
    listeners->erase(it);
    impl_->listeners = std::move(listeners);
    entry->detached = true;
    // Calls of this listener that run on this very thread (it detaches itself) cannot be waited for.
    const auto own = std::count(tRunningListeners.begin(), tRunningListeners.end(), entry.get());
    (void)impl_->changed.wait_for(lock, kDetachWaitLimit, [&] { return entry->inFlight <= own; });
}

// With the monotonic clock it is the platform's microseconds; with any other clock it is nowMs
// times 1000, so the microsecond part is always 0.
uint64_t TestBus::nowUs() {
    EngineClock& clock = engineClock();
    return &clock == &monotonicClock() ? ostrel::platform::monotonicUs() : uint64_t{clock.nowMs()} * 1000;
}

void TestBus::inject(const CANFrame& frame) {
    inject(frame, nowUs());
}

// Lengths above 8 are cut to 8, and the frame is stamped with `atUs`, not with the time it is
// queued.
void TestBus::inject(const CANFrame& frame, uint64_t atUs) {
    CANFrame arrived = frame;
    arrived.length = std::min<uint8_t>(arrived.length, 8);
    stamp(arrived, atUs);
    {
        std::lock_guard lock(impl_->mutex);
        impl_->queueReceived(arrived);
    }
    engineClock().notify(impl_->changed);
}

std::vector<CANFrame> TestBus::sent() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->sentLog;
}

void TestBus::clearSent() {
    std::lock_guard lock(impl_->mutex);
    impl_->sentLog.clear();
}

// Waits in real time on the bus's condition, not on the engine clock; Transmit notifies it on both
// of its paths.
bool TestBus::waitForSent(std::size_t count, uint32_t timeoutMs) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                   [&] { return impl_->sentLog.size() >= count; });
}

std::size_t TestBus::pendingReceive() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received.size();
}

void TestBus::setSelfReceive(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->selfReceive = on;
}

bool TestBus::selfReceive() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->selfReceive;
}

// A count of 0 clears the failure, a negative count fails until cleared, and a positive one fails
// that many transmits.
void TestBus::setTransmitFailure(int32_t code, std::u16string_view message, int count) {
    std::lock_guard lock(impl_->mutex);
    if (count == 0) {
        impl_->failure.reset();
        return;
    }
    impl_->failure = Impl::Failure{code, std::u16string(message), count};
}

void TestBus::clearTransmitFailure() {
    std::lock_guard lock(impl_->mutex);
    impl_->failure.reset();
}

void TestBus::setStatus(uint32_t status) {
    std::lock_guard lock(impl_->mutex);
    impl_->status = status;
}

TestBus::Counters TestBus::counters() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->counters;
}

uint32_t TestBus::currentNetwork() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->currentNetwork;
}

// 0 when no network is current or the current one has been deleted.
uint32_t TestBus::currentBaudKbit() const {
    std::lock_guard lock(impl_->mutex);
    const NetworkInfo* network = impl_->currentNetwork != 0 ? impl_->findNetwork(impl_->currentNetwork) : nullptr;
    return network != nullptr ? network->baudKbit : 0;
}

bool TestBus::initialized() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->initialized;
}

bool TestBus::errorFrames() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->errorFrames;
}

bool TestBus::oneShot() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->oneShot;
}

} // namespace drennic
