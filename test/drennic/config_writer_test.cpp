// The DCF and NCF configuration writer: its file reading and value conversion, and whole writes into
// simulated devices (loaded from an EDS) on the library's in-process test bus.
#include "config_writer.h"
#include "engine.h"
#include "library_state.h"
#include "testbus.h"
#include "testbus_devices.h"

#include <drennic/drennic.h>
#include <gtest/gtest.h>
#include <platform/utf16.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace drennic {
namespace {

using namespace std::chrono_literals;
using ostrel::fixtures::EdsLoadResult;
using ostrel::fixtures::SdoFault;
using ostrel::fixtures::SdoWriteRecord;
using ostrel::fixtures::SimNode;
using ostrel::fixtures::SimNodeConfig;
using ostrel::fixtures::SimObjectDictionary;
using ostrel::fixtures::TestBusDevices;
using Bytes = std::vector<uint8_t>;

// Default bound for awaitCompletion and waitUntil, and the time after which CallbackDuringShutdown
// treats a shut-down as hung.
constexpr auto kWriteBound = 60s;  // generous: a write of a few objects takes milliseconds

// ---- Scene helpers ------------------------------------------------------------------------------

// A folder of its own under the temporary folder, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        // mkdtemp replaces the trailing XXXXXX of this pattern in place, so the pattern must be a
        // mutable std::string handed over through data(); the constructor throws rather than let a
        // test run without its folder.
        std::string pattern = (std::filesystem::temp_directory_path() / "cfgwriter-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor; whatever
    // cannot be removed is left behind.
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // Copies are deleted because each copy's destructor would remove the same folder.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // Writes `content` to `name` (sub-folders are created) and returns the full path.
    std::string write(const std::string& name, const std::string& content) const {
        const std::filesystem::path path = path_ / name;
        std::filesystem::create_directories(path.parent_path());
        // Binary mode writes every byte unchanged, so content with embedded zero bytes such as
        // "\x01\x00\x02\xFF" arrives whole.
        std::ofstream file(path, std::ios::binary);
        file << content;
        return path.string();
    }
    // Ends in '/', the form the tests pass as the configuration folder against which relative
    // DownloadFile names are resolved.
    [[nodiscard]] std::string folder() const { return path_.string() + "/"; }

private:
    std::filesystem::path path_;
};

// What a write reported through its three callbacks.
class WriteRecorder {
public:
    // The callbacks are static so they fit the library's plain function pointers; each casts the
    // user pointer back to the recorder given with the write. They run on a library thread while
    // the test thread reads, hence the mutex around every member.
    static void onProgress(float percent, void* user) {
        auto* self = static_cast<WriteRecorder*>(user);
        std::lock_guard lock(self->mutex_);
        self->progress_.push_back(percent);
    }
    static void onMessage(const drn_char16* text, void* user) {
        auto* self = static_cast<WriteRecorder*>(user);
        std::lock_guard lock(self->mutex_);
        self->messages_.push_back(ostrel::platform::toUtf8(text));
    }
    // The code is stored under the lock and waiters are woken only after it is released.
    static void onCompletion(ResultBlock* result, void* user) {
        auto* self = static_cast<WriteRecorder*>(user);
        {
            std::lock_guard lock(self->mutex_);
            self->completions_.push_back(result->code);
        }
        self->changed_.notify_all();
    }

