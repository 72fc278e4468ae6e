// The server's end of the transport, against clients in this process and in another one.
#include "platform/process.h"
#include "shared_mem.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <vector>

namespace ostrel::halvorn {
namespace {

// Each Poll made by pollUntil waits at most this many milliseconds for a signal, so the loop
// checks its condition again at least this often.
constexpr uint32_t kPollMs = 100;
// This is the upper bound, in milliseconds, for pollUntil and for reading from or waiting on a
// child process. A test that runs into it fails on the assertion that follows instead of hanging.
constexpr int kBoundMs = 30'000;

// Reads the whole server log as one string, so tests can search it for the lines the server is
// expected to have written.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Collects everything the server hands to its two callbacks, in arrival order, so tests can check
// counts, order and contents afterwards.
struct Received {
    std::vector<ServerCommand> commands;
    std::vector<ServerFrame> frames;
};

class SharedMemTest : public ::testing::Test {
protected:
    // Every test starts with a fresh SharedMem that logs into a file in its own temporary
    // directory, with both callbacks feeding got_.
    void SetUp() override {
        test::isolateIpcNames();
        ASSERT_FALSE(tmp_.path().empty());
        logPath_ = tmp_.path() + "/log.txt";
        ASSERT_TRUE(log_.Open(logPath_));
        shm_ = SharedMem::Construct(log_);
        ASSERT_TRUE(shm_);
        takeEntries();
    }

    // Installs both callbacks with got_ as their user pointer. It must be called again after any
    // new Construct, because the callbacks belong to the SharedMem object that was replaced.
    void takeEntries() {
        shm_->SetCommandCallback(
            [](const ServerCommand& c, void* user) { static_cast<Received*>(user)->commands.push_back(c); }, &got_);
        shm_->SetFrameCallback(
            [](const ServerFrame& f, void* user) { static_cast<Received*>(user)->frames.push_back(f); }, &got_);
    }

    // Polls until `done` holds or the bound runs out.
    template <typename Done>
    void pollUntil(Done done) {
        // The deadline is fixed once. The condition is checked before each Poll, so a condition
        // that already holds costs no Poll at all.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
        while (!done() && std::chrono::steady_clock::now() < deadline) (void)shm_->Poll(kPollMs);
    }

    // Builds a frame with only an id and a length of 1, enough for tests that check the id on the
    // other side.
    static ServerFrame frame(uint32_t id) {
        ServerFrame f{};
        f.id = id;
        f.length = 1;
        return f;
    }

