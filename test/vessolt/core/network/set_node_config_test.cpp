/*
 * Tests how TSetNodeConfig reads a device configuration file chosen through TGlobalTestConfig and
 * downloads its writable values by SDO to node 5. The node is either a simulated node on
 * DrennicTestBus or the SilentLibrary stub. Each test follows the same order: SetUp makes a
 * private temp folder and registry directory, then startNode brings the node to Operational and
 * builds the writer, then writeFile and useDcf pick a file before Configure runs. Results are
 * checked three ways: the node's write log, flattened by writes(), the TLog lines, and the text
 * WriteReport produces. A parameterised suite breaks each numeric key in turn.
 */
#include "network/set_node_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <tuple>

#include "drennic_test_bus.h"
#include "testing/global_test_config.h"
#include "services/log.h"
#include "sim_od.h"

using namespace ostrel::vessolt;
using namespace std::chrono_literals;
using ostrel::vessolt::test::DrennicTestBus;
using ostrel::fixtures::SdoWriteRecord;
using ostrel::fixtures::SimNode;
using ostrel::fixtures::SimNodeConfig;
using ostrel::fixtures::SimObjectDictionary;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;
// A download as the node logged it: index, sub-index, bytes, abort code.
using Write = std::tuple<uint16_t, uint8_t, Bytes, uint32_t>;

// Node id shared by the simulated node and every Configure call; $NODEID in a file resolves to it,
// so $NODEID+0x180 gives 0x185.
constexpr uint8_t kNode = 5;

// The EDS is parsed once, on first use, into a function-local static. A failed load throws, so
// every test that starts a node fails at once instead of running against an empty dictionary.
const SimObjectDictionary& targetDictionary() {
    static const auto loaded =
        ostrel::fixtures::loadEdsFile(std::string(OSTREL_FIXTURE_EDS_DIR) + "/config_writer_node.eds");
    if (!loaded.dictionary)
        throw std::runtime_error("config_writer_node.eds: " + loaded.error);
    return *loaded.dictionary;
}

// Copies each SdoWriteRecord into a comparable tuple, so a whole run checks with one EXPECT_EQ,
// including order, repeats and abort codes.
std::vector<Write> writes(const SimNode& node) {
    std::vector<Write> result;
    for (const SdoWriteRecord& r : node.writeLog())
        result.emplace_back(r.index, r.subIndex, r.data, r.abortCode);
    return result;
}

// An expected download with abort code 0, meaning the node accepted it.
Write ok(uint16_t index, uint8_t sub, Bytes bytes) { return {index, sub, std::move(bytes), 0}; }

// Little-endian, as SDO data is sent: 0x185 becomes {0x85, 0x01, 0x00, 0x00}.
Bytes u32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// The objects of a DCF as section texts, with the object lists made from their order.
std::string dcfText(const std::vector<std::pair<uint16_t, std::string>>& objects, const std::string& newline = "\n") {
    // The count and numbered entries follow the vector's order, so a test decides the order
    // objects are visited in; for objects 0x2005 and 0x2006 this gives SupportedObjects=2,
    // 1=0x2005, 2=0x2006.
    std::string lists = "[ManufacturerObjects]\nSupportedObjects=" + std::to_string(objects.size()) + "\n";
    std::string bodies;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "%zu=0x%04X\n", i + 1, objects[i].first);
        lists += line;
        bodies += objects[i].second;
    }
    // The whole text is built with LF first and converted afterwards, so section headers and keys
    // all end the same way.
    std::string text = "[FileInfo]\nFileName=test.dcf\n" + lists + bodies;
    // With "\r\n" every LF, including those inside the object bodies, becomes CRLF.
    if (newline != "\n") {
        std::string converted;
        for (char c : text)
            c == '\n' ? converted += newline : converted += c;
        text = converted;
    }
    return text;
}

// A plain read-write variable section; extra is appended after ParameterValue for any further
// keys.
std::string var(uint16_t index, const std::string& type, const std::string& value, const std::string& extra = "") {
    char header[16];
    // Four uppercase hex digits in brackets, e.g. "[200A]\n", fits the 16-byte buffer.
    std::snprintf(header, sizeof header, "[%04X]\n", index);
    return std::string(header) + "DataType=" + type + "\nAccessType=rw\nParameterValue=" + value + "\n" + extra;
}