    // The result of the first completion, or nullopt when none came in time.
    std::optional<int32_t> awaitCompletion(std::chrono::milliseconds bound = kWriteBound) {
        std::unique_lock lock(mutex_);
        // wait_for with a predicate checks it before waiting, so a completion that already came is
        // returned even with a bound of 0 ms. The first code is read, not removed: repeated calls
        // give the same result, and later completions show only in completionCount.
        if (!changed_.wait_for(lock, bound, [this] { return !completions_.empty(); })) {
            return std::nullopt;
        }
        return completions_.front();
    }
    [[nodiscard]] std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    [[nodiscard]] std::vector<float> progress() const {
        std::lock_guard lock(mutex_);
        return progress_;
    }
    [[nodiscard]] std::size_t completionCount() const {
        std::lock_guard lock(mutex_);
        return completions_.size();
    }
    // Only a message that equals `text` as a whole counts.
    [[nodiscard]] bool said(const std::string& text) const {
        const auto all = messages();
        return std::find(all.begin(), all.end(), text) != all.end();
    }

private:
    // Mutable so the const readers can lock it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<float> progress_;
    std::vector<std::string> messages_;
    std::vector<int32_t> completions_;
};

// Turns the UTF-8 path into the UTF-16 name the library takes, wires all three callbacks to
// `recorder` and returns the result the call stores at once through its last argument; the
// completion code arrives later on the recorder, which must outlive the write.
int32_t writeDcf(uint8_t node, const std::string& path, WriteRecorder& recorder) {
    const std::u16string name = ostrel::platform::toUtf16(path);
    int32_t out = 99;
    CANopenConfig_WriteDCF(node, name.c_str(), WriteRecorder::onProgress, WriteRecorder::onMessage,
                           WriteRecorder::onCompletion, &recorder, &out);
    return out;
}

// Like writeDcf but with no node number, because each section of an NCF names its own node.
int32_t writeNcf(const std::string& path, WriteRecorder& recorder) {
    const std::u16string name = ostrel::platform::toUtf16(path);
    int32_t out = 99;
    CANopenConfig_WriteNCF(name.c_str(), WriteRecorder::onProgress, WriteRecorder::onMessage,
                           WriteRecorder::onCompletion, &recorder, &out);
    return out;
}

// ---- DCF text ----------------------------------------------------------------------------------

std::string hex4(uint32_t value) {
    // %04X pads to at least four upper-case hex digits, e.g. 0x7 gives "0007" and 0x1a00 gives
    // "1A00", the spelling the generated section names use; values above 0xFFFF print in full.
    char text[16];
    std::snprintf(text, sizeof text, "%04X", value);
    return text;
}

// objectList("OptionalObjects", {0x1800}) gives
// "[OptionalObjects]\nSupportedObjects=1\n1=0x1800\n\n": the count comes first, then entries
// numbered from 1, then a blank line.
std::string objectList(const char* name, const std::vector<uint16_t>& indexes) {
    std::string text = "[";
    text += name;
    text += "]\nSupportedObjects=";
    text += std::to_string(indexes.size());
    text += '\n';
    for (std::size_t i = 0; i < indexes.size(); ++i) {
        text += std::to_string(i + 1) + "=0x" + hex4(indexes[i]) + "\n";
    }
    return text + "\n";
}

// A DCF: the three object lists, then the object sections.
std::string dcf(const std::vector<uint16_t>& optional, const std::vector<uint16_t>& manufacturer,
                const std::string& objects) {
    // The mandatory list is always empty and NodeID is always 5; the NCF tests reuse this text for
    // nodes 2, 3 and 4 and still see each node's own id in $NODEID values.
    return "[FileInfo]\nFileName=test.dcf\n\n[DeviceComissioning]\nNodeID=5\n\n" + objectList("MandatoryObjects", {}) +
           objectList("OptionalObjects", optional) + objectList("ManufacturerObjects", manufacturer) + objects;
}

// One section of a sub-object or a simple variable.
std::string entry(const std::string& section, uint32_t dataType, const std::string& value,
                  const std::string& access = "rw", const std::string& extra = {}) {
    // Every generated section declares ObjectType 0x7, DefaultValue=0 and the given
    // ParameterValue, with ParameterName repeating the section name; `extra` lines such as
    // "ObjFlags=0x1\n" go before the blank line that ends the section.
    return "[" + section + "]\nParameterName=" + section + "\nObjectType=0x7\nDataType=0x" + hex4(dataType) +
           "\nAccessType=" + access + "\nDefaultValue=0\nParameterValue=" + value + "\n" + extra + "\n";
}

std::string variable(uint16_t index, uint32_t dataType, const std::string& value, const std::string& access = "rw",
                     const std::string& extra = {}) {
    // The section is named by the index alone, e.g. 0x2005 gives [2005].
    return entry(hex4(index), dataType, value, access, extra);
}

std::string record(const std::string& section, int subNumber) {
    // Only the header of a record; its sub-objects follow as sections named like "1800sub1", built
    // with entry().
    return "[" + section + "]\nParameterName=Record\nObjectType=0x9\nSubNumber=" + std::to_string(subNumber) + "\n\n";
}

// ---- Values every CiA 306 type is written with, and the bytes the node must hold ----------------

struct TypedValue {
    uint32_t dataType;
    const char* text;
    Bytes bytes;  // little-endian, as they must arrive (node 5)
};

std::ostream& operator<<(std::ostream& out, const TypedValue& value) {
    return out << "type 0x" << hex4(value.dataType) << " \"" << value.text << "\"";
}

// Built once on first use. Types 0x000E, 0x000F and 0x0017 have no row: 0x000F takes its bytes
// from a file and is tested apart, the others are unknown to the writer. Examples: "-300" in two
// bytes is 0xFED4, sent D4 FE; "$NODEID+0x180" with node 5 is 0x185, sent 85 01 00 00; "1.5" is
// the single-precision pattern 0x3FC00000. Types 0x000A and 0x000B keep the hex digits in text
// order, while number types such as 0x000C reverse them.
const std::vector<TypedValue>& typedValues() {
    static const std::vector<TypedValue> values = {
        {0x0001, "1", {0x01}},
        {0x0002, "-2", {0xFE}},
        {0x0003, "-300", {0xD4, 0xFE}},
        {0x0004, "0x12345678", {0x78, 0x56, 0x34, 0x12}},
        {0x0005, "017", {0x0F}},  // leading 0: octal
        {0x0006, "65535", {0xFF, 0xFF}},
        {0x0007, "$NODEID+0x180", {0x85, 0x01, 0x00, 0x00}},
        {0x0008, "1.5", {0x00, 0x00, 0xC0, 0x3F}},
        {0x0009, "Bay 7", {'B', 'a', 'y', ' ', '7'}},
        {0x000A, "0x0A0B", {0x0A, 0x0B}},
        {0x000B, "0x41004200", {0x41, 0x00, 0x42, 0x00}},
        {0x000C, "0x0123456789AB", {0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}},
        {0x000D, "1000", {0xE8, 0x03, 0x00, 0x00, 0x00, 0x00}},
        {0x0010, "-1", {0xFF, 0xFF, 0xFF}},
        {0x0011, "-2.25", {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xC0}},
        {0x0012, "-549755813888", {0x00, 0x00, 0x00, 0x00, 0x80}},
        {0x0013, "0x800000000000", {0x00, 0x00, 0x00, 0x00, 0x00, 0x80}},
        {0x0014, "36028797018963967", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
        {0x0015, "-9223372036854775808", {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}},
        {0x0016, "0xABCDEF", {0xEF, 0xCD, 0xAB}},
        {0x0018, "1099511627775", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {0x0019, "0x100000000000+$NODEID", {0x05, 0x00, 0x00, 0x00, 0x00, 0x10}},
        {0x001A, "0x01020304050607", {0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
        {0x001B, "18446744073709551615", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    return values;
}

// =================================================================================================
// Value conversion
// =================================================================================================

class ConvertParameterValue : public ::testing::TestWithParam<TypedValue> {};

TEST_P(ConvertParameterValue, GivesTheLittleEndianBytesOfItsType) {
    const TypedValue& value = GetParam();
    // The fields read as data type, value text, download file name, node id and configuration
    // folder; every row uses node 5, which only matters to the rows with $NODEID.
    const ConvertedValue converted = convertParameterValue({value.dataType, value.text, {}, 5, {}});
    ASSERT_EQ(converted.status, ConversionStatus::Ok);
    EXPECT_EQ(converted.bytes, value.bytes);
}

// One instance per row of typedValues(), each named in failure output through operator<<.
INSTANTIATE_TEST_SUITE_P(EveryDataType, ConvertParameterValue, ::testing::ValuesIn(typedValues()));

struct RefusedValue {
    uint32_t dataType;
    const char* text;
};

std::ostream& operator<<(std::ostream& out, const RefusedValue& value) {
    return out << "type 0x" << hex4(value.dataType) << " \"" << value.text << "\"";
}

class ConvertRefusedValue : public ::testing::TestWithParam<RefusedValue> {};

// A refused value must carry no bytes at all, not a partial conversion.
TEST_P(ConvertRefusedValue, IsInvalidAndGivesNoBytes) {
    const ConvertedValue converted = convertParameterValue({GetParam().dataType, GetParam().text, {}, 5, {}});
    EXPECT_EQ(converted.status, ConversionStatus::InvalidValue);
    EXPECT_TRUE(converted.bytes.empty());
}

// "300" does not fit the one-byte type 0x0005, "08" is an octal leading 0 followed by a non-octal
// digit, "128" and "-129" fall outside one signed byte, "0xFFFFFFFF+$NODEID" overflows four bytes
// with node 5, and type 0x000A needs a 0x prefix and whole bytes ("0xABC" and "0A0B" fail).
INSTANTIATE_TEST_SUITE_P(
    OutOfRangeOrMalformed, ConvertRefusedValue,
    ::testing::Values(RefusedValue{0x0005, "300"}, RefusedValue{0x0005, "-1"}, RefusedValue{0x0005, "abc"},
                      RefusedValue{0x0005, ""}, RefusedValue{0x0005, "12abc"}, RefusedValue{0x0005, "08"},
                      RefusedValue{0x0005, "0x"}, RefusedValue{0x0002, "128"}, RefusedValue{0x0002, "-129"},
                      RefusedValue{0x0002, "0x100"}, RefusedValue{0x0001, "2"}, RefusedValue{0x0006, "0x10000"},
                      RefusedValue{0x0007, "$NODEID"}, RefusedValue{0x0007, "$NODEID+"},
                      RefusedValue{0x0007, "$NODEID+abc"}, RefusedValue{0x0007, "0xFFFFFFFF+$NODEID"},
                      RefusedValue{0x001B, "18446744073709551616"}, RefusedValue{0x0015, "9223372036854775808"},
                      RefusedValue{0x0008, "1e40"}, RefusedValue{0x0008, "abc"}, RefusedValue{0x0008, "nan"},
                      RefusedValue{0x0008, "+-1.5"}, RefusedValue{0x0011, "1.5x"}, RefusedValue{0x000A, "0xABC"}, RefusedValue{0x000A, "0A0B"},
                      RefusedValue{0x000A, "0x"}, RefusedValue{0x000B, "0x0G"}));

// Hex text is taken as the raw pattern even where the signed number it stands for is out of range:
// "0xFF" passes for one signed byte, while decimal "128" is refused.
TEST(ConvertParameterValueEdges, SignedTypesTakeHexadecimalAsTheirBitPattern) {
    EXPECT_EQ(convertParameterValue({0x0002, "0xFF", {}, 0, {}}).bytes, (Bytes{0xFF}));
    EXPECT_EQ(convertParameterValue({0x0002, "-128", {}, 0, {}}).bytes, (Bytes{0x80}));
    EXPECT_EQ(convertParameterValue({0x0015, "0xFFFFFFFFFFFFFFFF", {}, 0, {}}).bytes, Bytes(8, 0xFF));
}

// Node 0x7F plus 0x180 is 0x1FF, sent FF 01 00 00; 0x600 plus node 3 is 0x603, sent 03 06 00 00.
// With node 6, 6 + 250 = 256 does not fit the one-byte type 0x0005.
TEST(ConvertParameterValueEdges, NodeIdIsAddedToEitherTermOfTheSum) {
    EXPECT_EQ(convertParameterValue({0x0007, "$NODEID+0x180", {}, 0x7F, {}}).bytes, (Bytes{0xFF, 0x01, 0, 0}));
    EXPECT_EQ(convertParameterValue({0x0007, "0x600+$NODEID", {}, 3, {}}).bytes, (Bytes{0x03, 0x06, 0, 0}));
    // The sum must fit the type as well.
    EXPECT_EQ(convertParameterValue({0x0005, "$NODEID+250", {}, 6, {}}).status, ConversionStatus::InvalidValue);
}

// 0x10007 shows that the whole 32-bit type number is compared, not just its low 16 bits.
TEST(ConvertParameterValueEdges, TypesTheWriterDoesNotKnowAreUnknown) {
    for (const uint32_t type : {0x0000u, 0x000Eu, 0x0017u, 0x001Cu, 0x0020u, 0x10007u}) {
        EXPECT_EQ(convertParameterValue({type, "1", {}, 0, {}}).status, ConversionStatus::UnknownType) << type;
    }
}

// The limit is inclusive: exactly kConfigStringLimit characters pass, one more is refused.
TEST(ConvertParameterValueEdges, VisibleStringsLongerThanTheLimitAreRefused) {
    const std::string longest(kConfigStringLimit, 'x');
    EXPECT_EQ(convertParameterValue({0x0009, longest, {}, 0, {}}).bytes.size(), kConfigStringLimit);
    EXPECT_EQ(convertParameterValue({0x0009, longest + "x", {}, 0, {}}).status, ConversionStatus::InvalidValue);
}

// For type 0x000F the bytes are the file named by DownloadFile, resolved against the folder when
// relative and used as it stands when absolute, so "/nowhere/" does not matter there; a backslash
// separator works like '/'.
TEST(ConvertParameterValueEdges, DomainIsTheWholeFileFoundFromTheConfigurationFolder) {
    TempFolder folder;
    const std::string content("\x01\x00\x02\xFF", 4);
    const std::string absolute = folder.write("blobs/program.bin", content);
    const Bytes expected(content.begin(), content.end());

    // Relative with Windows separators, relative with "/", absolute.
    EXPECT_EQ(convertParameterValue({0x000F, {}, "blobs\\program.bin", 0, folder.folder()}).bytes, expected);
    EXPECT_EQ(convertParameterValue({0x000F, {}, "blobs/program.bin", 0, folder.folder()}).bytes, expected);
    EXPECT_EQ(convertParameterValue({0x000F, {}, absolute, 0, "/nowhere/"}).bytes, expected);
    // Missing files, folders and names are invalid values.
    EXPECT_EQ(convertParameterValue({0x000F, {}, "blobs/none.bin", 0, folder.folder()}).status,
              ConversionStatus::InvalidValue);
    EXPECT_EQ(convertParameterValue({0x000F, {}, "blobs", 0, folder.folder()}).status, ConversionStatus::InvalidValue);
    EXPECT_EQ(convertParameterValue({0x000F, "0x01", {}, 0, folder.folder()}).status, ConversionStatus::InvalidValue);
}

// The capacity is inclusive: a file of exactly kConfigTransferCapacity bytes converts whole, one
// byte more gives InvalidValue and no bytes.
TEST(ConvertParameterValueEdges, DomainFileLargerThanTheBufferIsRefused) {
    TempFolder folder;
    folder.write("fits.bin", std::string(kConfigTransferCapacity, 'a'));
    folder.write("too_large.bin", std::string(kConfigTransferCapacity + 1, 'a'));
    EXPECT_EQ(convertParameterValue({0x000F, {}, "fits.bin", 0, folder.folder()}).bytes.size(),
              kConfigTransferCapacity);
    const ConvertedValue refused = convertParameterValue({0x000F, {}, "too_large.bin", 0, folder.folder()});
    EXPECT_EQ(refused.status, ConversionStatus::InvalidValue);
    EXPECT_TRUE(refused.bytes.empty());
}

// =================================================================================================
// Reading DCF and NCF files
// =================================================================================================

TEST(DcfDocument, SectionNamesMatchExactlyAndCaseMatters) {
    // number(section, key, limit) gives a value with a state, while text(section, key, fallback)
    // gives the fallback when the key is absent; lookups are exact string matches with no case
    // folding or trimming inside the brackets.
    const DcfDocument dcf = DcfDocument::parse("[1a00]\nSubNumber=2\n[1A00]\nSubNumber=3\n[ 2000 ]\nA=1\n");
    EXPECT_EQ(dcf.number("1a00", "SubNumber", 255).value, 2u);
    EXPECT_EQ(dcf.number("1A00", "SubNumber", 255).value, 3u);
    EXPECT_FALSE(dcf.hasSection("2000"));  // blanks inside the brackets are part of the name
    EXPECT_EQ(dcf.text(" 2000 ", "A"), "1");
    EXPECT_EQ(dcf.text("1a00", "subnumber", "none"), "none");  // keys too
}

// Each line loses its surrounding blanks and CR, and blanks around '=' go too, so "
// ParameterValue =  a b  " gives "a b" with the inner blank kept; a key before any section belongs
// to none, not to a section named "".
TEST(DcfDocument, LinesAreTrimmedAndTheFirstOccurrenceOfAKeyWins) {
    const DcfDocument dcf = DcfDocument::parse(
        "Orphan=1\r\n  [2000]  \r\n  ParameterValue =  a b  \r\nParameterValue=second\r\n[3000]\r\nX=1\r\n"
        "[2000]\r\nDataType=0x0007\r\nEmpty=\r\n");
    EXPECT_EQ(dcf.text("2000", "ParameterValue"), "a b");
    EXPECT_EQ(dcf.number("2000", "DataType", 7).value, 7u);  // a repeated header continues the section
    EXPECT_EQ(dcf.number("2000", "DataType", 6).state, DcfDocument::Number::State::Invalid);  // beyond the limit
    EXPECT_EQ(dcf.number("2000", "Empty", 9).state, DcfDocument::Number::State::Invalid);   // present, never 0
    EXPECT_EQ(dcf.number("2000", "Missing", 9).state, DcfDocument::Number::State::Missing);
    EXPECT_FALSE(dcf.find("", "Orphan").has_value());
}

// "[3000] ; note" is no header because text follows the bracket, and "[]" is none either, so B and
// C stay in section 2000.
TEST(DcfDocument, OnlyABracketedWholeLineOpensASection) {
    const DcfDocument dcf = DcfDocument::parse("[2000]\nA=1\n[3000] ; note\nB=2\n[]\nC=3\n");
    EXPECT_FALSE(dcf.hasSection("3000"));
    EXPECT_EQ(dcf.text("2000", "B"), "2");
    EXPECT_EQ(dcf.text("2000", "C"), "3");
}

// A leading 0x or 0X selects hex and another leading 0 octal ("010" is 8, "08" fails), blanks
// around the number are allowed; signs, trailing text, inner blanks, a bare "0x" and values past
// 64 bits are refused.
TEST(ParseUnsignedKey, TakesOnlyAWholeNumberInItsBase) {
    EXPECT_EQ(parseUnsignedKey("0x1A"), 26u);
    EXPECT_EQ(parseUnsignedKey("0X1a"), 26u);
    EXPECT_EQ(parseUnsignedKey("010"), 8u);
    EXPECT_EQ(parseUnsignedKey(" 12\t"), 12u);
    EXPECT_EQ(parseUnsignedKey("18446744073709551615"), UINT64_MAX);
    for (const char* refused : {"-12", "-0", "+1", "12abc", "abc", "", "0x", "08", "1 2", "99999999999999999999999"}) {
        EXPECT_FALSE(parseUnsignedKey(refused).has_value()) << refused;
    }
}

// A node's text runs from the line after its "[DCF 0xNN]" header to the next such header, which
// may be indented and followed by text; a header with nothing after it gives an empty string, an
// absent node gives nullopt.
TEST(ExtractNodeDcf, TakesTheLinesUpToTheNextNodeHeader) {
    const std::string ncf =
        "[Topology]\nNodes=2\n[DCF 0x05]\n[1017]\nParameterValue=5\n  [DCF 0x0A] node ten\n[1017]\n"
        "ParameterValue=10\n[DCF 0x7F]";
    EXPECT_EQ(extractNodeDcf(ncf, 5), "[1017]\nParameterValue=5\n");
    EXPECT_EQ(extractNodeDcf(ncf, 10), "[1017]\nParameterValue=10\n");
    EXPECT_EQ(extractNodeDcf(ncf, 127), "");
    EXPECT_FALSE(extractNodeDcf(ncf, 6).has_value());
    EXPECT_FALSE(extractNodeDcf("[DCF 0x5]\n[1017]\n", 5).has_value());  // two digits, upper case
}

// =================================================================================================
// Writes into simulated devices
// =================================================================================================

const SimObjectDictionary& targetDictionary() {
    // Loaded once for the whole program and shared by every node the fixture adds; after a failed
    // load each call throws again, because the failed result stays in the static.
    static const EdsLoadResult loaded =
        ostrel::fixtures::loadEdsFile(std::string(OSTREL_FIXTURE_EDS_DIR) + "/config_writer_node.eds");
    if (!loaded.dictionary) {
        throw std::runtime_error("config_writer_node.eds: " + loaded.error);
    }
    return *loaded.dictionary;
}

// Four bytes, low byte first: u32(0x80000185) is 85 01 00 80.
Bytes u32(uint32_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24)};
}

// A download as the node logged it: index, sub-index, bytes.
using Download = std::tuple<uint16_t, uint8_t, Bytes>;

// Also fails the running test for any logged write whose abort code is not 0, so a comparison of
// download lists cannot pass over an aborted download.
std::vector<Download> downloads(const SimNode& node) {
    std::vector<Download> result;
    for (const SdoWriteRecord& record : node.writeLog()) {
        EXPECT_EQ(record.abortCode, 0u) << "download of " << hex4(record.index) << "," << int(record.subIndex)
                                        << " was aborted";
        result.emplace_back(record.index, record.subIndex, record.data);
    }
    return result;
}

// True for any logged write of the index, at any sub-index and whether aborted or not.
bool loggedWriteOf(const SimNode& node, uint16_t index) {
    const auto log = node.writeLog();
    return std::any_of(log.begin(), log.end(), [index](const SdoWriteRecord& r) { return r.index == index; });
}

// Polls every 2 ms and checks the condition before the deadline, so a condition already true
// returns at once; false comes only once the deadline has passed with the condition still false.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds bound = kWriteBound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The library's request of an SDO transfer of `index` has gone out to `node`.
bool sentRequestFor(const TestBus& bus, uint8_t node, uint16_t index) {
    const auto frames = bus.sent();
    return std::any_of(frames.begin(), frames.end(), [&](const CANFrame& f) {
        // Matches identifier 0x600 plus the node, eight data bytes, a first byte whose top three
        // bits are not 0x80 (the give-up frame of the time-out test has 0x80), and bytes 1 and 2
        // as the index, low byte first: index 0x2006 means data[1]=0x06, data[2]=0x20.
        return f.id == 0x600u + node && f.length == 8 && (f.data[0] & 0xE0) != 0x80 &&
               (f.data[1] | (f.data[2] << 8)) == index;
    });
}

class ConfigWriterOnBus : public ::testing::Test {
protected:
    // Library state is reset before the bus exists, the bus exists before start-up, and the
    // devices attach to it after start-up; the SDO time-out of kSdoTimeoutMs holds unless a test
    // sets another before startBus.
    void SetUp() override {
        resetLibraryState();
        bus_ = std::make_unique<TestBus>();
        CANopenDLL_Startup(1, u"");
        CANopen_SetPostTransmitDelay(0);
        CANopen_SetSDOTimeout(kSdoTimeoutMs);
        devices_ = std::make_unique<TestBusDevices>(*bus_);
    }
    // The hardware is closed and the library shut down before the devices and the bus it sends on
    // are destroyed; the writer's SDO wait goes back to 20 s, undoing the 300 ms the time-out test
    // sets, and library state is reset again so nothing carries into the next test.
    void TearDown() override {
        Hardware_Close();
        CANopenDLL_Shutdown();
        devices_.reset();
        bus_.reset();
        (void)setConfigWriterSdoWait(20000ms);
        resetLibraryState();
    }

    // All nodes share targetDictionary(); the returned node is owned by the devices and stays
    // valid until TearDown resets them.
    SimNode& addNode(uint8_t nodeId) {
        SimNodeConfig config;
        config.nodeId = nodeId;
        return devices_->bus().addNode(config, targetDictionary());
    }
    // Starts the simulated devices, then opens hardware channel 1. ASSERT_EQ returns only from
    // this helper, so a failed initialization is recorded but the calling test goes on.
    void startBus() {
        devices_->start();
        ResultBlock result{};
        Hardware_Initialize(1, u"config writer test", 0, 0, &result);
        ASSERT_EQ(result.code, DRN_OK);
    }

    static constexpr uint32_t kSdoTimeoutMs = 1500;
    TempFolder folder_;
    std::unique_ptr<TestBus> bus_;
    std::unique_ptr<TestBusDevices> devices_;
};

// Each typed value goes to index 0x2000 plus its type, e.g. type 0x0007 to 0x2007, plus a 200-byte
// domain at 0x200F named with a backslash path; every object must hold exactly the table's bytes,
// with one download each.
TEST_F(ConfigWriterOnBus, EveryDataTypeArrivesByteExact) {
    SimNode& node = addNode(5);
    startBus();
    const std::string program(200, '\x5A');  // long enough for a segmented download
    folder_.write("blobs/program.bin", program);
    std::vector<uint16_t> indexes;
    std::string objects;
    for (const TypedValue& value : typedValues()) {
        const auto index = static_cast<uint16_t>(0x2000 + value.dataType);
        indexes.push_back(index);
        objects += variable(index, value.dataType, value.text);
    }
    indexes.push_back(0x200F);
    objects += "[200F]\nObjectType=0x7\nDataType=0x000F\nAccessType=rw\nDownloadFile=blobs\\program.bin\n\n";
    const std::string path = folder_.write("node5.dcf", dcf({}, indexes, objects));

    WriteRecorder recorder;
    ASSERT_EQ(writeDcf(5, path, recorder), DRN_OK);
    ASSERT_EQ(recorder.awaitCompletion(), DRN_OK);

    for (const TypedValue& value : typedValues()) {
        EXPECT_EQ(node.read(static_cast<uint16_t>(0x2000 + value.dataType), 0), value.bytes) << value;
    }
    EXPECT_EQ(node.read(0x200F, 0), Bytes(program.begin(), program.end()));
    // 24 typed values plus the domain: 25 downloads, none repeated and none aborted.
    EXPECT_EQ(downloads(node).size(), typedValues().size() + 1);

    const auto messages = recorder.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), "Starting write of configuration to node 0x05 (5d)");
    EXPECT_EQ(messages.back(), "Finished write of configuration to node");
    const auto progress = recorder.progress();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), 0.0f);
    EXPECT_EQ(progress.back(), 100.0f);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(recorder.completionCount(), 1u);
}

// TPDO1 starts valid at 0x185; the file's $NODEID+0x280 is 0x285 with node 5. 1800sub0 is const
// and never written. The empty 1600sub0 makes the writer restore the count 1 that 1600 had, and
// 1400 is switched off and on around the 1600 mapping although the file never names it.
TEST_F(ConfigWriterOnBus, PdoObjectsAreSwitchedOffRewrittenAndSwitchedOnInOrder) {
    SimNode& node = addNode(5);
    startBus();
    const std::string objects =
        // TPDO1 communication: COB-ID, transmission type, event timer.
        record("1800", 4) + entry("1800sub0", 0x0005, "5", "const") + entry("1800sub1", 0x0007, "$NODEID+0x280") +
        entry("1800sub2", 0x0005, "254") + entry("1800sub5", 0x0006, "100") +
        // TPDO1 mapping with its own count.
        record("1A00", 3) + entry("1A00sub0", 0x0005, "2") + entry("1A00sub1", 0x0007, "0x20050008") +
        entry("1A00sub2", 0x0007, "0x20060010") +
        // RPDO1 mapping without a count: the old count is put back.
        record("1600", 2) + entry("1600sub0", 0x0005, "") + entry("1600sub1", 0x0007, "0x20030010");
    const std::string path = folder_.write("pdo.dcf", dcf({0x1800, 0x1A00, 0x1600}, {}, objects));

    WriteRecorder recorder;
    ASSERT_EQ(writeDcf(5, path, recorder), DRN_OK);
    ASSERT_EQ(recorder.awaitCompletion(), DRN_OK) << ::testing::PrintToString(recorder.messages());

    // The mapping of 1A00 switches its PDO off again even though 1800 was just written, and each
    // count goes to 0 before its entries and to its final value after them.
    const std::vector<Download> expected = {
        {0x1800, 1, u32(0x80000185)},  // not valid while its parameters change
        {0x1800, 2, {254}},
        {0x1800, 5, {100, 0}},
        {0x1800, 1, u32(0x00000285)},  // the file's COB-ID last
        {0x1800, 1, u32(0x80000285)},  // mapping: PDO off,
        {0x1A00, 0, {0}},              // count 0,
        {0x1A00, 1, u32(0x20050008)},  // entries,
        {0x1A00, 2, u32(0x20060010)},
        {0x1A00, 0, {2}},              // the new count,
        {0x1800, 1, u32(0x00000285)},  // PDO on again
        {0x1400, 1, u32(0x80000205)},
        {0x1600, 0, {0}},
        {0x1600, 1, u32(0x20030010)},
        {0x1600, 0, {1}},              // the count it had
        {0x1400, 1, u32(0x00000205)},
    };
    EXPECT_EQ(downloads(node), expected);
    EXPECT_EQ(node.readUnsigned(0x1A00, 0), 2u);
    EXPECT_EQ(node.readUnsigned(0x1800, 1), 0x285u);
    EXPECT_EQ(node.readUnsigned(0x1400, 1), 0x205u);
}

// With no COB-ID in the file, 1800 and 1400 end with the COB-ID they had: 1800 valid at 0x185,
// 1400 still off at 0x80000205 since the test switched it off first.
TEST_F(ConfigWriterOnBus, PdoWithoutACobIdInTheFileKeepsTheValidityItHad) {
    SimNode& node = addNode(5);
    startBus();
    ASSERT_TRUE(node.write(0x1400, 1, u32(0x80000205)));  // the RPDO is off before the write
    const std::string objects = record("1800", 2) + entry("1800sub2", 0x0005, "254") +
                                entry("1800sub5", 0x0006, "100") + record("1400", 1) +
                                entry("1400sub2", 0x0005, "1");
    const std::string path = folder_.write("pdo.dcf", dcf({0x1800, 0x1400}, {}, objects));
    WriteRecorder recorder;
    ASSERT_EQ(writeDcf(5, path, recorder), DRN_OK);
    ASSERT_EQ(recorder.awaitCompletion(), DRN_OK) << ::testing::PrintToString(recorder.messages());
    EXPECT_EQ(node.readUnsigned(0x1800, 1), 0x185u) << "valid before, valid after";
    EXPECT_EQ(node.readUnsigned(0x1800, 2), 254u);
    EXPECT_EQ(node.readUnsigned(0x1400, 1), 0x80000205u) << "not valid before, not valid after";
    EXPECT_EQ(node.readUnsigned(0x1400, 2), 1u);
}

// The node aborts only the download of 0x2006, which keeps its former two zero bytes; 0x2005 and
// 0x2007 are still written, the closing message still comes, but the completion is
// DRN_CONFIG_FAILED. Objects are named as [index,sub-index] with two hex digits of sub-index.
TEST_F(ConfigWriterOnBus, AnAbortedObjectFailsTheWriteButTheOthersAreStillWritten) {
    SimNode& node = addNode(5);
    node.addSdoFault(SdoFault::abortWrite(0x2006, 0, 0x06090030));
    startBus();
    const std::string objects =
        variable(0x2005, 0x0005, "7") + variable(0x2006, 0x0006, "8") + variable(0x2007, 0x0007, "9");
    const std::string path = folder_.write("abort.dcf", dcf({}, {0x2005, 0x2006, 0x2007}, objects));

    WriteRecorder recorder;
    ASSERT_EQ(writeDcf(5, path, recorder), DRN_OK);
    EXPECT_EQ(recorder.awaitCompletion(), DRN_CONFIG_FAILED);
    EXPECT_TRUE(recorder.said("Failed to write to [2006,00]"));
    EXPECT_EQ(node.read(0x2005, 0), (Bytes{7}));
    EXPECT_EQ(node.read(0x2006, 0), (Bytes{0, 0}));
    EXPECT_EQ(node.read(0x2007, 0), u32(9));
    EXPECT_EQ(recorder.messages().back(), "Finished write of configuration to node");
}

// Each value that fails conversion is reported and nothing is sent for it: "300" is too large for
// one byte, "abc" is no number, 0x000E is an unknown type and the domain file exceeds the
// capacity. Only 0x2006's "0x10" reaches the node, as 10 00.
TEST_F(ConfigWriterOnBus, ValuesThatCannotBeConvertedAreNeverWritten) {
    SimNode& node = addNode(5);
    startBus();
    folder_.write("too_large.bin", std::string(kConfigTransferCapacity + 1, 'a'));
    const std::string objects = variable(0x2005, 0x0005, "300") + variable(0x2002, 0x0002, "abc") +
                                variable(0x2007, 0x000E, "1") + variable(0x2006, 0x0006, "0x10") +
                                "[200F]\nDataType=0x000F\nAccessType=rw\nDownloadFile=too_large.bin\n\n";
    const std::string path =
        folder_.write("invalid.dcf", dcf({}, {0x2005, 0x2002, 0x2007, 0x2006, 0x200F}, objects));

    WriteRecorder recorder;
    ASSERT_EQ(writeDcf(5, path, recorder), DRN_OK);
    EXPECT_EQ(recorder.awaitCompletion(), DRN_CONFIG_FAILED);
    EXPECT_TRUE(recorder.said("Invalid ParameterValue value for [2005,00]"));
    EXPECT_TRUE(recorder.said("Invalid ParameterValue value for [2002,00]"));
    EXPECT_TRUE(recorder.said("Unknown type for [2007,00]"));
    EXPECT_TRUE(recorder.said("Invalid ParameterValue value for [200F,00]"));
    const std::vector<Download> expected = {{0x2006, 0, {0x10, 0x00}}};
    EXPECT_EQ(downloads(node), expected);
}

// Every DCF with one key left out or unusable writes what the file's rules say: a count or flag word
// left out is 0, an access type left out lets the value be written, a value left out is not written,
// a data type left out is an unknown type (the write fails); a count, index, code or value present but
// unusable fails the write with its message, and only what it decides is left unwritten.
TEST_F(ConfigWriterOnBus, EveryDcfWithAKeyLeftOutOrUnusableWritesWhatItsRulesSay) {
    using Dcf = std::map<std::string, std::map<std::string, std::string>>;
    // As written, the base gives five downloads and no failure: 2006's 300 as 2C 01, 2A00
    // sub-indexes 1 and 2 as 11 and 12, and the compact array 2100 as 02 01 at sub-index 1 and 07
    // 00 at sub-index 2.
    const Dcf base = {
        {"ManufacturerObjects", {{"SupportedObjects", "3"}, {"1", "0x2006"}, {"2", "0x2A00"}, {"3", "0x2100"}}},
        {"2006", {{"DataType", "0x0006"}, {"AccessType", "rw"}, {"ObjFlags", "0"}, {"ParameterValue", "300"}}},
        {"2A00", {{"SubNumber", "2"}}},
        {"2A00sub1", {{"DataType", "0x0006"}, {"AccessType", "rw"}, {"ParameterValue", "11"}}},
        {"2A00sub2", {{"DataType", "0x0006"}, {"AccessType", "rw"}, {"ParameterValue", "12"}}},
        {"2100", {{"CompactSubObj", "2"}, {"DataType", "0x0006"}, {"AccessType", "rw"}}},
        {"2100Value", {{"NrOfEntries", "2"}, {"1", "0x0102"}, {"2", "7"}}}};
    struct Outcome {
        std::vector<Download> writes;
        bool failed = false;
    };
    // The file's rules, step by step, for the keys above.
    const auto model = [](const Dcf& file) {
        Outcome out;
        const auto get = [&file](const std::string& section, const std::string& key) -> std::optional<std::string> {
            const auto s = file.find(section);
            if (s == file.end() || !s->second.count(key)) return std::nullopt;
            return s->second.at(key);
        };
        const auto parse = [](const std::string& text) -> std::optional<int64_t> {
            // Only decimal digits or a 0x prefix parse; "x" and "" do not, so a key present but
            // empty is unusable rather than 0.
            if (text.rfind("0x", 0) == 0) return std::stoll(text.substr(2), nullptr, 16);
            if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) return std::stoll(text);
            return std::nullopt;
        };
        // A count, index, type or flag word: 0 when left out; a failure when present and no number.
        const auto number = [&](const std::string& section, const std::string& key) -> std::optional<int64_t> {
            const auto text = get(section, key);
            // A missing key yields 0; a present key that does not parse marks the write failed and
            // yields nullopt, which makes the caller skip what depends on it.
            if (!text) return 0;
            const auto value = parse(*text);
            out.failed = out.failed || !value;
            return value;
        };
        // ObjFlags, access and value are checked first; DataType and the value's number are read
        // only when the entry would be written, so an unusable DataType on an excluded or empty
        // entry fails nothing. Only type 6 occurs in the base, taking values up to 0xFFFF in two
        // bytes.
        const auto entry = [&](const std::string& keys, uint16_t index, uint8_t sub, const std::optional<std::string>& value) {
            const auto flags = number(keys, "ObjFlags");
            const std::string access = get(keys, "AccessType").value_or("");
            if (!flags || (*flags & 1) || access == "ro" || access == "const" || !value || value->empty()) return;
            const auto type = number(keys, "DataType");
            const auto v = parse(*value);
            if (!type || *type != 6 || !v || *v > 0xFFFF) {
                out.failed = true;  // an unknown type or an invalid value
                return;
            }
            out.writes.push_back({index, sub, {uint8_t(*v), uint8_t(*v >> 8)}});
        };
        // The write order follows the ManufacturerObjects list, not the order of sections in the
        // file.
        const auto count = number("ManufacturerObjects", "SupportedObjects");
        for (int64_t i = 1; count && i <= *count; ++i) {
            const auto index = number("ManufacturerObjects", std::to_string(i));
            // An unusable or zero list entry skips that object.
            if (!index || *index == 0) continue;
            const std::string section = hex4(uint32_t(*index));
            // Both keys are read before either is checked, so an unusable key marks the failure
            // even when the other key makes the object unwritable too.
            const auto subs = number(section, "SubNumber"), compact = number(section, "CompactSubObj");
            if (!subs || !compact) continue;
            if (*subs == 0 && *compact == 0) entry(section, uint16_t(*index), 0, get(section, "ParameterValue"));
            // Sub-sections are looked up from sub0 up to 254 and the scan stops once SubNumber of
            // them are found; missing sub-indexes are skipped, not counted.
            for (int sub = 0, found = 0; *subs != 0 && sub <= 254 && found < *subs; ++sub) {
                const std::string subSection = section + "sub" + std::to_string(sub);
                if (!file.count(subSection)) continue;
                ++found;
                entry(subSection, uint16_t(*index), uint8_t(sub), get(subSection, "ParameterValue"));
            }
            // A compact array is gated by the object's own ObjFlags and access; entry c of the
            // "Value" section goes to sub-index c with the object's DataType.
            if (*subs == 0 && *compact != 0) {
                const auto flags = number(section, "ObjFlags");
                const std::string access = get(section, "AccessType").value_or("");
                if (!flags || (*flags & 1) || access == "ro" || access == "const") continue;
                const auto entries = number(section + "Value", "NrOfEntries");
                for (int64_t c = 1; entries && c <= *entries; ++c)
                    entry(section, uint16_t(*index), uint8_t(c), get(section + "Value", std::to_string(c)));
            }
        }
        return out;
    };
    // The base plus, for each of its 21 keys, one file without the key and one with it set to "x":
    // 43 files.
    std::vector<std::pair<std::string, Dcf>> cases = {{"as written", base}};
    for (const auto& [section, keys] : base)
        for (const auto& [key, value] : keys) {
            Dcf without = base, unusable = base;
            without[section].erase(key);
            unusable[section][key] = "x";
            cases.push_back({"without [" + section + "] " + key, without});
            cases.push_back({"[" + section + "] " + key + "=x", unusable});
        }
    SimNode& node = addNode(5);
    startBus();
    for (const auto& [what, file] : cases) {
        SCOPED_TRACE(what);
        std::string text;
        // std::map iterates sections in name order, so "2006" through "ManufacturerObjects" come
        // out sorted, not in base's order; the model shows that this order does not decide what is
        // written.
        for (const auto& [section, keys] : file) {
            text += "[" + section + "]\n";
            for (const auto& [key, value] : keys) text += key + "=" + value + "\n";
        }
        // Cleared per case so downloads() holds only this case's writes; the values the node holds
        // are not reset.
        node.clearWriteLog();
        WriteRecorder recorder;
        ASSERT_EQ(writeDcf(5, folder_.write("case.dcf", text), recorder), DRN_OK);
        const Outcome expected = model(file);
        EXPECT_EQ(recorder.awaitCompletion(), expected.failed ? DRN_CONFIG_FAILED : DRN_OK);
        EXPECT_EQ(downloads(node), expected.writes);
    }
}