    test::TempDir tmp_;
    std::string logPath_;
    ServerLog log_;
    std::unique_ptr<SharedMem> shm_;
    Received got_;
};

// With no client signalling, Poll is expected to wait out its 20 ms and return TimedOut without
// calling either callback.
TEST_F(SharedMemTest, PollTimesOutWithoutReadingWhenNothingIsSignalled) {
    EXPECT_EQ(shm_->Poll(20), SharedMem::PollResult::TimedOut);
    EXPECT_TRUE(got_.commands.empty());
    EXPECT_TRUE(got_.frames.empty());
}

TEST_F(SharedMemTest, BothEventsSignalledDrainSendRingFirstAndCommandsAtNextPoll) {
    // The client stamps its process id, 77, on everything it sends. The server is expected to pass
    // that id on unchanged in the entries it hands to the callbacks.
    auto client = RingClient::connect(77);
    ASSERT_TRUE(client);
    ASSERT_EQ(client->sendCommand(ServerCmd_GetVersion, nullptr, 0), RingWriteResult::Written);
    ASSERT_EQ(client->sendFrame(frame(1)), RingWriteResult::Written);
    ASSERT_EQ(client->sendFrame(frame(2)), RingWriteResult::Written);

    // Both rings hold entries, yet one Poll drains only the send ring: both frames arrive and the
    // command stays queued.
    EXPECT_EQ(shm_->Poll(kPollMs), SharedMem::PollResult::SendRingDrained);
    ASSERT_EQ(got_.frames.size(), 2u);
    EXPECT_TRUE(got_.commands.empty());
    EXPECT_EQ(got_.frames[0].processId, 77u);

    // The next Poll takes the command that the first Poll left behind.
    EXPECT_EQ(shm_->Poll(kPollMs), SharedMem::PollResult::CommandRingDrained);
    ASSERT_EQ(got_.commands.size(), 1u);
    EXPECT_EQ(got_.commands[0].code, ServerCmd_GetVersion);
    EXPECT_EQ(got_.commands[0].length, 0);
    EXPECT_EQ(got_.commands[0].processId, 77u);
}

TEST_F(SharedMemTest, ResponsesAndFramesReachClientsWithTheirProcessIds) {
    auto client = RingClient::connect(88);
    ASSERT_TRUE(client);
    // This response is addressed to client 88 through processId, and the client is expected to
    // find it in its response ring.
    ServerCommand response{};
    response.code = ServerResp_GetVersion;
    response.length = 2;
    response.data[0] = kServerVersionMajor;
    response.data[1] = kServerVersionMinor;
    response.processId = 88;
    ASSERT_TRUE(shm_->SendResponse(response));
    CANFrame bus{};
    bus.id = 0x701;
    bus.length = 1;
    bus.timeMs = 1234;
    // A frame from the bus goes into the receive ring with processId 0, while the broadcast echo
    // below keeps its own processId of 99. The client sees both, in the order they were put in.
    ASSERT_TRUE(shm_->PutReceivedFrame(bus));
    ServerFrame echo = frame(0x181);
    echo.processId = 99;
    ASSERT_TRUE(shm_->BroadcastFrame(echo));
    // The current network is stored in the shared block, so both the client and the server are
    // expected to read back 4.
    shm_->SetCurrentNetwork(4);

    ServerCommand out{};
    ASSERT_EQ(client->readResponse(out).status, RingReadStatus::Entry);
    EXPECT_EQ(out.code, ServerResp_GetVersion);
    EXPECT_EQ(out.data[0], kServerVersionMajor);
    ServerFrame in{};
    ASSERT_EQ(client->readReceived(in).status, RingReadStatus::Entry);
    EXPECT_EQ(in.id, 0x701u);
    EXPECT_EQ(in.processId, 0u);
    EXPECT_EQ(in.timeMs, 1234u);
    ASSERT_EQ(client->readReceived(in).status, RingReadStatus::Entry);
    EXPECT_EQ(in.id, 0x181u);
    EXPECT_EQ(in.processId, 99u);
    EXPECT_EQ(client->currentNetwork(), 4u);
    EXPECT_EQ(shm_->currentNetwork(), 4u);
    EXPECT_NE(readFile(logPath_).find("Sending response 51 at "), std::string::npos);
}

// A length out of range is never copied: the entry is passed and counted in the log.
TEST_F(SharedMemTest, CommandsWithUntrustedLengthsArePassedAndCounted) {
    // Opens the transport objects directly, as a client process would, so the test can alter a
    // ring slot behind the server's back.
    auto objects = TransportObjects::open();
    ASSERT_TRUE(objects);
    {
        // The write runs under the ring's named mutex like any writer's, so the entry is published
        // normally before its length is corrupted.
        platform::NamedMutexLock lock(objects->commandRing().mutex(), kRingMutexWaitMs);
        ASSERT_TRUE(lock.held());
        ServerCommand planted{};
        planted.code = ServerCmd_AddNetwork;
        planted.processId = 12;
        // Construct in SetUp reset the ring, so this first write lands in slot 0, which the next
        // line alters.
        ASSERT_EQ(objects->commandRing().write(planted), RingWriteResult::Written);
        objects->block().commandRing.entries[0].length = 5801;  // changed in the slot after the write
    }
    auto client = RingClient::connect(13);
    ASSERT_TRUE(client);
    ASSERT_EQ(client->sendCommand(ServerCmd_Ping, nullptr, 0), RingWriteResult::Written);
    // The server is expected to skip the planted AddNetwork entry, deliver only the Ping, and log
    // exactly one lost command.
    pollUntil([&] { return !got_.commands.empty(); });
    ASSERT_EQ(got_.commands.size(), 1u);
    EXPECT_EQ(got_.commands[0].code, ServerCmd_Ping);
    EXPECT_NE(readFile(logPath_).find("Command ring overrun - 1 commands lost\n"), std::string::npos);
}

TEST_F(SharedMemTest, LappedSendRingIsLoggedWithTheNumberOfLostFrames) {
    auto client = RingClient::connect(21);
    ASSERT_TRUE(client);
    // Ten frames fill the first ten slots before the server's callback is replaced.
    for (uint32_t i = 0; i < 10; ++i) ASSERT_EQ(client->sendFrame(frame(i)), RingWriteResult::Written);
    struct Lapper {
        RingClient* client;
        std::vector<uint32_t> ids;
    } lapper{client.get(), {}};
    // While the server handles the first frame, 995 more arrive: ids 1..4 are overwritten.
    shm_->SetFrameCallback(
        [](const ServerFrame& f, void* user) {
            auto* l = static_cast<Lapper*>(user);
            // This runs only on the first callback, when frame 0 has already been taken. Ids 10 to
            // 1004 are then written, making 1005 frames in a ring of 1000. The last five writes
            // overwrite the slots of ids 0 to 4, and of those only ids 1 to 4 were still unread.
            if (l->ids.empty()) {
                for (uint32_t i = 10; i < 1005; ++i) {
                    ServerFrame next{};
                    next.id = i;
                    (void)l->client->sendFrame(next);
                }
            }
            l->ids.push_back(f.id);
        },
        &lapper);
    // One Poll delivers everything that is left: id 0, then ids 5 to 1004. That is 1 + 1000 = 1001
    // frames, and the jump from 0 to 5 is logged as 4 lost frames.
    EXPECT_EQ(shm_->Poll(kPollMs), SharedMem::PollResult::SendRingDrained);
    ASSERT_EQ(lapper.ids.size(), 1001u);
    EXPECT_EQ(lapper.ids[0], 0u);
    EXPECT_EQ(lapper.ids[1], 5u);
    EXPECT_EQ(lapper.ids.back(), 1004u);
    EXPECT_NE(readFile(logPath_).find("Send ring overrun - 4 frames lost\n"), std::string::npos);
}

// A client that died halfway through an update leaves a header out of range: the header is a hint for
// other programs, and the rings carry on without it; nothing written is lost or handed on twice.
TEST_F(SharedMemTest, RingHeadersOutOfRangeStopNoRing) {
    auto client = RingClient::connect(31);
    auto peer = TransportObjects::open();
    ASSERT_TRUE(client && peer);
    // The block is the shared memory itself, so writing through it changes the headers that both
    // the server and the client see.
    ServerBlock& block = peer->block();

    for (int i = 0; i < 3; ++i) ASSERT_EQ(client->sendCommand(ServerCmd_Ping, nullptr, 0), RingWriteResult::Written);
    // Breaks the command ring's capacity hint after three commands have been published and before
    // the server has polled them.
    block.commandRing.header.capacity = 0xFFFFFFFF;
    pollUntil([&] { return got_.commands.size() >= 3; });
    EXPECT_EQ(got_.commands.size(), 3u) << "the entries written before the header broke are taken once";
    ASSERT_EQ(client->sendCommand(ServerCmd_GetVersion, nullptr, 0), RingWriteResult::Written);
    pollUntil([&] { return got_.commands.size() >= 4; });
    ASSERT_EQ(got_.commands.size(), 4u);
    EXPECT_EQ(got_.commands[3].code, ServerCmd_GetVersion);

    // A write index far beyond the ring's capacity must not stop the next frame from being sent
    // and received.
    block.sendRing.header.writeIndex = 1000;
    EXPECT_EQ(client->sendFrame(frame(7)), RingWriteResult::Written);
    pollUntil([&] { return !got_.frames.empty(); });
    ASSERT_EQ(got_.frames.size(), 1u);
    EXPECT_EQ(got_.frames[0].id, 7u);

    ServerCommand response{};
    response.code = ServerResp_GetBaudrate;
    response.processId = 31;
    ASSERT_TRUE(shm_->SendResponse(response));
    ServerCommand in{};
    ASSERT_EQ(client->readResponse(in).status, RingReadStatus::Entry);
    // Breaks the headers of both rings the server writes into, after the first response has
    // already been read.
    block.responseRing.header.writeIndex = 0xFFFFFFFF;
    block.receiveRing.header.capacity = 0;
    response.code = ServerResp_GetVersion;
    EXPECT_TRUE(shm_->SendResponse(response));
    EXPECT_TRUE(shm_->BroadcastFrame(frame(9)));
    // The client is expected to read the second response as its next entry, with no restart and no
    // loss counted, even though the headers were broken in between.
    const RingRead r = client->readResponse(in);
    ASSERT_EQ(r.status, RingReadStatus::Entry);
    EXPECT_FALSE(r.restarted);
    EXPECT_EQ(in.code, ServerResp_GetVersion);
    EXPECT_EQ(block.responseRing.header.writeIndex, 2u) << "the write sets the hint again";
    ServerFrame f{};
    ASSERT_EQ(client->readReceived(f).status, RingReadStatus::Entry);
    EXPECT_EQ(f.id, 9u);
    EXPECT_EQ(client->restartsSeen(), 0u);
    EXPECT_EQ(client->lostResponses() + client->lostFrames(), 0u);
}

TEST_F(SharedMemTest, ClientProcessWritesCommandsAndFramesInOrder) {
    constexpr uint32_t kCount = 300;
    // In write mode the peer sends kCount commands and kCount frames, then prints "done" and exits
    // with status 0.
    test::ChildProcess child(platform::executableDir() + "/halvorn_ring_peer", {"write", std::to_string(kCount)});
    ASSERT_TRUE(child.started());
    pollUntil([&] { return got_.commands.size() >= kCount && got_.frames.size() >= kCount; });
    EXPECT_EQ(child.readLine(kBoundMs), "done");
    EXPECT_EQ(child.waitExit(kBoundMs), 0);
    ASSERT_EQ(got_.commands.size(), kCount);
    ASSERT_EQ(got_.frames.size(), kCount);
    const auto pid = static_cast<uint32_t>(child.pid());
    // This checks the peer's pattern. Command i carries i % 64 data bytes, and byte k equals i * 7
    // + k cut to 8 bits; frame i has id i and length i % 9. For i = 70 that means 6 bytes starting
    // at 490 % 256 = 234, and a frame length of 7.
    for (uint32_t i = 0; i < kCount; ++i) {
        const ServerCommand& c = got_.commands[i];
        ASSERT_EQ(c.processId, pid);
        ASSERT_EQ(c.length, static_cast<int32_t>(i % 64));
        for (uint32_t k = 0; k < i % 64; ++k) ASSERT_EQ(c.data[k], static_cast<uint8_t>(i * 7 + k)) << i;
        const ServerFrame& f = got_.frames[i];
        ASSERT_EQ(f.id, i);
        ASSERT_EQ(f.processId, pid);
        ASSERT_EQ(f.length, i % 9);
    }
}

TEST_F(SharedMemTest, ClientProcessTakesItsOwnAndBroadcastResponsesOnly) {
    // In read mode the peer prints "ready" once it is connected, then one line for each entry it
    // takes, and "end" last.
    test::ChildProcess child(platform::executableDir() + "/halvorn_ring_peer", {"read"});
    ASSERT_TRUE(child.started());
    ASSERT_EQ(child.readLine(kBoundMs), "ready");
    const auto pid = static_cast<uint32_t>(child.pid());
    auto respond = [&](uint8_t code, uint32_t to) {
        ServerCommand r{};
        r.code = code;
        r.length = 1;
        r.processId = to;
        ASSERT_TRUE(shm_->SendResponse(r));
    };
    // Only the first response is addressed to the peer. The second goes to another process id and
    // must not show up.
    respond(0x13, pid);
    respond(0x16, pid + 1);  // another client's
    ServerFrame f = frame(0x555);
    f.processId = pid;
    ASSERT_TRUE(shm_->BroadcastFrame(f));
    // A response to process id 0 is one every client may take: the MajorError response is expected
    // as "R 64 0 1". The 0xEE response to id 0 is expected not to appear at all.
    respond(ServerResp_MajorError, 0);
    respond(0xEE, 0);

    std::vector<std::string> lines;
    while (auto line = child.readLine(kBoundMs)) {
        lines.push_back(*line);
        if (*line == "end") break;
    }
    EXPECT_EQ(child.waitExit(kBoundMs), 0);
    // A response line reads "R code processId length" and a frame line reads "F id processId",
    // with all numbers in decimal: 0x13 is 19 and 0x555 is 1365.
    const std::vector<std::string> expected = {
        "R 19 " + std::to_string(pid) + " 1",
        "F 1365 " + std::to_string(pid),
        "R 64 0 1",
        "end",
    };
    // Frames and responses are separate rings: compare each ring's order.
    std::vector<std::string> responses, frames;
    // Lines starting with F go to frames; all others, "end" included, go to responses.
    for (const auto& l : lines) (l[0] == 'F' ? frames : responses).push_back(l);
    EXPECT_EQ(responses, (std::vector<std::string>{expected[0], expected[2], expected[3]}));
    EXPECT_EQ(frames, (std::vector<std::string>{expected[1]}));
}

TEST_F(SharedMemTest, ConstructResetsWhateverTheBlockHeldBefore) {
    auto objects = TransportObjects::open();
    ASSERT_TRUE(objects);
    // Leaves leftover values in the running server's block. Destroying that server and
    // constructing a new one must reset both the ring header and the current network.
    objects->block().sendRing.header.writeIndex = 17;
    objects->block().currentNetwork = 6;
    shm_.reset();
    shm_ = SharedMem::Construct(log_);
    ASSERT_TRUE(shm_);
    EXPECT_EQ(objects->block().sendRing.header.writeIndex, 0u);
    // After Construct the send ring's capacity hint is expected to read 1000 entries.
    EXPECT_EQ(objects->block().sendRing.header.capacity, 1000u);
    EXPECT_EQ(objects->block().currentNetwork, 0u);
}

// A writer stopped inside its write, holding the command ring's mutex, while a new server starts: the
// server takes the rings over after its wait for the mutex, and the writer, once it goes on, publishes
// nothing into them (it writes its entry again, into the new epoch).
TEST_F(SharedMemTest, WriterStoppedAcrossAServerStartPublishesNothing) {
    // The peer streams numbered commands and frames. As seq reads them, a command carries its
    // number in its first four bytes, big-endian, and a frame carries it in its id.
    test::ChildProcess writer(platform::executableDir() + "/halvorn_ring_peer", {"stream", "10000000"});
    auto peer = TransportObjects::open();
    ASSERT_TRUE(writer.started() && peer);
    // Lets more than 1300 of each go through first, so the old server has taken entries on both
    // rings before it is replaced.
    pollUntil([&] { return got_.commands.size() > 1300 && got_.frames.size() > 1300; });
    RingRecord* records[] = {&peer->ringState().commandRing, &peer->ringState().sendRing};
    // Returns the number of entries published so far on a ring, read from its shared record word.
    // Ring 0 is the command ring and ring 1 is the send ring.
    const auto countOf = [&](int ring) {
        return ring_detail::placeOf(ring_detail::shared(records[ring]->word).load());
    };
    platform::NamedMutex& commandMutex = peer->commandRing().mutex();
    uint64_t taken[2] = {}, dropped[2] = {};  // commands and frames that the old server took, and did not take
    auto size = [&](int ring) { return ring == 0 ? got_.commands.size() : got_.frames.size(); };
    auto seq = [&](int ring, uint64_t k) { return ring == 0 ? getBe32(got_.commands[k].data) : got_.frames[k].id; };
    shm_->SetCurrentNetwork(1);  // the writer no longer waits for us
    // Stopped holding the command ring's mutex, its command copied but not counted yet.
    bool inside = false;
    // Stops and resumes the writer until it is caught inside a command write. Three things must
    // hold: the try-lock with no wait fails because the writer holds the mutex, the command count
    // equals the frame count, and the slot the next command goes into already holds that count's
    // low byte. The last is the peer's pattern for a command that is copied but not yet published.
    // Each stop waits until the writer is actually stopped before looking.
    for (int attempt = 0, status = 0; attempt < 100'000 && !inside; ++attempt) {
        ::kill(writer.pid(), SIGSTOP);
        ::waitpid(writer.pid(), &status, WUNTRACED);
        platform::NamedMutexLock free(commandMutex, 0);
        const uint64_t count = countOf(0);
        const uint8_t copied = peer->block().commandRing.entries[count % kRingCapacity].data[kCommandDataMax / 2];
        inside = !free.held() && count == countOf(1) && copied == static_cast<uint8_t>(count);
        if (!inside) ::kill(writer.pid(), SIGCONT);
    }
    ASSERT_TRUE(inside);
    // Dropped entries are those published but not taken by the old server. With 2000 commands
    // published and 1990 taken, for example, 10 are dropped, and none of them may come from the
    // new server.
    for (int ring = 0; ring < 2; ++ring) dropped[ring] = countOf(ring) - (taken[ring] = size(ring));
    shm_.reset();
    shm_ = SharedMem::Construct(log_);  // takes the rings over after its wait for the mutex
    // The new SharedMem has no callbacks until takeEntries installs them again.
    takeEntries();
    ::kill(writer.pid(), SIGCONT);
    // The target is 300 frames beyond those already published. Dropped entries count as seen, so
    // both rings are measured in the writer's own sequence numbers.
    const uint64_t target = size(1) + dropped[1] + 300;
    pollUntil([&] { return size(0) + dropped[0] >= target && size(1) + dropped[1] >= target; });
    for (int ring = 0; ring < 2; ++ring) {
        ASSERT_GE(size(ring) + dropped[ring], target);
        // Entry k must equal k while the old server took it, and k + dropped after that. So the
        // first entry from the new server carries the stopped command's own count, which arrives
        // exactly once.
        for (uint64_t k = 0; k < size(ring); ++k) {
            ASSERT_EQ(seq(ring, k), k < taken[ring] ? k : k + dropped[ring]) << "ring " << ring << ", entry " << k;
        }
    }
}

} // namespace
} // namespace ostrel::halvorn
