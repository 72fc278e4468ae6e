// EDS and DCF import from real data sheets: sub-object scans, compact objects, data-type mapping, the
// two number rules, Windows-made files, and the diagnostics of what could not be read.
#include "network/symbols.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include <sys/stat.h>

#include "services/log.h"
#include "platform/ini.h"
#include "temp_folder.h"
#include "services/user_prompt.h"

namespace ostrel::vessolt {
namespace {

using test::TempFolder;

// The folder holding the data sheets read below, such as import_cases.eds and latin1_crlf.eds;
// each path is built by appending a slash and the file name.
const std::string kDataDir = OSTREL_VESSOLT_TEST_DATA;

// Each test gets its own prompt, log, names store and temporary folder, so nothing imported in one
// test can show up in another.
class EdsImport : public ::testing::Test {
protected:
    EdsImport() { symbols.SetLog(&log); }  // as at start-up, where the store comes before the log

    RecordingPrompt prompt;
    TLog log;
    // Members are built in the order they are declared, so prompt and log exist before the store
    // that is handed them, and they outlive it on destruction.
    TSymbols symbols{prompt};
    TempFolder folder;

    // Gives -99 when the node has no entry at all. An entry with an unknown type gives a different
    // value, so one EXPECT_EQ tells the two cases apart. The node defaults to 4, the node every
    // import here writes to.
    int32_t type(uint32_t index, uint8_t sub, uint8_t node = 4) const {
        const auto entry = symbols.FindNodeEntry(index, sub, node);
        return entry ? entry->dataType : -99;
    }
};

// Every sheet with one key left out or unusable gives the entries of the sheet's rules: a count or
// flag left out is 0, a data type left out is unknown (-1), a name left out is empty (a compact one
// the object's name and number); a count, list entry or flag present but not a number leaves out
// what it decides (a problem in the log), and an unusable data type is unknown.
TEST_F(EdsImport, EverySheetWithAKeyLeftOutOrUnusableGivesTheEntriesOfItsRules) {
    using Sheet = std::map<std::string, std::map<std::string, std::string>>;
    // A plain variable 0x1000, a record 0x2000 with two sub-object sections, and a compact array
    // 0x2001 whose first sub-object alone is named, plus one dummy flag. The cases below drop or
    // spoil every key of this sheet in turn.
    const Sheet base = {{"DummyUsage", {{"Dummy0002", "1"}}},
                        {"MandatoryObjects", {{"SupportedObjects", "3"}, {"1", "0x1000"}, {"2", "0x2000"}, {"3", "0x2001"}}},
                        {"1000", {{"ParameterName", "Plain"}, {"DataType", "0x0007"}}},
                        {"2000", {{"ParameterName", "Rec"}, {"SubNumber", "2"}}},
                        {"2000sub0", {{"ParameterName", "Count"}, {"DataType", "0x0005"}}},
                        {"2000sub1", {{"ParameterName", "Value"}, {"DataType", "0x0006"}}},
                        {"2001", {{"ParameterName", "Arr"}, {"CompactSubObj", "2"}, {"DataType", "0x0004"}}},
                        {"2001Name", {{"1", "First"}}}};
    using Entries = std::map<std::pair<uint32_t, int>, std::tuple<std::string, std::string, int32_t>>;
    // The sheet's rules, step by step.
    const auto model = [](const Sheet& sheet) {
        // nullopt when either the section or the key is absent, so the caller can tell a left-out
        // key from an empty one.
        const auto get = [&sheet](const std::string& section, const std::string& key) -> std::optional<std::string> {
            const auto s = sheet.find(section);
            if (s == sheet.end() || !s->second.count(key)) return std::nullopt;
            return s->second.at(key);
        };
        // A left-out key counts as 0, a "0x" prefix reads as hex and all-digit text as decimal;
        // anything else is not a number. For example "0x2000" gives 8192, "2" gives 2 and "x"
        // gives nullopt.
        const auto number = [](const std::optional<std::string>& text) -> std::optional<int64_t> {
            if (!text) return 0;
            return text->rfind("0x", 0) == 0 ? std::stoll(text->substr(2), nullptr, 16)
                   : text->find_first_not_of("0123456789") == std::string::npos ? std::optional(std::stoll(*text))
                                                                               : std::nullopt;
        };
        // Maps the four codes the base sheet uses. A left-out DataType reads as 0, which is not in
        // the map, so it yields ODT_UNKNOWN just as "x" does.
        const auto type = [&](const std::string& section) {
            const auto code = number(get(section, "DataType"));
            const std::map<int64_t, int32_t> map = {{5, ODT_UNSIGNED8}, {6, ODT_UNSIGNED16}, {7, ODT_UNSIGNED32}, {4, ODT_INTEGER32}};
            return code && map.count(*code) ? map.at(*code) : ODT_UNKNOWN;
        };
        Entries out;
        // A dummy entry is named after its type word but typed unsigned32. A left-out flag reads 0
        // and "x" reads nullopt, so both add nothing.
        if (const auto flag = number(get("DummyUsage", "Dummy0002")); flag && *flag != 0)
            out[{2, 0}] = {"INTEGER8", "", ODT_UNSIGNED32};
        // With a left-out count of 0 the loop never runs; an unusable count gives nullopt, which
        // also skips the whole list.
        const auto count = number(get("MandatoryObjects", "SupportedObjects"));
        for (int64_t i = 1; count && i <= *count; ++i) {
            const auto index = number(get("MandatoryObjects", std::to_string(i)));
            // A list entry left out reads as index 0 and is skipped, just like an unusable one.
            if (!index || *index == 0) continue;
            char section[16];
            // The importer's section names are four lower-case hex digits, so 0x2001 looks up
            // "[2001]".
            std::snprintf(section, sizeof section, "%04x", static_cast<unsigned>(*index));
            const std::string name = get(section, "ParameterName").value_or("");
            // SubNumber and CompactSubObj each default to 0 when left out; if either is present
            // but unusable, the object is dropped whole.
            const auto subs = number(get(section, "SubNumber")), compact = number(get(section, "CompactSubObj"));
            if (!subs || !compact) continue;
            if (*subs == 0 && *compact == 0) out[{*index, 0}] = {name, "", type(section)};
            // For 0x2001 with CompactSubObj 2, sub 0 is "NrOfObjects" (unsigned8), sub 1 takes
            // "First" from [2001Name] and sub 2 falls back to "Arr2".
            if (*subs == 0 && *compact != 0) {
                out[{*index, 0}] = {name, "NrOfObjects", ODT_UNSIGNED8};
                for (int64_t c = 1; c <= *compact; ++c)
                    out[{*index, c}] = {name, get(section + std::string("Name"), std::to_string(c)).value_or(name + std::to_string(c)),
                                        type(section)};
            }
            // Scans sub-sections 0 to 254 and keeps the first SubNumber of them that exist. A
            // section that is absent, or has no keys, does not use up the count, so SubNumber 2
            // here takes sub0 and sub1.
            for (int sub = 0, added = 0; *subs != 0 && sub <= 254 && added < *subs; ++sub) {
                const std::string subSection = section + std::string("sub") + std::to_string(sub);
                if (!sheet.count(subSection) || sheet.at(subSection).empty()) continue;
                out[{*index, sub}] = {name, get(subSection, "ParameterName").value_or(""), type(subSection)};
                ++added;
            }
        }
        return out;
    };
    // 17 keys, each removed once and set to "x" once, give 34 variants; with the sheet as written
    // that makes 35 cases.
    std::vector<std::pair<std::string, Sheet>> cases = {{"as written", base}};
    for (const auto& [section, keys] : base)
        for (const auto& [key, value] : keys) {
            Sheet without = base, unusable = base;
            without[section].erase(key);
            unusable[section][key] = "x";
            cases.push_back({"without [" + section + "] " + key, without});
            cases.push_back({"[" + section + "] " + key + "=x", unusable});
        }
    // Each case is written out as text, imported into a store of its own, and compared with the
    // model's entries for that sheet.
    for (const auto& [what, sheet] : cases) {
        SCOPED_TRACE(what);
        std::string text;
        // Sections and keys come out in the map's sorted order, so section order is not what the
        // importer is tested on here.
        for (const auto& [section, keys] : sheet) {
            text += "[" + section + "]\n";
            for (const auto& [key, value] : keys) text += key + "=" + value + "\n";
        }
        const std::string path = folder.write("sheet.eds", text);
        // A fresh prompt and store per case keep one sheet's entries out of the next comparison.
        RecordingPrompt quiet;
        TSymbols store{quiet};
        ::testing::internal::CaptureStderr();
        // stderr is captured so the diagnostics of spoiled sheets are swallowed; their wording is
        // checked in the tests below.
        store.ImportEDS(4, path);
        (void)::testing::internal::GetCapturedStderr();
        Entries got;
        // Only the index, sub-index, both names and the type are compared; other fields of ODEntry
        // play no part.
        for (const ODEntry& e : store.NodeEntries(4)) got[{e.index, e.subIndex}] = {e.entryName, e.subEntryName, e.dataType};
        EXPECT_EQ(got, model(sheet));
    }
}

TEST_F(EdsImport, ReadsObjectsSubObjectsAndTypesAsTheSheetDescribesThem) {
    const std::string path = kDataDir + "/import_cases.eds";
    ::testing::internal::CaptureStderr();
    symbols.ImportEDS(4, path);
    // Diagnostics name the file and a line number, so the checks below depend on the exact layout
    // of import_cases.eds.
    const std::string diagnostics = ::testing::internal::GetCapturedStderr();

    // Dummy entries: unsigned32 whatever their name says.
    EXPECT_EQ(symbols.GetEntryName(4, 0, 4), "INTEGER32");
    EXPECT_EQ(type(4, 0), ODT_UNSIGNED32);
    // Only the dummies the sheet enables get an entry; there is none at index 1.
    EXPECT_FALSE(symbols.FindNodeEntry(1, 0, 4));

    // SupportedObjects 0x2 is 2, 010 is 10; an object-list value 010 is index 8.
    EXPECT_EQ(type(0x1000, 0), ODT_UNSIGNED32);
    // Unlike the model above, the real import applies the octal rule: a leading 0 means octal, so
    // the list entry "010" becomes index 8.
    EXPECT_EQ(symbols.GetEntryName(0x0008, 0, 4), "Listed as octal 010");

    // SubNumber 3 with sections 0, 1, 4, 5: the first three found.
    EXPECT_EQ(symbols.GetEntryName(0x2000, 0, 4), "Sparse record - Highest sub-index supported");
    EXPECT_EQ(type(0x2000, 1), ODT_UNSIGNED32);
    // Sub-index 4 is the third section found, so it counts toward SubNumber 3, while sub-index 5
    // falls outside it.
    EXPECT_EQ(symbols.GetEntryName(0x2000, 4, 4), "Sparse record - Fourth");
    EXPECT_FALSE(symbols.FindNodeEntry(0x2000, 5, 4));

    // CompactSubObj 3, only sub-object 2 named.
    EXPECT_EQ(symbols.GetEntryName(0x2001, 0, 4), "Compact - NrOfObjects");
    EXPECT_EQ(type(0x2001, 0), ODT_UNSIGNED8);
    // Sub-objects not named in the Name section fall back to the object's name with the sub-index
    // appended.
    EXPECT_EQ(symbols.GetEntryName(0x2001, 1, 4), "Compact - Compact1");
    EXPECT_EQ(symbols.GetEntryName(0x2001, 2, 4), "Compact - Named two");
    EXPECT_EQ(symbols.GetEntryName(0x2001, 3, 4), "Compact - Compact3");
    for (uint8_t sub = 1; sub <= 3; ++sub) EXPECT_EQ(type(0x2001, sub), ODT_UNSIGNED16);
    EXPECT_FALSE(symbols.FindNodeEntry(0x2001, 4, 4));

    EXPECT_EQ(type(0x2002, 0), ODT_INTEGER24);
    EXPECT_EQ(type(0x2003, 0), ODT_UNKNOWN);
    EXPECT_EQ(type(0x2004, 0), ODT_UNKNOWN);
    EXPECT_EQ(type(0x2005, 0), ODT_REAL32);  // "010" in a data type is octal: 8
    EXPECT_EQ(type(0x2006, 0), ODT_REAL64);
    EXPECT_EQ(type(0x2007, 0), ODT_UNSIGNED64);

    // The section of 0x200F is found even though its name is written differently from the
    // lower-case form the lookup builds.
    EXPECT_EQ(symbols.GetEntryName(0x200F, 0, 4), "Upper case - Only entry");

    // CompactSubObj 255 (more than sub-indices 1 to 254 hold) and a negative SubNumber: skipped.
    EXPECT_FALSE(symbols.FindNodeEntry(0x3000, 0, 4));
    EXPECT_FALSE(symbols.FindNodeEntry(0x3001, 0, 4));

    // Each diagnostic names the section, the key, the text found, the allowed range and what is
    // dropped.
    EXPECT_NE(diagnostics.find(path + ":112: [3000] CompactSubObj=255 is not a number from 0 to 254; the object is "
                                      "skipped"), std::string::npos) << diagnostics;
    EXPECT_NE(diagnostics.find(path + ":116: [3001] SubNumber=-4 is not a number from 0 to 255; the object is skipped"),
              std::string::npos) << diagnostics;
    EXPECT_NE(diagnostics.find(path + ":32: object 3002 is listed but has no section [3002]"), std::string::npos)
        << diagnostics;
    // Whatever the number of diagnostics, the log gets a single summary line; here it counts the
    // three problems shown above.
    ASSERT_EQ(log.GetLineCount(), 1);
    EXPECT_EQ(log.GetLine(0), "EDS import for node 4 incomplete: 3 problem(s) in " + path);
    // Import asks the user nothing, even when the sheet has problems.
    EXPECT_TRUE(prompt.asked().empty());
}

// Each count, index and code the import reads, missing (its default applies) or present and not a
// number within its limit (named with what it leaves out): the type of the entry it decides about
// (-99: no entry) either way.
using NumberKey = std::tuple<std::string, std::string, std::string, std::string, uint32_t, uint8_t, int32_t, int32_t>;
// Each row gives the section, the key, the upper limit named in the refusal, the consequence
// named, the entry to inspect, and the type expected when the key is left out or refused. A
// nullopt value deletes the key's line; any other value replaces it.
class EdsNumber : public EdsImport,
                  public ::testing::WithParamInterface<std::tuple<NumberKey, std::optional<std::string>>> {};

TEST_P(EdsNumber, PresentButUnusableIsNamedAndLeftOut) {
    const auto& [row, value] = GetParam();
    const auto& [section, key, limit, leftOut, index, sub, typeWhenMissing, typeWhenRefused] = row;
    std::ifstream in(kDataDir + "/import_cases.eds");
    // The search text starts with a newline, so it only matches the key at the start of a line.
    std::string sheet{std::istreambuf_iterator<char>(in), {}}, line = "\n" + key + "=";
    // Finds the first such line after the section header; the +1 steps past the newline so `at`
    // points at the key itself.
    const std::size_t at = sheet.find(line, sheet.find("[" + section + "]\n")) + 1;
    // Replaces the whole line, including its newline, with the new "key=value" line, or removes it
    // when the value is nullopt.
    sheet.replace(at, sheet.find('\n', at) + 1 - at, value ? line.substr(1) + *value + "\n" : "");
    const std::string path = folder.write("sheet.eds", sheet);
    ::testing::internal::CaptureStderr();
    symbols.ImportEDS(4, path);
    const std::string refusal = "[" + section + "] " + key + "=" + value.value_or("") + " is not a number from 0 to ";
    const std::string diagnostics = ::testing::internal::GetCapturedStderr();
    // A refusal line is expected exactly when a value is present; a left-out key falls back to its
    // default and is not reported.
    EXPECT_EQ(diagnostics.find(refusal + limit + "; " + leftOut + "\n") != std::string::npos, value.has_value());
    EXPECT_EQ(type(index, sub), value ? typeWhenRefused : typeWhenMissing);
    // import_cases.eds already holds three problems of its own; a refused value adds a fourth.
    const std::string problems = std::to_string(value ? 4 : 3);  // the sheet's own three, and this one
    EXPECT_EQ(log.GetLine(0), "EDS import for node 4 incomplete: " + problems + " problem(s) in " + path);
}

// Seven keys times five values make 35 instances. The values are left out, empty, not a number,
// negative, and too large. For example, with SubNumber left out, 0x2000 reads as a plain variable
// of unknown type; when it is refused, 0x2000 has no entry (-99).
INSTANTIATE_TEST_SUITE_P(
    EveryKeyAndValue, EdsNumber,
    ::testing::Combine(
        ::testing::Values(
            NumberKey{"DummyUsage", "Dummy0004", "2147483647", "no dummy entry", 4, 0, -99, -99},
            NumberKey{"MandatoryObjects", "SupportedObjects", "65535", "the list is skipped", 0x1000, 0, -99, -99},
            NumberKey{"OptionalObjects", "2", "65535", "the entry is skipped", 0x2002, 0, -99, -99},
            NumberKey{"2000", "SubNumber", "255", "the object is skipped", 0x2000, 0, ODT_UNKNOWN, -99},
            NumberKey{"2001", "CompactSubObj", "254", "the object is skipped", 0x2001, 0, ODT_UNSIGNED16, -99},
            NumberKey{"2002", "DataType", "65535", "its type is unknown", 0x2002, 0, ODT_UNKNOWN, ODT_UNKNOWN},
            NumberKey{"2000sub1", "DataType", "65535", "its type is unknown", 0x2000, 1, ODT_UNKNOWN, ODT_UNKNOWN}),
        ::testing::Values(std::nullopt, "", "abc", "-1", "99999999999")));

TEST_F(EdsImport, WindowsMadeSheetsAreReadAsWindows1252) {
    symbols.ImportEDS(4, kDataDir + "/latin1_crlf.eds");
    // The Windows-1252 bytes of the sheet must come back as their UTF-8 forms.
    EXPECT_EQ(symbols.GetEntryName(0x6000, 0, 4), "Gr\xC3\xB6\xC3\x9F" "e in \xC2\xB5m");
    EXPECT_EQ(type(0x6000, 0), ODT_REAL32);
    EXPECT_EQ(symbols.GetEntryName(0x6001, 1, 4), "Temp \xE2\x82\xAC \xE2\x80\x93 range - \xC2\xB0" "C value");
    EXPECT_EQ(type(0x6001, 1), ODT_INTEGER16);
    // Sub 0 of the record is typed unsigned8 even though the sheet is read through the Windows
    // code page.
    EXPECT_EQ(type(0x6001, 0), ODT_UNSIGNED8);
    EXPECT_EQ(log.GetLineCount(), 0);  // a list longer than its keys is no problem
}

// Node 0 writes into the general list, which other nodes fall back to.
TEST_F(EdsImport, NodeZeroImportsIntoTheGeneralListAndEarlierEntriesTakeTheSheetsNames) {
    symbols.AddEntry(0, {0x1000, 0, "From the description", "", ODT_UNKNOWN});
    symbols.AddEntry(0, {0x1001, 0, "Untouched", "", ODT_UNSIGNED8});
    symbols.ImportEDS(0, kDataDir + "/import_cases.eds");
    EXPECT_EQ(symbols.GetEntryName(0x1000, 0, 0), "Device type");
    // The sheet also replaces the unknown type of the earlier entry, not just its name.
    EXPECT_EQ(symbols.FindEntry(0x1000, 0, 0)->dataType, ODT_UNSIGNED32);
    // An earlier entry that the sheet does not mention keeps its name.
    EXPECT_EQ(symbols.GetEntryName(0x1001, 0, 0), "Untouched");
    EXPECT_EQ(symbols.GetEntryName(0x2001, 2, 77), "Compact - Named two");  // node 77 has no list
}

TEST_F(EdsImport, AnUnreadableSheetAddsNothingAndSaysSoInTheLog) {
    const std::string missing = (folder.path() / "missing.eds").string();
    ::testing::internal::CaptureStderr();
    symbols.ImportEDS(3, missing);
    const std::string diagnostics = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(diagnostics, missing + ":0: cannot be read: No such file or directory\n");
    ASSERT_EQ(log.GetLineCount(), 1);
    // A failed import also writes one summary line to the log, giving the same reason in brackets.
    EXPECT_EQ(log.GetLine(0), "EDS import for node 3 failed: " + missing + " cannot be read (No such file or directory)");
    EXPECT_FALSE(symbols.FindNodeEntry(0x1000, 0, 3));
    EXPECT_TRUE(prompt.asked().empty());
}

TEST_F(EdsImport, AFifoOrADeviceIsNotReadAndSaysSo) {
    const std::string fifo = (folder.path() / "fifo.eds").string();
    // The FIFO has no writer; opening it for reading would block, so the import must turn it down
    // before opening it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, std::string("/dev/zero")}) {
        // The log is cleared for each path so the single-line check applies to that path alone.
        log.Clear();
        ::testing::internal::CaptureStderr();
        symbols.ImportEDS(3, path);  // at once: neither waits for a writer nor reads without end
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), path + ":0: cannot be read: not a regular file\n");
        ASSERT_EQ(log.GetLineCount(), 1);
        EXPECT_EQ(log.GetLine(0), "EDS import for node 3 failed: " + path + " cannot be read (not a regular file)");
    }
}

