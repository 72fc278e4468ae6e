// The ring discipline shared by the server and its clients, the same for all four rings.
//
// What holds against a program crashed, killed or stopped at any instruction (a client, the server, a
// server replaced under running clients): no reader takes a torn or stale entry, none twice, none out
// of order; a reader that falls a ring behind or crosses a server start counts what it missed; nothing
// waits without a bound; a new server's entries are never taken for an old one's.
// Against bytes written into the shared memory by anybody else: no crash, no access out of bounds and
// bounded work per call, nothing more. Such a ring may deliver garbage or stop until the next server
// start; nothing is repaired (a program that can write there can as well kill the server).
//
// Per ring one word holds the epoch and the count of entries written in it; beside it the count of
// entries all earlier epochs held. Per slot one stamp: the epoch and place of the entry it holds.
// A writer, under the ring's mutex, marks the slot busy, copies its bytes, checks the epoch, stamps the
// slot and moves the count in one compare-and-swap of the word, so a writer stopped across a server start
// publishes nothing. Readers take no lock and so hold up no writer: a reader takes its next place once
// the count has passed it, from the slot stamped with that place, reading the stamp before and after the
// copy (a writer that laps it meanwhile has changed the stamp); a later place in the stamp counts the
// lap. A new server takes the next epoch and adds the old count to the earlier entries.
#pragma once

#include "halvorn/server_block.h"
#include "platform/ipc.h"

#include <algorithm>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <cstring>

namespace ostrel::halvorn {

enum class RingSignal { Set, Pulse };

enum class RingWriteResult {
    Written,
    LockFailed,  // mutex not obtained within 500 ms: entry dropped, no event
    Rejected,    // the entry's length is out of range: nothing copied
    Restarted,   // a new server started the ring while we wrote (or its word is unusable): entry dropped
};

enum class RingReadStatus { Entry, Empty };

struct RingRead {
    RingReadStatus status = RingReadStatus::Empty;
    uint32_t lost = 0;       // entries passed without delivery: lapped, dropped by a server start, garbage
    bool restarted = false;  // the reader followed the ring into a new epoch
};

namespace ring_detail {

[[nodiscard]] inline bool lengthValid(int32_t length) noexcept {
    return length >= 0 && length <= kCommandDataMax;
}
[[nodiscard]] inline bool entryValid(const ServerCommand& entry) noexcept { return lengthValid(entry.length); }
[[nodiscard]] inline bool entryValid(const ServerFrame& entry) noexcept { return entry.length <= kFrameDataMax; }

// Copy into the ring: exactly `length` data bytes of a command.
inline void storeEntry(ServerCommand& slot, const ServerCommand& entry) noexcept {
    slot.code = entry.code;
    std::memcpy(slot.requestTag, entry.requestTag, sizeof slot.requestTag);
    slot.length = entry.length;
    std::memcpy(slot.data, entry.data, static_cast<std::size_t>(entry.length));
    slot.processId = entry.processId;
}
inline void storeEntry(ServerFrame& slot, const ServerFrame& entry) noexcept { slot = entry; }

// Copy out of the ring. The length is read once and checked before any data byte is copied.
[[nodiscard]] inline bool loadEntry(ServerCommand& out, const ServerCommand& slot) noexcept {
    out.code = slot.code;
    std::memcpy(out.requestTag, slot.requestTag, sizeof out.requestTag);
    out.length = std::atomic_ref<int32_t>(const_cast<int32_t&>(slot.length)).load(std::memory_order_relaxed);
    out.processId = slot.processId;
    if (!lengthValid(out.length)) return false;
    std::memcpy(out.data, slot.data, static_cast<std::size_t>(out.length));
    return true;
}
[[nodiscard]] inline bool loadEntry(ServerFrame& out, const ServerFrame& slot) noexcept {
    out = slot;
    return out.length <= kFrameDataMax;
}

template <typename T>
[[nodiscard]] std::atomic_ref<T> shared(const T& word) noexcept {
    return std::atomic_ref<T>(const_cast<T&>(word));
}
[[nodiscard]] inline uint32_t loadIndex(const uint32_t& word) noexcept {
    return shared(word).load(std::memory_order_acquire);
}
inline void storeIndex(uint32_t& word, uint32_t value) noexcept { shared(word).store(value, std::memory_order_release); }

[[nodiscard]] constexpr uint64_t placeOf(uint64_t word) noexcept { return word & (kStampPlaceLimit - 1); }
[[nodiscard]] constexpr uint32_t epochOf(uint64_t word) noexcept { return static_cast<uint32_t>(word >> kStampPlaceBits); }

} // namespace ring_detail

// One ring of the block with its record, stamps, mutex and event. Does not own them. Writing is safe
// from any thread of any process.
template <typename Entry>
class RingChannel {
public:
    RingChannel(ServerRing<Entry>& ring, RingRecord& record, uint64_t* stamps, platform::NamedMutex& mutex,
                platform::NamedEvent& event, RingSignal signal) noexcept
        : ring_(ring), record_(record), stamps_(stamps), mutex_(mutex), event_(event), signal_(signal) {}

