// The server link's four rings in ordinary memory, used as the server and two clients use them:
// clients write commands and frames and read responses and received frames, the server reads the
// former and writes the latter, and new servers start. Between any two steps the input may write into
// the block and the record beside it (plain bytes, or a count, an epoch or a stamp moved). Then the
// writing stops, a new server starts, and everybody goes on for a few rounds.
//
// What a user expects of every ring and every reader of it:
// - never a crash, an access out of bounds or a call that does not return, whatever was written;
// - as long as nobody wrote into the block since the last server start: nothing is delivered twice or
//   out of order, and in an input where nobody did, every entry a writer was told was accepted is
//   delivered or counted as lost by every reader that was there to read it, and no more;
// - once a new server has started after the writing stopped, entries flow again: every write is
//   accepted and reaches every reader, once and in order.
#include "link_fuzz.h"
#include "fuzz_script.h"

#include "halvorn/ring.h"
#include "platform/ipc.h"
#include "ring_marks.h"

#include <array>
#include <memory>

namespace {

using namespace ostrel::halvorn;
using ostrel::fuzz::Script;
using ostrel::halvorn::ring_marks::commandOf;
using ostrel::halvorn::ring_marks::frameOf;
using ostrel::halvorn::ring_marks::markCheck;
using ostrel::platform::EventReset;
using ostrel::platform::NamedEvent;
using ostrel::platform::NamedMutex;

constexpr int kMaxSteps = 200;
constexpr int kCalmRounds = 4;
constexpr uint8_t kServerProducer = 9;
constexpr int kClients = 2;

// The block's rings and the record beside them, in this process's memory; the rings' mutexes (named,
// their names gone at once) and events (local).
struct Memory {
    ServerRing<ServerCommand> command{};
    ServerRing<ServerCommand> response{};
    ServerRing<ServerFrame> send{};
    ServerRing<ServerFrame> receive{};
    RingStateBlock state{};
    std::array<std::unique_ptr<NamedMutex>, 4> mutexes;
    std::array<std::unique_ptr<NamedEvent>, 4> events;

    Memory() {
        ostrel::fuzz::usePrivateIpcNames();
        for (std::size_t i = 0; i < 4; ++i) {
            mutexes[i] = NamedMutex::open("ring" + std::to_string(i));
            FUZZ_CHECK(mutexes[i] != nullptr, "ring mutex %zu not opened", i);
        }
        ostrel::fuzz::forgetIpcNames();
        events[0] = NamedEvent::createLocal(EventReset::Automatic);
        events[1] = NamedEvent::createLocal(EventReset::Manual);
        events[2] = NamedEvent::createLocal(EventReset::Automatic);
        events[3] = NamedEvent::createLocal(EventReset::Manual);
    }
    void clear() {
        std::memset(&state, 0, sizeof state);
        command.header = response.header = send.header = receive.header = ServerRingHeader{};
        std::memset(send.entries, 0, sizeof send.entries);
        std::memset(receive.entries, 0, sizeof receive.entries);
        for (uint32_t k = 0; k < kRingCapacity; ++k) {
            std::memset(&command.entries[k], 0, offsetof(ServerCommand, data) + 16);
            std::memset(&response.entries[k], 0, offsetof(ServerCommand, data) + 16);
        }
    }
};

Memory& memory() {
    static const std::unique_ptr<Memory> instance = std::make_unique<Memory>();
    return *instance;
}

// One process's view of the four rings, as TransportObjects gives it.
struct Channels {
    RingChannel<ServerCommand> command;
    RingChannel<ServerCommand> response;
    RingChannel<ServerFrame> send;
    RingChannel<ServerFrame> receive;

    explicit Channels(Memory& m)
        : command(m.command, m.state.commandRing, m.state.commandStamps, *m.mutexes[0], *m.events[0], RingSignal::Set),
          response(m.response, m.state.responseRing, m.state.responseStamps, *m.mutexes[1], *m.events[1],
                   RingSignal::Pulse),
          send(m.send, m.state.sendRing, m.state.sendStamps, *m.mutexes[2], *m.events[2], RingSignal::Set),
          receive(m.receive, m.state.receiveRing, m.state.receiveStamps, *m.mutexes[3], *m.events[3],
                  RingSignal::Pulse) {}
};

// What one reader of one ring saw. `sound`: nobody wrote into the block since the last server start.
struct Seen {
    std::array<uint32_t, 16> next{};  // per producer, the least sequence number still new
    uint64_t delivered = 0, damaged = 0, lost = 0;