TEST_F(EdsImport, ASheetThatYieldsNoObjectSaysSo) {
    // A UTF-16 little-endian byte-order mark; the loop below follows each ASCII byte with a zero
    // byte.
    std::string utf16 = "\xFF\xFE";  // "[MandatoryObjects]..." saved as UTF-16
    for (char c : std::string("[MandatoryObjects]\r\nSupportedObjects=1\r\n1=0x1000\r\n"))
        utf16 += {c, '\0'};
    // The explicit length 8 keeps the embedded zero byte, which a C-string constructor would stop
    // at.
    for (const std::string& content : {utf16, std::string("\x7F" "ELF\2\1\0\xFF", 8)}) {
        log.Clear();
        const std::string path = folder.write("sheet.eds", content);
        symbols.ImportEDS(6, path);
        ASSERT_EQ(log.GetLineCount(), 1);
        // A file that reads but yields no object gets its own log line, not a failure or an
        // incomplete import.
        EXPECT_EQ(log.GetLine(0), "EDS import for node 6: no objects found in " + path + " (not a text EDS file?)");
    }
}

TEST_F(EdsImport, DiagnosticsStopAtTwoHundred) {
    std::string sheet = "[MandatoryObjects]\nSupportedObjects=300\n";
    // "0x" followed by the decimal digits of 5000+i, so i=1 lists object 0x5001 and i=300 lists
    // 0x5300, none of which has a section.
    for (int i = 1; i <= 300; ++i) sheet += std::to_string(i) + "=0x" + std::to_string(5000 + i) + "\n";
    // An unusable count in a second list adds a 301st problem.
    sheet += "[OptionalObjects]\nSupportedObjects=many\n";
    const std::string path = folder.write("huge.eds", sheet);
    ::testing::internal::CaptureStderr();
    symbols.ImportEDS(2, path);
    const std::string diagnostics = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(diagnostics.rfind(path + ":3: object 5001 is listed but has no section [5001]\n", 0), 0u);
    // 200 diagnostics plus the one "further problems not shown" line make 201 lines.
    EXPECT_EQ(std::count(diagnostics.begin(), diagnostics.end(), '\n'), 201);
    EXPECT_NE(diagnostics.find(path + ": further problems not shown\n"), std::string::npos);
    ASSERT_EQ(log.GetLineCount(), 1);
    // The log still counts all 301 problems, including those no longer printed.
    EXPECT_EQ(log.GetLine(0), "EDS import for node 2 incomplete: 301 problem(s) in " + path);
    // A listed object without a section still stands for an object: a plain variable without names.
    EXPECT_TRUE(symbols.FindNodeEntry(0x5001, 0, 2));
}

TEST_F(EdsImport, ImportOfOneObjectFromAnOpenedSheet) {
    platform::IniFile file(kDataDir + "/import_cases.eds");
    // ImportEDSObject works on an IniFile that has already been loaded.
    ASSERT_TRUE(file.load());
    symbols.ImportEDSObject(6, file, 0x2000);
    EXPECT_EQ(symbols.GetEntryName(0x2000, 1, 6), "Sparse record - First");
    // Only the requested object is imported; the sheet's other objects stay out of node 6.
    EXPECT_FALSE(symbols.FindNodeEntry(0x1000, 0, 6));
}

} // namespace
} // namespace ostrel::vessolt