class SetNodeConfigTest : public ::testing::Test {
protected:
    // mkdtemp fills the XXXXXX in place, so tmpl holds the created folder's name afterwards. The
    // registry variable points into that folder before the config object is constructed, keeping
    // test runs apart.
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "setnodecfg-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        folder = tmpl;
        ::setenv("OSTREL_REGISTRY_DIR", (folder / "registry").c_str(), 1);
        config = std::make_unique<TGlobalTestConfig>();
    }
    // The writer goes first because it was constructed with *config; the folder is removed last,
    // after nothing refers to files in it.
    void TearDown() override {
        writer.reset();
        config.reset();
        ::unsetenv("OSTREL_REGISTRY_DIR");
        fs::remove_all(folder);
    }

    // The node on the test bus, started operational, and the writer on the real library.
    SimNode& startNode(DrennicTestBus& drennic) {
        // A fresh node on the given bus with the shared EDS dictionary; the returned reference
        // lets tests read its write log and state.
        SimNodeConfig nodeConfig;
        nodeConfig.nodeId = kNode;
        SimNode& node = drennic.devices().addNode(nodeConfig, targetDictionary());
        // The post-transmit delay is set to zero to keep tests fast.
        EXPECT_TRUE(drennic.open());
        drennic.api().setPostTransmitDelay(0);
        ResultBlock result{};
        // The NMT command is sent once; the loop below polls every 2 ms for up to 5 s until the
        // node reports Operational, and the EXPECT records a timeout without aborting.
        drennic.api().nmt(kNode, 0, &result);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (node.nmtState() != ostrel::fixtures::NmtState::Operational && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        EXPECT_EQ(node.nmtState(), ostrel::fixtures::NmtState::Operational);
        // The writer is only created once a bus exists, bounding each transfer wait at 2000 ms;
        // tests that need a different library replace it.
        writer = std::make_unique<TSetNodeConfig>(drennic.api(), *config, log, 2000ms);
        return node;
    }

    // Binary mode writes the text byte for byte, so CRLF and embedded NUL bytes reach the file
    // unchanged.
    std::string writeFile(const std::string& name, const std::string& text) {
        const fs::path path = folder / name;
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }

    // Only the configure flag and the path vary between tests; the assert stops the test if the
    // config refuses the set.
    void useDcf(const std::string& path, bool configure = true) {
        ASSERT_EQ(config->Set(GLOBALCONFIG{configure, path, 3000, false, 0x7F}, nullptr),
                  TGlobalTestConfig::Access::Done);
    }

    // The report goes to an anonymous temp file that is rewound and read back to EOF one char at a
    // time, so exact text including blank lines can be compared.
    std::string report() {
        std::FILE* file = std::tmpfile();
        writer->WriteReport(file, 1);
        std::rewind(file);
        std::string text;
        for (int c; (c = std::fgetc(file)) != EOF;)
            text += static_cast<char>(c);
        std::fclose(file);
        return text;
    }

    std::vector<std::string> lines() const { return log.GetLinesFrom(0); }
    // Exact whole-line match; a line that only contains the text does not count.
    bool logged(const std::string& line) const {
        const auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }

    // Unique per test, made by SetUp and removed by TearDown with everything written into it.
    fs::path folder;
    TLog log;
    std::unique_ptr<TGlobalTestConfig> config;
    std::unique_ptr<TSetNodeConfig> writer;
};

} // namespace

