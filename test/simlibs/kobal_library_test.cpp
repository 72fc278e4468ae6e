// The simulated Kobal libraries as a program sees them: loaded by name, over the simulated bus.
#include "kobal_library.h"
#include "sim_node_device.h"

#include <simbus/simbus_control.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ostream>
#include <thread>

namespace ostrel::simlibs::test {
namespace {

// Describes one of the two simulated libraries that every TEST_P runs against: the file to load,
// the name the bus uses for it in journals, hardware and sent frames, and whether its text
// parameters come back as char16_t.
struct Flavour {
    const char* dll;
    const char* library;  // the bus's name for it
    bool wide;            // names as UTF-16
};

// gtest uses this to print a parameter, so failure messages show the DLL name instead of raw
// bytes.
void PrintTo(const Flavour& flavour, std::ostream* out) { *out << flavour.dll; }

const Flavour kKobalapi2{"KOBALAPI2.DLL", "kobalapi2", false};
const Flavour kKobalPlsapi2{"KOBALPLSAPI2.DLL", "kobalplsapi2", true};

// Gives each instantiation a readable suffix. The two flavours differ in wide, so the names are
// distinct.
std::string printFlavour(const ::testing::TestParamInfo<Flavour>& info) {
    return info.param.wide ? "KobalPlsapi2" : "Kobalapi2";
}

// Builds the frame the bus is expected to carry, appending each byte and counting it in length;
// {1, 2, 3} gives length 3.
simbus::Frame busFrame(uint32_t id, std::initializer_list<uint8_t> bytes) {
    simbus::Frame frame;
    frame.id = id;
    for (uint8_t b : bytes) {
        frame.data[frame.length++] = b;
    }
    return frame;
}

// Builds a library message in the same way, with type left at 0 unless a test passes flags such as
// KOBAL_MSG_EXTENDED.
KobalMessage message(uint32_t id, std::initializer_list<uint8_t> bytes, uint8_t type = 0) {
    KobalMessage m{};
    m.id = id;
    m.type = type;
    for (uint8_t b : bytes) {
        m.data[m.length++] = b;
    }
    return m;
}

// Reads the next message of a client, waiting at most `timeoutMs` for one to arrive.
bool readWithin(const KobalLibrary& lib, uint8_t client, KobalMessage& m, KobalTimeStamp& t, uint8_t& net,
                int timeoutMs = 10000) {
    // Retries read every millisecond. Any failing read, not only an empty queue, keeps it waiting
    // until the deadline passes.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        if (lib.read(client, &m, &net, &t) == KOBAL_OK) {
            return true;
        }
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

class KobalLibraryTest : public ::testing::TestWithParam<Flavour> {
protected:
    // Each test starts on an empty bus before the library is loaded, so no networks, clients or
    // hardware from an earlier test carry over.
    void SetUp() override {
        simbus::reset();
        lib = KobalLibrary::load(GetParam().dll);
    }
    // Resets the bus again before the library is released, so the next test starts from nothing as
    // well.
    void TearDown() override {
        simbus::reset();
        lib.reset();
    }

    // Returns the library's name on the bus, as passed to simbus for hardware, journals and
    // faults, and compared with sent-frame records.
    [[nodiscard]] std::string library() const { return GetParam().library; }

    // Network 1 "Net1" on hardware 1, and a client connected to it receiving all standard identifiers.
    uint8_t connectedClient(const char* name, uint32_t network = 1) {
        // Expects registration, connection and a filter from 0 to 0x7FF with no flags, which
        // covers every standard identifier. A failure is reported, but the handle is still
        // returned.
        uint8_t client = 0;
        EXPECT_EQ(lib->registerClient(name, 0, &client), KOBAL_OK);
        uint8_t net = 0;
        // Builds the network name from "Net" plus one digit, so network 3 gives u"Net3".
        const std::u16string netName = u"Net" + std::u16string(1, static_cast<char16_t>(u'0' + network));
        EXPECT_EQ(lib->connect(client, netName, &net), KOBAL_OK);
        EXPECT_EQ(net, network);
        const KobalMsgBound low{0, 0};
        const KobalMsgBound high{0x7FF, 0};
        EXPECT_EQ(lib->registerMsg(client, net, &low, &high), KOBAL_OK);
        return client;
    }
    // Registers handle 1, named "Net1", on hardware 1 with bit-rate value 0x001C.
    void addNet1() { ASSERT_EQ(lib->registerNet(1, "Net1", 1, 0x001C), KOBAL_OK); }