    // `stamp`, when given, learns the epoch and place the entry was written at.
    [[nodiscard]] RingWriteResult write(const Entry& entry, uint64_t* stamp = nullptr) {
        if (!ring_detail::entryValid(entry)) return RingWriteResult::Rejected;
        {
            platform::NamedMutexLock lock(mutex_, kRingMutexWaitMs);
            if (!lock.held()) return RingWriteResult::LockFailed;
            const RingWriteResult r = writeLocked(entry, stamp);
            if (r != RingWriteResult::Written) return r;
        }
        if (signal_ == RingSignal::Set) {
            event_.set();
        } else {
            event_.pulse();
        }
        return RingWriteResult::Written;
    }

    // A new server's start: the next epoch, and the old epoch's count added to the earlier entries.
    // Goes ahead without the mutex when a stopped writer holds it beyond the wait: that writer's
    // compare-and-swap then fails, so it publishes nothing.
    void restart() {
        platform::NamedMutexLock lock(mutex_, kRingMutexWaitMs);
        const uint64_t old = word();
        const uint64_t before = earlierWord();
        const uint32_t wordEpoch = ring_detail::epochOf(old);
        const uint32_t earlierEpoch = ring_detail::epochOf(before);
        const uint64_t earlier = earlierEpoch == wordEpoch ? ring_detail::placeOf(before) : 0;
        // Past both epochs and any epoch a slot is stamped in: readers still in one must see a new epoch.
        uint32_t epoch = (static_cast<uint16_t>(earlierEpoch - wordEpoch) < 0x8000 ? earlierEpoch : wordEpoch) + 1;
        std::bitset<std::size_t{1} << (64 - kStampPlaceBits)> used;
        for (uint32_t slot = 0; slot < kRingCapacity; ++slot) {
            used.set(ring_detail::epochOf(ring_detail::shared(stamps_[slot]).exchange(kUnstamped)));
        }
        while (used.test(epoch & 0xFFFF)) ++epoch;
        // The earlier count first: a reader that sees the new word finds it.
        const uint64_t total = std::min(earlier + ring_detail::placeOf(old), kStampPlaceLimit - 1);
        ring_detail::shared(record_.earlier).store(slotStamp(epoch, total), std::memory_order_release);
        ring_detail::shared(record_.word).store(slotStamp(epoch, 0), std::memory_order_release);
        ring_detail::storeIndex(ring_.header.capacity, kRingCapacity);
        ring_detail::storeIndex(ring_.header.writeIndex, 0);
    }

    // The epoch and count of entries written in it.
    [[nodiscard]] uint64_t word() const noexcept { return ring_detail::shared(record_.word).load(std::memory_order_acquire); }
    [[nodiscard]] uint32_t epoch() const noexcept { return ring_detail::epochOf(word()); }
    // The entries all epochs before the one it names held.
    [[nodiscard]] uint64_t earlierWord() const noexcept {
        return ring_detail::shared(record_.earlier).load(std::memory_order_acquire);
    }

    [[nodiscard]] std::atomic_ref<uint64_t> stampAt(uint64_t place) const noexcept {
        return ring_detail::shared(stamps_[place % kRingCapacity]);
    }
    [[nodiscard]] const Entry& entryAt(uint64_t place) const noexcept { return ring_.entries[place % kRingCapacity]; }

    [[nodiscard]] ServerRing<Entry>& ring() noexcept { return ring_; }
    [[nodiscard]] platform::NamedMutex& mutex() noexcept { return mutex_; }
    [[nodiscard]] platform::NamedEvent& event() noexcept { return event_; }

private:
    RingWriteResult writeLocked(const Entry& entry, uint64_t* stampOut) noexcept {
        uint64_t seen = word();
        const uint64_t place = ring_detail::placeOf(seen);
        if (place + 1 >= kStampPlaceLimit) return RingWriteResult::Restarted;  // only garbage reaches the limit
        const auto slot = static_cast<uint32_t>(place % kRingCapacity);
        std::atomic_ref<uint64_t> stamp(stamps_[slot]);
        // Busy first: a reader copying the entry a lap before sees the stamp change.
        stamp.store(kUnstamped, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        ring_detail::storeEntry(ring_.entries[slot], entry);
        if (word() != seen) return RingWriteResult::Restarted;
        const uint64_t written = slotStamp(ring_detail::epochOf(seen), place);
        stamp.store(written, std::memory_order_release);
        if (!ring_detail::shared(record_.word).compare_exchange_strong(seen, seen + 1, std::memory_order_acq_rel)) {
            return RingWriteResult::Restarted;
        }
        ring_detail::storeIndex(ring_.header.writeIndex, static_cast<uint32_t>((place + 1) % kRingCapacity));
        if (stampOut != nullptr) *stampOut = written;
        return RingWriteResult::Written;
    }

    ServerRing<Entry>& ring_;
    RingRecord& record_;
    uint64_t* const stamps_;
    platform::NamedMutex& mutex_;
    platform::NamedEvent& event_;
    RingSignal signal_;
};

// A reader with its own place. One thread at a time uses a reader; it takes no lock.
template <typename Entry>
class RingReader {
public:
    // Starts at place 0 of the ring's epoch now, as the server's readers do after its start.
    explicit RingReader(RingChannel<Entry>& channel) noexcept : channel_(channel) { join(channel.word(), 0); }

