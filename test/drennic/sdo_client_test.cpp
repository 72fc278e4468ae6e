// The SDO client against the fixture's simulated node: every transfer type in both directions, the
// frames it puts on the bus, aborts, time-outs, cancel, retransmission in block transfer, and the
// buffer bounds of uploads. Answers no well-behaved node gives come from a scripted peer.
#include "sdo_test_support.h"

#include "engine_settings.h"
#include "sdo_client.h"
#include "sim_sdo_server.h"

#include <atomic>
#include <cmath>
#include <stop_token>
#include <thread>
#include <tuple>

namespace drennic::test {
namespace {

using ostrel::fixtures::SdoFault;
using ostrel::fixtures::SdoServerSettings;

// Request identifier of node 5 under the default scheme: base 0x600 plus the node id. Tests read
// the bus log on this identifier to see exactly which frames the client sent.
constexpr uint32_t kRequestId = 0x600 + 5;
constexpr uint32_t kResponseId = 0x580 + 5;

// ---- Byte-exact transfers ------------------------------------------------------------------------

enum class Transfer {
    Segmented,     // block transfer off: expedited up to 4 bytes, else segmented
    Block,         // block transfer for every size (switch threshold 0)
    BlockSwitched, // block transfer above the default threshold of 28 bytes
};
enum class Direction { Upload, Download };

// One round-trip parameter set: which transfer settings to apply, the direction, and how many
// bytes to move through kBigObject.
struct TransferCase {
    Transfer transfer;
    Direction direction;
    uint32_t size;
};

// Builds the gtest name from the parameters, for example Block, Upload and 889 give
// "BlockUpload889". The array is indexed by the enum value, so its order must match the order of
// Transfer.
std::string caseName(const ::testing::TestParamInfo<TransferCase>& info) {
    static constexpr const char* kTransfer[] = {"Segmented", "Block", "BlockSwitched"};
    return std::string(kTransfer[static_cast<int>(info.param.transfer)]) +
           (info.param.direction == Direction::Upload ? "Upload" : "Download") + std::to_string(info.param.size);
}

// gtest calls this to print a failing parameter. The transfer prints as its enum number, not its
// name.
void PrintTo(const TransferCase& c, std::ostream* out) {
    *out << static_cast<int>(c.transfer) << (c.direction == Direction::Upload ? " up " : " down ") << c.size;
}

// Builds 3 transfers × 2 directions × 10 sizes = 60 cases. The sizes fall on the protocol edges: 0
// is empty, 4 is the largest expedited value, 7 and 8 are one and two segments, 28 and 29 sit on
// either side of the switch threshold, 127 × 7 = 889 fills exactly one sub-block of 127 segments,
// and 10,000 and 100,000 span many sub-blocks.
std::vector<TransferCase> allCases() {
    std::vector<TransferCase> cases;
    for (Transfer t : {Transfer::Segmented, Transfer::Block, Transfer::BlockSwitched}) {
        for (Direction d : {Direction::Upload, Direction::Download}) {
            for (uint32_t size : {0u, 1u, 4u, 7u, 8u, 28u, 29u, 127u * 7u, 10'000u, 100'000u}) {
                cases.push_back({t, d, size});
            }
        }
    }
    return cases;
}

class SdoRoundTrip : public SdoWithNode, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(SdoRoundTrip, ArrivesByteExact) {
    const TransferCase c = GetParam();
    switch (c.transfer) {
    // The arguments are, as the Transfer comments and later frames bear out: block transfer on or
    // off, switch threshold, CRC on or off, and block size. The threshold of 28 has no effect here
    // because block transfer is off.
    case Transfer::Segmented: CANopen_SetSDOConfig(0, 28, 1, 127); break;
    case Transfer::Block: CANopen_SetSDOConfig(1, 0, 1, 127); break;
    case Transfer::BlockSwitched: CANopen_SetSDOConfig(1, 28, 1, 127); break;
    }
    const std::vector<uint8_t> data = pattern(c.size, c.size + 7);
    if (c.direction == Direction::Download) {
        const Outcome outcome = downloadBlocking(kNode, kBigObject, 0, data);
        ASSERT_EQ(outcome.code, DRN_OK) << narrow(outcome.message);
        EXPECT_TRUE(outcome.message.empty());
        // The node must hold exactly the bytes sent, with nothing padded or cut.
        EXPECT_EQ(node->read(kBigObject, 0), data);
        const auto log = node->writeLog();
        // The simulated node logs one entry per completed write. An abortCode of 0 means the write
        // finished without an abort.
        ASSERT_EQ(log.size(), 1u) << "written once";
        EXPECT_EQ(log[0].abortCode, 0u);
    } else {
        ASSERT_TRUE(node->write(kBigObject, 0, data));
        // Block transfer needs two bytes of room beyond the data.
        const uint32_t capacity = c.transfer == Transfer::Segmented ? c.size : c.size + 2;
        const Outcome outcome = uploadBlocking(kNode, kBigObject, 0, capacity);
        ASSERT_EQ(outcome.code, DRN_OK) << narrow(outcome.message);
        // sizeWord is the byte count the client reports, which must be the object size and not the
        // capacity passed in.
        EXPECT_EQ(outcome.sizeWord, c.size);
        EXPECT_EQ(outcome.data, data);
    }
    EXPECT_TRUE(abortsSentTo(*bus, kRequestId).empty());
    // The transfer type the settings ask for is the one on the bus.
    const auto frames = sentTo(*bus, kRequestId);
    ASSERT_FALSE(frames.empty());
    const uint8_t first = frames.front().data[0];
    // A switched block upload always starts as block: the client cannot know the size before
    // asking, so it is the server that may fall back. A switched download goes block only above 28
    // bytes; for example, 29 goes block and 28 goes segmented.
    const bool block = c.transfer == Transfer::Block || (c.transfer == Transfer::BlockSwitched && c.size > 28) ||
                       (c.transfer == Transfer::BlockSwitched && c.direction == Direction::Upload);
    // An empty download never uses block transfer (see EmptyDownloadGoesSegmentedWithSizeZero), so
    // a download of size 0 expects an ordinary initiate even under Transfer::Block.
    const bool blockAllowed = c.direction == Direction::Upload || c.size > 0;
    if (block && blockAllowed) {
        // The top three bits of the first request byte are the client command specifier: 0xA0 is a
        // block upload initiate and 0xC0 a block download initiate. On the else branch, 0x40 is an
        // initiate upload and 0x20 an initiate download.
        EXPECT_EQ(first & 0xE0, c.direction == Direction::Upload ? 0xA0 : 0xC0);
    } else {
        EXPECT_EQ(first & 0xE0, c.direction == Direction::Upload ? 0x40 : 0x20);
    }
}

// Runs ArrivesByteExact once for each of the 60 cases from allCases, named by caseName.
INSTANTIATE_TEST_SUITE_P(AllSizes, SdoRoundTrip, ::testing::ValuesIn(allCases()), caseName);

// ---- Frames on the bus ---------------------------------------------------------------------------

using SdoClient = SdoWithNode;

// Three downloads in a row. Expected frame counts: one frame for each expedited write, and two
// frames (initiate plus one segment) for the 5-byte segmented write, which gives 4 in total.
TEST_F(SdoClient, DownloadCommandBytesFollowTheSize) {
    ASSERT_EQ(downloadBlocking(kNode, 0x2004, 4, {1, 2, 3, 4}).code, DRN_OK);
    ASSERT_EQ(downloadBlocking(kNode, 0x2004, 2, {9}).code, DRN_OK);
    ASSERT_EQ(downloadBlocking(kNode, kBigObject, 0, {1, 2, 3, 4, 5}).code, DRN_OK);
    const auto frames = sentTo(*bus, kRequestId);
    ASSERT_EQ(frames.size(), 4u);
    // 0x23 is an initiate download with e and s set and 0 unused bytes (4 data bytes). Byte 4
    // holds the first value byte and byte 7 the last.
    EXPECT_EQ(frames[0].data[0], 0x23);
    EXPECT_EQ(frames[0].data[4], 1);
    EXPECT_EQ(frames[0].data[7], 4);
    // One data byte leaves 3 unused, so n = 3 goes in bits 3..2: 0x20 | 0x0C | 0x03 = 0x2F.
    EXPECT_EQ(frames[1].data[0], 0x2F);
    // Five bytes go segmented with the size indicated (0x21), and the size is stored little-endian
    // in bytes 4..7.
    EXPECT_EQ(frames[2].data[0], 0x21);
    EXPECT_EQ(le32(frames[2].data + 4), 5u);
    EXPECT_EQ(frames[3].data[0], 0x05) << "toggle 0, 2 bytes unused, last";
    // Every SDO request is padded to the full 8 data bytes, expedited ones included.
    for (const CANFrame& f : frames) EXPECT_EQ(f.length, 8);
}

TEST_F(SdoClient, EmptyDownloadGoesSegmentedWithSizeZero) {
    // The object is first given one byte, so reading it back empty proves the empty download
    // really overwrote it.
    ASSERT_TRUE(node->write(0x2005, 0, {'x'}));
    const Outcome outcome = downloadBlocking(kNode, 0x2005, 0, {});
    ASSERT_EQ(outcome.code, DRN_OK) << narrow(outcome.message);
    EXPECT_EQ(node->read(0x2005, 0), std::vector<uint8_t>{});
    const auto frames = sentTo(*bus, kRequestId);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].data[0], 0x21) << "never the reserved command 0x33";
    // The initiate still announces the size, which here is 0.
    EXPECT_EQ(le32(frames[0].data + 4), 0u);
    // 0x0F is toggle 0, n = 7 (0x0E) and c = 1: one segment that carries no data and ends the
    // transfer.
    EXPECT_EQ(frames[1].data[0], 0x0F) << "one segment without data, last";
}

TEST_F(SdoClient, BlockDownloadUsesBlockTransferOnlyAboveTheThreshold) {
    // Block transfer is on, with a switch threshold of 28 bytes, CRC on and a block size of 127.
    CANopen_SetSDOConfig(1, 28, 1, 127);
    ASSERT_EQ(downloadBlocking(kNode, kBigObject, 0, pattern(28)).code, DRN_OK);
    ASSERT_EQ(sentTo(*bus, kRequestId).front().data[0], 0x21) << "28 bytes go segmented";
    bus->clearSent();
    ASSERT_EQ(downloadBlocking(kNode, kBigObject, 0, pattern(29)).code, DRN_OK);
    const auto frames = sentTo(*bus, kRequestId);
    EXPECT_EQ(frames.front().data[0], 0xC6) << "block initiate with CRC and size";
    EXPECT_EQ(le32(frames.front().data + 4), 29u);
    const CANFrame& end = frames.back();
    // 29 bytes are four full 7-byte segments plus one byte, so the last segment has 6 unused
    // bytes. The end frame encodes them as n << 2 on top of 0xC1.
    EXPECT_EQ(end.data[0], 0xC1 | (6 << 2)) << "29 bytes leave 6 unused in the last segment";
    const auto data = pattern(29);
    // The CRC travels little-endian in bytes 1 and 2 of the end frame and covers only the 29 data
    // bytes, not the padding of the last segment.
    EXPECT_EQ(end.data[1] | (end.data[2] << 8), sdoCrc16(data.data(), data.size()));
}