TEST_F(ConfigWriterOnBus, ReadOnlyExcludedAndEmptyObjectsAreLeftAlone) {
    SimNode& node = addNode(5);
    startBus();
    // "RO" in capitals is read-only too, bit 0 of ObjFlags excludes 0x2006, 0x2007 has an empty
    // value, and 0x2999 is listed with no section at all, which is skipped without failing the
    // write.
    const std::string objects = record("1018", 2) + entry("1018sub0", 0x0005, "4", "const") +
                                entry("1018sub1", 0x0007, "0x1234", "ro") + variable(0x2005, 0x0005, "1", "RO") +
                                variable(0x2006, 0x0006, "5", "rw", "ObjFlags=0x1\n") +
                                variable(0x2007, 0x0007, "") + variable(0x2003, 0x0003, "-7", "const") +
                                variable(0x2004, 0x0004, "12", "wo");
    const std::string path =
        folder_.write("skip.dcf", dcf({0x1018}, {0x2005, 0x2006, 0x2007, 0x2003, 0x2004, 0x2999}, objects));

    WriteRecorder recorder;
    ASSERT_EQ(writeDcf(5, path, recorder), DRN_OK);
    EXPECT_EQ(recorder.awaitCompletion(), DRN_OK);
    const std::vector<Download> expected = {{0x2004, 0, u32(12)}};  // only the write-only one
    EXPECT_EQ(downloads(node), expected);
}