// One object per data type, each with a value chosen to test a parsing rule, plus read-only,
// constant and flagged entries that must produce no download.
TEST_F(SetNodeConfigTest, EveryTypeArrivesByteExactAndReadOnlyEntriesAreSkipped) {
    DrennicTestBus drennic;
    SimNode& node = startNode(drennic);

    // i * 7 wraps modulo 256, giving 300 bytes that are not all equal, so any dropped or reordered
    // byte shows in the comparison.
    Bytes domain(300);
    for (std::size_t i = 0; i < domain.size(); ++i)
        domain[i] = static_cast<uint8_t>(i * 7);
    // A DOMAIN file named relative to the DCF, with the separators such files are written with.
    fs::create_directory(folder / "blobs");
    writeFile("blobs/data.bin", std::string(domain.begin(), domain.end()));
    // The objects cover hex, decimal, octal-looking and signed text, a DOMAIN file, a compact
    // array and a sub-indexed record. Access types appear as ro, RW, RO and Ro, to show the access
    // check ignores case.
    const std::string dcf = writeFile(
        "node.dcf",
        dcfText({
            {0x1000, "[1000]\nDataType=0x0007\nAccessType=ro\nParameterValue=0x191\n"},
            {0x1017, "[1017]\nDataType=0x0006\nAccessType=RW\nParameterValue=100\n"},
            {0x2001, var(0x2001, "0x0001", "1")},
            {0x2002, var(0x2002, "0x0002", "-1")},
            {0x2003, var(0x2003, "0x0003", "0x1234")},
            {0x2004, var(0x2004, "0x0004", "0x80000000")},
            {0x2005, var(0x2005, "0x0005", "010")},
            {0x2006, var(0x2006, "0x0006", "300")},
            {0x2007, var(0x2007, "7", "4294967295")},
            {0x2008, var(0x2008, "0x0008", "1.5")},
            {0x2009, var(0x2009, "0x0009", "Hello")},
            {0x200A, var(0x200A, "0x000A", "0x0102aB")},
            {0x200B, var(0x200B, "0x000B", "0X4100")},
            {0x200C, var(0x200C, "0x000C", "0x010203040506")},
            {0x200D, var(0x200D, "0x000D", "$10")},
            {0x200F, "[200F]\nDataType=0x000F\nAccessType=wo\nDownloadFile=blobs\\data.bin\n"},
            {0x2010, var(0x2010, "0x0010", "-2")},
            {0x2011, var(0x2011, "0x0011", "-0.25")},
            {0x2012, var(0x2012, "0x0012", "-1")},
            {0x2013, var(0x2013, "0x0013", "0x123456789ABC")},
            {0x2014, var(0x2014, "0x0014", " 36028797018963967 ")},
            {0x2015, var(0x2015, "0x0015", "-9223372036854775808")},
            {0x2016, var(0x2016, "0x0016", "0xABCDEF")},
            {0x2018, var(0x2018, "0x0018", "0x0102030405")},
            {0x2019, var(0x2019, "0x0019", "281474976710655")},
            {0x201A, var(0x201A, "0x001A", "0x01")},
            {0x201B, var(0x201B, "0x001B", "0xFFFFFFFFFFFFFFFF")},
            {0x2100, "[2100]\nCompactSubObj=3\nDataType=0x0006\nAccessType=rw\n"
                     "[2100Value]\nNrOfEntries=3\n1=0x0102\n2=\n3=7\n"},
            {0x2A00, "[2A00]\nSubNumber=7\n"
                     "[2A00sub0]\nDataType=0x0005\nAccessType=const\nParameterValue=12\n"
                     "[2A00sub1]\nDataType=0x0006\nAccessType=rw\nParameterValue=11\n"
                     "[2A00sub2]\nDataType=0x0006\nAccessType=RO\nParameterValue=12\n"
                     "[2A00sub3]\nDataType=0x0006\nAccessType=Ro\nParameterValue=13\n"
                     "[2A00sub4]\nDataType=0x0006\nAccessType=rw\nObjFlags=1\nParameterValue=14\n"
                     "[2A00sub5]\nDataType=0x0006\nAccessType=rw\nParameterValue=\n"
                     "[2A00subA]\nDataType=0x0006\nAccessType=rw\nParameterValue=10\n"
                     "[2A00subB]\nDataType=0x0006\nAccessType=rw\nParameterValue=99\n"},
        }));
    // The file becomes the active configuration with configuring switched on; Configure then works
    // only from it.
    useDcf(dcf);
    writer->Configure(kNode, nullptr);

    // These are the conversions the writer must make. "010" gives 8, so a leading zero is read as
    // octal. "300" gives {0x2C, 0x01}, since 300 = 0x012C. 1.5 as a float is 0x3FC00000, sent low
    // byte first. " 36028797018963967 " = 2^55 - 1, with spaces trimmed, fills seven bytes. The
    // entry 0x1000 is absent because its access is ro. The compact array skips entry 2, whose
    // value is empty.
    const std::vector<Write> expected{
        ok(0x1017, 0, {100, 0}),
        ok(0x2001, 0, {1}),
        ok(0x2002, 0, {0xFF}),
        ok(0x2003, 0, {0x34, 0x12}),
        ok(0x2004, 0, {0, 0, 0, 0x80}),
        ok(0x2005, 0, {8}),
        ok(0x2006, 0, {0x2C, 0x01}),
        ok(0x2007, 0, {0xFF, 0xFF, 0xFF, 0xFF}),
        ok(0x2008, 0, {0x00, 0x00, 0xC0, 0x3F}),
        ok(0x2009, 0, {'H', 'e', 'l', 'l', 'o'}),
        ok(0x200A, 0, {0x01, 0x02, 0xAB}),
        ok(0x200B, 0, {0x41, 0x00}),
        ok(0x200C, 0, {6, 5, 4, 3, 2, 1}),
        ok(0x200D, 0, {0x10, 0, 0, 0, 0, 0}),
        ok(0x200F, 0, domain),
        ok(0x2010, 0, {0xFE, 0xFF, 0xFF}),
        ok(0x2011, 0, {0, 0, 0, 0, 0, 0, 0xD0, 0xBF}),
        ok(0x2012, 0, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
        ok(0x2013, 0, {0xBC, 0x9A, 0x78, 0x56, 0x34, 0x12}),
        ok(0x2014, 0, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}),
        ok(0x2015, 0, {0, 0, 0, 0, 0, 0, 0, 0x80}),
        ok(0x2016, 0, {0xEF, 0xCD, 0xAB}),
        ok(0x2018, 0, {5, 4, 3, 2, 1}),
        ok(0x2019, 0, Bytes(6, 0xFF)),
        ok(0x201A, 0, {1, 0, 0, 0, 0, 0, 0}),
        ok(0x201B, 0, Bytes(8, 0xFF)),
        ok(0x2100, 1, {0x02, 0x01}),
        ok(0x2100, 3, {0x07, 0x00}),
        // Seven sections counted: sub-index B lies beyond them.
        ok(0x2A00, 1, {11, 0}),
        ok(0x2A00, 0x0A, {10, 0}),
    };
    // The record at 0x2A00 shows sub 0 (const), subs 2 and 3 (read-only in any case), sub 4
    // (ObjFlags bit 0) and sub 5 (empty value) all left out.
    EXPECT_EQ(writes(node), expected);
    // After the run the node is expected in Pre-operational, not the Operational state startNode
    // left it in.
    EXPECT_EQ(node.nmtState(), ostrel::fixtures::NmtState::PreOperational);
    // Only the start and completion lines: none of the skips above counts as a note.
    EXPECT_EQ(lines(), (std::vector<std::string>{"Starting node configuration", "Completed node configuration"}));
}

