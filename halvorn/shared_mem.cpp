/*
 * The server's end of the transport: Construct opens the shared objects and resets them to their
 * start-up state, then one polling thread calls Poll, which drains whichever of the send or
 * command rings was signalled and hands each entry to the registered handler. Handlers are copied
 * under handlersLock_ and called with no lock held. Responses go out on the response ring, and
 * frames go out on the receive ring. Failed writes are logged and reported as false.
 */
#include "shared_mem.h"

#include "platform/clock.h"

#include <cstring>

namespace ostrel::halvorn {

// The fields before processId take exactly as many bytes as a CANFrame, so the two layouts agree
// up to the process id.
static_assert(sizeof(CANFrame) == offsetof(ServerFrame, processId), "a ServerFrame starts with a CANFrame");

ServerFrame toServerFrame(const CANFrame& frame, uint32_t processId) noexcept {
    ServerFrame out{};
    out.timeMs = frame.timeMs;
    out.timeMsOverflow = frame.timeMsOverflow;
    out.timeUs = frame.timeUs;
    out.id = frame.id;
    out.length = frame.length;
    out.flags = frame.flags;
    std::memcpy(out.data, frame.data, sizeof out.data);
    out.processId = processId;
    return out;
}

// The process id is dropped; everything else is copied field by field.
CANFrame toCanFrame(const ServerFrame& frame) noexcept {
    CANFrame out{};
    out.timeMs = frame.timeMs;
    out.timeMsOverflow = frame.timeMsOverflow;
    out.timeUs = frame.timeUs;
    out.id = frame.id;
    out.length = frame.length;
    out.flags = frame.flags;
    std::memcpy(out.data, frame.data, sizeof out.data);
    return out;
}

std::unique_ptr<SharedMem> SharedMem::Construct(ServerLog& log) {
    auto objects = TransportObjects::open();
    if (!objects) return nullptr;
    // The start-up state wins over whatever the block held before.
    objects->initialise();
    // The constructor is private, so make_unique cannot reach it.
    return std::unique_ptr<SharedMem>(new SharedMem(log, std::move(objects)));
}

// The readers take their rings from objects_, which must already hold the moved-in objects; this
// relies on objects_ being declared before both readers.
SharedMem::SharedMem(ServerLog& log, std::unique_ptr<TransportObjects> objects)
    : log_(log),
      objects_(std::move(objects)),
      commandReader_(objects_->commandRing()),
      sendReader_(objects_->sendRing()) {}

SharedMem::~SharedMem() = default;

void SharedMem::SetCommandCallback(CommandHandler handler, void* user) {
    // Handler and user pointer change together under the lock, so a drain never pairs one handler
    // with another's user pointer.
    std::lock_guard lock(handlersLock_);
    commandHandler_ = handler;
    commandUser_ = user;
}

void SharedMem::SetFrameCallback(FrameHandler handler, void* user) {
    std::lock_guard lock(handlersLock_);
    frameHandler_ = handler;
    frameUser_ = user;
}

SharedMem::PollResult SharedMem::Poll(uint32_t timeoutMs) {
    // The send event comes first: frames are not kept waiting behind a burst of commands.
    switch (platform::waitForEither(objects_->sendEvent(), objects_->commandEvent(), timeoutMs)) {
    // Result 0 is the send event and 1 the command event; any other result is reported as
    // TimedOut.
    case 0:
        drainSendRing();
        return PollResult::SendRingDrained;
    case 1:
        drainCommandRing();
        return PollResult::CommandRingDrained;
    default:
        return PollResult::TimedOut;
    }
}

void SharedMem::drainSendRing() {
    for (;;) {
        ServerFrame entry{};
        const RingRead r = sendReader_.read(entry);
        // Losses are logged before the status check, so they are reported even when the read
        // yields no entry.
        if (r.lost != 0) log_.Print("Send ring overrun - %lu frames lost\n", static_cast<unsigned long>(r.lost));
        if (r.status != RingReadStatus::Entry) return;
        FrameHandler handler;
        void* user;
        {
            std::lock_guard lock(handlersLock_);
            handler = frameHandler_;
            user = frameUser_;
        }
        // The call runs outside handlersLock_, so a handler may call SetFrameCallback without
        // deadlocking on the non-recursive mutex.
        if (handler != nullptr) handler(entry, user);
    }
}

void SharedMem::drainCommandRing() {
    for (;;) {
        // The same member record is reused for every read, so the handler's reference holds only
        // until the next entry overwrites it.
        const RingRead r = commandReader_.read(commandRecord_);
        if (r.lost != 0) log_.Print("Command ring overrun - %lu commands lost\n", static_cast<unsigned long>(r.lost));
        if (r.status != RingReadStatus::Entry) return;
        CommandHandler handler;
        void* user;
        {
            std::lock_guard lock(handlersLock_);
            handler = commandHandler_;
            user = commandUser_;
        }
        if (handler != nullptr) handler(commandRecord_, user);
    }
}

bool SharedMem::SendResponse(const ServerCommand& entry) {
    const RingWriteResult r = objects_->responseRing().write(entry);
    switch (r) {
    case RingWriteResult::Written:
        log_.Print("Sending response %2.2X at %lu\n", static_cast<unsigned>(entry.code),
                   static_cast<unsigned long>(platform::tickMs()));
        return true;
    case RingWriteResult::Rejected:
        log_.Print("Response %2.2X not sent - length %ld\n", static_cast<unsigned>(entry.code),
                   static_cast<long>(entry.length));
        return false;
    // Any other write result is reported as the ring not being available.
    default:
        log_.Print("Response %2.2X dropped - response ring not available\n", static_cast<unsigned>(entry.code));
        return false;
    }
}

bool SharedMem::writeFrame(const ServerFrame& frame) {
    const RingWriteResult r = objects_->receiveRing().write(frame);
    if (r == RingWriteResult::Written) return true;
    if (r == RingWriteResult::Rejected) {
        log_.Print("Frame %lX with length %u not passed on\n", static_cast<unsigned long>(frame.id),
                   static_cast<unsigned>(frame.length));
    } else {
        log_.Print("Frame %lX dropped - receive ring not available\n", static_cast<unsigned long>(frame.id));
    }
    return false;
}

// The frame's process id is kept, unlike PutReceivedFrame, which writes 0 to mark a frame from the
// bus.
bool SharedMem::BroadcastFrame(const ServerFrame& frame) { return writeFrame(frame); }

bool SharedMem::PutReceivedFrame(const CANFrame& frame) { return writeFrame(toServerFrame(frame, 0)); }

void SharedMem::SetCurrentNetwork(uint32_t handle) { objects_->setCurrentNetwork(handle); }

uint32_t SharedMem::currentNetwork() const { return objects_->currentNetwork(); }

} // namespace ostrel::halvorn