    // Starts after the latest entry written now (a connecting client): only later entries are seen.
    void startAtWriteIndex() noexcept {
        const uint64_t word = channel_.word();
        join(word, ring_detail::placeOf(word));
    }

    // Takes the next entry into `out`. A bounded number of looks; Empty may come with entries passed.
    [[nodiscard]] RingRead read(Entry& out) noexcept {
        RingRead result;
        for (int look = 0; look < kLooks; ++look) {
            const uint64_t word = channel_.word();
            if (ring_detail::epochOf(word) != epoch_) {
                if (!follow(word, result)) return result;
                continue;
            }
            const uint64_t count = ring_detail::placeOf(word);
            // The count never moves back in an epoch: behind us, a new server started in our epoch
            // (only after bytes written into the record) and we follow it.
            if (next_ > count) {
                if (!follow(word, result)) return result;
                continue;
            }
            if (next_ == count) return result;
            // Lapped by more than the ring holds: the count says where the oldest entry left may be.
            if (count - next_ > kRingCapacity) pass(result, count - kRingCapacity);
            const uint64_t expected = slotStamp(epoch_, next_);
            const std::atomic_ref<uint64_t> stamp = channel_.stampAt(next_);
            if (stamp.load(std::memory_order_acquire) == expected) {
                const bool valid = ring_detail::loadEntry(out, channel_.entryAt(next_));
                std::atomic_thread_fence(std::memory_order_acquire);
                if (stamp.load(std::memory_order_relaxed) == expected) {
                    ++next_;
                    if (valid) {
                        result.status = RingReadStatus::Entry;
                        return result;
                    }
                    addLost(result, 1);  // a length out of range: only garbage
                    continue;
                }
            }
            // A writer has lapped us since we read the count: a later place in the stamp says how far.
            const uint64_t found = stamp.load(std::memory_order_acquire);
            const uint64_t foundPlace = ring_detail::placeOf(found);
            uint64_t resume = next_ + 1;
            if (ring_detail::epochOf(found) == (epoch_ & 0xFFFF) && foundPlace > next_ &&
                foundPlace % kRingCapacity == next_ % kRingCapacity && foundPlace < count + kRingCapacity) {
                resume = std::max(resume, foundPlace - kRingCapacity + 1);
            }
            pass(result, resume);
        }
        return result;
    }

    // A look: true when the ring may hold an entry this reader has not taken.
    [[nodiscard]] bool mayHaveEntries() const noexcept { return channel_.word() != slotStamp(epoch_, next_); }

    [[nodiscard]] uint64_t next() const noexcept { return next_; }
    [[nodiscard]] uint32_t epoch() const noexcept { return epoch_; }

private:
    static constexpr int kLooks = 8;

    void join(uint64_t word, uint64_t place) noexcept {
        epoch_ = ring_detail::epochOf(word);
        next_ = place;
        const uint64_t earlier = channel_.earlierWord();
        baseKnown_ = ring_detail::epochOf(earlier) == epoch_;
        base_ = ring_detail::placeOf(earlier);
    }

    // A new server started the ring: what we had not read of the old epochs is counted from the earlier
    // entries it carried over, however many servers started meanwhile. False while the start is under way
    // (or bytes were written into the record): nothing is followed then.
    bool follow(uint64_t word, RingRead& result) noexcept {
        const uint64_t earlier = channel_.earlierWord();
        if (ring_detail::epochOf(earlier) != ring_detail::epochOf(word)) return false;
        const uint64_t total = ring_detail::placeOf(earlier);
        if (baseKnown_ && total >= base_ + next_) addLost(result, total - base_ - next_);
        result.restarted = true;
        join(word, 0);
        return true;
    }

    void pass(RingRead& result, uint64_t place) noexcept {
        addLost(result, place - next_);
        next_ = place;
    }

    static void addLost(RingRead& result, uint64_t count) noexcept {
        result.lost += static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX - result.lost));
    }

    RingChannel<Entry>& channel_;
    uint32_t epoch_ = 0;  // the epoch our place belongs to
    uint64_t next_ = 0;   // the place we take next
    uint64_t base_ = 0;   // the entries of the epochs before ours, once known
    bool baseKnown_ = false;
};

} // namespace ostrel::halvorn