// Every DCF with one key left out or unusable writes what the file's rules say: a count or flag word
// left out is 0, an access type left out lets the value be written, a value left out is not written
// (without a note), a data type left out is an unknown type (a note); a count, index, type, flag word
// or value present but unusable is a note, and only what it decides is left unwritten.
TEST_F(SetNodeConfigTest, EveryDcfWithAKeyLeftOutOrUnusableWritesWhatItsRulesSay) {
    using Dcf = std::map<std::string, std::map<std::string, std::string>>;
    // A small valid file: a plain variable, a record with two subs and a compact array of two, all
    // of type 0x0006, so each written value is two bytes.
    const Dcf base = {
        {"ManufacturerObjects", {{"SupportedObjects", "3"}, {"1", "0x2006"}, {"2", "0x2A00"}, {"3", "0x2100"}}},
        {"2006", {{"DataType", "0x0006"}, {"AccessType", "rw"}, {"ObjFlags", "0"}, {"ParameterValue", "300"}}},
        {"2A00", {{"SubNumber", "2"}}},
        {"2A00sub1", {{"DataType", "0x0006"}, {"AccessType", "rw"}, {"ParameterValue", "11"}}},
        {"2A00sub2", {{"DataType", "0x0006"}, {"AccessType", "rw"}, {"ParameterValue", "12"}}},
        {"2100", {{"CompactSubObj", "2"}, {"DataType", "0x0006"}, {"AccessType", "rw"}}},
        {"2100Value", {{"NrOfEntries", "2"}, {"1", "0x0102"}, {"2", "7"}}}};
    // What the model predicts for one file: the exact downloads in order, and whether at least one
    // Note line appears.
    struct Outcome {
        std::vector<Write> writes;
        bool noted = false;
    };
    // The file's rules, step by step, for the keys above.
    const auto model = [](const Dcf& dcf) {
        // Distinguishes a section or key that is absent (nullopt) from one present with empty
        // text.
        const auto get = [&dcf](const std::string& section, const std::string& key) -> std::optional<std::string> {
            const auto s = dcf.find(section);
            if (s == dcf.end() || !s->second.count(key)) return std::nullopt;
            return s->second.at(key);
        };
        Outcome out;
        // A number: 0 when left out; nullopt (a note) when present and no number.
        const auto number = [&](const std::string& section, const std::string& key) -> std::optional<int64_t> {
            const auto text = get(section, key);
            if (!text) return 0;
            if (text->rfind("0x", 0) == 0) return std::stoll(text->substr(2), nullptr, 16);
            if (text->find_first_not_of("0123456789") == std::string::npos) return std::stoll(*text);
            out.noted = true;
            return std::nullopt;
        };
        // A sub-object's keys: written, skipped, or a note.
        const auto entry = [&](const std::string& typeSection, uint16_t index, uint8_t sub,
                               const std::optional<std::string>& value) {
            // Skip order matters: unusable flags, bit 0 set, or ro/const access stop before the
            // value is looked at. A missing AccessType is "" and so allows the write.
            const auto flags = number(typeSection, "ObjFlags");
            const std::string access = get(typeSection, "AccessType").value_or("");
            if (!flags || (*flags & 1) || access == "ro" || access == "const") return;
            // A missing or empty value is skipped silently, with no note.
            if (!value || value->empty()) return;
            const auto type = get(typeSection, "DataType");
            const auto code = number(typeSection, "DataType");
            // Every type in the base is 6; a missing DataType, an unusable one, or any other code
            // counts as an unknown type and a note.
            if (!type || !code || *code != 6) {
                out.noted = true;  // an unknown type
                return;
            }
            // The value follows the same hex-or-decimal rule; anything else, or more than 0xFFFF,
            // is a note, e.g. "x" or 70000.
            const auto v = value->rfind("0x", 0) == 0 ? std::optional(std::stoll(value->substr(2), nullptr, 16))
                           : value->find_first_not_of("0123456789") == std::string::npos ? std::optional(std::stoll(*value))
                                                                                        : std::nullopt;
            if (!v || *v > 0xFFFF) {
                out.noted = true;
                return;
            }
            // Two bytes, low first: 300 gives {0x2C, 0x01}.
            out.writes.push_back(ok(index, sub, {uint8_t(*v), uint8_t(*v >> 8)}));
        };
        // A missing SupportedObjects is 0, so no object is visited; an unusable one stops the loop
        // through the nullopt check.
        const auto count = number("ManufacturerObjects", "SupportedObjects");
        for (int64_t i = 1; count && i <= *count; ++i) {
            const auto index = number("ManufacturerObjects", std::to_string(i));
            // A missing list entry reads as 0 and is skipped, while the other objects are still
            // visited.
            if (!index || *index == 0) continue;
            char section[16];
            std::snprintf(section, sizeof section, "%04X", static_cast<unsigned>(*index));
            // If SubNumber or CompactSubObj is unusable, the whole object is left out.
            const auto subs = number(section, "SubNumber"), compact = number(section, "CompactSubObj");
            if (!subs || !compact) continue;
            // Both 0 means a plain variable, written from the object section itself at sub-index
            // 0.
            if (*subs == 0 && *compact == 0) entry(section, uint16_t(*index), 0, get(section, "ParameterValue"));
            // Sub-sections are counted only when present and non-empty, and the scan stops once
            // SubNumber of them are found, or at 254. So SubNumber=2 with sub1 missing looks
            // further, to sub2 and beyond.
            for (int sub = 0, found = 0; *subs != 0 && sub <= 254 && found < *subs; ++sub) {
                char subSection[24];
                std::snprintf(subSection, sizeof subSection, "%ssub%X", section, sub);
                if (!dcf.count(subSection) || dcf.at(subSection).empty()) continue;
                ++found;
                entry(subSection, uint16_t(*index), uint8_t(sub), get(subSection, "ParameterValue"));
            }
            // A compact array takes its flags and access from the object section and reads values
            // from the section named like "2100Value", entries 1 to NrOfEntries.
            if (*subs == 0 && *compact != 0) {
                const auto flags = number(section, "ObjFlags");
                const std::string access = get(section, "AccessType").value_or("");
                const auto entries = number(section + std::string("Value"), "NrOfEntries");
                if (!flags || (*flags & 1) || access == "ro" || access == "const" || !entries) continue;
                for (int64_t c = 1; c <= *entries; ++c)
                    entry(section, uint16_t(*index), uint8_t(c), get(section + std::string("Value"), std::to_string(c)));
            }
        }
        return out;
    };
    // The unchanged file, plus for every key two variants: key removed, and key set to "x". That
    // covers each rule above once per key.
    std::vector<std::pair<std::string, Dcf>> cases = {{"as written", base}};
    for (const auto& [section, keys] : base)
        for (const auto& [key, value] : keys) {
            Dcf without = base, unusable = base;
            without[section].erase(key);
            unusable[section][key] = "x";
            cases.push_back({"without [" + section + "] " + key, without});
            cases.push_back({"[" + section + "] " + key + "=x", unusable});
        }
    DrennicTestBus drennic;
    SimNode& node = startNode(drennic);
    // One node and writer serve every case; the log and write log are cleared before each run, so
    // each comparison sees only that case.
    for (const auto& [what, dcf] : cases) {
        SCOPED_TRACE(what);
        std::string text;
        // The map is written back in sorted section order, so the writer cannot rely on section
        // order within the file.
        for (const auto& [section, keys] : dcf) {
            text += "[" + section + "]\n";
            for (const auto& [key, value] : keys) text += key + "=" + value + "\n";
        }
        useDcf(writeFile("case.dcf", text));
        log.Clear();
        node.clearWriteLog();
        writer->Configure(kNode, nullptr);
        const Outcome expected = model(dcf);
        EXPECT_EQ(writes(node), expected.writes);
        const auto all = lines();
        // Only whether some line starts with "Note:" is checked, not its wording or count.
        EXPECT_EQ(std::any_of(all.begin(), all.end(), [](const std::string& l) { return l.rfind("Note:", 0) == 0; }),
                  expected.noted);
    }
}