    template <typename Entry>
    void drain(RingReader<Entry>& reader, bool sound, const char* what) {
        Entry entry{};
        for (int guard = 0; guard < 4 * static_cast<int>(kRingCapacity); ++guard) {
            const RingRead r = reader.read(entry);
            lost += r.lost;
            if (r.status != RingReadStatus::Entry) return;
            const uint8_t producer = entry.data[0];
            const uint32_t seq = getBe32(entry.data + 1);
            if (producer >= next.size() || getBe16(entry.data + 5) != markCheck(producer, seq)) {
                FUZZ_CHECK(!sound, "%s: an entry with bytes nobody wrote", what);
                ++damaged;
                continue;
            }
            ++delivered;
            FUZZ_CHECK(!sound || seq >= next[producer], "%s: entry %u of producer %d delivered after %u (twice or out of order)",
                       what, seq, producer, next[producer] - 1);
            next[producer] = std::max(next[producer], seq + 1);
        }
        FUZZ_CHECK(false, "%s: the reader never ran out of entries", what);
    }
};

// The server: starts every ring afresh in a new epoch, reads the two the clients write.
struct Server {
    Channels channels;
    RingReader<ServerCommand> commands;
    RingReader<ServerFrame> frames;
    Seen seenCommands, seenFrames;
    std::array<uint32_t, kClients> commandsAccepted{}, framesAccepted{};  // since this server started

    explicit Server(Memory& m) : channels(m), commands(started(channels).command), frames(channels.send) {}
    static Channels& started(Channels& c) {
        c.command.restart();
        c.response.restart();
        c.send.restart();
        c.receive.restart();
        return c;
    }
    void pass(bool sound) {
        seenCommands.drain(commands, sound, "server, command ring");
        seenFrames.drain(frames, sound, "server, send ring");
    }
};

struct Client {
    uint8_t producer;
    Channels channels;
    RingReader<ServerCommand> responses;
    RingReader<ServerFrame> received;
    Seen seenResponses, seenReceived;
    uint32_t commands = 0, frames = 0;  // accepted writes, all told