    std::unique_ptr<KobalLibrary> lib;
};

// ---- hardware and networks -----------------------------------------------------------------------

TEST_P(KobalLibraryTest, HardwareNameComesInTheLibrarysTextAndIsCutToTheBuffer) {
    // Only hardware 1 and 3 exist on the bus, so hardware 2 is expected to be refused below.
    simbus::setHardware(library(), {{1, "Interface One", 0}, {3, "Third", 0}});
    if (GetParam().wide) {
        char16_t name[32] = {};
        ASSERT_EQ(lib->getHwParam(1, KOBAL_HW_NAME, name, 32), KOBAL_OK);
        EXPECT_EQ(std::u16string(name), u"Interface One");
        // A buffer of 6 characters holds "Inter" plus its terminator, so the name is cut to five
        // characters instead of being refused.
        ASSERT_EQ(lib->getHwParam(1, KOBAL_HW_NAME, name, 6), KOBAL_OK);
        EXPECT_EQ(std::u16string(name), u"Inter");
    } else {
        char name[32] = {};
        ASSERT_EQ(lib->getHwParam(1, KOBAL_HW_NAME, name, 32), KOBAL_OK);
        EXPECT_STREQ(name, "Interface One");
        ASSERT_EQ(lib->getHwParam(1, KOBAL_HW_NAME, name, 6), KOBAL_OK);
        EXPECT_STREQ(name, "Inter");
    }
    // These calls only check return codes, so one plain char buffer serves both flavours.
    char buffer[64];
    EXPECT_EQ(lib->getHwParam(2, KOBAL_HW_NAME, buffer, 32), KOBAL_ERR_NO_HARDWARE);
    EXPECT_EQ(lib->getHwParam(3, KOBAL_HW_NAME, buffer, 32), KOBAL_OK);
    // Parameter 99 is not a known hardware parameter.
    EXPECT_EQ(lib->getHwParam(1, 99, buffer, 32), KOBAL_ERR_PARAMETER);
}

TEST_P(KobalLibraryTest, RegisteredNetworkAnswersItsParameters) {
    // Registers network 4 on hardware 1. Each numeric value below is read back through a 4-byte
    // buffer.
    ASSERT_EQ(lib->registerNet(4, "Line Four", 1, 0x011C), KOBAL_OK);
    uint32_t value = 0;
    ASSERT_EQ(lib->getNetParam(4, KOBAL_NET_HARDWARE, &value, 4), KOBAL_OK);
    EXPECT_EQ(value, 1u);
    ASSERT_EQ(lib->getNetParam(4, KOBAL_NET_BIT_RATE, &value, 4), KOBAL_OK);
    EXPECT_EQ(value, 0x011Cu);
    if (GetParam().wide) {
        char16_t name[40] = {};
        ASSERT_EQ(lib->getNetParam(4, KOBAL_NET_NAME, name, 40), KOBAL_OK);
        EXPECT_EQ(std::u16string(name), u"Line Four");
    } else {
        char name[40] = {};
        ASSERT_EQ(lib->getNetParam(4, KOBAL_NET_NAME, name, 40), KOBAL_OK);
        EXPECT_STREQ(name, "Line Four");
    }
    // A 2-byte buffer is too small for the 4-byte value and is refused, whereas names are cut to
    // fit their buffer.
    EXPECT_EQ(lib->getNetParam(4, KOBAL_NET_HARDWARE, &value, 2), KOBAL_ERR_PARAMETER) << "buffer too short";
    EXPECT_EQ(lib->getNetParam(5, KOBAL_NET_HARDWARE, &value, 4), KOBAL_ERR_NO_NETWORK);
    EXPECT_EQ(lib->setNetParam(4, KOBAL_NET_DELAYED_DISTRIBUTION, 1), KOBAL_OK);
    ASSERT_EQ(lib->getNetParam(4, KOBAL_NET_DELAYED_DISTRIBUTION, &value, 4), KOBAL_OK);
    EXPECT_EQ(value, 1u);
    // An unknown parameter is refused when setting as well as when getting.
    EXPECT_EQ(lib->setNetParam(4, 12345, 1), KOBAL_ERR_PARAMETER);
}

TEST_P(KobalLibraryTest, RegisteringANetworkChecksHandleNameAndHardware) {
    // Handles 0 and 33 both lie outside the accepted range.
    EXPECT_EQ(lib->registerNet(0, "Zero", 1, 0x1C), KOBAL_ERR_HANDLE);
    EXPECT_EQ(lib->registerNet(33, "Big", 1, 0x1C), KOBAL_ERR_HANDLE);
    EXPECT_EQ(lib->registerNet(1, "", 1, 0x1C), KOBAL_ERR_NAME);
    EXPECT_EQ(lib->registerNet(1, nullptr, 1, 0x1C), KOBAL_ERR_NAME);
    // The name limit falls between 19 and 20 bytes.
    EXPECT_EQ(lib->registerNet(1, "abcdefghijklmnopqrst", 1, 0x1C), KOBAL_ERR_NAME) << "20 bytes";
    EXPECT_EQ(lib->registerNet(1, "abcdefghijklmnopqrs", 1, 0x1C), KOBAL_OK) << "19 bytes";
    // A handle or a name that is already registered is refused.
    EXPECT_EQ(lib->registerNet(1, "Other", 1, 0x1C), KOBAL_ERR_EXISTS) << "handle taken";
    EXPECT_EQ(lib->registerNet(2, "abcdefghijklmnopqrs", 1, 0x1C), KOBAL_ERR_EXISTS) << "name taken";
    EXPECT_EQ(lib->registerNet(2, "Nowhere", 9, 0x1C), KOBAL_ERR_NO_HARDWARE);
    EXPECT_EQ(lib->registerNet(2, "Internal bus", 0, 0x1C), KOBAL_OK) << "hardware 0 is always there";
    // Removing the network frees the handle, so a second removal finds no network.
    EXPECT_EQ(lib->removeNet(2), KOBAL_OK);
    EXPECT_EQ(lib->removeNet(2), KOBAL_ERR_NO_NETWORK);
}

TEST_P(KobalLibraryTest, NetworkWithConnectedClientCannotBeRemoved) {
    addNet1();
    const uint8_t client = connectedClient("User");
    // A connected client keeps the network in use. Once it has disconnected, the network can be
    // removed, and a second disconnect reports that the client is not connected.
    EXPECT_EQ(lib->removeNet(1), KOBAL_ERR_IN_USE);
    EXPECT_EQ(lib->disconnectFromNet(client, 1), KOBAL_OK);
    EXPECT_EQ(lib->disconnectFromNet(client, 1), KOBAL_ERR_NOT_CONNECTED);
    EXPECT_EQ(lib->removeNet(1), KOBAL_OK);
}

// ---- clients and messages ------------------------------------------------------------------------

TEST_P(KobalLibraryTest, ConnectingNeedsAKnownClientAndNetworkName) {
    addNet1();
    uint8_t client = 0;
    // The window value 0x1234 is passed through to the bus and shows up in its journal.
    ASSERT_EQ(lib->registerClient("App Receive", 0x1234, &client), KOBAL_OK);
    EXPECT_NE(client, 0);
    uint8_t net = 0;
    EXPECT_EQ(lib->connect(client, u"NoSuchNet", &net), KOBAL_ERR_NO_NETWORK);
    EXPECT_EQ(lib->connect(77, u"Net1", &net), KOBAL_ERR_HANDLE);
    EXPECT_EQ(lib->connect(client, u"Net1", &net), KOBAL_OK);
    EXPECT_EQ(net, 1);
    EXPECT_EQ(lib->connect(client, u"Net1", &net), KOBAL_OK) << "connecting again is no error";

    // The bus keeps a journal of calls for each library. The registration is expected there with
    // its name, the window in hex, the result 0x0 and the client handle in decimal.
    const auto lines = simbus::journal(library());
    const std::string registration =
        "CAN_RegisterClient name=\"App Receive\" window=0x1234 -> 0x0 client=" + std::to_string(client);
    EXPECT_NE(std::find(lines.begin(), lines.end(), registration), lines.end());
}

TEST_P(KobalLibraryTest, WrittenMessageReachesOtherClientsAndTheWireButNotTheWriter) {
    addNet1();
    // Cleared so that only this test's write is counted.
    simbus::clearSentFrames();
    const uint8_t receiver = connectedClient("App Receive");
    const uint8_t transmitter = connectedClient("App Transmit");
    std::vector<simbus::Frame> deviceHeard;
    // The attached device is handed every frame that goes onto the wire while it exists.
    simbus::AttachedDevice device([&](const simbus::Frame& f, uint64_t) { deviceHeard.push_back(f); });

    const KobalMessage out = message(0x605, {0x40, 0x00, 0x10, 0x00});
    const KobalTimeStamp zero{};
    ASSERT_EQ(lib->write(transmitter, 1, &out, &zero), KOBAL_OK);

    // deviceHeard is checked right after the write without waiting, so delivery to the device is
    // expected to happen within the write call.
    ASSERT_EQ(deviceHeard.size(), 1u);
    EXPECT_EQ(deviceHeard[0], busFrame(0x605, {0x40, 0x00, 0x10, 0x00}));
    const auto sent = simbus::sentFrames();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].library, library());