TEST_F(ConfigWriterOnBus, CompactArraysAndEverySubSectionSpellingAreWritten) {
    SimNode& node = addNode(5);
    startBus();
    // Entry 2 of 2100 is empty and skipped; 515 is 0x0203, sent 03 02. Sub-sections are numbered
    // in hex after "sub", so "suba" is sub-index 10 and "subB" 11; 2A00sub0 is const and not
    // written.
    const std::string objects =
        "[2100]\nObjectType=0x8\nCompactSubObj=3\nDataType=0x0006\nAccessType=rw\n\n"
        "[2100Value]\nNrOfEntries=3\n1=0x0101\n2=\n3=515\n\n" +
        // Lower-case object section and the sub-sections' four spellings; "SUB" in capitals is none.
        record("2a00", 4) + entry("2A00sub0", 0x0005, "12", "const") + entry("2a00suba", 0x0006, "10") +
        entry("2A00subB", 0x0006, "11") + entry("2A00SUBc", 0x0006, "12");
    const std::string path = folder_.write("compact.dcf", dcf({}, {0x2100, 0x2A00}, objects));

    WriteRecorder recorder;
    ASSERT_EQ(writeDcf(5, path, recorder), DRN_OK);
    EXPECT_EQ(recorder.awaitCompletion(), DRN_OK);
    const std::vector<Download> expected = {
        {0x2100, 1, {0x01, 0x01}}, {0x2100, 3, {0x03, 0x02}}, {0x2A00, 10, {10, 0}}, {0x2A00, 11, {11, 0}}};
    EXPECT_EQ(downloads(node), expected);
}