// Even with block transfer forced for every size (threshold 0), an upload of index 0x1000 must
// start with the ordinary initiate upload 0x40.
TEST_F(SdoClient, DeviceTypeIsNeverReadByBlockTransfer) {
    CANopen_SetSDOConfig(1, 0, 1, 127);
    const Outcome outcome = uploadBlocking(kNode, 0x1000, 0, 4);
    ASSERT_EQ(outcome.code, DRN_OK);
    // The device-type value is whatever the simulated node holds; the test only checks that it
    // arrives intact as a little-endian 32-bit word.
    EXPECT_EQ(le32(outcome.data.data()), 0x000F0191u);
    EXPECT_EQ(sentTo(*bus, kRequestId).front().data[0], 0x40);
}

TEST_F(SdoClient, BlockUploadSwitchedToSegmentedBySmallObjectCompletes) {
    CANopen_SetSDOConfig(1, 28, 1, 127);
    // Object 0x2001 holds 6 bytes, below the threshold of 28 sent in the initiate, so the server
    // answers with an ordinary upload and the client has to follow it.
    const Outcome outcome = uploadBlocking(kNode, 0x2001, 0, 64);
    ASSERT_EQ(outcome.code, DRN_OK) << narrow(outcome.message);
    EXPECT_EQ(std::string(outcome.data.begin(), outcome.data.end()), "Ostrel");
    const auto frames = sentTo(*bus, kRequestId);
    EXPECT_EQ(frames.front().data[0], 0xA4) << "block initiate with CRC";
    // Byte 4 of the block upload initiate carries the client's block size and byte 5 the switch
    // threshold, taken from the SetSDOConfig arguments.
    EXPECT_EQ(frames.front().data[4], 127);
    EXPECT_EQ(frames.front().data[5], 28);
    EXPECT_EQ(frames[1].data[0], 0x60) << "then the ordinary segment request";
}

// ---- Aborts and time-outs ------------------------------------------------------------------------

TEST_F(SdoClient, SegmentedUploadAbortsOnToggleError) {
    // The fault is placed on the second answer. The initiate answer is therefore correct and a
    // later segment carries the wrong toggle bit.
    node->addSdoFault(SdoFault::wrongUploadToggle(0x2000, 0, 2));
    const Outcome outcome = uploadBlocking(kNode, 0x2000, 0, 4096);
    EXPECT_EQ(outcome.code, DRN_REQUEST_FAILED);
    EXPECT_EQ(narrow(outcome.message), "Client aborted - 0x05030000");
    EXPECT_EQ(abortsSentTo(*bus, kRequestId), std::vector<uint32_t>{0x05030000});
    // Seven bytes, one full segment, were accepted before the bad segment arrived. The reported
    // size counts them, not zero.
    EXPECT_EQ(outcome.sizeWord, 7u) << "the first segment was stored";
}

TEST_F(SdoClient, SegmentedUploadTimesOutWhenTheNodeFallsSilent) {
    // On the simulated clock the elapsed time can be checked to within one step, which a wall
    // clock could not guarantee.
    restartOnSimulatedClock();
    CANopen_SetSDOTimeout(200);
    node->addSdoFault(SdoFault::dropResponse(3));  // the second segment never comes
    // Passing the clock lets the blocking helper drive simulated time while it waits.
    const Outcome outcome = uploadBlocking(kNode, 0x2000, 0, 4096, &clock);
    EXPECT_EQ(outcome.code, DRN_REQUEST_FAILED);
    EXPECT_EQ(narrow(outcome.message), "Client aborted - 0x05040000");
    EXPECT_EQ(abortsSentTo(*bus, kRequestId), std::vector<uint32_t>{0x05040000});
    // The node answers at once and fell silent at the start: the time-out counts from there.
    EXPECT_GE(clock.elapsedMs(), 200u) << "not before the SDO time-out";
    EXPECT_LE(clock.elapsedMs(), 201u) << "within a step of it";
}

TEST_F(SdoClient, UnansweredInitiateTimesOut) {
    restartOnSimulatedClock();
    CANopen_SetSDOTimeout(100);
    // Only the initiate for 0x1018 sub-index 1 goes unanswered, and only once, so the follow-up
    // request at the end of the test gets a normal answer.
    node->addSdoFault(SdoFault::noAnswer(0x1018, 1, 1));
    const Outcome outcome = uploadBlocking(kNode, 0x1018, 1, 4, &clock);
    EXPECT_EQ(narrow(outcome.message), "Client aborted - 0x05040000");
    // Nothing arrived, so the reported size is 0 and not the capacity of 4.
    EXPECT_EQ(outcome.sizeWord, 0u);
    EXPECT_GE(clock.elapsedMs(), 100u);
    EXPECT_LE(clock.elapsedMs(), 101u);
    // A timed-out transfer must leave the client ready for the next request on the same node.
    EXPECT_EQ(uploadBlocking(kNode, 0x1018, 1, 4, &clock).code, DRN_OK) << "the next request runs normally";
}

TEST_F(SdoClient, ServerAbortIsReportedWithItsCode) {
    // The simulated node has no object 0x3000 and refuses it. The client reports the node's own
    // abort code in hex after "Server aborted".
    const Outcome upload = uploadBlocking(kNode, 0x3000, 0, 16);
    EXPECT_EQ(upload.code, DRN_REQUEST_FAILED);
    EXPECT_EQ(narrow(upload.message), "Server aborted - 0x06020000");
    // The download to 0x1000 is also refused by the node, and the node's code is reported the same
    // way.
    const Outcome download = downloadBlocking(kNode, 0x1000, 0, {1, 2, 3, 4});
    EXPECT_EQ(narrow(download.message), "Server aborted - 0x06010002");
    // A refusal by the server ends the transfer; the client must not send an abort of its own in
    // reply.
    EXPECT_TRUE(abortsSentTo(*bus, kRequestId).empty()) << "a server abort is not answered";
}

TEST_F(SdoClient, UnexpectedAnswerAbortsWithCommandSpecifierError) {
    // The command byte of the second answer is replaced, so the initiate succeeds and the first
    // segment answer is the bad one.
    node->addSdoFault(SdoFault::wrongCommandByte(0x2000, 0, 0x60, 2));  // a download answer during an upload
    const Outcome outcome = uploadBlocking(kNode, 0x2000, 0, 4096);
    EXPECT_EQ(narrow(outcome.message), "Client aborted - 0x05040001");
    EXPECT_EQ(abortsSentTo(*bus, kRequestId), std::vector<uint32_t>{0x05040001});
}

