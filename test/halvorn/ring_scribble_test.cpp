// Bytes written into the block and the record beside it by anybody, while the rings are in use: no
// crash, no access out of bounds, every call returns; once a new server has started the rings, new
// entries flow again, each taken once and in order.
#include "halvorn/transport.h"
#include "fresh_server.h"
#include "ring_marks.h"

#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::halvorn {
namespace {

using ring_marks::commandOf;
using ring_marks::frameOf;
using ring_marks::markCheck;

// What one reader of one ring saw.
struct Seen {
    std::array<std::atomic<uint32_t>, 16> next{};  // per producer, the least sequence number still new
    uint64_t delivered = 0, damaged = 0, lost = 0, twiceOrBack = 0;
    bool judged = false;  // entries twice or back count only once the rings are sound again

    template <typename Read, typename Entry>
    void drain(Read read, Entry& entry) {
        for (RingRead r;;) {
            r = read(entry);
            lost += r.lost;
            if (r.status != RingReadStatus::Entry) return;
            const uint32_t seq = getBe32(entry.data + 1);
            const uint8_t producer = entry.data[0];
            if (producer >= next.size() ||
                getBe16(entry.data + 5) != markCheck(producer, seq)) {
                ++damaged;
                continue;
            }
            ++delivered;
            twiceOrBack += judged && seq < next[producer] ? 1 : 0;
            next[producer] = std::max(next[producer].load(), seq + 1);
        }
    }
    [[nodiscard]] uint64_t accounted() const { return delivered + damaged + lost; }
};

// The scribbler: plain bytes into the headers, the ring words, the stamps and the first bytes of slots,
// and values that look right: a count moved a little, an epoch moved, a stamp taken away or ahead.
class Scribbler {
public:
    Scribbler(TransportObjects& objects, uint32_t seed)
        : block_(objects.block()), state_(objects.ringState()), random_(seed) {}

    void once() {
        const uint32_t ring = pick(4);
        RingRecord& r = (&state_.commandRing)[ring];
        ServerRingHeader& header = ring == 0 ? block_.commandRing.header
                                   : ring == 1 ? block_.responseRing.header
                                   : ring == 2 ? block_.sendRing.header
                                               : block_.receiveRing.header;
        uint64_t* stamps = (&state_.commandStamps)[ring];
        switch (pick(7)) {
        case 0: bytes(&header, sizeof header); break;
        case 1: bytes(&r, sizeof r); break;
        case 2: bytes(stamps, kRingCapacity * sizeof(uint64_t)); break;
        case 3: {
            const uint32_t k = pick(kRingCapacity);
            bytes(ring == 0   ? static_cast<void*>(&block_.commandRing.entries[k])
                  : ring == 1 ? static_cast<void*>(&block_.responseRing.entries[k])
                  : ring == 2 ? static_cast<void*>(block_.sendRing.entries[k].data)
                              : static_cast<void*>(block_.receiveRing.entries[k].data),
                  8);
            break;
        }
        case 4: std::atomic_ref<uint64_t>(r.word).fetch_add(pick(9) - 4); break;
        case 5: std::atomic_ref<uint64_t>(r.word).fetch_add(uint64_t{pick(2) == 0 ? 1u : 0xFFFFu} << kStampPlaceBits); break;
        default: {
            const uint32_t slot = pick(kRingCapacity);
            const uint64_t place = (r.word & (kStampPlaceLimit - 1)) + slot + kRingCapacity * pick(3);
            stamps[slot] = pick(3) == 0 ? kUnstamped : slotStamp(static_cast<uint32_t>(r.word >> kStampPlaceBits), place);
        }
        }
    }

private:
    uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random_); }
    void bytes(void* base, std::size_t size) {
        const std::size_t length = 1 + pick(8);
        auto* at = static_cast<uint8_t*>(base) + pick(static_cast<uint32_t>(size - length + 1));
        for (std::size_t i = 0; i < length; ++i) at[i] = static_cast<uint8_t>(pick(256));
    }
    ServerBlock& block_;
    RingStateBlock& state_;
    std::mt19937 random_;
};

using RingScribbleTest = test::FreshServerTest<::testing::TestWithParam<uint32_t>>;

