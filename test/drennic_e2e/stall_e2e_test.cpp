// A CAN server, its client-receive thread alone, or a client that stops running for longer than
// the 15 s ping limit (a debugger, a frozen machine, heavy swapping, a driver that blocks) and then
// goes on: nobody is lost for good; and a client that the server cannot see as a process is kept.
// Each case waits out the real limits, so these tests start first and run beside the others.
#include "e2e_support.h"
#include "ring_pause.h"

#include <halvorn/transport.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iostream>
#include <csignal>
#include <optional>
#include <string>
#include <thread>

#include <sys/ptrace.h>

namespace drennic::e2e {
namespace {

class StallE2E : public ClientProgramTest {
protected:
    StallE2E() : ClientProgramTest("stall") {}
};

TEST_F(StallE2E, ServerStoppedForSeventeenSecondsKeepsItsClient) {
    Client a;
    startOn(a, 1);
    const auto servers = liveServers();
    ASSERT_EQ(servers.size(), 1u);
    // The command ring stays locked until the resumed server has judged its clients once, so that it
    // cannot read the waiting pings first.
    auto commands = ostrel::platform::NamedMutex::open(ostrel::halvorn::kCommandMutexName);
    ASSERT_TRUE(commands && stopOutsideTheRings(servers[0]));
    {
        ostrel::platform::NamedMutexLock locked(*commands, 1000);
        ASSERT_TRUE(locked.held());
        std::this_thread::sleep_for(std::chrono::seconds(17));
        ::kill(servers[0], SIGCONT);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));  // clean-up passes and the stop rules