    KobalMessage in{};
    KobalTimeStamp stamp{};
    uint8_t net = 0;
    ASSERT_EQ(lib->read(receiver, &in, &net, &stamp), KOBAL_OK);
    EXPECT_EQ(in.id, 0x605u);
    EXPECT_EQ(in.length, 4);
    EXPECT_EQ(net, 1);
    // The receiver got exactly one message, and the transmitter does not get its own.
    EXPECT_EQ(lib->read(receiver, &in, &net, &stamp), KOBAL_ERR_QUEUE_EMPTY);
    EXPECT_EQ(lib->read(transmitter, &in, &net, &stamp), KOBAL_ERR_QUEUE_EMPTY);
}

TEST_P(KobalLibraryTest, DeviceFrameArrivesWithItsMillisecondAndMicrosecondStamp) {
    addNet1();
    const uint8_t receiver = connectedClient("App Receive");
    simbus::AttachedDevice device([](const simbus::Frame&, uint64_t) {});
    // Here at = (5 << 32) * 1000 + 1234567 µs. In milliseconds that is (5 << 32) + 1234, with 567
    // µs left over. So the low 32 bits of milliseconds are 1234, the overflow count is 5 and us is
    // 567.
    const uint64_t at = (uint64_t{5} << 32) * 1000 + 1234567;  // beyond 32 bits of milliseconds
    (void)device.inject(busFrame(0x181, {1, 2, 3}), at);

    KobalMessage in{};
    KobalTimeStamp stamp{};
    uint8_t net = 0;
    ASSERT_EQ(lib->read(receiver, &in, &net, &stamp), KOBAL_OK);
    EXPECT_EQ(stamp.ms, 1234u);
    EXPECT_EQ(stamp.msOverflow, 5u);
    EXPECT_EQ(stamp.us, 567u);
    // microsecondsOf puts the three fields back together into the original value.
    EXPECT_EQ(microsecondsOf(stamp), at);
    EXPECT_EQ(in.type, 0);
    EXPECT_EQ(in.data[2], 3);
}

