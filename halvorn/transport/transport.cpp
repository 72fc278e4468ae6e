/*
 * Opens the objects a server and its clients share (four named mutexes, four events and two shared
 * memory blocks) and lays four rings over them, each pairing a region of the server block with its
 * restart record, stamps, mutex and event. initialise resets the rings for a new server start and
 * counts it. A RingClient opens the same objects, stamps its process id on each command and frame
 * it writes, and reads responses and received frames through its own readers. The server block
 * also carries the current network handle; the ring state block carries the start count and the
 * server's PID namespace.
 */
#include "halvorn/transport.h"

#include "platform/clock.h"

#include <algorithm>

#include <sys/stat.h>

namespace ostrel::halvorn {

namespace {
using platform::EventReset;
using platform::NamedEvent;
using platform::NamedMutex;
} // namespace

std::unique_ptr<TransportObjects> TransportObjects::open(platform::OpenFailure* failure) {
    platform::OpenFailure ignored = platform::OpenFailure::None;
    // why refers to the caller's failure slot, or to a local one when none is given, so each
    // lambda below tests and sets one variable.
    platform::OpenFailure& why = failure != nullptr ? *failure : ignored;
    Objects o;
    // Mutexes, then events, then the block, as the server has always created them. The first that
    // fails says why.
    const auto mutex = [&why](const char* name) {
        // Once any open has failed, the rest are skipped and return null, so why keeps the first
        // reason.
        return why == platform::OpenFailure::None ? NamedMutex::open(name, &why) : nullptr;
    };
    const auto event = [&why](const char* name, EventReset reset) {
        return why == platform::OpenFailure::None ? NamedEvent::open(name, reset, false, &why) : nullptr;
    };
    const auto memory = [&why](const char* name, std::size_t size) {
        return why == platform::OpenFailure::None ? platform::SharedMemory::open(name, size, &why) : nullptr;
    };
    // Reset because the caller's slot may still hold an earlier failure, which would make every
    // lambda skip.
    why = platform::OpenFailure::None;
    o.commandMutex = mutex(kCommandMutexName);
    o.responseMutex = mutex(kResponseMutexName);
    o.sendMutex = mutex(kSendMutexName);
    o.receiveMutex = mutex(kReceiveMutexName);
    // Command and send events reset automatically and response and receive events manually; the
    // constructor pairs the first two with RingSignal::Set and the others with RingSignal::Pulse.
    o.commandEvent = event(kCommandEventName, EventReset::Automatic);
    o.responseEvent = event(kResponseEventName, EventReset::Manual);
    o.sendEvent = event(kSendEventName, EventReset::Automatic);
    o.receiveEvent = event(kReceiveEventName, EventReset::Manual);
    o.memory = memory(kMemoryName, sizeof(ServerBlock));
    o.ringState = memory(kRingStateName, sizeof(RingStateBlock));
    if (why != platform::OpenFailure::None) return nullptr;
    // A block smaller than its layout, or one with no mapping, is refused as Failed rather than
    // cast, since the constructor reads its fields directly.
    if (o.memory->size() < sizeof(ServerBlock) || o.memory->data() == nullptr ||
        o.ringState->size() < sizeof(RingStateBlock) || o.ringState->data() == nullptr) {
        why = platform::OpenFailure::Failed;
        return nullptr;
    }
    return std::unique_ptr<TransportObjects>(new TransportObjects(std::move(o)));
}

const char* TransportObjects::objectOfAnotherFormat() {
    // Opened without creating anything: an event's look reads the header the objects have in common.
    for (const char* name : {kCommandMutexName, kResponseMutexName, kSendMutexName, kReceiveMutexName, kCommandEventName,
                             kResponseEventName, kSendEventName, kReceiveEventName, kMemoryName, kRingStateName,
                             kRunningEventName}) {
        // Returns the first name, in this list's order, that the platform reports as being of
        // another format; null when it reports none.
        if (platform::namedObjectOfAnotherFormat(name)) return name;
    }
    return nullptr;
}

// block_ and state_ read memory_ and ringState_, and the rings read all of these, so each member
// must stay declared after the ones its initialiser uses, because members are built in declaration
// order.
TransportObjects::TransportObjects(Objects o)
    : commandMutex_(std::move(o.commandMutex)),
      responseMutex_(std::move(o.responseMutex)),
      sendMutex_(std::move(o.sendMutex)),
      receiveMutex_(std::move(o.receiveMutex)),
      commandEvent_(std::move(o.commandEvent)),
      responseEvent_(std::move(o.responseEvent)),
      sendEvent_(std::move(o.sendEvent)),
      receiveEvent_(std::move(o.receiveEvent)),
      memory_(std::move(o.memory)),
      ringState_(std::move(o.ringState)),
      block_(static_cast<ServerBlock*>(memory_->data())),
      state_(static_cast<RingStateBlock*>(ringState_->data())),
      commandRing_(block_->commandRing, state_->commandRing, state_->commandStamps, *commandMutex_, *commandEvent_,
                   RingSignal::Set),
      responseRing_(block_->responseRing, state_->responseRing, state_->responseStamps, *responseMutex_,
                    *responseEvent_, RingSignal::Pulse),
      sendRing_(block_->sendRing, state_->sendRing, state_->sendStamps, *sendMutex_, *sendEvent_, RingSignal::Set),
      receiveRing_(block_->receiveRing, state_->receiveRing, state_->receiveStamps, *receiveMutex_, *receiveEvent_,
                   RingSignal::Pulse) {}

TransportObjects::~TransportObjects() {
    // The block and the restart records first, then the events, then the mutexes.
    block_ = nullptr;
    state_ = nullptr;
    // This is the exact reverse of the order in which open created them.
    ringState_.reset();
    memory_.reset();
    receiveEvent_.reset();
    sendEvent_.reset();
    responseEvent_.reset();
    commandEvent_.reset();
    receiveMutex_.reset();
    sendMutex_.reset();
    responseMutex_.reset();
    commandMutex_.reset();
}

uint32_t TransportObjects::currentNetwork() const noexcept {
    return ring_detail::loadIndex(block_->currentNetwork);
}

void TransportObjects::setCurrentNetwork(uint32_t handle) noexcept { ring_detail::storeIndex(block_->currentNetwork, handle); }

uint32_t TransportObjects::serverStarts() const noexcept { return ring_detail::loadIndex(state_->serverStarts); }

uint64_t TransportObjects::serverPidNamespace() const noexcept {
    // The acquire load pairs with the release store in initialise.
    return ring_detail::shared(state_->serverPidNamespace).load(std::memory_order_acquire);
}

uint64_t TransportObjects::ownPidNamespace() noexcept {
    struct stat info {};
    // The inode of the PID namespace link identifies the namespace; 0 when it cannot be read.
    return ::stat("/proc/self/ns/pid", &info) == 0 ? static_cast<uint64_t>(info.st_ino) : 0;
}

void TransportObjects::initialise() {
    setCurrentNetwork(0);
    // Recorded so that clients can compare it with their own through serverInOurPidNamespace.
    ring_detail::shared(state_->serverPidNamespace).store(ownPidNamespace(), std::memory_order_release);
    commandRing_.restart();
    responseRing_.restart();
    sendRing_.restart();
    receiveRing_.restart();
    // Last: a client that sees the new count writes into the new rings, never into the old ones.
    ring_detail::storeIndex(state_->serverStarts, serverStarts() + 1);
}

// ---- RingClient ----

std::unique_ptr<RingClient> RingClient::connect(uint32_t processId, platform::OpenFailure* failure) {
    auto objects = TransportObjects::open(failure);
    if (!objects) return nullptr;
    return std::unique_ptr<RingClient>(new RingClient(std::move(objects), processId));
}

RingClient::RingClient(std::unique_ptr<TransportObjects> objects, uint32_t processId)
    : objects_(std::move(objects)),
      processId_(processId),
      responseReader_(objects_->responseRing()),
      receiveReader_(objects_->receiveRing()) {
    // Both readers begin at the ring's write index rather than at its oldest entry.
    responseReader_.startAtWriteIndex();
    receiveReader_.startAtWriteIndex();
}

RingClient::~RingClient() = default;

RingWriteResult RingClient::sendCommand(const ServerCommand& command) {
    // An invalid length is rejected here before the request tag is taken from the command.
    if (!ring_detail::lengthValid(command.length)) return RingWriteResult::Rejected;
    return sendCommand(command.code, command.data, command.length, requestTagOf(command));
}

RingWriteResult RingClient::sendCommand(uint8_t code, const uint8_t* data, int32_t length, uint32_t requestTag) {
    // at is discarded; callers that need the write position use the overload below.
    uint64_t at = 0;
    return sendCommand(code, data, length, requestTag, at);
}

RingWriteResult RingClient::sendCommand(uint8_t code, const uint8_t* data, int32_t length, uint32_t requestTag,
                                        uint64_t& at) {
    // A positive length needs data to copy; a zero length with null data is accepted and sends an
    // empty command.
    if (!ring_detail::lengthValid(length) || (length > 0 && data == nullptr)) return RingWriteResult::Rejected;
    ServerCommand entry;
    entry.code = code;
    putRequestTag(entry, requestTag);
    entry.length = length;
    if (length > 0) std::copy(data, data + length, entry.data);
    // The client's id is stamped on every command whatever the caller passed, and readResponse
    // filters on that id.
    entry.processId = processId_;
    return objects_->commandRing().write(entry, &at);
}

uint32_t RingClient::commandEpoch() const noexcept { return objects_->commandRing().epoch(); }

RingWriteResult RingClient::sendFrame(const ServerFrame& frame) {
    // The frame is copied, so the caller's frame keeps its own process id while the sent copy
    // carries this client's.
    ServerFrame entry = frame;
    entry.processId = processId_;
    return objects_->sendRing().write(entry);
}

RingRead RingClient::readResponse(ServerCommand& out) {
    uint32_t lost = 0;
    // Entries for other clients are skipped, but their losses and restarts still count, and lost
    // sums every read in this call. For example, a read that loses 2 and returns another client's
    // entry, followed by one that loses 1 and returns ours, gives lost 3.
    for (;;) {
        RingRead r = responseReader_.read(out);
        lost += r.lost;
        lostResponses_ += r.lost;
        if (r.restarted) ++restartsSeen_;
        // An entry with process id 0 is accepted by every client.
        if (r.status == RingReadStatus::Entry && out.processId != processId_ && out.processId != 0) {
            continue;  // addressed to another client
        }
        r.lost = lost;
        return r;
    }
}

RingRead RingClient::readReceived(ServerFrame& out) {
    // Frames are not filtered by process id.
    const RingRead r = receiveReader_.read(out);
    lostFrames_ += r.lost;
    if (r.restarted) ++restartsSeen_;
    return r;
}

bool RingClient::receivePending() const noexcept { return receiveReader_.mayHaveEntries(); }

uint32_t RingClient::currentNetwork() const noexcept { return objects_->currentNetwork(); }

uint32_t RingClient::serverStarts() const noexcept { return objects_->serverStarts(); }

bool RingClient::serverInOurPidNamespace() const noexcept {
    const uint64_t server = objects_->serverPidNamespace();
    // A recorded 0 (the server could not read its namespace) counts as ours. If only our own
    // namespace is unreadable, the values differ and the answer is false.
    return server == 0 || server == TransportObjects::ownPidNamespace();
}

} // namespace ostrel::halvorn