// Each count, index and code the writer reads, missing (the format's default applies) or present and
// not a number within its limit (the write fails naming it; only the objects it decides stay unwritten).
using NumberKey = std::tuple<std::string, std::string, std::string, std::vector<uint16_t>, bool, int32_t>;
// Each NumberKey row gives the section, the key, the highest number the key takes as printed in
// the refusal, the objects it decides, whether those are still written when the key is missing,
// and the completion code when it is missing.
class UnusableNumber : public ConfigWriterOnBus,
                       public ::testing::WithParamInterface<std::tuple<NumberKey, std::optional<std::string>>> {};

TEST_P(UnusableNumber, FailsTheWriteByNameAndLeavesOnlyItsObjectsUnwritten) {
    const auto& [row, value] = GetParam();
    const auto& [section, key, limit, dependents, writtenWhenMissing, codeWhenMissing] = row;
    SimNode& node = addNode(5);
    startBus();
    std::ifstream in(std::string(OSTREL_FIXTURE_EDS_DIR) + "/numbers.dcf");
    // The leading newline anchors the search at the start of a line, so a key that only ends with
    // the same text does not match.
    std::string text{std::istreambuf_iterator<char>(in), {}}, line = "\n" + key + "=";
    // Finds the section header first, then the first line of the key after it; +1 skips the
    // newline so `at` is where the key line begins.
    const std::size_t at = text.find(line, text.find("[" + section + "]\n")) + 1;
    // Replaces that whole line, newline included, with "key=value\n", or deletes it when the
    // parameter is nullopt so the missing-key default applies.
    text.replace(at, text.find('\n', at) + 1 - at, value ? line.substr(1) + *value + "\n" : "");
    WriteRecorder recorder;
    ASSERT_EQ(writeDcf(5, folder_.write("numbers.dcf", text), recorder), DRN_OK);
    // Every present value in the list is unusable, so a present value always fails the write; only
    // a missing key gives codeWhenMissing.
    EXPECT_EQ(recorder.awaitCompletion(), value ? DRN_CONFIG_FAILED : codeWhenMissing);
    // E.g. "[2100] CompactSubObj=-1 is not a number from 0 to 254": section, key, the text as
    // written and the key's highest number.
    const std::string refusal = "[" + section + "] " + key + "=" + value.value_or("") + " is not a number from 0 to ";
    EXPECT_EQ(recorder.said(refusal + limit), value.has_value());
    // Each of 0x2005, 0x2100 and 0x2A00 is written unless the key decides it; a dependent is still
    // written when the key is missing and the row says so, as with a missing ObjFlags read as 0.
    for (const uint16_t index : {0x2005, 0x2100, 0x2A00})
        EXPECT_EQ(loggedWriteOf(node, index),
                  std::count(dependents.begin(), dependents.end(), index) == 0 || (!value && writtenWhenMissing));
}