// Changes to PDO mapping and communication records are expected to be wrapped: the COB-ID at sub 1
// is written with bit 31 set before, and without it after.
TEST_F(SetNodeConfigTest, PdosAreDisabledAroundTheirChangesAndKeepTheirValidity) {
    DrennicTestBus drennic;
    SimNode& node = startNode(drennic);
    // Two mapping entries for the transmit PDO, and its communication record whose COB-ID depends
    // on the node id.
    const std::string pdoRecords =
        "[1A00]\nSubNumber=2\n"
        "[1A00sub1]\nDataType=0x0007\nAccessType=rw\nParameterValue=0x20070020\n"
        "[1A00sub2]\nDataType=0x0007\nAccessType=rw\nParameterValue=0x20060010\n";
    const std::string commRecord =
        "[1800]\nSubNumber=3\n"
        "[1800sub1]\nDataType=0x0007\nAccessType=rw\nParameterValue=$NODEID+0x180\n"
        "[1800sub2]\nDataType=0x0005\nAccessType=rw\nParameterValue=1\n"
        "[1800sub5]\nDataType=0x0006\nAccessType=rw\nParameterValue=100\n";
    // The mapping record is listed first, so its wrap happens before the communication record's
    // writes.
    useDcf(writeFile("pdo.dcf", dcfText({{0x1A00, pdoRecords}, {0x1800, commRecord}})));
    writer->Configure(kNode, nullptr);

    // $NODEID+0x180 with node 5 gives 0x185; the disabled form sets bit 31, giving 0x80000185.
    const Bytes disabled = u32(0x80000185), enabled = u32(0x185);
    // Mapping: disable, sub 0 set to 0, entries written, sub 0 set to 1, enable. Communication:
    // disable, subs 2 and 5, then the file's own COB-ID closes the run.
    EXPECT_EQ(writes(node), (std::vector<Write>{
                                ok(0x1800, 1, disabled),
                                ok(0x1A00, 0, {0}),
                                ok(0x1A00, 1, u32(0x20070020)),
                                ok(0x1A00, 2, u32(0x20060010)),
                                ok(0x1A00, 0, {1}),
                                ok(0x1800, 1, enabled),
                                ok(0x1800, 1, disabled),
                                ok(0x1800, 2, {1}),
                                ok(0x1800, 5, {100, 0}),
                                ok(0x1800, 1, enabled),  // the file's COB-ID, node id added, last
                            }));

    // Without a COB-ID in the file the PDO is enabled again, as it was.
    node.clearWriteLog();
    // This file has a transmission type at sub 2 but no COB-ID.
    useDcf(writeFile("comm.dcf",
                     dcfText({{0x1800, "[1800]\nSubNumber=1\n[1800sub2]\nDataType=0x0005\nAccessType=rw\n"
                                       "ParameterValue=0xFE\n"}})));
    // The PDO is disabled and then re-enabled with 0x185, and readUnsigned checks the node ends
    // holding that value.
    writer->Configure(kNode, nullptr);
    EXPECT_EQ(writes(node), (std::vector<Write>{ok(0x1800, 1, disabled), ok(0x1800, 2, {0xFE}), ok(0x1800, 1, enabled)}));
    EXPECT_EQ(node.readUnsigned(0x1800, 1), 0x185u);
}