TEST_P(KobalLibraryTest, ClientReceivesOnlyTheIdentifierRangesItRegistered) {
    addNet1();
    uint8_t client = 0;
    // The client is registered by hand so that it gets only the ranges below, not the catch-all
    // filter of connectedClient.
    ASSERT_EQ(lib->registerClient("Picky", 0, &client), KOBAL_OK);
    uint8_t net = 0;
    ASSERT_EQ(lib->connect(client, u"Net1", &net), KOBAL_OK);
    const KobalMsgBound low{0x100, 0};
    const KobalMsgBound high{0x1FF, 0};
    ASSERT_EQ(lib->registerMsg(client, net, &low, &high), KOBAL_OK);
    const KobalMsgBound extLow{0x10000, KOBAL_MSG_EXTENDED};
    const KobalMsgBound extHigh{0x1FFFF, KOBAL_MSG_EXTENDED};
    ASSERT_EQ(lib->registerMsg(client, net, &extLow, &extHigh), KOBAL_OK);
    // Both bounds of one range must be of the same type.
    EXPECT_EQ(lib->registerMsg(client, net, &low, &extHigh), KOBAL_ERR_PARAMETER) << "mixed types";
    const KobalMsgBound tooHigh{0x800, 0};
    // A standard bound above 0x7FF is refused.
    EXPECT_EQ(lib->registerMsg(client, net, &low, &tooHigh), KOBAL_ERR_PARAMETER);

    simbus::AttachedDevice device([](const simbus::Frame&, uint64_t) {});
    simbus::Frame extended = busFrame(0x10005, {});
    extended.extended = true;
    simbus::Frame extendedOutside = busFrame(0x150, {});
    extendedOutside.extended = true;
    // Three of these fall outside the filters. 0x0FF and 0x200 lie just outside the standard
    // range, and the extended 0x150 lies inside it by number but has the wrong type.
    for (const simbus::Frame& f : {busFrame(0x0FF, {}), busFrame(0x100, {}), busFrame(0x1FF, {}), busFrame(0x200, {}),
                                   extended, extendedOutside}) {
        (void)device.inject(f);
    }
    std::vector<std::pair<uint32_t, uint8_t>> got;
    KobalMessage in{};
    KobalTimeStamp stamp{};
    while (lib->read(client, &in, &net, &stamp) == KOBAL_OK) {
        got.emplace_back(in.id, in.type);
    }
    // Ranges include both of their ends and match the identifier type as well as the number.
    // Messages come back in the order they were injected.
    const std::vector<std::pair<uint32_t, uint8_t>> expected = {
        {0x100, 0}, {0x1FF, 0}, {0x10005, KOBAL_MSG_EXTENDED}};
    EXPECT_EQ(got, expected);
}