// 8 keys times 5 values: 40 cases; "" counts as present and unusable, and "99999999999" exceeds
// every limit, 4294967295 included.
INSTANTIATE_TEST_SUITE_P(
    EveryKeyAndValue, UnusableNumber,
    ::testing::Combine(
        ::testing::Values(NumberKey{"ManufacturerObjects", "SupportedObjects", "65535", {0x2005, 0x2100, 0x2A00}, false,
                                    DRN_OK},
                          NumberKey{"ManufacturerObjects", "2", "65535", {0x2100}, false, DRN_OK},
                          NumberKey{"2005", "DataType", "65535", {0x2005}, false, DRN_CONFIG_FAILED},
                          NumberKey{"2005", "ObjFlags", "4294967295", {0x2005}, true, DRN_OK},
                          NumberKey{"2100", "CompactSubObj", "254", {0x2100}, false, DRN_OK},
                          NumberKey{"2100Value", "NrOfEntries", "254", {0x2100}, false, DRN_OK},
                          NumberKey{"2a00", "SubNumber", "255", {0x2A00}, false, DRN_OK},
                          NumberKey{"2a00suba", "DataType", "65535", {0x2A00}, false, DRN_CONFIG_FAILED}),
        ::testing::Values(std::nullopt, "", "abc", "-1", "99999999999")));

TEST_F(ConfigWriterOnBus, CancelEndsTheWriteWithMinusOne) {
    SimNode& node = addNode(5);
    node.addSdoFault(SdoFault::noAnswer(0x2006, 0));
    CANopen_SetSDOTimeout(15000);  // the request stays open until it is cancelled
    startBus();
    const std::string objects =
        variable(0x2005, 0x0005, "7") + variable(0x2006, 0x0006, "8") + variable(0x2007, 0x0007, "9");
    const std::string path = folder_.write("cancel.dcf", dcf({}, {0x2005, 0x2006, 0x2007}, objects));

    WriteRecorder recorder;
    ASSERT_EQ(writeDcf(5, path, recorder), DRN_OK);
    // Cancelling only after the 0x2006 request is on the bus makes the cancel hit an open request
    // rather than a write that has not yet started.
    ASSERT_TRUE(waitUntil([&] { return sentRequestFor(*bus_, 5, 0x2006); }));
    CANopen_Cancel();

    EXPECT_EQ(recorder.awaitCompletion(), DRN_CANCELLED);
    EXPECT_TRUE(recorder.said("User cancelled"));
    EXPECT_EQ(recorder.messages().back(), "Finished write of configuration to node");
    // After the cancel 0x2005 stays written, while 0x2007 is neither requested nor logged.
    EXPECT_FALSE(sentRequestFor(*bus_, 5, 0x2007));
    EXPECT_EQ(node.read(0x2005, 0), (Bytes{7}));
    EXPECT_FALSE(loggedWriteOf(node, 0x2007));
    // Gives a second, late completion time to arrive, so the count of 1 means no more than one.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(recorder.completionCount(), 1u);
}