    Client(Memory& m, uint8_t id) : producer(id), channels(m), responses(channels.response), received(channels.receive) {
        responses.startAtWriteIndex();
        received.startAtWriteIndex();
    }
    void drain(bool sound) {
        seenResponses.drain(responses, sound, "client, response ring");
        seenReceived.drain(received, sound, "client, receive ring");
    }
};

// A client's write into a ring the server reads; false when it was not accepted.
bool clientWrites(Client& c, Server& server, bool command) {
    const std::size_t k = static_cast<std::size_t>(c.producer - 1);
    if (command) {
        if (c.channels.command.write(commandOf(c.producer, c.commands)) != RingWriteResult::Written) return false;
        ++c.commands, ++server.commandsAccepted[k];
    } else {
        if (c.channels.send.write(frameOf(c.producer, c.frames)) != RingWriteResult::Written) return false;
        ++c.frames, ++server.framesAccepted[k];
    }
    return true;
}

// What every server wrote, numbered on across servers.
struct Written {
    uint32_t responses = 0;
    uint32_t received = 0;
};

bool serverWrites(Server& server, Written& written, bool response) {
    if (response) {
        const bool ok = server.channels.response.write(commandOf(kServerProducer, written.responses)) == RingWriteResult::Written;
        written.responses += ok;
        return ok;
    }
    const bool ok = server.channels.receive.write(frameOf(kServerProducer, written.received)) == RingWriteResult::Written;
    written.received += ok;
    return ok;
}

// Somebody writes into the block or the record.
void scribble(Memory& m, Script& script) {
    const uint32_t ring = script.pick(4);
    RingRecord& record = (&m.state.commandRing)[ring];
    ServerRingHeader& header = ring == 0 ? m.command.header : ring == 1 ? m.response.header
                               : ring == 2 ? m.send.header : m.receive.header;
    uint64_t* stamps = (&m.state.commandStamps)[ring];
    const auto bytes = [&script](void* base, std::size_t size) {
        const std::size_t length = 1 + script.pick(8);
        const std::size_t at = (script.u16() % (size - length + 1));
        for (std::size_t i = 0; i < length; ++i) static_cast<uint8_t*>(base)[at + i] = script.byte();
    };
    const uint32_t slot = script.u16() % kRingCapacity;
    switch (script.pick(8)) {
    case 0: bytes(&header, sizeof header); break;
    case 1: bytes(&record, sizeof record); break;
    case 2: bytes(&stamps[slot], sizeof(uint64_t)); break;
    case 3:
        bytes(ring == 0   ? static_cast<void*>(&m.command.entries[slot])
              : ring == 1 ? static_cast<void*>(&m.response.entries[slot])
              : ring == 2 ? static_cast<void*>(&m.send.entries[slot])
                          : static_cast<void*>(&m.receive.entries[slot]),
              16);
        break;
    case 4: record.word += static_cast<uint64_t>(static_cast<int64_t>(script.pick(9)) - 4); break;
    case 5: record.word += (script.flag() ? uint64_t{1} : uint64_t{0xFFFF}) << kStampPlaceBits; break;
    case 6: stamps[slot] = kUnstamped; break;
    default: {  // a stamp of the epoch, at a place behind or ahead of the count
        const uint64_t count = ring_detail::placeOf(record.word);
        const uint64_t place = count - std::min<uint64_t>(count, kRingCapacity) + script.pick(3) * kRingCapacity;
        stamps[slot] = slotStamp(ring_detail::epochOf(record.word), place / kRingCapacity * kRingCapacity + slot);
        break;
    }
    }
}

void run(const uint8_t* data, std::size_t size) {
    Memory& m = memory();
    m.clear();
    Script script(data, size);
    auto server = std::make_unique<Server>(m);
    std::array<std::unique_ptr<Client>, kClients> clients{std::make_unique<Client>(m, 1), std::make_unique<Client>(m, 2)};
    Written written;
    bool sound = true;         // nobody wrote into the block since the last server start
    bool neverWritten = true;  // nobody wrote into the block at all
    for (int step = 0; step < kMaxSteps && !script.exhausted(); ++step) {
        const uint8_t op = script.byte();
        Client& c = *clients[op & 1];
        switch ((op >> 1) % 8) {
        case 0: (void)clientWrites(c, *server, true); break;
        case 1: (void)clientWrites(c, *server, false); break;
        case 2: server->pass(sound); break;
        case 3: (void)serverWrites(*server, written, true); break;
        case 4: (void)serverWrites(*server, written, false); break;
        case 5: c.drain(sound); break;
        case 6:
            scribble(m, script);
            sound = neverWritten = false;
            break;
        default:  // a new server: what the one before had not read of the clients' rings is gone with it
            server = std::make_unique<Server>(m);
            sound = true;
            break;
        }
    }
    if (neverWritten) {
        // Every accepted entry is delivered or counted as lost, exactly, by every reader that was there to
        // read it: a client's since it connected, whichever server wrote it; a server's since it started.
        server->pass(true);
        for (const auto& c : clients) {
            c->drain(true);
            FUZZ_CHECK(c->seenResponses.delivered + c->seenResponses.lost == written.responses,
                       "client %d: of %u responses, %llu delivered and %llu counted lost", c->producer,
                       written.responses, static_cast<unsigned long long>(c->seenResponses.delivered),
                       static_cast<unsigned long long>(c->seenResponses.lost));
            FUZZ_CHECK(c->seenReceived.delivered + c->seenReceived.lost == written.received,
                       "client %d: of %u received frames, %llu delivered and %llu counted lost", c->producer,
                       written.received, static_cast<unsigned long long>(c->seenReceived.delivered),
                       static_cast<unsigned long long>(c->seenReceived.lost));
        }
        uint64_t commands = 0, frames = 0;
        for (std::size_t i = 0; i < kClients; ++i) commands += server->commandsAccepted[i], frames += server->framesAccepted[i];
        FUZZ_CHECK(server->seenCommands.delivered + server->seenCommands.lost == commands,
                   "server: of %llu commands accepted, %llu delivered and %llu counted lost",
                   static_cast<unsigned long long>(commands), static_cast<unsigned long long>(server->seenCommands.delivered),
                   static_cast<unsigned long long>(server->seenCommands.lost));
        FUZZ_CHECK(server->seenFrames.delivered + server->seenFrames.lost == frames,
                   "server: of %llu frames accepted, %llu delivered and %llu counted lost",
                   static_cast<unsigned long long>(frames), static_cast<unsigned long long>(server->seenFrames.delivered),
                   static_cast<unsigned long long>(server->seenFrames.lost));
    }

    // The writing into the block stops and a new server starts: from its first round on, every write is
    // accepted and reaches every reader, once and in order.
    server = std::make_unique<Server>(m);
    server->pass(true);
    for (auto& c : clients) c->drain(true);
    for (int round = 0; round < kCalmRounds; ++round) {
        for (auto& c : clients) {
            FUZZ_CHECK(clientWrites(*c, *server, true) && clientWrites(*c, *server, false),
                       "client %d: a write refused after a new server started", c->producer);
        }
        FUZZ_CHECK(serverWrites(*server, written, true) && serverWrites(*server, written, false),
                   "server: a write refused after it started");
        server->pass(true);
        for (auto& c : clients) c->drain(true);
    }
    for (const auto& c : clients) {
        FUZZ_CHECK(c->seenResponses.next[kServerProducer] == written.responses,
                   "client %d: responses stopped at %u of %u after a new server started", c->producer,
                   c->seenResponses.next[kServerProducer], written.responses);
        FUZZ_CHECK(c->seenReceived.next[kServerProducer] == written.received,
                   "client %d: received frames stopped at %u of %u after a new server started", c->producer,
                   c->seenReceived.next[kServerProducer], written.received);
        FUZZ_CHECK(server->seenCommands.next[c->producer] == c->commands,
                   "server: commands of client %d stopped at %u of %u after it started", c->producer,
                   server->seenCommands.next[c->producer], c->commands);
        FUZZ_CHECK(server->seenFrames.next[c->producer] == c->frames,
                   "server: frames of client %d stopped at %u of %u after it started", c->producer,
                   server->seenFrames.next[c->producer], c->frames);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    run(data, size);
    return 0;
}