TEST_P(KobalLibraryTest, ErrorFramesReachOnlyClientsThatAskedForThem) {
    addNet1();
    const uint8_t client = connectedClient("Errors");
    simbus::AttachedDevice device([](const simbus::Frame&, uint64_t) {});
    simbus::Frame error = busFrame(0x001, {0x10});
    error.error = true;
    (void)device.inject(error);
    KobalMessage in{};
    KobalTimeStamp stamp{};
    uint8_t net = 0;
    // Error frames are not delivered until the client asks for them.
    EXPECT_EQ(lib->read(client, &in, &net, &stamp), KOBAL_ERR_QUEUE_EMPTY);

    ASSERT_EQ(lib->setClientParam(client, KOBAL_CLIENT_ERROR_FRAMES, 1), KOBAL_OK);
    (void)device.inject(error);
    ASSERT_EQ(lib->read(client, &in, &net, &stamp), KOBAL_OK);
    EXPECT_EQ(in.type, KOBAL_MSG_ERROR);
    // A value of 2 is refused for this parameter.
    EXPECT_EQ(lib->setClientParam(client, KOBAL_CLIENT_ERROR_FRAMES, 2), KOBAL_ERR_PARAMETER);
}

TEST_P(KobalLibraryTest, ReceiveEventIsSignalledPerDeliveryUntilCleared) {
    addNet1();
    const uint8_t client = connectedClient("Evented");
    std::atomic<int> signals{0};
    // The event carries a plain function and a context pointer; here each signal adds one to the
    // counter.
    KobalEvent event{[](void* context) { ++*static_cast<std::atomic<int>*>(context); }, &signals};
    // The event's address is passed through the integer parameter.
    ASSERT_EQ(lib->setClientParam(client, KOBAL_CLIENT_RX_EVENT, reinterpret_cast<uintptr_t>(&event)), KOBAL_OK);
    event.signal = nullptr;  // the library keeps its own copy
    simbus::AttachedDevice device([](const simbus::Frame&, uint64_t) {});
    (void)device.inject(busFrame(0x181, {}));
    (void)device.inject(busFrame(0x182, {}));
    // There is one signal for each delivered frame, already counted by the time inject returns.
    EXPECT_EQ(signals.load(), 2);

    // Setting 0 clears the event, so the third frame raises no signal.
    ASSERT_EQ(lib->setClientParam(client, KOBAL_CLIENT_RX_EVENT, 0), KOBAL_OK);
    (void)device.inject(busFrame(0x183, {}));
    EXPECT_EQ(signals.load(), 2);
    // An event without a function is refused.
    KobalEvent empty{nullptr, nullptr};
    EXPECT_EQ(lib->setClientParam(client, KOBAL_CLIENT_RX_EVENT, reinterpret_cast<uintptr_t>(&empty)),
              KOBAL_ERR_PARAMETER);
}

TEST_P(KobalLibraryTest, WriteRefusesBadMessagesAndUnconnectedClients) {
    addNet1();
    const uint8_t client = connectedClient("Writer");
    const KobalTimeStamp zero{};
    KobalMessage m = message(0x100, {});
    // A length of 9 is beyond the 8 data bytes a message holds.
    m.length = 9;
    EXPECT_EQ(lib->write(client, 1, &m, &zero), KOBAL_ERR_PARAMETER);
    m = message(0x800, {});
    EXPECT_EQ(lib->write(client, 1, &m, &zero), KOBAL_ERR_PARAMETER) << "standard identifier above 0x7FF";
    // The same identifier is accepted once the message is marked extended, and the single-shot
    // flag is accepted along with it.
    m = message(0x800, {}, KOBAL_MSG_EXTENDED | KOBAL_MSG_SINGLE_SHOT);
    EXPECT_EQ(lib->write(client, 1, &m, &zero), KOBAL_OK);
    m = message(0x100, {}, 0x80);
    EXPECT_EQ(lib->write(client, 1, &m, &zero), KOBAL_ERR_PARAMETER) << "unknown type bit";
    m = message(0x100, {});
    // The client is connected only to network 1.
    EXPECT_EQ(lib->write(client, 2, &m, &zero), KOBAL_ERR_NOT_CONNECTED);
    // 99 is not a registered client handle.
    EXPECT_EQ(lib->write(99, 1, &m, &zero), KOBAL_ERR_HANDLE);
}