// Four scenarios on one writer: configuring off, the report of a CRLF file, a cancel flag raised
// before the run, then values and files that cannot be used.
TEST_F(SetNodeConfigTest, ReportsNotesAndCancelTellWhatHappened) {
    DrennicTestBus drennic;
    SimNode& node = startNode(drennic);

    // Off: not one frame, and the report says so.
    const std::string dcf = writeFile(
        "crlf.dcf", dcfText({{0x2005, var(0x2005, "5", "1")}, {0x2006, var(0x2006, "6", "2")}}, "\r\n"));
    // Configuring is switched off here, so the same Configure call must send no frame and log
    // nothing.
    useDcf(dcf, false);
    drennic.bus().clearSent();
    writer->Configure(kNode, nullptr);
    EXPECT_TRUE(drennic.bus().sent().empty());
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(report(), "\n\nNODE CONFIGURATION\n------------------\n\nThe node was not configured\n");

    // On: the file with LF line ends.
    useDcf(dcf);
    // The copied file in the report has LF line ends even though it was written with CRLF.
    EXPECT_EQ(report(), "\n\nNODE CONFIGURATION\n------------------\n\nFile: " + dcf + "\n\n" +
                            dcfText({{0x2005, var(0x2005, "5", "1")}, {0x2006, var(0x2006, "6", "2")}}));

    // Cancelled: the object being written is finished, nothing after it, no completion line.
    std::atomic<bool> cancel{true};
    // The flag is already true at the start, yet 0x2005 is written; the flag is checked only
    // between objects.
    writer->Configure(kNode, &cancel);
    EXPECT_EQ(writes(node), (std::vector<Write>{ok(0x2005, 0, {1})}));
    EXPECT_EQ(lines(), (std::vector<std::string>{"Starting node configuration"}));

    // Values that cannot be converted are notes, and nothing goes to the node for them.
    log.Clear();
    node.clearWriteLog();
    // One byte over the transfer buffer, so the DOMAIN at 0x200F cannot be sent.
    writeFile("big.bin", std::string(TSetNodeConfig::kTransferBufferSize + 1, 'x'));
    // Each object fails one conversion rule; 0x1017 is the only valid one, so a note on one object
    // does not stop the others.
    useDcf(writeFile("bad.dcf", dcfText({
                                    {0x200A, var(0x200A, "0x000A", "0x123")},
                                    {0x2007, var(0x2007, "0x0017", "1")},
                                    {0x200F, "[200F]\nDataType=0x000F\nAccessType=rw\nDownloadFile=big.bin\n"},
                                    {0x2009, var(0x2009, "0x0009", std::string(1300, 'v'))},
                                    {0x2004, var(0x2004, "0x0004", "$NODEID-1")},
                                    // Never guessed from a part, never cut to the type's low bytes.
                                    {0x2005, var(0x2005, "0x0005", "abc")},
                                    {0x2006, var(0x2006, "0x0006", "300 rpm")},
                                    {0x2010, var(0x2010, "0x0005", "-1")},
                                    {0x2003, var(0x2003, "0x0007", "99999999999")},
                                    {0x2008, var(0x2008, "0x0008", "+-1.5")},  // one sign at most
                                    {0x2011, var(0x2011, "0x0011", "nan")},    // no decimal number
                                    {0x1017, var(0x1017, "0x0006", "$NODEID+0x100")},
                                })));
    writer->Configure(kNode, nullptr);
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "Starting node configuration",
                           "Note: Invalid ParameterValue value for [200A,00]",
                           "Note: Unknown type for [2007,00]",
                           "Note: Invalid ParameterValue value for [200F,00]",
                           "Note: Invalid ParameterValue value for [2009,00]",
                           "Note: Invalid ParameterValue value for [2004,00]",
                           "Note: Invalid ParameterValue value for [2005,00]",
                           "Note: Invalid ParameterValue value for [2006,00]",
                           "Note: Invalid ParameterValue value for [2010,00]",
                           "Note: Invalid ParameterValue value for [2003,00]",
                           "Note: Invalid ParameterValue value for [2008,00]",
                           "Note: Invalid ParameterValue value for [2011,00]",
                           "Completed node configuration",
                       }));
    // $NODEID+0x100 with node 5 is 0x105, sent as {0x05, 0x01} — the one download of that run.
    EXPECT_EQ(writes(node), (std::vector<Write>{ok(0x1017, 0, {0x05, 0x01})}));

    // A file the writer cannot use (gone, past the size bound, binary): a note with the reason, not
    // one frame; the report gives the same verdict instead of a copy.
    const struct {
        const char* name;
        std::string content;
        const char* reason;
    } unusable[] = {{"gone.dcf", {}, "No such file or directory"},
                    {"big.dcf", "[1017]\n" + std::string(17u << 20, ';'), "File too large"},
                    {"binary.dcf", std::string("[1017]\nDefaultValue=\0\x01\x02\n", 24), "not a text file"}};
    for (const auto& c : unusable) {
        SCOPED_TRACE(c.name);
        log.Clear();
        const std::string path = (folder / c.name).string();
        // gone.dcf has no content, so it is never created and the open fails.
        if (!c.content.empty())
            std::ofstream(path, std::ios::binary) << c.content;
        useDcf(path);
        drennic.bus().clearSent();
        writer->Configure(kNode, nullptr);
        EXPECT_TRUE(drennic.bus().sent().empty());
        // The reason in parentheses differs per case; the rest of the sentence is shared.
        const std::string verdict = "Unable to open device configuration file: " + path + " (" + c.reason + ")";
        EXPECT_EQ(lines(), (std::vector<std::string>{"Note: " + verdict}));
        EXPECT_EQ(report(), "\n\nNODE CONFIGURATION\n------------------\n\n" + verdict + "\n");
    }
}