// Two clients write both their rings and read both of the server's, while the server drains and writes
// its rings and a seeded scribbler writes 3,000 times into the block and the record. Then a new server
// starts the rings: from there on every entry is taken once and in order.
TEST_P(RingScribbleTest, EveryCallReturnsAndANewServerStartMakesEntriesFlowOnceAndInOrder) {
    RingReader<ServerCommand> commandReader(server_->commandRing());
    RingReader<ServerFrame> sendReader(server_->sendRing());
    Seen commands, frames;
    std::atomic<uint32_t> written[2] = {0, 0};  // responses and received frames accepted
    ServerCommand serverCommand{};
    ServerFrame serverFrame{};
    std::mutex serverLock;  // the server's readers are one thread's at a time
    auto serverPass = [&] {
        std::lock_guard lock(serverLock);
        commands.drain([&](ServerCommand& e) { return commandReader.read(e); }, serverCommand);
        frames.drain([&](ServerFrame& e) { return sendReader.read(e); }, serverFrame);
    };
    struct Client {
        std::unique_ptr<RingClient> ring;
        std::atomic<uint32_t> accepted[2] = {0, 0};  // commands, frames
        Seen responses, received;
        ServerCommand response{};
        ServerFrame frame{};
        std::mutex lock;
        void drain() {
            std::lock_guard hold(lock);
            responses.drain([&](ServerCommand& e) { return ring->readResponse(e); }, response);
            received.drain([&](ServerFrame& e) { return ring->readReceived(e); }, frame);
        }
    };
    std::array<Client, 2> clients;
    for (uint32_t i = 0; i < clients.size(); ++i) ASSERT_TRUE(clients[i].ring = RingClient::connect(100 + i));

    std::atomic<bool> done{false};
    std::atomic<uint64_t> passes{0};
    std::vector<std::thread> threads;
    for (uint8_t i = 0; i < clients.size(); ++i) {
        threads.emplace_back([&, i] {
            Client& c = clients[i];
            for (; !done; std::this_thread::sleep_for(std::chrono::microseconds(200))) {
                c.accepted[0] += c.ring->sendCommand(commandOf(i + 1, c.accepted[0])) == RingWriteResult::Written;
                c.accepted[1] += c.ring->sendFrame(frameOf(i + 1, c.accepted[1])) == RingWriteResult::Written;
                c.drain();
                ++passes;
            }
        });
    }
    threads.emplace_back([&] {
        for (; !done; std::this_thread::sleep_for(std::chrono::microseconds(100))) {
            serverPass();
            written[0] += server_->responseRing().write(commandOf(9, written[0])) == RingWriteResult::Written;
            written[1] += server_->receiveRing().write(frameOf(9, written[1])) == RingWriteResult::Written;
        }
    });
    Scribbler scribbler(*server_, GetParam());
    for (int i = 0; i < 3000; ++i, std::this_thread::sleep_for(std::chrono::microseconds(300))) scribbler.once();
    EXPECT_GT(passes.load(), 0u) << "the clients' calls did not return";

    // A new server: its rings start afresh in the next epoch, whatever the scribbler left.
    server_->initialise();
    uint32_t calm[2][2];
    for (int i = 0; i < 2; ++i) calm[i][0] = clients[i].accepted[0], calm[i][1] = clients[i].accepted[1];
    const uint32_t calmWritten[2] = {written[0], written[1]};
    auto flowed = [&] {
        std::lock_guard lock(serverLock);
        for (uint8_t i = 0; i < 2; ++i) {
            if (commands.next[i + 1] <= calm[i][0] + 10 || frames.next[i + 1] <= calm[i][1] + 10) return false;
            if (clients[i].responses.next[9] <= calmWritten[0] + 10 || clients[i].received.next[9] <= calmWritten[1] + 10) {
                return false;
            }
        }
        return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool judging = false;
    while (!flowed() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!judging) {
            // What was written before the start has been dropped (or taken) by now: judge what follows.
            std::lock_guard lock(serverLock);
            commands.judged = frames.judged = true;
            for (Client& c : clients) {
                std::lock_guard hold(c.lock);
                c.responses.judged = c.received.judged = true;
            }
            judging = true;
        }
    }
    done = true;
    for (auto& t : threads) t.join();
    EXPECT_TRUE(flowed()) << "no new entries flowed after the new server's start";
    serverPass();
    for (Client& c : clients) {
        c.drain();
        EXPECT_EQ(c.responses.twiceOrBack + c.received.twiceOrBack, 0u);
    }
    EXPECT_EQ(commands.twiceOrBack + frames.twiceOrBack, 0u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RingScribbleTest, ::testing::Values(1u, 2u, 3u));

} // namespace
} // namespace ostrel::halvorn