TEST_P(KobalLibraryTest, BusOffStatusFailsWritesUntilTheHardwareIsReset) {
    addNet1();
    const uint8_t client = connectedClient("Writer");
    EXPECT_EQ(lib->status(1), 0u);
    // The bus sets the hardware's status directly, and the library reports it back through status.
    simbus::setHardwareStatus(library(), 1, KOBAL_STATUS_BUS_OFF);
    EXPECT_EQ(lib->status(1), KOBAL_STATUS_BUS_OFF);
    const KobalMessage m = message(0x100, {1});
    const KobalTimeStamp zero{};
    simbus::clearSentFrames();
    // The write fails before anything reaches the wire.
    EXPECT_EQ(lib->write(client, 1, &m, &zero), KOBAL_ERR_BUS_OFF);
    EXPECT_TRUE(simbus::sentFrames().empty());

    // Resetting the hardware clears the status, after which the same write goes out.
    EXPECT_EQ(lib->resetHardware(1), KOBAL_OK);
    EXPECT_EQ(lib->status(1), 0u);
    EXPECT_EQ(lib->write(client, 1, &m, &zero), KOBAL_OK);
    EXPECT_EQ(simbus::sentFrames().size(), 1u);
    EXPECT_EQ(lib->status(7), KOBAL_STATUS_HARDWARE_FAULT) << "no such hardware";
}

TEST_P(KobalLibraryTest, ProvokedFailureIsReturnedWithoutEffect) {
    addNet1();
    const uint8_t client = connectedClient("Writer");
    // The CAN_Write fault returns 0x55 for one call only. Nothing reaches the wire for that call,
    // and the next write with the same message succeeds.
    simbus::addFault({library(), "CAN_Write", 0x55, 1, 0, std::nullopt});
    const KobalMessage m = message(0x100, {1});
    const KobalTimeStamp zero{};
    simbus::clearSentFrames();
    EXPECT_EQ(lib->write(client, 1, &m, &zero), 0x55);
    EXPECT_TRUE(simbus::sentFrames().empty());
    EXPECT_EQ(lib->write(client, 1, &m, &zero), KOBAL_OK);

    // The CAN_GetNetParam fault applies only to KOBAL_NET_HARDWARE, so the bit-rate query on the
    // same network is unaffected.
    simbus::addFault({library(), "CAN_GetNetParam", 0x66, -1, 0, KOBAL_NET_HARDWARE});
    uint32_t value = 0;
    EXPECT_EQ(lib->getNetParam(1, KOBAL_NET_HARDWARE, &value, 4), 0x66);
    EXPECT_EQ(lib->getNetParam(1, KOBAL_NET_BIT_RATE, &value, 4), KOBAL_OK);
}

TEST_P(KobalLibraryTest, InternalBusCarriesMessagesBetweenClientsOnly) {
    // Hardware 0 is the internal bus and needs no port, so openPortCount stays 0 even with two
    // connected clients.
    ASSERT_EQ(lib->registerNet(3, "Net3", 0, 0x1C), KOBAL_OK);
    const uint8_t a = connectedClient("A", 3);
    const uint8_t b = connectedClient("B", 3);
    EXPECT_EQ(simbus::openPortCount(), 0u);
    simbus::clearSentFrames();
    const KobalMessage m = message(0x321, {7});
    const KobalTimeStamp zero{};
    // The message goes from a to b without reaching the wire.
    ASSERT_EQ(lib->write(a, 3, &m, &zero), KOBAL_OK);
    KobalMessage in{};
    KobalTimeStamp stamp{};
    uint8_t net = 0;
    ASSERT_EQ(lib->read(b, &in, &net, &stamp), KOBAL_OK);
    EXPECT_EQ(in.id, 0x321u);
    EXPECT_TRUE(simbus::sentFrames().empty());
}