TEST_F(SetNodeConfigTest, AMutedNodeGivesAFailedWriteNotePerValueAndTheRunEnds) {
    DrennicTestBus drennic;
    SimNode& node = startNode(drennic);
    // With a 100 ms SDO timeout on a muted node each download fails quickly. The expected log
    // shows one failure note per value and the run still reaching its completion line.
    drennic.api().setSdoTimeout(100);
    node.setMuted(true);
    useDcf(writeFile("node.dcf", dcfText({{0x2005, var(0x2005, "5", "1")}, {0x2006, var(0x2006, "6", "2")}})));
    writer->Configure(kNode, nullptr);
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "Starting node configuration",
                           "Note: Failed to write configuration to [2005,00]",
                           "Note: Failed to write configuration to [2006,00]",
                           "Completed node configuration",
                       }));
}

namespace {

// Each count, index and code the writer reads, missing (its default applies) or present and not a
// number within its limit (a note names it; only the objects it decides stay unwritten).
using NumberKey = std::tuple<std::string, std::string, std::string, std::string, std::vector<uint16_t>, bool>;
// Reuses the fixture's folder, log and writer; each parameter pairs one key with one replacement
// value, where nullopt means the key's line is removed.
class SetNodeConfigNumber : public SetNodeConfigTest,
                            public ::testing::WithParamInterface<std::tuple<NumberKey, std::optional<std::string>>> {};

} // namespace

// Each case patches a single line of the numbers.dcf fixture and checks two things: the note for a
// present bad value, and that only the key's dependents go unwritten.
TEST_P(SetNodeConfigNumber, IsANoteByNameAndLeavesOnlyItsObjectsUnwritten) {
    const auto& [row, value] = GetParam();
    const auto& [section, key, limit, leftOut, dependents, writtenWhenMissing] = row;
    DrennicTestBus drennic;
    SimNode& node = startNode(drennic);
    // The whole fixture is read into a string and edited there, so the original fixture file is
    // never changed.
    std::ifstream in(std::string(OSTREL_FIXTURE_EDS_DIR) + "/numbers.dcf");
    std::string text{std::istreambuf_iterator<char>(in), {}}, line = "\n" + key + "=";
    // The search starts at the section header, so the first "key=" line after it is found; the + 1
    // skips the leading LF and leaves at on the key itself.
    const std::size_t at = text.find(line, text.find("[" + section + "]\n")) + 1;
    // Replaces that line including its LF, with "key=value\n" or with nothing, so no empty line is
    // left behind.
    text.replace(at, text.find('\n', at) + 1 - at, value ? line.substr(1) + *value + "\n" : "");
    useDcf(writeFile("numbers.dcf", text));
    writer->Configure(kNode, nullptr);
    const std::string refusal = "Note: [" + section + "] " + key + "=" + value.value_or("") + " is not a number";
    // The note is expected exactly when the key is present, including present and empty; a missing
    // key gives no note.
    EXPECT_EQ(logged(refusal + " from 0 to " + limit + "; " + leftOut), value.has_value());
    const std::vector<Write> written = writes(node);
    // Objects outside the dependents are always written. Dependents are written only if the key is
    // missing and its default allows it, as ObjFlags defaulting to 0 does.
    for (const uint16_t index : {0x2005, 0x2100, 0x2A00})
        EXPECT_EQ(std::any_of(written.begin(), written.end(), [&](const Write& w) { return std::get<0>(w) == index; }),
                  std::count(dependents.begin(), dependents.end(), index) == 0 || (!value && writtenWhenMissing));
}

// Eight keys times five values make forty cases; "" and "abc" are not numbers, "-1" is below 0,
// and 99999999999 is above every limit listed.
INSTANTIATE_TEST_SUITE_P(
    EveryKeyAndValue, SetNodeConfigNumber,
    ::testing::Combine(
        ::testing::Values(
            NumberKey{"ManufacturerObjects", "SupportedObjects", "65535", "the list is not written",
                      {0x2005, 0x2100, 0x2A00}, false},
            NumberKey{"ManufacturerObjects", "2", "65535", "the entry is not written", {0x2100}, false},
            NumberKey{"2005", "DataType", "65535", "the object is not written", {0x2005}, false},
            NumberKey{"2005", "ObjFlags", "4294967295", "the object is not written", {0x2005}, true},
            NumberKey{"2100", "CompactSubObj", "254", "the object is not written", {0x2100}, false},
            NumberKey{"2100Value", "NrOfEntries", "254", "the object is not written", {0x2100}, false},
            NumberKey{"2a00", "SubNumber", "255", "the object is not written", {0x2A00}, false},
            NumberKey{"2a00suba", "DataType", "65535", "the sub-object is not written", {0x2A00}, false}),
        ::testing::Values(std::nullopt, "", "abc", "-1", "99999999999")));