// The writer's own wait of 300 ms is shorter than the engine's 15 s SDO time-out, so the writer
// gives up first: it reports DRN_NO_FRAME and still ends its progress at 100, and before
// completing it must have sent the give-up frame and left the engine without a pending request.
TEST_F(ConfigWriterOnBus, ARequestThatTimesOutIsCancelledAndEndedBeforeTheWriteStops) {
    SimNode& node = addNode(5);
    node.addSdoFault(SdoFault::noAnswer(0x2006, 0, 1));  // only the first attempt goes unanswered
    CANopen_SetSDOTimeout(15000);
    (void)setConfigWriterSdoWait(300ms);
    startBus();
    const std::string objects = variable(0x2006, 0x0006, "8") + variable(0x2007, 0x0007, "9");
    const std::string path = folder_.write("slow.dcf", dcf({}, {0x2006, 0x2007}, objects));

    WriteRecorder first;
    ASSERT_EQ(writeDcf(5, path, first), DRN_OK);
    EXPECT_EQ(first.awaitCompletion(), DRN_NO_FRAME);
    EXPECT_TRUE(first.said("Failed to wait for SDO operation to complete. Stopping."));
    EXPECT_EQ(first.progress().back(), 100.0f);
    // The engine was told to give the request up (abort 0x08000021) and is free again.
    const auto frames = bus_->sent();
    // First byte 0x80 and abort code 0x08000021 low byte first in bytes 4 to 7; only bytes 4 and 7
    // are compared.
    EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](const CANFrame& f) {
        return f.id == 0x605 && f.data[0] == 0x80 && f.data[4] == 0x21 && f.data[7] == 0x08;
    }));
    EXPECT_FALSE(engineRequestPending());
    EXPECT_FALSE(loggedWriteOf(node, 0x2007));

    // The next write is unaffected by the given-up request.
    (void)setConfigWriterSdoWait(20000ms);
    // The fault on 0x2006 was limited to one attempt, so the second write with the normal wait
    // writes both objects, and the first recorder gets no further completion.
    WriteRecorder second;
    ASSERT_EQ(writeDcf(5, path, second), DRN_OK);
    EXPECT_EQ(second.awaitCompletion(), DRN_OK);
    EXPECT_EQ(node.read(0x2006, 0), (Bytes{8, 0}));
    EXPECT_EQ(node.read(0x2007, 0), u32(9));
    EXPECT_EQ(first.completionCount(), 1u);
}

// While one write is blocked on the unanswered 0x2006, both a DCF and an NCF write are refused at
// once with DRN_BUSY; a refused write calls none of its callbacks, not even after the running
// write ends.
TEST_F(ConfigWriterOnBus, ASecondWriterIsRefusedWhileOneRuns) {
    SimNode& node = addNode(5);
    node.addSdoFault(SdoFault::noAnswer(0x2006, 0));
    CANopen_SetSDOTimeout(15000);
    startBus();
    const std::string objects = variable(0x2005, 0x0005, "7") + variable(0x2006, 0x0006, "8");
    const std::string path = folder_.write("busy.dcf", dcf({}, {0x2005, 0x2006}, objects));

    WriteRecorder running;
    ASSERT_EQ(writeDcf(5, path, running), DRN_OK);
    ASSERT_TRUE(waitUntil([&] { return sentRequestFor(*bus_, 5, 0x2006); }));

    WriteRecorder refusedDcf;
    WriteRecorder refusedNcf;
    EXPECT_EQ(writeDcf(5, path, refusedDcf), DRN_BUSY);
    EXPECT_EQ(writeNcf(path, refusedNcf), DRN_BUSY);

    CANopen_Cancel();
    EXPECT_EQ(running.awaitCompletion(), DRN_CANCELLED);
    std::this_thread::sleep_for(50ms);
    // Checked 50 ms after the running write ended, so a refused write that completed late would
    // show.
    EXPECT_EQ(refusedDcf.completionCount(), 0u);
    EXPECT_EQ(refusedNcf.completionCount(), 0u);
    EXPECT_TRUE(refusedDcf.messages().empty());
}

// The first write's completion callback starts the second, which must be accepted with DRN_OK, not
// DRN_BUSY. Null progress and message callbacks are accepted; `chain` lives on this stack and
// outlives both writes, since the test waits for the second completion.
TEST_F(ConfigWriterOnBus, AWriteCanBeStartedFromTheCompletionOfTheLastOne) {
    SimNode& node = addNode(5);
    startBus();
    const std::string first = folder_.write("a.dcf", dcf({}, {0x2005}, variable(0x2005, 0x0005, "1")));
    const std::string second = folder_.write("b.dcf", dcf({}, {0x2006}, variable(0x2006, 0x0006, "2")));

    // Everything the completion callback needs, passed to it as the user pointer.
    struct Chain {
        std::string next;
        WriteRecorder nextRecorder;
        int32_t nextOut = 99;
    } chain{second, {}, 99};
    const std::u16string name = ostrel::platform::toUtf16(first);
    int32_t out = 99;
    CANopenConfig_WriteDCF(
        5, name.c_str(), nullptr, nullptr,
        [](ResultBlock*, void* user) {
            auto* c = static_cast<Chain*>(user);
            c->nextOut = writeDcf(5, c->next, c->nextRecorder);
        },
        &chain, &out);
    ASSERT_EQ(out, DRN_OK);
    EXPECT_EQ(chain.nextRecorder.awaitCompletion(), DRN_OK);
    EXPECT_EQ(chain.nextOut, DRN_OK);
    EXPECT_EQ(node.read(0x2005, 0), (Bytes{1}));
    EXPECT_EQ(node.read(0x2006, 0), (Bytes{2, 0}));
}

std::string nodeSection(uint8_t node) {
    char header[32];
    // Two upper-case hex digits, the only header form extractNodeDcf finds; for node 4 the section
    // gives 1017 the value 1004 and 2007 the value 0x1004.
    std::snprintf(header, sizeof header, "[DCF 0x%02X]\n", node);
    return header + dcf({0x1017}, {0x2007}, variable(0x1017, 0x0006, "$NODEID+1000") +
                                                variable(0x2007, 0x0007, "$NODEID+0x1000"));
}

// The file lists nodes 4, 2, 3, yet they are written in ascending order, each with its own
// $NODEID, and the whole NCF reports one completion.
TEST_F(ConfigWriterOnBus, NcfWritesEveryNodeWithItsOwnNodeId) {
    SimNode& node2 = addNode(2);
    SimNode& node3 = addNode(3);
    SimNode& node4 = addNode(4);
    startBus();
    const std::string path =
        folder_.write("net.ncf", "[Topology]\nNodes=3\n\n" + nodeSection(4) + nodeSection(2) + nodeSection(3));

    WriteRecorder recorder;
    ASSERT_EQ(writeNcf(path, recorder), DRN_OK);
    ASSERT_EQ(recorder.awaitCompletion(), DRN_OK) << ::testing::PrintToString(recorder.messages());
    for (SimNode* node : {&node2, &node3, &node4}) {
        const uint8_t id = node->nodeId();
        EXPECT_EQ(node->readUnsigned(0x1017, 0), 1000u + id);
        EXPECT_EQ(node->readUnsigned(0x2007, 0), 0x1000u + id);
        EXPECT_EQ(downloads(*node).size(), 2u);
    }
    // Nodes in ascending order, each announced.
    const auto messages = recorder.messages();
    // A missing message gives end(), which compares after everything; that is why the last node's
    // message is checked for presence separately.
    const auto at = [&](const std::string& text) { return std::find(messages.begin(), messages.end(), text); };
    EXPECT_LT(at("Starting write of configuration to node 0x02 (2d)"),
              at("Starting write of configuration to node 0x03 (3d)"));
    EXPECT_LT(at("Starting write of configuration to node 0x03 (3d)"),
              at("Starting write of configuration to node 0x04 (4d)"));
    EXPECT_NE(at("Starting write of configuration to node 0x04 (4d)"), messages.end());
    EXPECT_EQ(recorder.completionCount(), 1u);
}

// Node 3 has no device, so each of its two requests runs into the 300 ms time-out and is reported;
// nodes 2 and 4 are still written in full, and the NCF ends with a single DRN_CONFIG_FAILED.
TEST_F(ConfigWriterOnBus, NcfNodeAbsentFromTheBusFailsAlone) {
    SimNode& node2 = addNode(2);
    SimNode& node4 = addNode(4);
    CANopen_SetSDOTimeout(300);  // the absent node's requests run into the time-out
    startBus();
    const std::string path = folder_.write("net.ncf", nodeSection(2) + nodeSection(3) + nodeSection(4));

    WriteRecorder recorder;
    ASSERT_EQ(writeNcf(path, recorder), DRN_OK);
    EXPECT_EQ(recorder.awaitCompletion(), DRN_CONFIG_FAILED);
    EXPECT_TRUE(recorder.said("Failed to write to [1017,00]"));
    EXPECT_TRUE(recorder.said("Failed to write to [2007,00]"));
    EXPECT_EQ(node2.readUnsigned(0x2007, 0), 0x1002u);
    EXPECT_EQ(node4.readUnsigned(0x2007, 0), 0x1004u);
    EXPECT_EQ(node4.readUnsigned(0x1017, 0), 1004u);
    EXPECT_EQ(recorder.completionCount(), 1u);
}