TEST_P(KobalLibraryTest, PortIsOpenWhileAClientIsConnectedToTheHardware) {
    addNet1();
    EXPECT_EQ(simbus::openPortCount(), 0u);
    const uint8_t a = connectedClient("A");
    const uint8_t b = connectedClient("B");
    // Two clients on the same hardware share one port.
    EXPECT_EQ(simbus::openPortCount(), 1u);
    // Removing client a ends its connection, but the port stays open for b.
    EXPECT_EQ(lib->removeClient(a), KOBAL_OK);
    EXPECT_EQ(simbus::openPortCount(), 1u);
    // Disconnecting the last client closes the port; client b itself stays registered until it is
    // removed.
    EXPECT_EQ(lib->disconnectFromNet(b, 1), KOBAL_OK);
    EXPECT_EQ(simbus::openPortCount(), 0u);
    EXPECT_EQ(lib->removeClient(b), KOBAL_OK);
    // A handle that has been removed is no longer known.
    EXPECT_EQ(lib->removeClient(b), KOBAL_ERR_HANDLE);
}

TEST_P(KobalLibraryTest, BusResetForgetsNetworksAndClients) {
    addNet1();
    const uint8_t client = connectedClient("A");
    // Resetting the bus while the library stays loaded forgets the network and the client and
    // closes the port.
    simbus::reset();
    uint32_t value = 0;
    EXPECT_EQ(lib->getNetParam(1, KOBAL_NET_HARDWARE, &value, 4), KOBAL_ERR_NO_NETWORK);
    KobalMessage in{};
    KobalTimeStamp stamp{};
    uint8_t net = 0;
    EXPECT_EQ(lib->read(client, &in, &net, &stamp), KOBAL_ERR_HANDLE);
    EXPECT_EQ(simbus::openPortCount(), 0u);
}

TEST_P(KobalLibraryTest, SystemTimeFollowsTheBusClock) {
    KobalTimeStamp a{};
    // The stamp must fall between two readings of the bus clock taken just before and just after
    // the call.
    const uint64_t before = simbus::nowUs();
    ASSERT_EQ(lib->getSystemTime(&a), KOBAL_OK);
    const uint64_t after = simbus::nowUs();
    EXPECT_GE(microsecondsOf(a), before);
    EXPECT_LE(microsecondsOf(a), after);
    // us holds only the part below one millisecond.
    EXPECT_LT(a.us, 1000);
}

namespace {

// Asks node 5 for its device type: true with its answer and the request's own stamp on the bus.
bool askDeviceType(const KobalLibrary& lib, uint8_t transmitter, uint8_t receiver, KobalMessage& in,
                   KobalTimeStamp& stamp, uint64_t& requestStamp) {
    // Cleared so that the request becomes the first sent frame and its stamp sits at index 0.
    simbus::clearSentFrames();
    // This is a CANopen SDO request to node 5 (0x600 + 5) to upload object 0x1000, the device
    // type, with the index in little-endian order.
    const KobalMessage request = message(0x605, {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0});
    const KobalTimeStamp zero{};
    if (lib.write(transmitter, 1, &request, &zero) != KOBAL_OK) return false;
    requestStamp = simbus::sentFrames().at(0).timeUs;
    uint8_t net = 0;
    // Keeps reading until the answer 0x585 (0x580 + 5) arrives. It gives up once readWithin waits
    // 10 seconds without a message.
    while (readWithin(lib, receiver, in, stamp, net)) {
        if (in.id == 0x585) return true;  // the boot-up and our own request come by as well
    }
    return false;
}

} // namespace

TEST_P(KobalLibraryTest, CanopenDeviceAnswersAnSdoRequestWithMicrosecondStamps) {
    addNet1();
    const uint8_t receiver = connectedClient("App Receive");
    const uint8_t transmitter = connectedClient("App Transmit");
    fixtures::SimNodeConfig config;
    config.nodeId = 5;
    // The node answers 1500 µs after the request's own stamp.
    config.responseLatencyUs = 1500;
    SimNodeDevice device(config);

    KobalMessage in{};
    KobalTimeStamp stamp{};
    uint64_t requestStamp = 0;
    ASSERT_TRUE(askDeviceType(*lib, transmitter, receiver, in, stamp, requestStamp));
    EXPECT_EQ(in.length, 8);
    // 0x43 marks an expedited upload answer with four data bytes. Bytes 4 to 7 hold the value,
    // least significant byte first.
    EXPECT_EQ(in.data[0], 0x43);
    EXPECT_EQ(in.data[4], 0x91);  // device type 0x000F0191
    EXPECT_EQ(in.data[5], 0x01);
    EXPECT_EQ(in.data[6], 0x0F);
    EXPECT_EQ(microsecondsOf(stamp) - requestStamp, 1500u) << "the node's own answer time";
}