    EXPECT_EQ(liveServers(), servers) << "the server carries on";
    EXPECT_EQ(a.askNumber("baud 3"), 500);
    EXPECT_EQ(a.ask("send 900 1"), "result 0");
    EXPECT_EQ(a.askNumber("wait 1 10000"), 1);
    EXPECT_EQ(a.ask("majors 1 300"), "majors 0") << "never dropped, nothing to report";
}

// The pings wait unread in the command ring while the client-receive thread stands still (in
// practice a driver that blocks while it opens an interface).
TEST_F(StallE2E, ClientReceiveThreadStoppedForSeventeenSecondsDropsNoClient) {
    Client a;
    startOn(a, 1);
    const auto servers = liveServers();
    ASSERT_EQ(servers.size(), 1u);
    const pid_t receiver = threadNamed(servers[0], "client-rx");
    // Stopped as a debugger stops one thread, and let go by the detach.
    ASSERT_EQ(::ptrace(PTRACE_SEIZE, receiver, nullptr, nullptr), 0);
    ASSERT_EQ(::ptrace(PTRACE_INTERRUPT, receiver, nullptr, nullptr), 0);
    ASSERT_TRUE(eventually(10'000, [&] { return ::waitpid(receiver, nullptr, __WALL | WNOHANG) == receiver; }));
    std::this_thread::sleep_for(std::chrono::seconds(17));
    ASSERT_EQ(::ptrace(PTRACE_DETACH, receiver, nullptr, nullptr), 0);
    std::this_thread::sleep_for(std::chrono::seconds(3));  // clean-up passes and the stop rules

    EXPECT_EQ(liveServers(), servers) << "the server carries on";
    EXPECT_EQ(a.askNumber("baud 3"), 500);
    EXPECT_EQ(a.ask("majors 1 300"), "majors 0") << "never dropped, nothing to report";
}

// A client that speaks with an id naming no process here (as one of another PID namespace would) pings
// for 10 s and is never asked to register again.
TEST_F(StallE2E, ClientWithAnIdNamingNoProcessIsKept) {
    long long id = 0;
    ASSERT_TRUE(std::ifstream("/proc/sys/kernel/pid_max") >> id);
    // The highest id that names no process now (ids are handed out round, so any may be taken).
    for (--id; id > 300 && !(::kill(static_cast<pid_t>(id), 0) != 0 && errno == ESRCH);) --id;
    ASSERT_GT(id, 300);
    Client a;
    startOn(a, 1);
    auto stranger = ostrel::halvorn::RingClient::connect(static_cast<uint32_t>(id));
    ASSERT_TRUE(stranger);
    ASSERT_EQ(stranger->sendCommand(ostrel::halvorn::ServerCmd_RegisterClient, nullptr, 0),
              ostrel::halvorn::RingWriteResult::Written);
    const uint8_t ticket[ostrel::halvorn::kPingTicketLength] = {0, 0, 0, 1};
    auto response = std::make_unique<ostrel::halvorn::ServerCommand>();
    int askedAgain = 0;
    for (int ping = 0; ping < 20; ++ping) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        (void)stranger->sendCommand(ostrel::halvorn::ServerCmd_Ping, ticket, sizeof ticket);
        while (stranger->readResponse(*response).status == ostrel::halvorn::RingReadStatus::Entry) {
            askedAgain += response->code == ostrel::halvorn::ServerResp_NotRegistered ? 1 : 0;
        }
    }
    EXPECT_EQ(askedAgain, 0) << "never dropped";
    EXPECT_EQ(a.askNumber("baud 3"), 500);
}

// Programs in PID namespaces of their own (containers sharing /dev/shm with the server): thread ids, by
// which the ring mutexes know their owners, repeat across namespaces, so they are refused at
// Hardware_Initialize with the reason, and the ordinary program beside them and the server go on.
TEST_F(StallE2E, ClientsInPidNamespacesOfTheirOwnAreRefusedAndTheOrdinaryOneGoesOn) {
    const std::string unshare = "unshare --user --map-root-user --pid --fork --mount-proc --kill-child";
    if (std::system((unshare + " true 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "this machine refuses new user and PID namespaces (unshare --user --pid)";
    }
    Client a;
    startOn(a, 1);
    const auto servers = liveServers();
    std::optional<Client> contained[2];
    for (auto& c : contained) {
        c.emplace("/bin/sh", std::vector<std::string>{},
                  std::vector<std::string>{"-c", unshare + " \"$0\"", binDir() + "/drennic_e2e_client"});
        ASSERT_EQ(c->askNumber("pid"), 1) << "the first process of its namespace";
        ASSERT_EQ(c->ask("startup"), "ok");
    }
    for (auto& c : contained) {
        const std::string refused = c->ask("init 1");
        EXPECT_EQ(Client::words(refused).at(1), "-7") << refused;
        EXPECT_NE(refused.find("another process namespace"), std::string::npos) << refused;
        EXPECT_EQ(c->askNumber("baud 3"), 0) << "nothing reaches the server";
    }
    EXPECT_EQ(liveServers(), servers) << "the server carries on";
    EXPECT_EQ(a.askNumber("baud 3"), 500);
    EXPECT_EQ(a.ask("send 903 1"), "result 0");
    EXPECT_EQ(a.askNumber("wait 1 10000"), 1);
    EXPECT_EQ(a.ask("majors 1 300"), "majors 0");
}

// A program stopped anywhere while it reads (a breakpoint in the library, a SIGSTOP) holds nothing the
// server needs: while it stands still, the other programs' requests are answered within a second and
// their frames flow. Stopped 10 times while frames stream to it, preferring moments inside a read of a
// ring; never inside a write (a stopped writer holds the other writers of that ring up for their wait).
TEST_F(StallE2E, ProgramStoppedWhileItReadsHoldsNoOtherProgramUp) {
    Client reader, asker, sender;
    startOn(reader, 1);
    startOn(asker, 1);
    startOn(sender, 1);
    namespace hv = ostrel::halvorn;
    auto command = ostrel::platform::NamedMutex::open(hv::kCommandMutexName);
    auto send = ostrel::platform::NamedMutex::open(hv::kSendMutexName);
    auto response = ostrel::platform::NamedMutex::open(hv::kResponseMutexName);
    auto receive = ostrel::platform::NamedMutex::open(hv::kReceiveMutexName);
    ASSERT_TRUE(command && send && response && receive);
    int insideARead = 0;
    for (int stop = 0; stop < 10; ++stop) {
        ASSERT_TRUE(sender.post("burst 904 1000 20"));
        bool stopped = false;
        for (int attempt = 0; attempt < 500 && !stopped; ++attempt) {
            ::kill(reader.pid(), SIGSTOP);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const bool writing = !ostrel::platform::NamedMutexLock(*command, 5).held() ||
                                 !ostrel::platform::NamedMutexLock(*send, 5).held();
            const bool reading = !ostrel::platform::NamedMutexLock(*response, 0).held() ||
                                 !ostrel::platform::NamedMutexLock(*receive, 0).held();
            stopped = !writing && (reading || attempt >= 30);
            insideARead += stopped && reading ? 1 : 0;
            if (!stopped) ::kill(reader.pid(), SIGCONT);
        }
        ASSERT_TRUE(stopped);
        const auto baud = Client::words(asker.ask("baud 3"));
        ASSERT_EQ(baud.size(), 3u);
        EXPECT_EQ(baud[1], "500");
        EXPECT_LT(std::stoll(baud[2]), 1000) << "stop " << stop;
        ASSERT_EQ(sender.answer(20'000), "result 0") << "stop " << stop;
        EXPECT_EQ(asker.ask("clear"), "ok");
        EXPECT_EQ(sender.ask("send 905 1"), "result 0");
        EXPECT_GE(asker.askNumber("wait 1 1000"), 1) << "stop " << stop;
        ::kill(reader.pid(), SIGCONT);
    }
    std::cout << "[   NOTE   ] " << insideARead << " of 10 stops inside a read of a ring\n";
    EXPECT_EQ(reader.askNumber("baud 3"), 500) << "the stopped program goes on";
}

// A request whose answer was lapped in the response ring while its program was stopped ends within 2 s
// of the program going on (it is written again with its tag), not after its 20 s.
TEST_F(StallE2E, RequestWhoseAnswerWasLappedWhileItsProgramWasStoppedEndsSoonAfter) {
    Client stopped, busy;
    startOn(stopped, 1);
    startOn(busy, 1);
    const auto servers = liveServers();
    ASSERT_EQ(servers.size(), 1u);
    auto peer = ostrel::halvorn::TransportObjects::open();
    ASSERT_TRUE(peer);
    // The server stands still while the request is written, so that it is answered only once its
    // program is stopped too.
    ASSERT_TRUE(stopOutsideTheRings(servers[0]));
    const auto written = [&] {
        const auto& entries = peer->block().commandRing.entries;
        return std::any_of(std::begin(entries), std::end(entries), [&](const ostrel::halvorn::ServerCommand& c) {
            return c.code == ostrel::halvorn::ServerCmd_GetBaudrate && c.processId == static_cast<uint32_t>(stopped.pid());
        });
    };
    ASSERT_TRUE(stopped.post("baud 3"));
    ASSERT_TRUE(eventually(10'000, written));
    ASSERT_TRUE(stopOutsideTheRings(stopped.pid()));
    ::kill(servers[0], SIGCONT);
    EXPECT_EQ(busy.askNumber("bauds 3 1100", 1, 15'000), 500) << "1100 answers lap the stopped program's";
    ::kill(stopped.pid(), SIGCONT);
    const auto baud = Client::words(stopped.answer(2'000));
    ASSERT_EQ(baud.size(), 3u) << "no answer within 2 s of going on";
    EXPECT_EQ(baud[1], "500");
}

// Alone, the dropped client's server ends, and its next request starts a new one; beside another
// client, the server asks it to register again. Either way it is served within seconds, with its
// network, and the program learns of it once.
class ClientStall : public StallE2E, public ::testing::WithParamInterface<bool> {};

TEST_P(ClientStall, ClientStoppedForSeventeenAndAHalfSecondsIsServedAgainWithinSeconds) {
    const bool withOther = GetParam();
    Client a;
    startOn(a, 1);
    std::optional<Client> b;
    if (withOther) {
        b.emplace();
        startOn(*b, 1);
    }
    const auto servers = liveServers();
    ASSERT_TRUE(stopOutsideTheRings(a.pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(17'500));
    if (!withOther) {
        ASSERT_TRUE(eventually(10'000, [] { return liveServers().empty(); })) << "dropped, its server ends";
    }
    ::kill(a.pid(), SIGCONT);

    const auto baud = Client::words(a.ask("baud 3"));
    ASSERT_EQ(baud.size(), 3u);
    EXPECT_EQ(baud[1], "500");
    long long elapsedMs = -1;
    (void)std::from_chars(baud[2].data(), baud[2].data() + baud[2].size(), elapsedMs);
    EXPECT_LT(elapsedMs, 5'000);
    EXPECT_EQ(a.ask("send 901 1"), "result 0");
    EXPECT_EQ(a.askNumber("wait 1 10000"), 1) << "back on its network";
    EXPECT_EQ(a.ask("majors 1 10000"), "majors 1 257");
    if (withOther) {
        EXPECT_EQ(liveServers(), servers);
        EXPECT_EQ(b->ask("switch 0 1"), "result 0 ");
        EXPECT_EQ(Client::words(b->ask("delete 1")).at(1), "-13") << "a's entry holds network 1 again";
    }
}

INSTANTIATE_TEST_SUITE_P(Alone, ClientStall, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(WithAnotherClient, ClientStall, ::testing::Values(true));

} // namespace
} // namespace drennic::e2e