TEST_F(ConfigWriterOnBus, ShutdownEndsARunningWriteAndJoinsItsThread) {
    SimNode& node = addNode(5);
    node.addSdoFault(SdoFault::noAnswer(0x2006, 0));
    CANopen_SetSDOTimeout(15000);
    startBus();
    const std::string objects = variable(0x2006, 0x0006, "8") + variable(0x2007, 0x0007, "9");
    const std::string path = folder_.write("shutdown.dcf", dcf({}, {0x2006, 0x2007}, objects));

    WriteRecorder recorder;
    ASSERT_EQ(writeDcf(5, path, recorder), DRN_OK);
    ASSERT_TRUE(waitUntil([&] { return sentRequestFor(*bus_, 5, 0x2006); }));
    // Shut-down while the writer waits for 0x2006; 0x2007 must never be written afterwards.
    CANopenDLL_Shutdown();

    // The writer has ended (joined) by the time shutdown returns: its completion is already there.
    EXPECT_EQ(recorder.completionCount(), 1u);
    EXPECT_EQ(recorder.awaitCompletion(0ms), DRN_CANCELLED);
    EXPECT_FALSE(loggedWriteOf(node, 0x2007));
}

// A callback of each library thread that calls back into the caller, ended by a shut-down, that
// starts or shuts the library down itself: the call returns at once and the shut-down completes.
// Bounded: a shut-down that hangs ends the test program with a failure.
enum class CallbackThread { Engine, FastScan, Writer };
// The order of both enums must match the name arrays in callbackCaseName, which index by enum
// value.
enum class LifecycleCall { Shutdown, Startup };

// From inside a library callback it records the code and then calls shut-down or start-up;
// `returned` counts calls that came back, and both fields are atomic because the library thread
// writes them while the test thread reads.
struct ReentrantCallback {
    static void onCompletion(ResultBlock* result, void* user) {
        auto* self = static_cast<ReentrantCallback*>(user);
        self->code = result->code;
        self->call == LifecycleCall::Shutdown ? CANopenDLL_Shutdown() : CANopenDLL_Startup(1, u"");
        ++self->returned;
    }
    LifecycleCall call = LifecycleCall::Shutdown;
    std::atomic<int32_t> code{99};
    std::atomic<int> returned{0};
};

class CallbackDuringShutdown : public ConfigWriterOnBus,
                               public ::testing::WithParamInterface<std::tuple<CallbackThread, LifecycleCall>> {};

TEST_P(CallbackDuringShutdown, ReturnsAtOnceAndTheShutdownCompletes) {
    const auto [thread, call] = GetParam();
    SimNode& node = addNode(5);
    node.addSdoFault(SdoFault::noAnswer(0x2006, 0));
    // The node never answers 0x2006 and the time-out is a minute, so each started operation is
    // still open when the shut-down comes.
    CANopen_SetSDOTimeout(60'000);
    bus_->setSelfReceive(true);  // the fast scan waits for its own request to come back
    startBus();
    ReentrantCallback callback;
    callback.call = call;
    int32_t out = 99;
    uint8_t value[4] = {};
    uint32_t size = sizeof value;
    const std::u16string dcfName =
        ostrel::platform::toUtf16(folder_.write("reentrant.dcf", dcf({}, {0x2006}, variable(0x2006, 0x0006, "8"))));
    // Each case starts one long operation on a different library thread: an upload on the engine,
    // a fast scan, or a DCF write.
    switch (thread) {
    case CallbackThread::Engine:
        CANopen_SDOUpload(5, 0x2006, 0, value, &size, nullptr, ReentrantCallback::onCompletion, &callback, &out);
        break;
    case CallbackThread::FastScan:  // a minute's answer window: the shut-down ends it
        LSSFastScan_ScanAndConfig(0, 0, nullptr, 0, 1, 60'000, nullptr, ReentrantCallback::onCompletion, &callback,
                                  &out);
        break;
    case CallbackThread::Writer:
        CANopenConfig_WriteDCF(5, dcfName.c_str(), nullptr, nullptr, ReentrantCallback::onCompletion, &callback, &out);
        break;
    }
    ASSERT_EQ(out, DRN_OK);
    // Waits until the first request is on the bus: identifier 0x605 for the upload and the write,
    // 0x7E5 for the fast scan.
    ASSERT_TRUE(waitUntil([&] {
        const auto frames = bus_->sent();
        return std::any_of(frames.begin(), frames.end(), [](const CANFrame& f) { return f.id == 0x605 || f.id == 0x7E5; });
    }));

    std::promise<void> stopped;
    // Shut-down runs on its own thread so a hang can be detected within a bound instead of
    // blocking the test.
    std::thread closer([&] {
        CANopenDLL_Shutdown();
        stopped.set_value();
    });
    // On a hang the temporary folder is removed by hand because std::_Exit runs no destructors,
    // and the program ends there because destroying the still joinable `closer` would call
    // std::terminate.
    if (stopped.get_future().wait_for(kWriteBound) != std::future_status::ready) {
        std::fprintf(stderr, "CANopenDLL_Shutdown hangs on a callback that calls back into the library\n");
        std::error_code ignored;
        std::filesystem::remove_all(folder_.folder(), ignored);
        std::_Exit(EXIT_FAILURE);  // the hung threads cannot be joined
    }
    closer.join();
    EXPECT_EQ(callback.returned.load(), 1);
    // An ended write reports DRN_CANCELLED, an ended upload or fast scan DRN_NOT_INITIALIZED; the
    // callback must run exactly once either way.
    EXPECT_EQ(callback.code.load(), thread == CallbackThread::Writer ? DRN_CANCELLED : DRN_NOT_INITIALIZED);
    EXPECT_FALSE(libraryStatus().started) << "a start-up from the ending callback does nothing";
}

// Names each case by joining its two enum names, e.g. "WriterStartup".
std::string callbackCaseName(const ::testing::TestParamInfo<std::tuple<CallbackThread, LifecycleCall>>& info) {
    static constexpr const char* kThreads[] = {"Engine", "FastScan", "Writer"};
    static constexpr const char* kCalls[] = {"Shutdown", "Startup"};
    return std::string(kThreads[static_cast<int>(std::get<0>(info.param))]) +
           kCalls[static_cast<int>(std::get<1>(info.param))];
}

// 3 threads times 2 calls: 6 cases.
INSTANTIATE_TEST_SUITE_P(
    EveryLibraryThread, CallbackDuringShutdown,
    ::testing::Combine(::testing::Values(CallbackThread::Engine, CallbackThread::FastScan, CallbackThread::Writer),
                       ::testing::Values(LifecycleCall::Shutdown, LifecycleCall::Startup)),
    callbackCaseName);

// Before Hardware_Initialize both writes are refused at once with DRN_NOT_INITIALIZED; afterwards
// a null file name gives DRN_BAD_PARAMETERS even with every callback null, and none of these calls
// ever completes.
TEST_F(ConfigWriterOnBus, WritesAreRefusedWithoutHardwareOrFileName) {
    addNode(5);
    WriteRecorder recorder;
    const std::string path = folder_.write("x.dcf", dcf({}, {0x2005}, variable(0x2005, 0x0005, "1")));
    EXPECT_EQ(writeDcf(5, path, recorder), DRN_NOT_INITIALIZED);  // Hardware_Initialize not called
    EXPECT_EQ(writeNcf(path, recorder), DRN_NOT_INITIALIZED);
    startBus();
    int32_t out = 99;
    CANopenConfig_WriteDCF(5, nullptr, nullptr, nullptr, nullptr, nullptr, &out);
    EXPECT_EQ(out, DRN_BAD_PARAMETERS);
    CANopenConfig_WriteNCF(nullptr, nullptr, nullptr, nullptr, nullptr, &out);
    EXPECT_EQ(out, DRN_BAD_PARAMETERS);
    EXPECT_EQ(recorder.completionCount(), 0u);
}

// A missing file is accepted at the call and fails only in its completion, with "Failed to open "
// followed by the path; an NCF path naming a folder fails the same way.
TEST_F(ConfigWriterOnBus, AFileThatCannotBeReadFailsTheWrite) {
    addNode(5);
    startBus();
    WriteRecorder dcfRecorder;
    const std::string missing = folder_.folder() + "missing.dcf";
    ASSERT_EQ(writeDcf(5, missing, dcfRecorder), DRN_OK);
    EXPECT_EQ(dcfRecorder.awaitCompletion(), DRN_CONFIG_FAILED);
    EXPECT_TRUE(dcfRecorder.said("Failed to open " + missing));

    WriteRecorder ncfRecorder;
    ASSERT_EQ(writeNcf(folder_.folder(), ncfRecorder), DRN_OK);  // a folder is no file
    EXPECT_EQ(ncfRecorder.awaitCompletion(), DRN_CONFIG_FAILED);
}

} // namespace
} // namespace drennic