TEST_P(KobalLibraryTest, CanopenDeviceAnswersAtItsLatencyFromTheStampOfARequestThatReachesItLate) {
    addNet1();
    const uint8_t receiver = connectedClient("App Receive");
    const uint8_t transmitter = connectedClient("App Transmit");
    // A device ahead of the node holds every SDO request a while, as a busy machine may: the node's
    // own time must not have run past the request's stamp when it gets it.
    const simbus::DeviceId holder = simbus::attachDevice([](const simbus::Frame& frame, uint64_t) {
        // Holding the callback for 5 ms on each SDO request makes the request reach the node later
        // than its stamp.
        if (frame.id == 0x605) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    fixtures::SimNodeConfig config;
    config.nodeId = 5;
    config.responseLatencyUs = 1500;
    SimNodeDevice device(config);

    KobalMessage in{};
    KobalTimeStamp stamp{};
    uint64_t requestStamp = 0;
    const bool answered = askDeviceType(*lib, transmitter, receiver, in, stamp, requestStamp);
    // Detached before the assertions so the holder is gone even when no answer came.
    simbus::detachDevice(holder);
    ASSERT_TRUE(answered);
    // The answer is still stamped exactly 1500 µs after the request, not after the moment the node
    // received it.
    EXPECT_EQ(microsecondsOf(stamp) - requestStamp, 1500u);
}

// Runs every TEST_P once for each library, named Kobalapi2 and KobalPlsapi2 by printFlavour.
INSTANTIATE_TEST_SUITE_P(BothLibraries, KobalLibraryTest, ::testing::Values(kKobalapi2, kKobalPlsapi2), printFlavour);

// ---- what only one of them does ------------------------------------------------------------------

TEST(KobalLibraries, OnlyKobalapi2HasSetHwParam) {
    // There is no fixture here, so the bus is reset by hand.
    simbus::reset();
    // Loaded as plain libraries so that their exported symbols can be looked up directly.
    auto api2 = platform::Library::load("KOBALAPI2.DLL");
    auto pls = platform::Library::load("KOBALPLSAPI2.DLL");
    ASSERT_TRUE(api2 && pls);
    EXPECT_NE(api2->symbol("CAN_SetHwParam"), nullptr);
    EXPECT_EQ(pls->symbol("CAN_SetHwParam"), nullptr);
}

TEST(KobalLibraries, BothLibrariesInOneProcessShareTheWire) {
    simbus::reset();
    auto api2 = KobalLibrary::load("KOBALAPI2.DLL");
    auto pls = KobalLibrary::load("KOBALPLSAPI2.DLL");
    // Each library registers its own network 1 on the same hardware 1, under the names A and B and
    // with different bit-rate values.
    ASSERT_EQ(api2->registerNet(1, "A", 1, 0x1C), KOBAL_OK);
    ASSERT_EQ(pls->registerNet(1, "B", 1, 500), KOBAL_OK);
    uint8_t a = 0;
    uint8_t b = 0;
    uint8_t net = 0;
    ASSERT_EQ(api2->registerClient("A", 0, &a), KOBAL_OK);
    ASSERT_EQ(api2->connect(a, u"A", &net), KOBAL_OK);
    ASSERT_EQ(pls->registerClient("B", 0, &b), KOBAL_OK);
    ASSERT_EQ(pls->connect(b, u"B", &net), KOBAL_OK);
    const KobalMsgBound low{0, 0};
    const KobalMsgBound high{0x7FF, 0};
    // Only b, the client that reads below, registers a filter.
    ASSERT_EQ(pls->registerMsg(b, 1, &low, &high), KOBAL_OK);

    const KobalMessage m = message(0x222, {2});
    const KobalTimeStamp zero{};
    // A message written through one library is read through the other, so both reach the same wire
    // of hardware 1.
    ASSERT_EQ(api2->write(a, 1, &m, &zero), KOBAL_OK);
    KobalMessage in{};
    KobalTimeStamp stamp{};
    ASSERT_EQ(pls->read(b, &in, &net, &stamp), KOBAL_OK);
    EXPECT_EQ(in.id, 0x222u);
    // Reset at the end, since no TearDown cleans up after this test.
    simbus::reset();
}

} // namespace
} // namespace ostrel::simlibs::test