TEST_F(SdoClient, CancelEndsWithMinusOneAndOneAbortFrame) {
    // A 60 s time-out is far longer than the test, so only the cancel can end the transfer.
    CANopen_SetSDOTimeout(60'000);
    node->addSdoFault(SdoFault::delay(0x2000, 0, 30'000'000, 1));  // the node takes 30 s to answer
    std::vector<uint8_t> buffer(4096);
    uint32_t size = 4096;
    Completion completion;
    int32_t out = -99;
    // Calls the raw API directly: out receives the start result straight away, and the callback
    // reports the end of the transfer through completion.
    CANopen_SDOUpload(kNode, 0x2000, 0, buffer.data(), &size, nullptr, Completion::onComplete, &completion, &out);
    ASSERT_EQ(out, DRN_OK);
    // Waits until the initiate is on the bus, so the cancel hits a running transfer rather than
    // one still queued.
    ASSERT_TRUE(bus->waitForSent(1, 10'000));
    CANopen_Cancel();
    ASSERT_TRUE(completion.wait());
    EXPECT_EQ(completion.result.code, DRN_CANCELLED);
    EXPECT_TRUE(messageOf(completion.result).empty());
    // A cancelled upload reports no bytes, even though the buffer had room for 4096.
    EXPECT_EQ(size, 0u);
    node->clearSdoFaults();
    // A second, normal upload runs afterwards. This shows the client is free again, and gives a
    // late second callback for the cancelled transfer time to show up before the count is checked.
    ASSERT_EQ(uploadBlocking(kNode, 0x1018, 1, 4).code, DRN_OK);
    EXPECT_EQ(completion.completions, 1);
    // The cancel puts exactly one abort frame on the bus, with the client's cancel code.
    EXPECT_EQ(abortsSentTo(*bus, kRequestId), std::vector<uint32_t>{0x08000021});
}

// ---- Buffer bounds ---------------------------------------------------------------------------------

TEST_F(SdoClient, ExpeditedAnswerLargerThanTheBufferIsRefused) {
    node->addSdoFault(SdoFault::expeditedExtraBytes(0x2004, 3, 2));  // a 2-byte value claimed as 4 bytes
    const Outcome outcome = uploadBlocking(kNode, 0x2004, 3, 2);
    EXPECT_EQ(outcome.code, DRN_REQUEST_FAILED);
    // 0x06070012 is the abort that the block-upload test below spells out as "length of service
    // parameter too high". Here the client sends it because 4 bytes were claimed for a 2-byte
    // buffer.
    EXPECT_EQ(narrow(outcome.message), "Client aborted - 0x06070012");
    EXPECT_EQ(outcome.sizeWord, 0u);
    // When the client refuses an answer, none of its bytes reach the caller's buffer.
    EXPECT_EQ(outcome.data, (std::vector<uint8_t>{}));
    EXPECT_EQ(abortsSentTo(*bus, kRequestId), std::vector<uint32_t>{0x06070012});
}

TEST_F(SdoClient, SegmentedUploadLargerThanTheBufferIsRefusedAtTheStart) {
    // Object 0x2000 holds 2000 bytes. The initiate answer announces that size, so a 1999-byte
    // buffer is refused before any segment is requested, and the reported size stays 0.
    const Outcome outcome = uploadBlocking(kNode, 0x2000, 0, 1999);
    EXPECT_EQ(narrow(outcome.message), "Client aborted - 0x06070012");
    EXPECT_EQ(outcome.sizeWord, 0u);
}

TEST_F(SdoClient, UnsizedSegmentedUploadStopsAtTheBufferEnd) {
    // Without a size in the initiate answer the client cannot check the buffer up front. It finds
    // out only when a segment would overflow it.
    node->setSdoSettings(SdoServerSettings{.uploadSizeIndicated = false});
    const Outcome tooSmall = uploadBlocking(kNode, 0x2000, 0, 100);
    EXPECT_EQ(narrow(tooSmall.message), "Client aborted - 0x08000020");
    // At most the buffer's 100 bytes were stored before the abort.
    EXPECT_LE(tooSmall.sizeWord, 100u);
    EXPECT_EQ(abortsSentTo(*bus, kRequestId), std::vector<uint32_t>{0x08000020});

    const Outcome fits = uploadBlocking(kNode, 0x2000, 0, 5000);
    ASSERT_EQ(fits.code, DRN_OK) << narrow(fits.message);
    // Without an announced size, sizeWord is the number of bytes received: 2000 in a 5000-byte
    // buffer.
    EXPECT_EQ(fits.sizeWord, 2000u) << "the bytes received, not the capacity";
    EXPECT_EQ(fits.data, *node->read(0x2000, 0));
}

TEST_F(SdoClient, BlockUploadAcceptsSizeUpToCapacityLessTwo) {
    CANopen_SetSDOConfig(1, 0, 1, 127);
    // For a block upload, a 2000-byte object needs a capacity of 2002. One byte less is refused at
    // the start.
    const Outcome fits = uploadBlocking(kNode, 0x2000, 0, 2002);
    ASSERT_EQ(fits.code, DRN_OK) << narrow(fits.message);
    EXPECT_EQ(fits.data, *node->read(0x2000, 0));
    const Outcome tooSmall = uploadBlocking(kNode, 0x2000, 0, 2001);
    EXPECT_EQ(tooSmall.code, DRN_REQUEST_FAILED);
    // The block path words its abort message in text, while the frame carries the same code
    // 0x06070012 as the segmented path.
    EXPECT_EQ(narrow(tooSmall.message),
              "Client Aborted - data type does not match, length of service parameter too high");
    EXPECT_EQ(abortsSentTo(*bus, kRequestId), std::vector<uint32_t>{0x06070012});
}

TEST_F(SdoClient, BlockUploadOfMoreDataThanAnnouncedStopsWhereTheAnnouncedSizeEnds) {
    CANopen_SetSDOConfig(1, 0, 1, 127);
    // The announcement is lowered by 1500, to 500 bytes, while the node still sends all 2000. A
    // capacity of 502 (500 + 2) lets the announcement pass the start check.
    node->addSdoFault(SdoFault::wrongSizeIndication(0x2000, 0, -1500));  // announces 500 of 2000 bytes
    const Outcome outcome = uploadBlocking(kNode, 0x2000, 0, 502);
    EXPECT_EQ(narrow(outcome.message), "Client aborted - 0x06070012");
    // The client stops at the announced 500 bytes and stores nothing beyond them.
    EXPECT_LE(outcome.sizeWord, 500u);
}

// ---- Block transfer: retransmission and CRC ------------------------------------------------------

TEST_F(SdoClient, BlockDownloadResendsALostSegment) {
    // Block transfer is on with a threshold of 28, CRC on and a block size of 127; the 10,000-byte
    // download is above the threshold, so it goes block.
    CANopen_SetSDOConfig(1, 28, 1, 127);
    std::atomic<bool> lost{false};
    // The filter drops the first non-last block segment with sequence number 10 that the client
    // sends. exchange(true) makes sure only one frame is ever lost, so the resent segment gets
    // through.
    devices->setFilter([&](const CANFrame& f) {
        return f.id == kRequestId && (f.data[0] & 0x7F) == 10 && (f.data[0] & 0x80) == 0 && !lost.exchange(true);
    });
    const auto data = pattern(10'000, 3);
    const Outcome outcome = downloadBlocking(kNode, kBigObject, 0, data);
    ASSERT_EQ(outcome.code, DRN_OK) << narrow(outcome.message);
    EXPECT_TRUE(lost.load());
    const auto log = node->writeLog();
    ASSERT_EQ(log.size(), 1u);
    // The node checked the CRC of the whole transfer at the end and accepted it, so the resent
    // data did not disturb the checksum.
    EXPECT_EQ(log[0].abortCode, 0u) << "the CRC was accepted";
    EXPECT_EQ(node->read(kBigObject, 0), data);
    // The segment carrying bytes 63..69 went out twice; the one before it once.
    int tenth = 0;
    int ninth = 0;
    for (const CANFrame& f : sentTo(*bus, kRequestId)) {
        // In the first sub-block, segment n carries bytes 7(n−1) to 7n−1. Segment 10 therefore
        // starts at byte 63 and segment 9 at byte 56. The node acknowledges 9, so only 10 and the
        // ones after it are sent again.
        if (std::equal(f.data + 1, f.data + 8, data.begin() + 63)) ++tenth;
        if (std::equal(f.data + 1, f.data + 8, data.begin() + 56)) ++ninth;
    }
    EXPECT_EQ(tenth, 2);
    EXPECT_EQ(ninth, 1);
}

TEST_F(SdoClient, BlockDownloadKeepsToTheServersBlockSize) {
    CANopen_SetSDOConfig(1, 0, 1, 127);
    // The node grants sub-blocks of only 5 segments, and the client must use that rather than its
    // own 127.
    node->setSdoSettings(SdoServerSettings{.blockSize = 5});
    const auto data = pattern(1000, 4);
    ASSERT_EQ(downloadBlocking(kNode, kBigObject, 0, data).code, DRN_OK);
    EXPECT_EQ(node->read(kBigObject, 0), data);
    for (const CANFrame& f : sentTo(*bus, kRequestId)) {
        // Skips the initiate (0xC6) and any frame whose top bits are 0xC0, such as the end frame.
        // Every other frame is a segment, whose low 7 bits are its sequence number.
        if (f.data[0] != 0xC6 && (f.data[0] & 0xE0) != 0xC0) {
            EXPECT_LE(f.data[0] & 0x7F, 5);
        }
    }
}

TEST_F(SdoClient, BlockUploadRecoversFromASkippedSegment) {
    CANopen_SetSDOConfig(1, 0, 1, 127);
    const auto data = pattern(10'000, 5);
    ASSERT_TRUE(node->write(kBigObject, 0, data));
    // The node leaves out segment 5 of a sub-block. The client has to acknowledge up to the gap
    // and take the rest again, without storing anything twice.
    node->addSdoFault(SdoFault::skipBlockSegment(kBigObject, 0, 5));
    const Outcome outcome = uploadBlocking(kNode, kBigObject, 0, 10'002);
    ASSERT_EQ(outcome.code, DRN_OK) << narrow(outcome.message);
    EXPECT_EQ(outcome.data, data) << "nothing lost, nothing stored twice";
    // The first acknowledgement confirms the four segments before the gap.
    for (const CANFrame& f : sentTo(*bus, kRequestId)) {
        // 0xA2 is the client's sub-block acknowledgement. Byte 1 holds the last sequence number
        // received in order.
        if (f.data[0] == 0xA2) {
            EXPECT_EQ(f.data[1], 4);
            break;
        }
    }
}

TEST_F(SdoClient, BlockUploadWithBadCrcAborts) {
    CANopen_SetSDOConfig(1, 0, 1, 127);
    // The node sends a wrong CRC in its end frame. With CRC on, the client compares it with its
    // own and aborts with 0x05040004.
    node->addSdoFault(SdoFault::badBlockCrc(0x2000, 0));
    const Outcome outcome = uploadBlocking(kNode, 0x2000, 0, 4096);
    EXPECT_EQ(outcome.code, DRN_REQUEST_FAILED);
    EXPECT_EQ(narrow(outcome.message), "Client aborted - crc error");
    EXPECT_EQ(abortsSentTo(*bus, kRequestId), std::vector<uint32_t>{0x05040004});
}

TEST_F(SdoClient, BlockUploadWithoutCrcOnEitherSideIgnoresTheCrcField) {
    // The third argument turns CRC off. The initiate then goes out without the CRC bit (0xA0, not
    // 0xA4), so the node uses no CRC either and the bad field is not checked.
    CANopen_SetSDOConfig(1, 0, 0, 127);
    node->addSdoFault(SdoFault::badBlockCrc(0x2000, 0));
    const Outcome outcome = uploadBlocking(kNode, 0x2000, 0, 4096);
    ASSERT_EQ(outcome.code, DRN_OK) << narrow(outcome.message);
    EXPECT_EQ(sentTo(*bus, kRequestId).front().data[0], 0xA0);
}

TEST_F(SdoClient, LargeTransfersReportSaneProgress) {
    CANopen_SetSDOTimeout(10'000);  // some 15,000 answers: one held up on a busy machine must not end it
    CANopen_SetSDOConfig(1, 28, 1, 127);
    const auto data = pattern(100'000, 6);
    // The braced list runs the download first and then the upload, since list elements are
    // evaluated left to right. Each outcome is then checked the same way.
    for (const Outcome& outcome : {downloadBlocking(kNode, kBigObject, 0, data),
                                   uploadBlocking(kNode, kBigObject, 0, 100'002)}) {
        ASSERT_EQ(outcome.code, DRN_OK);
        ASSERT_FALSE(outcome.progress.empty());
        float previous = 0;
        for (float p : outcome.progress) {
            EXPECT_TRUE(std::isfinite(p));
            // Progress may repeat a value but must never go back, and it stays within 0 to 100.
            EXPECT_GE(p, previous);
            EXPECT_LE(p, 100.0f);
            previous = p;
        }
        EXPECT_GT(previous, 90.0f);
    }
    CANopen_SetSDOConfig(0, 28, 1, 127);
    const Outcome segmented = uploadBlocking(kNode, kBigObject, 0, 100'000);
    ASSERT_EQ(segmented.code, DRN_OK);
    // A segmented upload reports progress every fourth segment: 100,000 / 7 is about 14,285
    // segments, and a quarter of that is about 3,571 reports. The −1 allows for integer rounding.
    EXPECT_GE(segmented.progress.size(), 100'000u / 7 / 4 - 1) << "every fourth segment";
}

TEST_F(SdoClient, BlockDownloadReportsProgressOnlyBeforeFurtherSubBlocks) {
    CANopen_SetSDOConfig(1, 0, 1, 127);
    node->setSdoSettings(SdoServerSettings{.blockSize = 5});
    // 70 bytes are 10 segments, which is two sub-blocks of 5. Progress is reported when the first
    // is acknowledged, at 35 of 70 = 50%, and not when the last one is.
    const Outcome two = downloadBlocking(kNode, kBigObject, 0, pattern(70, 16));  // two sub-blocks of 5
    ASSERT_EQ(two.code, DRN_OK) << narrow(two.message);
    EXPECT_EQ(two.progress, std::vector<float>{50.0f}) << "none for the acknowledgement of the last one";
    // 30 bytes fit in a single sub-block of 5 segments, so no progress is reported at all.
    const Outcome one = downloadBlocking(kNode, kBigObject, 0, pattern(30, 17));
    ASSERT_EQ(one.code, DRN_OK) << narrow(one.message);
    EXPECT_TRUE(one.progress.empty());
}

TEST_F(SdoClient, BlockUploadReportsTheLastSubBlock) {
    CANopen_SetSDOConfig(1, 0, 1, 127);
    // 2000 bytes in sub-blocks of 127 × 7 = 889 bytes make three sub-blocks. Each one reports, and
    // the last reports exactly 100.
    const Outcome outcome = uploadBlocking(kNode, 0x2000, 0, 2002);  // 2000 bytes: 889, 889, 222
    ASSERT_EQ(outcome.code, DRN_OK) << narrow(outcome.message);
    ASSERT_EQ(outcome.progress.size(), 3u);
    EXPECT_LT(outcome.progress[1], 100.0f);
    EXPECT_EQ(outcome.progress.back(), 100.0f);
}

// ---- CRC ---------------------------------------------------------------------------------------------

TEST(SdoCrc, MatchesTheCheckValueAndTheFixture) {
    const std::string text = "123456789";
    // 0x31C3 is the published check value of CRC-16/XMODEM over "123456789": polynomial 0x1021,
    // start value 0, no reflection.
    EXPECT_EQ(sdoCrc16(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0x31C3);
    // No data gives the start value 0, and the null pointer is not read.
    EXPECT_EQ(sdoCrc16(nullptr, 0), 0);
    const auto data = pattern(1000, 9);
    // The client's CRC must agree with the one the simulated node uses to check block downloads.
    EXPECT_EQ(sdoCrc16(data.data(), data.size()), ostrel::fixtures::sdoBlockCrc(data.data(), data.size()));
    // Continuing from a partial CRC gives the CRC of the whole.
    EXPECT_EQ(sdoCrc16(data.data() + 400, 600, sdoCrc16(data.data(), 400)), sdoCrc16(data.data(), data.size()));
}

TEST(SdoFrames, InitiateDownloadFrame) {
    const uint8_t value[4] = {0xA1, 0xB2, 0xC3, 0xD4};
    // Three value bytes leave 1 unused, so n = 1 gives 0x27. The index follows little-endian and
    // then the sub-index. The unused value byte is zero.
    auto d = sdoInitiateDownloadFrame(0x1234, 0x56, value, 3);
    EXPECT_EQ(d, (std::array<uint8_t, 8>{0x27, 0x34, 0x12, 0x56, 0xA1, 0xB2, 0xC3, 0}));
    // With size 0 the frame goes segmented (0x21) with a size of 0, and the null value pointer is
    // not read.
    d = sdoInitiateDownloadFrame(0x1234, 0x56, nullptr, 0);
    EXPECT_EQ(d, (std::array<uint8_t, 8>{0x21, 0x34, 0x12, 0x56, 0, 0, 0, 0}));
    // 70,000 bytes cannot be expedited. The size 0x00011170 is stored little-endian in bytes 4..7.
    d = sdoInitiateDownloadFrame(0x1234, 0x56, value, 70'000);
    EXPECT_EQ(d, (std::array<uint8_t, 8>{0x21, 0x34, 0x12, 0x56, 0x70, 0x11, 0x01, 0}));
}

// ---- Answers of a scripted peer --------------------------------------------------------------------

class SdoClientScripted : public EngineOnTestBus {
protected:
    // The scripted peer is node 9, with request identifier 0x600 + 9 and response identifier 0x580
    // + 9.
    static constexpr uint8_t kPeer = 9;
    static constexpr uint32_t kPeerRequest = 0x609;
    static constexpr uint32_t kPeerResponse = 0x589;

    // Starts the engine on the test bus with no simulated node. Every answer in these tests comes
    // from a ScriptedPeer.
    void SetUp() override {
        EngineOnTestBus::SetUp();
        initialize();
    }
    // Wraps 8 command bytes in a frame on the peer's response identifier.
    CANFrame answer(std::array<uint8_t, 8> d) const { return sdoFrame(kPeerResponse, d); }
};

// A block upload server of `data`, announcing its size or not, ending with `unused` as told.
std::vector<CANFrame> blockUploadScript(const CANFrame& request, const std::vector<uint8_t>& data, bool sized,
                                        int unusedOverride, uint32_t response) {
    // The script is stateless: each request gets the frames that answer it, and anything not
    // recognised gets none. The whole object is always sent as one sub-block, whatever block size
    // the client asked for.
    const uint8_t c = request.data[0];
    // The mask keeps the command specifier and the subcommand and ignores the CRC bit. Every block
    // upload initiate matches, with or without CRC.
    if ((c & 0xE3) == 0xA0) {  // initiate
        // 0xC4 is the block upload initiate answer with server CRC. Bit 2 (0x02) is added when the
        // size is announced in bytes 4..7.
        std::array<uint8_t, 8> d{static_cast<uint8_t>(0xC4 | (sized ? 2 : 0)), request.data[1], request.data[2],
                                 request.data[3]};
        const auto size = static_cast<uint32_t>(data.size());
        for (int i = 0; i < 4 && sized; ++i) d[4 + i] = static_cast<uint8_t>(size >> (8 * i));
        return {sdoFrame(response, d)};
    }
    if (c == 0xA3) {  // start: everything in one sub-block
        std::vector<CANFrame> out;
        std::size_t at = 0;
        uint8_t sequence = 1;
        // do/while sends at least one segment, so empty data still gives one last segment made
        // only of padding.
        do {
            std::array<uint8_t, 8> d{0, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};  // padding is not data
            const std::size_t n = std::min<std::size_t>(7, data.size() - at);
            std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), n, d.begin() + 1);
            at += n;
            // Sequence numbers run 1, 2, 3 and so on. Bit 7 marks the segment that uses up the
            // data.
            d[0] = static_cast<uint8_t>(sequence++ | (at >= data.size() ? 0x80 : 0));
            out.push_back(sdoFrame(response, d));
        } while (at < data.size());
        return out;
    }
    if (c == 0xA2) {  // acknowledged: end
        // Unless overridden, the unused count is what the data leaves in its last segment. For
        // example, 17 bytes give 17 % 7 = 3 and so 4 unused, while 14 bytes give 0.
        const int unused = unusedOverride >= 0 ? unusedOverride : static_cast<int>((7 - data.size() % 7) % 7);
        const uint16_t crc = sdoCrc16(data.data(), data.size());
        // The end frame puts the unused count in bits 4..2 and the CRC of the data bytes alone in
        // bytes 1 and 2.
        return {sdoFrame(response, {static_cast<uint8_t>(0xC1 | (unused << 2)), static_cast<uint8_t>(crc),
                                    static_cast<uint8_t>(crc >> 8)})};
    }
    return {};
}

TEST_F(SdoClientScripted, UnsizedBlockUploadReportsTheBytesReceived) {
    // Block size 10 with 40 bytes still gives the script's single sub-block of 6 segments.
    CANopen_SetSDOConfig(1, 0, 1, 10);
    const auto data = pattern(40, 11);
    ScriptedPeer peer(*bus, kPeerRequest,
                      [&](const CANFrame& r) { return blockUploadScript(r, data, false, -1, kPeerResponse); });
    const Outcome outcome = uploadBlocking(kPeer, 0x2000, 0, 1000);
    ASSERT_EQ(outcome.code, DRN_OK) << narrow(outcome.message);
    // No size was announced, so the reported size must be the 40 bytes that came, not the 1000 − 2
    // that would have fitted.
    EXPECT_EQ(outcome.sizeWord, 40u) << "not the capacity less two";
    EXPECT_EQ(outcome.data, data);
    // The transfer ends with the client's 0xA1, which answers the peer's end frame.
    EXPECT_EQ(sentTo(*bus, kPeerRequest).back().data[0], 0xA1);
}

TEST_F(SdoClientScripted, BlockUploadCrcCoversOnlyTheDataBytesOfTheLastSegment) {
    CANopen_SetSDOConfig(1, 0, 1, 127);
    // 17 bytes fill two full segments and put 3 data bytes before 4 bytes of 0xEE padding in the
    // third. A CRC that took in the padding would not match the peer's.
    const auto data = pattern(17, 14);  // the last segment holds 3 data bytes and 4 of padding
    ScriptedPeer peer(*bus, kPeerRequest,
                      [&](const CANFrame& r) { return blockUploadScript(r, data, true, -1, kPeerResponse); });
    const Outcome outcome = uploadBlocking(kPeer, 0x2000, 0, 19);
    ASSERT_EQ(outcome.code, DRN_OK) << narrow(outcome.message);
    EXPECT_EQ(outcome.data, data);
}

TEST_F(SdoClientScripted, BlockUploadInOneSubBlockReportsProgressOnce) {
    CANopen_SetSDOConfig(1, 0, 1, 127);
    const auto data = pattern(40, 15);
    ScriptedPeer peer(*bus, kPeerRequest,
                      [&](const CANFrame& r) { return blockUploadScript(r, data, true, -1, kPeerResponse); });
    // A capacity of 42 is exactly the 40 data bytes plus the 2 a block upload needs.
    const Outcome outcome = uploadBlocking(kPeer, 0x2000, 0, 42);
    ASSERT_EQ(outcome.code, DRN_OK) << narrow(outcome.message);
    EXPECT_EQ(outcome.progress, std::vector<float>{100.0f});
}

// 14 bytes fill exactly two segments. An end frame claiming 7 unused bytes would take away a whole
// segment of real data, so the client treats it as a protocol error.
TEST_F(SdoClientScripted, BlockEndWithSevenUnusedBytesAfterDataAborts) {
    CANopen_SetSDOConfig(1, 0, 1, 127);
    const auto data = pattern(14, 12);
    ScriptedPeer peer(*bus, kPeerRequest,
                      [&](const CANFrame& r) { return blockUploadScript(r, data, true, 7, kPeerResponse); });
    const Outcome outcome = uploadBlocking(kPeer, 0x2000, 0, 100);
    EXPECT_EQ(narrow(outcome.message), "Client aborted - 0x05040001");
    EXPECT_EQ(abortsSentTo(*bus, kPeerRequest), std::vector<uint32_t>{0x05040001});
}

// The single segment holds no data, so 7 unused is correct here and the upload ends with 0 bytes.
TEST_F(SdoClientScripted, EmptyBlockUploadEndsWithSevenUnusedBytes) {
    CANopen_SetSDOConfig(1, 0, 1, 127);
    const std::vector<uint8_t> data;
    ScriptedPeer peer(*bus, kPeerRequest,
                      [&](const CANFrame& r) { return blockUploadScript(r, data, true, 7, kPeerResponse); });
    const Outcome outcome = uploadBlocking(kPeer, 0x2000, 0, 2);
    ASSERT_EQ(outcome.code, DRN_OK) << narrow(outcome.message);
    EXPECT_EQ(outcome.sizeWord, 0u);
}

TEST_F(SdoClientScripted, ServerBlockSizeOutOfRangeAborts) {
    CANopen_SetSDOConfig(1, 0, 1, 127);
    // 0 and 128 lie just outside the 1..127 range a block size may take. Each one must end the
    // download at once.
    for (uint8_t blockSize : {uint8_t{0}, uint8_t{128}}) {
        bus->clearSent();
        ScriptedPeer peer(*bus, kPeerRequest, [&](const CANFrame& r) -> std::vector<CANFrame> {
            // The peer grants the given block size and then stays silent.
            if (r.data[0] == 0xC6) return {answer({0xA4, r.data[1], r.data[2], r.data[3], blockSize})};
            return {};
        });
        const Outcome outcome = downloadBlocking(kPeer, 0x2000, 0, pattern(100));
        EXPECT_EQ(narrow(outcome.message), "Client aborted - 0x05040002") << int{blockSize};
        EXPECT_EQ(abortsSentTo(*bus, kPeerRequest), std::vector<uint32_t>{0x05040002});
        // Only the initiate and the client's abort went out; no segment was sent with an
        // impossible block size.
        EXPECT_EQ(sentTo(*bus, kPeerRequest).size(), 2u) << "no segment was sent";
    }
}

// A block download server that loses segment 3 of the first sub-block and grants 4 segments at first,
// 3 after every acknowledgement.
struct LossyBlockDownloadServer {
    // A peer for a single block download. Segment 3 of the first sub-block is lost once, only
    // segments in order are stored, and after every acknowledgement it grants 3 segments.
    explicit LossyBlockDownloadServer(uint32_t responseId) : response(responseId) {}

    uint32_t response;
    std::vector<uint8_t> received;
    // The first sub-block gets 4 segments. From the first acknowledgement on it is 3.
    uint8_t blockSize = 4;
    // The last sequence number accepted in order in the current sub-block. The acknowledgement
    // reports it.
    uint8_t inSequence = 0;
    bool lostOne = false;
    bool ended = false;
    uint16_t crc = 0;
    // Each acknowledgement sent, kept so the test can check what the client was told.
    std::vector<std::pair<uint8_t, uint8_t>> acks;  // (acknowledged, new block size)

    std::vector<CANFrame> operator()(const CANFrame& r) {
        const uint8_t c = r.data[0];
        // Only the very first 0xC6 is taken as the initiate and answered with the first block
        // size.
        if (!ended && received.empty() && inSequence == 0 && c == 0xC6) {
            return {sdoFrame(response, {0xA4, r.data[1], r.data[2], r.data[3], blockSize})};
        }
        if (ended) {
            if ((c & 0xE3) == 0xC1) {
                // The end frame's bits 4..2 give the unused bytes of the last segment. They are
                // cut off, because every segment was stored with all 7 bytes.
                received.resize(received.size() - ((c >> 2) & 7));
                crc = static_cast<uint16_t>(r.data[1] | (r.data[2] << 8));
                return {sdoFrame(response, {0xA1})};
            }
            return {};
        }
        const uint8_t sequence = c & 0x7F;
        const bool last = (c & 0x80) != 0;
        if (sequence == 3 && !lostOne) {
            lostOne = true;  // never arrived
        } else if (sequence == inSequence + 1) {
            ++inSequence;
            received.insert(received.end(), r.data + 1, r.data + 8);
            ended = last;
        }
        // The acknowledgement comes on the sub-block's last sequence number or on the transfer's
        // last segment. For example, in the first sub-block it comes at segment 4 even though 3
        // was lost, and it reports 2.
        if (sequence != blockSize && !last) return {};
        const uint8_t acknowledged = inSequence;
        // Every acknowledgement grants 3 segments and restarts the in-order count for the next
        // sub-block.
        blockSize = 3;
        inSequence = 0;
        acks.emplace_back(acknowledged, blockSize);
        return {sdoFrame(response, {0xA2, acknowledged, blockSize})};
    }
};

TEST_F(SdoClientScripted, BlockDownloadRepeatsFromTheAcknowledgedSegmentInTheNewBlockSize) {
    CANopen_SetSDOConfig(1, 0, 1, 127);
    LossyBlockDownloadServer server{kPeerResponse};
    ScriptedPeer peer(*bus, kPeerRequest, [&](const CANFrame& r) { return server(r); });
    // 60 bytes are 9 segments: 8 full ones and a last with 4 bytes.
    const auto data = pattern(60, 13);
    const Outcome outcome = downloadBlocking(kPeer, 0x2000, 0, data);
    ASSERT_EQ(outcome.code, DRN_OK) << narrow(outcome.message);
    EXPECT_EQ(server.received, data) << "nothing lost, nothing twice";
    EXPECT_EQ(server.crc, sdoCrc16(data.data(), data.size()));
    ASSERT_FALSE(server.acks.empty());
    // Segment 3 was lost, so the first acknowledgement confirms only segments 1 and 2, which is 14
    // bytes.
    EXPECT_EQ(server.acks.front().first, 2);
    // After the first acknowledgement: sub-blocks of 3 segments from byte 14 on.
    const auto frames = sentTo(*bus, kPeerRequest);
    // 1 initiate, 4 segments of the first sub-block (3 lost, 4 ignored), 46 remaining bytes sent
    // as 3 + 3 + 1 segments, and 1 end frame: 13 frames.
    ASSERT_EQ(frames.size(), 1u + 4u + 3u + 3u + 1u + 1u);
    for (int i = 0; i < 6; ++i) {
        const CANFrame& f = frames[5 + static_cast<std::size_t>(i)];
        // Frames 5 to 10 are the two sub-blocks of 3. Their sequence numbers run 1, 2, 3 twice and
        // their data goes on from byte 14 in steps of 7.
        EXPECT_EQ(f.data[0] & 0x7F, i % 3 + 1);
        EXPECT_TRUE(std::equal(f.data + 1, f.data + 8, data.begin() + 14 + 7 * i));
    }
}

TEST_F(SdoClientScripted, BlockDownloadAnsweredWithSomethingElseIsAnInvalidCommand) {
    CANopen_SetSDOConfig(1, 0, 1, 127);
    ScriptedPeer peer(*bus, kPeerRequest, [&](const CANFrame& r) -> std::vector<CANFrame> {
        // The peer answers the block download initiate with a download answer (0x60). This is the
        // wrong answer to a 0xC6 request.
        if (r.data[0] == 0xC6) return {answer({0x60, r.data[1], r.data[2], r.data[3]})};
        return {};
    });
    const Outcome outcome = downloadBlocking(kPeer, 0x2000, 0, pattern(100));
    // This path words the message in text but sends 0x05040001 on the bus.
    EXPECT_EQ(narrow(outcome.message), "Client aborted - invalid command");
    EXPECT_EQ(abortsSentTo(*bus, kPeerRequest), std::vector<uint32_t>{0x05040001});
}

TEST_F(SdoClientScripted, InitiateAnswerForAnotherObjectIsNotTheAnswer) {
    ScriptedPeer peer(*bus, kPeerRequest, [&](const CANFrame& r) -> std::vector<CANFrame> {
        // Only the initiate upload is answered. Any other request gets nothing.
        if (r.data[0] != 0x40) return {};
        // A late answer for 0x1017 first, then the answer for the object asked for.
        return {answer({0x4B, 0x17, 0x10, 0x00, 0xE8, 0x03}), answer({0x43, r.data[1], r.data[2], r.data[3], 1, 2, 3, 4})};
    });
    // The client must skip the 0x1017 answer, whose index does not match, and take the next one,
    // whose index and sub-index do.
    const Outcome outcome = uploadBlocking(kPeer, 0x1018, 2, 4);
    ASSERT_EQ(outcome.code, DRN_OK) << narrow(outcome.message);
    EXPECT_EQ(outcome.data, (std::vector<uint8_t>{1, 2, 3, 4}));
}

// ---- The SDO client against a table of device behaviours -----------------------------------------
//
// A device answers the running transfer (0x2000, 10 bytes) with an abort at the initiate or at the
// first answer past it, followed by the answer it should have given. Its refusal ends the transfer
// with its own code at once, whatever object it names; only an abort for the object of the transfer
// before, which ended unanswered (time-out, cancel), may be that transfer's late answer and is passed.

enum class Service { Upload, Download, BlockUpload, BlockDownload };
// The upload of 0x2005 just before (after a time-out, an answered upload of 0x2006 may follow).
enum class Before { Nothing, Answered, TimedOut, Cancelled, TimedOutThenAnswered };
// Indexes into named[] in RunningTest, so the order must stay Running, Previous, Third, NoObject.
enum class Names { Running, Previous, Third, NoObject };        // the object the device's abort names

// One row of the device table. It says what ran before, which object the device's abort names,
// whether the abort comes with the first or the second answer, and whether the client must fail or
// carry on.
struct DeviceBehaviour {
    const char* name;
    Before before;
    Names names;
    // When true, the abort is put in front of the second answer instead of the first, so it
    // arrives after the initiate has been answered.
    bool pastInitiate;
    bool refusal;  // else the abort is passed and the transfer completes
};

// Twelve rows. Only the rows naming the previous object after a time-out or a cancel expect the
// abort to be passed over as a late answer.
const DeviceBehaviour kDeviceBehaviours[] = {
    {"RefusesTheRunningObject", Before::Nothing, Names::Running, false, true},
    {"RefusesTheRunningObjectLater", Before::Nothing, Names::Running, true, true},
    {"RefusesNamingItsAnsweredTransfer", Before::Answered, Names::Previous, false, true},
    {"RefusesNamingItsAnsweredTransferLater", Before::Answered, Names::Previous, true, true},
    {"LateAbortAfterATimeOut", Before::TimedOut, Names::Previous, false, false},
    {"LateAbortAfterATimeOutLater", Before::TimedOut, Names::Previous, true, false},
    {"LateAbortAfterACancel", Before::Cancelled, Names::Previous, false, false},
    {"LateAbortAfterACancelLater", Before::Cancelled, Names::Previous, true, false},
    {"RefusesNamingAThirdObjectAfterATimeOut", Before::TimedOut, Names::Third, false, true},
    // The answered transfer in between clears the timed-out one's record: no late answer is due.
    {"RefusesNamingATransferTimedOutBeforeAnAnsweredOne", Before::TimedOutThenAnswered, Names::Previous, false, true},
    {"RefusesNamingIndexZero", Before::Nothing, Names::NoObject, false, true},
    {"RefusesNamingIndexZeroAfterATimeOutLater", Before::TimedOut, Names::NoObject, true, true},
};

using DeviceCase = std::tuple<Service, DeviceBehaviour>;

void PrintTo(const DeviceBehaviour& b, std::ostream* out) { *out << b.name; }

class SdoClientAgainstDevices : public SdoClientScripted, public ::testing::WithParamInterface<DeviceCase> {};

TEST_P(SdoClientAgainstDevices, RefusalEndsAtOnceAndOnlyALateAnswerIsPassed) {
    const auto [service, row] = GetParam();
    constexpr uint16_t kRunning = 0x2000;
    // The object each Names value stands for: the running 0x2000, the earlier upload's 0x2005, a
    // third object 0x2007, and index 0.
    const uint16_t named[] = {kRunning, 0x2005, 0x2007, 0x0000};

    restartOnSimulatedClock();  // the time-outs before pass on it
    const bool timesOut = row.before == Before::TimedOut || row.before == Before::TimedOutThenAnswered;
    // 100 ms lets the earlier uploads time out quickly. The other rows use a long time-out so
    // nothing ends by accident.
    CANopen_SetSDOTimeout(timesOut ? 100 : 10'000);
    // Runs one upload before the transfer under test. Its peer answers only in the Answered case,
    // with one expedited byte (0x4F), and is destroyed when the lambda returns.
    const auto uploadBefore = [&](uint16_t index, Before how) {
        ScriptedPeer before(*bus, kPeerRequest, [&](const CANFrame& r) -> std::vector<CANFrame> {
            if (how != Before::Answered) return {};
            return {answer({0x4F, r.data[1], r.data[2], r.data[3], 1})};
        });
        uint8_t value[4] = {};
        uint32_t size = 4;
        Completion completion;
        int32_t out = -99;
        // Clears the log so that waitForSent(1) in the Cancelled case waits for this request's own
        // initiate.
        bus->clearSent();
        CANopen_SDOUpload(kPeer, index, 0, value, &size, nullptr, Completion::onComplete, &completion, &out);
        ASSERT_EQ(out, DRN_OK);
        if (how == Before::Cancelled) {
            ASSERT_TRUE(bus->waitForSent(1, 10'000));
            CANopen_Cancel();
        }
        // Waits with the simulated clock, so the 100 ms time-out passes without real waiting.
        ASSERT_TRUE(completion.wait(&clock));
        // Answered ends OK, Cancelled ends cancelled, and TimedOut ends as a failed request.
        ASSERT_EQ(completion.result.code, how == Before::Answered    ? DRN_OK
                                          : how == Before::Cancelled ? DRN_CANCELLED
                                                                     : DRN_REQUEST_FAILED);
    };
    if (row.before == Before::TimedOutThenAnswered) {
        uploadBefore(0x2005, Before::TimedOut);
        uploadBefore(0x2006, Before::Answered);
    } else if (row.before != Before::Nothing) {
        uploadBefore(0x2005, row.before);
    }
    // ASSERT failures inside the lambda only leave the lambda, so the test has to check here and
    // stop.
    if (HasFatalFailure()) {
        return;
    }
    CANopen_SetSDOTimeout(10'000);  // a transfer that waited for anything would end with a time-out
    const bool block = service == Service::BlockUpload || service == Service::BlockDownload;
    // Threshold 0 makes every block transfer go block, whatever the size.
    CANopen_SetSDOConfig(block ? 1 : 0, 0, 1, 127);
    bus->clearSent();

    const auto data = pattern(10, 21);
    int answered = 0;
    int segments = 0;
    ScriptedPeer device(*bus, kPeerRequest, [&](const CANFrame& r) -> std::vector<CANFrame> {
        const uint8_t c = r.data[0];
        std::vector<CANFrame> out;
        switch (service) {
        case Service::Upload:
            // The segmented upload announces 10 bytes and sends 0..6 and then 7..9. The last
            // segment is 0x09: n = 4 unused (0x08) plus c. The data therefore equals `sent`.
            if (c == 0x40) out = {answer({0x41, r.data[1], r.data[2], r.data[3], 10})};
            if ((c & 0xEF) == 0x60 && segments++ == 0) out = {answer({uint8_t(c & 0x10), 0, 1, 2, 3, 4, 5, 6})};
            else if ((c & 0xEF) == 0x60) out = {answer({uint8_t((c & 0x10) | 0x09), 7, 8, 9})};
            break;
        case Service::Download:
            if (c == 0x21) out = {answer({0x60, r.data[1], r.data[2], r.data[3]})};
            // Each download segment request is answered with 0x20, with its toggle copied back.
            if ((c & 0xE0) == 0x00) out = {answer({uint8_t(0x20 | (c & 0x10))})};
            break;
        case Service::BlockUpload: out = blockUploadScript(r, data, true, -1, kPeerResponse); break;
        case Service::BlockDownload:
            // 10 bytes are two segments, so the second one carries the last flag (0x82).
            // Acknowledging 2 completes the data, and the end frame is answered with 0xA1.
            if (c == 0xC6) out = {answer({0xA4, r.data[1], r.data[2], r.data[3], 127})};
            if (c == 0x82) out = {answer({0xA2, 2, 127})};
            if ((c & 0xE3) == 0xC1) out = {answer({0xA1})};
            break;
        }
        // answered counts the answers given. The abort is put in front of the first answer, or of
        // the second when pastInitiate is set.
        if (!out.empty() && answered++ == (row.pastInitiate ? 1 : 0)) {
            const uint16_t index = named[static_cast<int>(row.names)];
            // abort 0x05040001 in front of the answer
            out.insert(out.begin(), answer({0x80, uint8_t(index), uint8_t(index >> 8), 0, 0x01, 0x00, 0x04, 0x05}));
        }
        return out;
    });
    std::vector<uint8_t> sent(data.size());
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i);
    const bool upload = service == Service::Upload || service == Service::BlockUpload;
    const Outcome outcome =
        upload ? uploadBlocking(kPeer, kRunning, 0, 12, &clock) : downloadBlocking(kPeer, kRunning, 0, sent, &clock);
    // A refusal must end the transfer with the device's own code, even though the correct answer
    // follows it straight away.
    if (row.refusal) {
        EXPECT_EQ(outcome.code, DRN_REQUEST_FAILED);
        EXPECT_EQ(narrow(outcome.message), "Server aborted - 0x05040001");
    } else {
        EXPECT_EQ(outcome.code, DRN_OK) << narrow(outcome.message);
        if (upload) {
            // A block upload brings the script's data. A segmented upload brings 0..9, which is
            // `sent`.
            EXPECT_EQ(outcome.data, service == Service::BlockUpload ? data : sent);
        }
    }
    EXPECT_TRUE(abortsSentTo(*bus, kPeerRequest).empty()) << "the client sends no abort of its own";
}

// Names a case by service plus table row, for example "UploadLateAbortAfterATimeOut".
std::string deviceCaseName(const ::testing::TestParamInfo<DeviceCase>& info) {
    static constexpr const char* kService[] = {"Upload", "Download", "BlockUpload", "BlockDownload"};
    return std::string(kService[static_cast<int>(std::get<0>(info.param))]) + std::get<1>(info.param).name;
}

// 4 services × 12 behaviours = 48 cases.
INSTANTIATE_TEST_SUITE_P(EveryService, SdoClientAgainstDevices,
                         ::testing::Combine(::testing::Values(Service::Upload, Service::Download, Service::BlockUpload,
                                                              Service::BlockDownload),
                                            ::testing::ValuesIn(kDeviceBehaviours)),
                         deviceCaseName);

// ---- Requests that await no answer -------------------------------------------------------------------
//
// Frames on the SDO response identifier of the request's node (a PDO there under rule 2, another
// master's transfer under rule 3) are no answer while a request waits for a dynamic channel, takes
// an LSS step or waits out a bit timing switch: it ends at its own time-out, long before they stop.

enum class Waiting { SdoChannelDownload, SdoChannelUpload, LssFind, LssSetNodeId, LssBitTiming, LssActivate };

// One request that awaits no SDO answer: which call to make, which identifier rule to set, which
// identifier to flood, and the result the request must end with.
struct FloodCase {
    const char* name;
    Waiting request;
    uint32_t rule;     // rule 3 uses 0x640/0x5C0
    uint32_t floodId;  // the response identifier of node 9 (SDO) or node 0 (LSS) under the rule
    // The result the request must end with once its own time-out runs out.
    int32_t code;
};

void PrintTo(const FloodCase& c, std::ostream* out) { *out << c.name; }

// The flood identifier is the one each case's rule gives to the request's node, so the frames land
// exactly where the client might look for an answer.
const FloodCase kFloodCases[] = {
    {"DownloadWaitingForAChannel", Waiting::SdoChannelDownload, 1, 0x589, DRN_REQUEST_FAILED},
    {"UploadWaitingForAChannelUnderRuleThree", Waiting::SdoChannelUpload, 3, 0x5C0, DRN_REQUEST_FAILED},
    {"LssFindSteps", Waiting::LssFind, 1, 0x580, DRN_OK},
    {"LssSetNodeIdStepsUnderRuleTwo", Waiting::LssSetNodeId, 2, 0x4EF, DRN_REQUEST_FAILED},
    {"LssBitTimingStepsUnderRuleThree", Waiting::LssBitTiming, 3, 0x5C0, DRN_REQUEST_FAILED},
    {"LssActivationWaitsUnderRuleTwo", Waiting::LssActivate, 2, 0x4EF, DRN_OK},
};

class RequestAwaitingNoAnswer : public SdoClientScripted, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(RequestAwaitingNoAnswer, EndsAtItsOwnTimeOutWhileFramesFlowOnTheResponseIdentifier) {
    const FloodCase c = GetParam();
    // Sets the identifier rule, with 0x640 and 0x5C0 for rule 3.
    CANopen_SetSDOChannel(c.rule, 0x640, 0x5C0, 16);
    const bool sdo = c.request == Waiting::SdoChannelDownload || c.request == Waiting::SdoChannelUpload;
    if (sdo) {  // nobody grants the channel: the wait is given up after its time-out
        int32_t out = -99;
        // Starts the server side so that a dynamic channel must be asked for. The check after it
        // shows none has been granted.
        CANopenServer_Startup(100, 0, 0, 0, 0, 0, &out);
        ASSERT_EQ(out, DRN_OK);
        EXPECT_EQ(CANopen_SDOChannels(1), 0);
        // The client gives up waiting for a channel after 300 ms.
        CANopen_SetSDOChannelsTimeout(300);
    }
    std::atomic<bool> floodEnded{false};
    // Floods for up to 8 s with an answer every 2 ms. The jthread asks for a stop and joins when
    // it goes out of scope, so the flood never outlives the test.
    std::jthread flood([&](std::stop_token stop) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
        while (!stop.stop_requested() && std::chrono::steady_clock::now() < end) {
            bus->inject(sdoFrame(c.floodId, {0x43, 0x17, 0x10, 0x00, 0xE8, 0x03}));  // another object's answer
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        floodEnded = true;
    });
    LSSIdentity identity{1, 2, 3, 4, 5, 0, {}, 0};
    uint8_t buffer[4] = {1, 2, 3, 4};
    uint32_t size = 4;
    Completion completion;
    int32_t out = -99;
    switch (c.request) {
    case Waiting::SdoChannelDownload:
        CANopen_SDODownload(kPeer, 0x2000, 0, buffer, 4, nullptr, Completion::onComplete, &completion, &out);
        break;
    case Waiting::SdoChannelUpload:
        CANopen_SDOUpload(kPeer, 0x2000, 0, buffer, &size, nullptr, Completion::onComplete, &completion, &out);
        break;
    case Waiting::LssFind: CANopen_FindLSSSlave(&identity, Completion::onComplete, &completion, &out); break;
    case Waiting::LssSetNodeId: CANopen_SetLSSSlaveConfig(&identity, Completion::onComplete, &completion, &out); break;
    case Waiting::LssBitTiming:
        CANopen_SetLSSSlaveBitTiming(&identity, 0, 4, Completion::onComplete, &completion, &out);
        break;
    case Waiting::LssActivate:
        CANopen_UseLSSSlaveBitTiming(4, nullptr, Completion::onComplete, &completion, &out);
        break;
    }
    ASSERT_EQ(out, DRN_OK);
    ASSERT_TRUE(completion.wait());
    // The request ended while the flood was still going, so the frames neither kept it alive nor
    // ended it early.
    EXPECT_FALSE(floodEnded.load()) << "held by the frames until they stopped";
    EXPECT_EQ(completion.result.code, c.code) << narrow(messageOf(completion.result));
    if (sdo) {
        EXPECT_EQ(narrow(messageOf(completion.result)), "Client aborted - 0x05040000");
    }
}

INSTANTIATE_TEST_SUITE_P(EveryWait, RequestAwaitingNoAnswer, ::testing::ValuesIn(kFloodCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A sub-block of more segments than the block size without the block's last segment (the first one
// sent again and again), and a block upload beyond the size it announced (10 bytes, 30 sent).
TEST_F(SdoClientScripted, BlockUploadBeyondItsBlockOrItsAnnouncedSizeAborts) {
    CANopen_SetSDOConfig(1, 0, 1, 127);
    // Each case gives the command bytes of the segments the peer sends after the start, and the
    // abort the client must send.
    struct Case { const char* name; std::vector<uint8_t> segments; uint32_t abort; };
    // "repeated" sends segment 1 two hundred times without a last one. "beyond size" sends five
    // segments, 35 bytes, against an announced 10.
    const Case cases[] = {{"repeated", std::vector<uint8_t>(200, 0x01), 0x05040003},
                          {"beyond size", {0x01, 0x02, 0x03, 0x04, 0x85}, 0x06070012}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bus->clearSent();
        ScriptedPeer peer(*bus, kPeerRequest, [&](const CANFrame& r) -> std::vector<CANFrame> {
            // 0xC2 announces 10 bytes with no server CRC.
            if ((r.data[0] & 0xE3) == 0xA0) return {answer({0xC2, r.data[1], r.data[2], r.data[3], 10})};  // no CRC
            // 0xD5 is 0xC1 with 5 unused bytes in bits 4..2.
            if (r.data[0] == 0xA2) return {answer({0xD5})};  // end: 5 bytes of the last segment unused
            if (r.data[0] != 0xA3) return {};
            std::vector<CANFrame> segments;
            for (uint8_t command : c.segments) segments.push_back(answer({command, 1, 2, 3, 4, 5, 6, 7}));
            return segments;
        });
        const Outcome outcome = uploadBlocking(kPeer, 0x2000, 0, 100);
        EXPECT_EQ(abortsSentTo(*bus, kPeerRequest), std::vector<uint32_t>{c.abort});
        // Whatever happens, no more than the 10 announced bytes are reported as stored.
        EXPECT_LE(outcome.sizeWord, 10u);
    }
}

// Under rules 1 and 2 a node id outside 1..127 would send on and listen to another node's or
// service's identifiers (rule 3 names its own, whatever the node: below). The configuration
// writer's NMT command and $NODEID take the node id itself under every rule.
TEST_F(SdoClientScripted, NodeIdsWithoutIdentifiersOfTheirOwnAreRefusedBeforeAnythingIsSent) {
    // Rules 1 and 2 derive identifiers from the node id and refuse 0, 128 and 255. Rule 3 has
    // fixed identifiers, so only the configuration writer is called there.
    for (const uint32_t rule : {1u, 2u, 3u}) {
        CANopen_SetSDOChannel(rule, 0x640, 0x5C0, 16);
        for (const uint8_t node : {uint8_t{0}, uint8_t{128}, uint8_t{255}}) {
            uint8_t buffer[4] = {};
            uint32_t size = 4;
            // The SDO slots start out holding the expected value so that rule 3, which skips those
            // calls, still passes. The WriteDCF slot starts at 99, so it must really be written.
            std::array<int32_t, 3> out{DRN_BAD_PARAMETERS, DRN_BAD_PARAMETERS, 99};
            if (rule != 3) {
                CANopen_SDOUpload(node, 0x1000, 0, buffer, &size, nullptr, nullptr, nullptr, &out[0]);
                CANopen_SDODownload(node, 0x2000, 0, buffer, 4, nullptr, nullptr, nullptr, &out[1]);
            }
            CANopenConfig_WriteDCF(node, u"node.dcf", nullptr, nullptr, nullptr, nullptr, &out[2]);
            EXPECT_EQ(out, (std::array<int32_t, 3>{DRN_BAD_PARAMETERS, DRN_BAD_PARAMETERS, DRN_BAD_PARAMETERS}))
                << "rule " << rule << " node " << int{node};
        }
    }
    // Refused requests must not put even one frame on the bus.
    EXPECT_TRUE(bus->sent().empty());
}

// Segments that are not the last and bring no data, or more than the size announced, abort the
// upload; the peer falls silent after 20 segments, so that a client that goes on times out instead.
TEST_F(SdoClientScripted, SegmentsWithoutDataOrBeyondTheAnnouncedSizeAbortTheUpload) {
    // stored is the size the client must report after the abort.
    struct Case { bool sized; uint8_t unused; uint32_t abort; uint32_t stored; };  // sized: 10 bytes
    // Seven unused bytes in a segment that is not the last bring no data, sized or not: 0x05040001
    // with nothing stored. With 0 unused, the second segment takes 14 bytes past the 10 announced:
    // 0x06070012 with 7 stored.
    for (const Case c : {Case{true, 7, 0x05040001, 0}, Case{false, 7, 0x05040001, 0}, Case{true, 0, 0x06070012, 7}}) {
        bus->clearSent();
        int segments = 0;
        ScriptedPeer peer(*bus, kPeerRequest, [&](const CANFrame& r) -> std::vector<CANFrame> {
            // 0x41 announces the size in bytes 4..7. With 0x40 the s bit is clear, so those bytes
            // do not count as a size.
            if (r.data[0] == 0x40) return {answer({uint8_t(c.sized ? 0x41 : 0x40), r.data[1], r.data[2], r.data[3], 10})};
            if ((r.data[0] & 0xEF) != 0x60 || ++segments > 20) return {};
            // The toggle is copied back, n = unused << 1 goes in bits 3..1, and the c bit is never
            // set.
            return {answer({uint8_t((r.data[0] & 0x10) | (c.unused << 1)), 1, 2, 3, 4, 5, 6, 7})};
        });
        const Outcome outcome = uploadBlocking(kPeer, 0x2000, 0, 100);
        EXPECT_EQ(abortsSentTo(*bus, kPeerRequest), std::vector<uint32_t>{c.abort}) << c.sized << int{c.unused};
        EXPECT_EQ(outcome.sizeWord, c.stored);
    }
}

TEST_F(SdoClientScripted, OnlyAnswersForAnotherObjectRunIntoTheTimeOut) {
    CANopen_SetSDOTimeout(100);
    ScriptedPeer peer(*bus, kPeerRequest, [&](const CANFrame& r) -> std::vector<CANFrame> {
        if (r.data[0] != 0x23) return {};
        // The answer names 0x2000 sub-index 1 while the request was for sub-index 0. The client
        // ignores it and waits until its time-out.
        return {answer({0x60, 0x00, 0x20, 0x01})};
    });
    const Outcome outcome = downloadBlocking(kPeer, 0x2000, 0, {1, 2, 3, 4});
    EXPECT_EQ(narrow(outcome.message), "Client aborted - 0x05040000");
}

// Builds a frame whose length is exactly the number of bytes given, with the rest of the data left
// zero.
CANFrame shortFrame(uint32_t id, std::vector<uint8_t> bytes) {
    CANFrame f{};
    f.id = id;
    f.length = static_cast<uint8_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), f.data);
    return f;
}

// SDO frames always carry 8 data bytes. An answer with fewer is a protocol error: the transfer
// ends with abort 0x05040001, and the caller's buffer holds what arrived in whole frames and
// nothing else (no byte taken from the short frame, none made up).
TEST_F(SdoClientScripted, AnswersShorterThanEightBytesAbortAndStoreNothingThatDidNotArrive) {
    struct Case {
        const char* name;
        std::vector<CANFrame> (*script)(const CANFrame& request, uint32_t response);
        uint32_t stored;
    };
    // Each script answers a segmented upload of sub-index 1, with a frame shorter than 8 bytes at
    // a different point.
    const Case cases[] = {
        {"one-byte last segment after a whole one",
         [](const CANFrame& r, uint32_t id) -> std::vector<CANFrame> {
             // The initiate answer gives no size, and the first segment brings 1..7 in a full
             // frame. The second request (toggle 1, 0x70) gets a one-byte frame.
             if (r.data[0] == 0x40) return {sdoFrame(id, {0x40, r.data[1], r.data[2], r.data[3]})};
             if (r.data[0] == 0x60) return {sdoFrame(id, {0x00, 1, 2, 3, 4, 5, 6, 7})};
             if (r.data[0] == 0x70) return {shortFrame(id, {0x11})};
             return {};
         },
         7},
        {"five-byte expedited answer",
         [](const CANFrame& r, uint32_t id) -> std::vector<CANFrame> {
             // The frame claims 4 expedited bytes (0x43) but has only 5 bytes in all, so it holds
             // just one value byte.
             if (r.data[0] == 0x40) return {shortFrame(id, {0x43, r.data[1], r.data[2], r.data[3], 0xAA})};
             return {};
         },
         0},
        {"frame without data",
         [](const CANFrame& r, uint32_t id) -> std::vector<CANFrame> {
             if (r.data[0] == 0x40) return {shortFrame(id, {})};
             return {};
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bus->clearSent();
        ScriptedPeer peer(*bus, kPeerRequest, [&](const CANFrame& r) { return c.script(r, kPeerResponse); });
        // 0xCC marks bytes never written, so any byte made up or taken from the short frame shows.
        std::vector<uint8_t> buffer(16, 0xCC);
        uint32_t size = static_cast<uint32_t>(buffer.size());
        Completion completion;
        int32_t out = -99;
        CANopen_SDOUpload(kPeer, 0x2000, 1, buffer.data(), &size, nullptr, Completion::onComplete, &completion, &out);
        ASSERT_EQ(out, DRN_OK);
        ASSERT_TRUE(completion.wait());
        EXPECT_EQ(completion.result.code, DRN_REQUEST_FAILED);
        EXPECT_EQ(narrow(messageOf(completion.result)), "Client aborted - 0x05040001");
        EXPECT_EQ(abortsSentTo(*bus, kPeerRequest), std::vector<uint32_t>{0x05040001});
        EXPECT_EQ(size, c.stored);
        for (uint32_t i = 0; i < buffer.size(); ++i) {
            // Only the first c.stored bytes may have changed; in the first case they hold 1..7,
            // which is i + 1.
            EXPECT_EQ(buffer[i], i < c.stored ? i + 1 : 0xCC) << "byte " << i;
        }
    }
}

TEST_F(SdoClientScripted, SegmentedDownloadAbortsOnToggleError) {
    ScriptedPeer peer(*bus, kPeerRequest, [&](const CANFrame& r) -> std::vector<CANFrame> {
        if (r.data[0] == 0x21) return {answer({0x60, r.data[1], r.data[2], r.data[3]})};
        // 0x30 is the download segment answer with toggle 1, while the first segment goes out with
        // toggle 0.
        if ((r.data[0] & 0xE0) == 0x00) return {answer({0x30})};  // toggle 1 for the first segment
        return {};
    });
    const Outcome outcome = downloadBlocking(kPeer, 0x2000, 0, pattern(20));
    EXPECT_EQ(narrow(outcome.message), "Client aborted - 0x05030000");
    EXPECT_EQ(abortsSentTo(*bus, kPeerRequest), std::vector<uint32_t>{0x05030000});
}

TEST_F(SdoClientScripted, BlockUploadSegmentNumberZeroAborts) {
    CANopen_SetSDOConfig(1, 0, 1, 127);
    ScriptedPeer peer(*bus, kPeerRequest, [&](const CANFrame& r) -> std::vector<CANFrame> {
        // 0xC6 announces 20 bytes with server CRC.
        if ((r.data[0] & 0xE3) == 0xA0) return {answer({0xC6, r.data[1], r.data[2], r.data[3], 20})};
        // The second segment has sequence number 0, which no segment may have.
        if (r.data[0] == 0xA3) return {answer({0x01, 1, 2, 3, 4, 5, 6, 7}), answer({0x00, 8, 9})};
        return {};
    });
    const Outcome outcome = uploadBlocking(kPeer, 0x2000, 0, 100);
    EXPECT_EQ(narrow(outcome.message), "Client aborted - 0x05040003");
    EXPECT_EQ(abortsSentTo(*bus, kPeerRequest), std::vector<uint32_t>{0x05040003});
}

// Peers that keep a block transfer going without ever moving it on: the download's sub-blocks are
// all acknowledged with ackseq 0, the upload's sub-blocks all start at segment 2.
TEST_F(SdoClientScripted, BlockTransferWithoutProgressIsAbortedAfterAFewSubBlocks) {
    // Block size 10 and a 2 s time-out. The abort must come from the lack of progress after a few
    // sub-blocks, not from a time-out.
    CANopen_SetSDOConfig(1, 0, 1, 10);
    CANopen_SetSDOTimeout(2000);
    for (const auto& [direction, abortCode] : {std::pair{Direction::Download, 0x05040000u},
                                               std::pair{Direction::Upload, 0x05040003u}}) {
        bus->clearSent();
        ScriptedPeer peer(*bus, kPeerRequest, [&, direction = direction](const CANFrame& r) -> std::vector<CANFrame> {
            const uint8_t cmd = r.data[0];
            // Block download initiate answer granting 10 segments. It is checked before the upload
            // mask below, which 0xC6 would not match anyway.
            if (cmd == 0xC6) return {answer({0xA4, r.data[1], r.data[2], r.data[3], 10})};
            // 0xC4 is a block upload initiate answer with server CRC and no size.
            if ((cmd & 0xE3) == 0xA0) return {answer({0xC4, r.data[1], r.data[2], r.data[3]})};
            // Every download sub-block ends at segment 10 and is acknowledged with 0, so nothing
            // ever counts as received.
            if (direction == Direction::Download && (cmd & 0x7F) == 10) return {answer({0xA2, 0, 10})};
            if (direction == Direction::Upload && (cmd == 0xA3 || cmd == 0xA2)) {
                std::vector<CANFrame> segments;
                // Every upload sub-block starts at sequence 2, so the client never gets segment 1
                // of any of them.
                for (uint8_t sequence = 2; sequence <= 10; ++sequence) segments.push_back(answer({sequence}));
                return segments;
            }
            return {};
        });
        const auto started = std::chrono::steady_clock::now();
        const Outcome outcome = direction == Direction::Download ? downloadBlocking(kPeer, 0x2000, 0, pattern(1000))
                                                                 : uploadBlocking(kPeer, 0x2000, 0, 1000);
        // The abort comes well before five of the 2 s time-outs could pass.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        EXPECT_EQ(outcome.code, DRN_REQUEST_FAILED);
        EXPECT_EQ(abortsSentTo(*bus, kPeerRequest), std::vector<uint32_t>{abortCode});
        EXPECT_LT(sentTo(*bus, kPeerRequest).size(), 100u) << "a handful of sub-blocks";
    }
}

TEST_F(SdoClientScripted, ProgressOfAVeryLargeTransferDoesNotOverflow) {
    CANopen_SetSDOConfig(1, 28, 1, 127);
    int acks = 0;
    ScriptedPeer peer(*bus, kPeerRequest, [&](const CANFrame& r) -> std::vector<CANFrame> {
        if (r.data[0] == 0xC6) return {answer({0xA4, r.data[1], r.data[2], r.data[3], 127})};
        // Only the 127th segment of a sub-block is answered.
        if ((r.data[0] & 0x7F) != 127) return {};
        // The first sub-block is confirmed in full (127 × 7 = 889 bytes). The next one is answered
        // with an abort naming 0x2000 and carrying 0x08000000.
        if (++acks == 1) return {answer({0xA2, 127, 127})};
        return {answer({0x80, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x08})};  // then the node gives up
    });
    // The client must work out progress in a type wide enough to hold 100 × 50,000,000 = 5 × 10^9,
    // which is more than 2^32.
    const std::vector<uint8_t> data(50'000'000, 0x11);  // 100 x remaining no longer fits 32 bits
    const Outcome outcome = downloadBlocking(kPeer, 0x2000, 0, data);
    EXPECT_EQ(narrow(outcome.message), "Server aborted - 0x08000000");
    ASSERT_EQ(outcome.progress.size(), 1u);
    EXPECT_GT(outcome.progress[0], 0.0f);
    // Exactly one progress report, after the one confirmed sub-block: 889 / 50,000,000 × 100 ≈
    // 0.0018%.
    EXPECT_LT(outcome.progress[0], 0.01f) << "889 of 50,000,000 bytes";
}

TEST_F(SdoClientScripted, RuleWithoutIdentifiersSendsNothing) {
    // Rule 7 with identifiers 0 gives the client no usable identifiers at all.
    CANopen_SetSDOChannel(7, 0, 0, 16);
    const Outcome outcome = uploadBlocking(kPeer, 0x1000, 0, 4);
    EXPECT_EQ(outcome.code, DRN_REQUEST_FAILED);
    EXPECT_EQ(narrow(outcome.message), "Client aborted - invalid COB-ID");
    EXPECT_TRUE(bus->sent().empty()) << "nothing on the NMT identifier";
}

TEST_F(SdoClientScripted, FailedTransmissionAtTheStartEndsWithTheDriversResult) {
    // The bus makes a transmit fail with this code and message. The transfer's first frame must be
    // the one that fails.
    bus->setTransmitFailure(DRN_TRANSMIT_ERROR, u"Transmit error", 1);
    const Outcome outcome = uploadBlocking(kPeer, 0x1000, 0, 4);
    EXPECT_EQ(outcome.code, DRN_TRANSMIT_ERROR);
    // The driver's own result and text are passed through; they are not turned into an SDO abort.
    EXPECT_EQ(narrow(outcome.message), "Transmit error");
}

// Under rule 3 the request and response identifiers are the configured ones, whatever the node id.
TEST_F(SdoClientScripted, RuleThreeSendsToTheConfiguredIdentifiers) {
    CANopen_SetSDOChannel(3, 0x640, 0x5C0, 16);
    ScriptedPeer peer(*bus, 0x640, [&](const CANFrame& r) -> std::vector<CANFrame> {
        return {sdoFrame(0x5C0, {0x4F, r.data[1], r.data[2], r.data[3], 0x77})};
    });
    // Node 33 and node 0 both reach the same peer on 0x640/0x5C0. Node 0 is allowed only because
    // rule 3 does not derive identifiers from it.
    for (const uint8_t node : {uint8_t{33}, uint8_t{0}}) {
        const Outcome outcome = uploadBlocking(node, 0x1001, 0, 1);
        ASSERT_EQ(outcome.code, DRN_OK) << narrow(outcome.message);
        EXPECT_EQ(outcome.data, std::vector<uint8_t>{0x77});
    }
}

} // namespace
} // namespace drennic::test