namespace {

// A library that takes requests and never completes them (or refuses them, as a busy engine does).
class SilentLibrary final : public CanopenApi {
public:
    // Returned through out for every SDO request; any value other than DRN_OK makes the request
    // refused.
    int32_t startResult = DRN_OK;
    std::atomic<int> posted{0};
    std::atomic<int> cancels{0};
    // The callback and user pointer of the last accepted request, kept so the test can finish it
    // late by hand.
    CompletionCallback lastCompletion = nullptr;
    void* lastUser = nullptr;

    void startup(int32_t, const char16_t*) override {}
    void shutdown() override {}
    int32_t enumerateHardware(HardwareInfo*, int32_t) override { return 0; }
    int32_t enumerateNetworks(NetworkInfo*, int32_t, uint32_t) override { return 0; }
    int32_t addNetwork(const char16_t*, uint32_t, uint32_t) override { return 0; }
    int32_t deleteNetwork(uint32_t) override { return 0; }
    int32_t getBaudrate(uint32_t) override { return 0; }
    void initialize(uint32_t, const char16_t*, ResultBlock*) override {}
    void switchNetworks(bool, uint32_t, ResultBlock*) override {}
    void close() override {}
    void reset() override {}
    CANTimeStamp getCurrentTime() override { return {}; }
    void eventReceive(ReceiveCallback, void*) override {}
    void eventMajorError(MajorErrorCallback, void*) override {}
    void canTransmit(const CANFrame&, ResultBlock*) override {}
    void sdoUpload(uint8_t, uint16_t, uint8_t, uint8_t*, uint32_t*, ProgressCallback, CompletionCallback completion,
                   void* user, int32_t* out) override {
        take(completion, user, out);
    }
    void sdoDownload(uint8_t, uint16_t, uint8_t, const uint8_t*, uint32_t, ProgressCallback,
                     CompletionCallback completion, void* user, int32_t* out) override {
        take(completion, user, out);
    }
    void nmt(uint8_t, uint32_t, ResultBlock*) override {}
    // Only counted; the held completion is not called, so the writer sees neither an answer nor a
    // cancellation.
    void cancel() override { ++cancels; }
    void setSdoTimeout(uint32_t) override {}
    void setScanMassOperationDelay(uint32_t) override {}
    void setBlockSegmentWriteDelay(uint32_t) override {}
    void setPostTransmitDelay(uint32_t) override {}
    void setSdoConfig(bool, uint8_t, bool, uint8_t) override {}

private:
    // Both upload and download arrive here, so posted counts every SDO request whatever its
    // direction.
    void take(CompletionCallback completion, void* user, int32_t* out) {
        ++posted;
        *out = startResult;
        if (startResult == DRN_OK) {
            lastCompletion = completion;
            lastUser = user;
        }
    }
};

} // namespace

TEST_F(SetNodeConfigTest, WaitsEndAtTheirBoundAndADroppedRequestIsAFailedWrite) {
    SilentLibrary library;
    constexpr auto kBound = 200ms;
    // The writer is rebuilt on the stub with a 200 ms bound; no bus is opened in this test.
    writer = std::make_unique<TSetNodeConfig>(library, *config, log, kBound);
    useDcf(writeFile("node.dcf", dcfText({{0x2005, var(0x2005, "5", "1")}, {0x2006, var(0x2006, "6", "2")}})));

    // Refused requests: no wait, a note each.
    library.startResult = DRN_BUSY;
    // Refused requests return at once, so the whole run must finish in less than one bound.
    auto start = std::chrono::steady_clock::now();
    writer->Configure(kNode, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kBound);
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "Starting node configuration",
                           "Note: Failed to write configuration to [2005,00]",
                           "Note: Failed to write configuration to [2006,00]",
                           "Completed node configuration",
                       }));

    // Taken and never completed: the wait ends, the request is cancelled, its completion does not
    // come either, and the run stops.
    log.Clear();
    library.startResult = DRN_OK;
    library.posted = 0;
    start = std::chrono::steady_clock::now();
    writer->Configure(kNode, nullptr);
    const auto took = std::chrono::steady_clock::now() - start;
    // At least two bounds: one waiting for the completion, then another after cancel() for a
    // completion that does not come either.
    EXPECT_GE(took, 2 * kBound);
    EXPECT_LT(took, 2 * kBound + 1s);
    // The run stops after that first request, so 0x2006 is never posted.
    EXPECT_EQ(library.posted, 1);
    EXPECT_EQ(library.cancels, 1);
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "Starting node configuration",
                           "Note: Failed to write configuration to [2005,00]",
                           "Note: Node configuration stopped: the CANopen library did not end a transfer",
                       }));

    // The buffer is not handed out again while that request may still write into it.
    log.Clear();
    // The earlier request still owns the transfer buffer, so the whole run is refused before any
    // request is made.
    writer->Configure(kNode, nullptr);
    EXPECT_EQ(library.posted, 1);
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "Note: Node configuration skipped: the CANopen library did not end an earlier transfer"}));

    // Its late completion frees the buffer for the next run.
    ResultBlock late{};
    late.code = DRN_CANCELLED;
    // Calling the held completion by hand, with DRN_CANCELLED, releases the buffer.
    library.lastCompletion(&late, library.lastUser);
    log.Clear();
    library.startResult = DRN_BUSY;
    writer->Configure(kNode, nullptr);
    // Both objects are now posted and refused, bringing the count from 1 to 3, and the run reaches
    // its completion line.
    EXPECT_EQ(library.posted, 3);
    EXPECT_EQ(lines().back(), "Completed node configuration");
}
