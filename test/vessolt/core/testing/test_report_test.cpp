// Test reports: the whole report against a golden file whose checksum was computed independently
// (zlib.crc32 of the text XOR 0xFFFFFFFF), the checksum rules, validation of generated and edited
// reports, failures of the file system, and the report commands behind their seams.
#include "testing/test_report.h"

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <sys/stat.h>

#include "services/device_summary.h"
#include "services/log.h"
#include "platform/registry.h"
#include "script/ratings_script.h"
#include "summary_fixture.h"
#include "testing/summary_text.h"

using namespace ostrel::vessolt;
namespace fs = std::filesystem;

namespace {

// Reads in binary so CR bytes reach the comparison unchanged, which the CR LF cases below depend
// on.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const fs::path& path, const std::string& text) {
    // Truncates and writes byte for byte, so CheckFile sees exactly the text given, CRs included.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string dataPath(const std::string& name) { return std::string(OSTREL_REPORT_DATA) + "/" + name; }

// Only the date and time fields are set; the rest stay zero. The report receives this value
// through the clock callback in makeReport.
std::tm localTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900, tm.tm_mon = month - 1, tm.tm_mday = day;
    tm.tm_hour = hour, tm.tm_min = minute, tm.tm_sec = second;
    return tm;
}

// A copy with CR LF line ends, as a Windows editor or unix2dos would save it: bare LFs get a CR.
std::string withCrLf(const std::string& text) {
    // A CR LF already present stays as it is, so "a\r\nb\n" becomes "a\r\nb\r\n" and a second pass
    // changes nothing.
    std::string out;
    for (char ch : text) {
        if (ch == '\n' && (out.empty() || out.back() != '\r'))
            out.push_back('\r');
        out.push_back(ch);
    }
    return out;
}

// The text as the checksum reads it: a CR just before an LF is no part of it.
std::string asRead(const std::string& text) {
    // Only a CR followed by an LF is dropped: "a\r\nb\r" becomes "a\nb\r", and the final lone CR
    // stays.
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            out.push_back(text[i]);
    return out;
}

class TestReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so the buffer must be writable; data() of a
        // non-const string gives that.
        std::string tmpl = (fs::temp_directory_path() / "report-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        folder = tmpl;
        ::setenv("OSTREL_REGISTRY_DIR", (folder / "registry").c_str(), 1);
        for (const char* line : {"[Fixture] Test started at 15:04:05", "[Fixture] Test passed",
                                 "Compatibility rating: 87"})
            log.Add(line);
    }
    void TearDown() override {
        // The report is destroyed before the registry variable is unset and the folder is removed.
        report.reset();
        ::unsetenv("OSTREL_REGISTRY_DIR");
        fs::remove_all(folder);
    }

    // A report wired as start-up and the main window wire it, with a fixture test's section and a
    // node configuration writer that did not configure the node.
    TTestReport& makeReport() {
        // The clock callback reads the member on every call, so a test can change clock between
        // generations.
        report = std::make_unique<TTestReport>(prompt, [this] { return clock; });
        // Each writer records its section letter and layout digit. A full report records
        // "S0T0R0L0N0S1T1L1": layout 0 runs all five sections and layout 1 runs only S, T and L.
        report->SetSectionWriter(ReportSection::DeviceSummary, [this](std::FILE* f, int layout) {
            note('S', layout);
            WriteDeviceSummary(f, layout, summaryTexts);
        });
        report->SetSectionWriter(ReportSection::TestSections, [this](std::FILE* f, int layout) {
            note('T', layout);
            // Layout 0 uses underlined headings with "name: value" lines, and layout 1 uses
            // tab-separated pairs.
            if (layout == 0)
                std::fputs("\n\nFIXTURE TEST\n------------\n\nResult: Passed\nObjects read: 3\n", f);
            else
                std::fputs("\n\nFIXTURE TEST\n\nResult\tPassed\nObjects read\t3\n", f);
        });
        report->SetSectionWriter(ReportSection::RatingsScript, [this](std::FILE* f, int layout) {
            note('R', layout);
            ratings.WriteReport(f, layout);
        });
        report->SetSectionWriter(ReportSection::Log, [this](std::FILE* f, int layout) {
            note('L', layout);
            log.WriteReport(f, layout);
        });
        report->SetSectionWriter(ReportSection::NodeConfiguration, [this](std::FILE* f, int layout) {
            note('N', layout);
            std::fputs("\n\nNODE CONFIGURATION\n------------------\n\nThe node was not configured\n", f);
        });
        return *report;
    }

    void note(char section, int layout) {
        calls.push_back(section);
        // The layout is assumed to be a single digit.
        calls.push_back(static_cast<char>('0' + layout));
    }

    // Generates into the folder; the report's text.
    std::string generate(const std::string& name = "report.txt") {
        // A test that wires the report itself and then replaces one writer keeps its wiring,
        // because generate only builds a report when none exists.
        if (!report)
            makeReport();
        const fs::path path = folder / name;
        // The check is non-fatal, so after a failed Generate the test still reads whatever file is
        // there, possibly none.
        EXPECT_TRUE(report->Generate(path.string()));
        return readFile(path);
    }

    // Always overwrites the same edited.txt. The report must already exist, either from generate
    // or makeReport.
    ReportVerdict check(const std::string& text) {
        const fs::path path = folder / "edited.txt";
        writeFile(path, text);
        return report->CheckFile(path.string());
    }

    fs::path folder;
    RecordingPrompt prompt;
    TLog log;
    TDeviceSummary summary;
    // prompt, log and summary are declared above, so they are constructed before this member,
    // which takes references to them.
    TRatingsScript ratings{OSTREL_REPORT_DATA, log, summary, prompt};
    SummaryTexts summaryTexts = FormatSummary(summary_fixture::fullRecord(), summary_fixture::NamedStore{});
    std::tm clock = localTime(2026, 12, 9, 15, 4, 5);
    std::string calls;
    // Declared last so it is destroyed first, before the members its section writers reach through
    // this.
    std::unique_ptr<TTestReport> report;
};

// The expectations below show the encoding: eight characters with leading zeros kept, hex letters
// A to F unchanged, and each digit written as a letter counting up from J (0 as J, 3 as M, 7 as
// Q).
TEST(ReportChecksum, RegisterEncodingAndDecoding) {
    ReportChecksum abc;
    abc.Add("abc");
    EXPECT_EQ(abc.Value(), 0xCADBBE3Du);
    EXPECT_EQ(EncodeReportChecksum(abc.Value()), "CADBBEMD");
    EXPECT_EQ(EncodeReportChecksum(0x01234567u), "JKLMNOPQ");
    EXPECT_EQ(EncodeReportChecksum(0xFFFFFFFFu), "FFFFFFFF");
    // Zero still gives eight characters, so the width is fixed.
    EXPECT_EQ(EncodeReportChecksum(0), "JJJJJJJJ");
    // An empty register reads as all ones, the complement of the CRC of no bytes.
    EXPECT_EQ(ReportChecksum().Value(), 0xFFFFFFFFu);

    // Every byte counts, a NUL too; pieces hash as the whole.
    ReportChecksum withNul, pieces, whole;
    // The explicit length keeps the embedded NUL; a plain C string would end at it.
    withNul.Add(std::string_view("ab\0c", 4));
    EXPECT_NE(withNul.Value(), abc.Value());
    const std::string line(1500, 'x');
    whole.Add(line);
    // Splitting at 999 gives pieces of 999 and 501 bytes, which must hash the same as the one
    // 1500-byte call.
    pieces.Add(std::string_view(line).substr(0, 999));
    pieces.Add(std::string_view(line).substr(999));
    EXPECT_EQ(pieces.Value(), whole.Value());

    EXPECT_EQ(DecodeReportChecksum("CADBBEMD"), 0xCADBBE3Du);
    // Leading blanks, tabs and line ends are skipped before decoding.
    EXPECT_EQ(DecodeReportChecksum(" \t\nJKLMNOPQ"), 0x01234567u);
    EXPECT_EQ(DecodeReportChecksum("cadbbeMD"), 0xCADBBE3Du);
    EXPECT_EQ(DecodeReportChecksum("FFFFFFFF"), 0xFFFFFFFFu);
    EXPECT_EQ(DecodeReportChecksum("JCADBBEMD"), 0xCADBBE3Du);  // a leading zero adds no value
    // A ninth significant digit pushes the value past 32 bits, so the result saturates to all ones
    // instead of wrapping.
    EXPECT_EQ(DecodeReportChecksum("1CADBBEMD"), 0xFFFFFFFFu);  // not cut to its low 32 bits
    EXPECT_EQ(DecodeReportChecksum("123456789ABCDEF0123"), 0xFFFFFFFFu);
    // Decoding stops at the first character that is not a digit: "12" is read and G ends it.
    EXPECT_EQ(DecodeReportChecksum("12G4"), 0x12u);
    EXPECT_EQ(DecodeReportChecksum(""), 0u);
    EXPECT_EQ(DecodeReportChecksum("-1"), 0u);
    EXPECT_EQ(DecodeReportChecksum("+1"), 0u);
    // "0" is read, the x stops the parse, and the result is 0. A sign stops the parse at once,
    // also giving 0.
    EXPECT_EQ(DecodeReportChecksum("0x1F"), 0u);
}

TEST_F(TestReportTest, WholeReportMatchesTheGoldenInAnyLocale) {
    const std::string golden = readFile(dataPath("whole_report.txt"));
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(generate(), golden);
    // The order of sections and layouts is part of the format; a change in either changes the
    // golden text.
    EXPECT_EQ(calls, "S0T0R0L0N0S1T1L1");
    EXPECT_EQ(report->GetLastReport(), (folder / "report.txt").string());
    EXPECT_EQ(report->CheckFile((folder / "report.txt").string()), ReportVerdict::Valid);
    EXPECT_TRUE(prompt.asked().empty());
    // The golden validates as it stands, and as a CR LF copy.
    EXPECT_EQ(report->CheckFile(dataPath("whole_report.txt")), ReportVerdict::Valid);
    EXPECT_EQ(check(withCrLf(golden)), ReportVerdict::Valid);

    // Copied into a string because the pointer setlocale returns can be overwritten by the next
    // call.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8"))
        GTEST_SKIP() << "the de_DE.UTF-8 locale is not installed (scripts/setup generates it)";
    const std::string inGerman = generate("german.txt");
    // The locale is restored right after generating, before any comparison, so later tests run
    // under the earlier one.
    std::setlocale(LC_ALL, previous.c_str());
    EXPECT_EQ(inGerman, golden);
}

TEST_F(TestReportTest, HeaderTimeIsTwelveHourEnglish) {
    const std::pair<std::tm, const char*> cases[] = {
        {localTime(2027, 1, 1, 0, 30, 0), "on 01-Jan-2027 at 12:30:00AM\n"},
        {localTime(2026, 6, 15, 12, 0, 0), "on 15-Jun-2026 at 12:00:00PM\n"},
        {localTime(2026, 9, 30, 23, 59, 59), "on 30-Sep-2026 at 11:59:59PM\n"},
        {localTime(2026, 5, 3, 11, 5, 9), "on 03-May-2026 at 11:05:09AM\n"},
    };
    for (const auto& [tm, expected] : cases) {
        clock = tm;
        const std::string text = generate();
        // Compares up to and including the line end before "Visit". If "\nVisit" is missing, npos
        // + 1 wraps to 0, the substring is empty, and the check fails.
        EXPECT_EQ(text.substr(0, text.find("\nVisit") + 1),
                  std::string("CANOPEN NORBIX EVAL TEST REPORT\n"
                              "Generated by CANopen Norbix Eval 1.10.2624 ") + expected);
    }
}

TEST_F(TestReportTest, EveryChangedByteAboveTheChecksumLineIsFound) {
    const std::string text = generate();
    // rfind is used so that a tag quoted earlier in the body cannot be taken for the checksum
    // line.
    const size_t checksumLine = text.rfind("<reportchecksum>");
    ASSERT_NE(checksumLine, std::string::npos);
    const fs::path path = folder / "edited.txt";
    writeFile(path, text);
    // Opening for both reading and writing keeps the file's contents, so put overwrites one byte
    // in place.
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    auto put = [&](size_t at, char ch) {
        file.seekp(static_cast<std::streamoff>(at));
        file.put(ch);
        // Flushed so the separate open inside CheckFile sees the changed byte.
        file.flush();
    };
    size_t invalid = 0;
    for (size_t i = 0; i < checksumLine; ++i) {
        // Flipping the lowest bit always changes the byte; an LF (0x0A) becomes 0x0B, so line ends
        // are tested too.
        put(i, static_cast<char>(text[i] ^ 0x01));
        if (report->CheckFile(path.string()) == ReportVerdict::Invalid)
            ++invalid;
        else
            ADD_FAILURE() << "byte " << i << " changed unnoticed";
        put(i, text[i]);
        // Stops at the first miss instead of reporting thousands of bytes.
        if (::testing::Test::HasFailure())
            break;
    }
    EXPECT_EQ(invalid, checksumLine);
    EXPECT_EQ(report->CheckFile(path.string()), ReportVerdict::Valid);
}

TEST_F(TestReportTest, ValidationOfEditedReports) {
    // Validation must use the last tag in the file, not this one quoted in the body.
    log.Add("A line that names <reportchecksum>JJJJJJJJ</reportchecksum> in the body");
    log.Add("A line that ends in a carriage return\r");
    log.Add(std::string(1500, 'L'));
    log.Add(std::string(70000, 'M'));  // over a read block
    const std::string text = generate();
    EXPECT_EQ(check(text), ReportVerdict::Valid);

    // The stored checksum is the register over every byte before the checksum line, read whole; the
    // log line that ends in CR is written as CR LF and read as LF.
    const size_t last = text.rfind("<reportchecksum>");
    ASSERT_NE(text.find("carriage return\r\n"), std::string::npos);
    ReportChecksum whole;
    whole.Add(asRead(text.substr(0, last)));
    EXPECT_EQ(text.substr(last), "<reportchecksum>" + EncodeReportChecksum(whole.Value()) + "</reportchecksum>\n");

    EXPECT_EQ(check(withCrLf(text)), ReportVerdict::Valid);
    std::string lower = text;
    // 16 is the length of "<reportchecksum>". The loop lowers A to F up to the '<' of the closing
    // tag.
    for (size_t i = last + 16; lower[i] != '<'; ++i)
        if (lower[i] >= 'A' && lower[i] <= 'F')
            lower[i] = static_cast<char>(lower[i] - 'A' + 'a');
    ASSERT_NE(lower, text) << "the checksum has letters A to F to lower";
    EXPECT_EQ(check(lower), ReportVerdict::Valid);
    EXPECT_EQ(check(text.substr(0, text.size() - 1)), ReportVerdict::Valid);  // the last line end cut off

    EXPECT_EQ(check(text.substr(0, last)), ReportVerdict::NoChecksum);
    // The tag counts only on the last line: any text after it, even one empty line, means no
    // checksum.
    EXPECT_EQ(check(text + "appended\n"), ReportVerdict::NoChecksum);
    EXPECT_EQ(check(text + "\n"), ReportVerdict::NoChecksum);
    EXPECT_EQ(check(""), ReportVerdict::NoChecksum);

    std::string digitFirst = text;
    // The tag is still found, but the extra leading digit changes the decoded value, so the
    // verdict is Invalid rather than NoChecksum.
    digitFirst.insert(last + 16, 1, '1');
    EXPECT_EQ(check(digitFirst), ReportVerdict::Invalid);
    std::string spaced = text;
    // A blank before the value is skipped as leading whitespace.
    spaced.insert(last + 16, 1, ' ');
    EXPECT_EQ(check(spaced), ReportVerdict::Valid);
    // The body's last line end belongs to the body.
    std::string joined = text;
    // Removes the LF that ends the body. The tag is still found, but the hashed body has lost a
    // byte.
    joined.erase(last - 1, 1);
    EXPECT_EQ(check(joined), ReportVerdict::Invalid);
}

TEST_F(TestReportTest, AReportEndingInACarriageReturnValidates) {
    // Replaces the Log writer after the wiring, so the text the report generates holds a CR
    // written by this writer.
    makeReport().SetSectionWriter(ReportSection::Log, [](std::FILE* f, int) { std::fputs("last line\r", f); });
    EXPECT_EQ(check(generate()), ReportVerdict::Valid);
}

TEST_F(TestReportTest, TextHiddenAfterANulIsHashed) {
    makeReport();
    const std::string body = "REPORT\nbody line\n";
    const std::string hidden = std::string(1, '\0') + std::string(998, 'h');  // fills a 999-byte piece
    // The hash covers the body and the final LF only, never the hidden bytes.
    ReportChecksum shown;  // what a reader that stops at the NUL would hash
    shown.Add(body + "\n");
    const std::string line = "<reportchecksum>" + EncodeReportChecksum(shown.Value()) + "</reportchecksum>\n";
    EXPECT_EQ(check(body + "\n" + line), ReportVerdict::Valid);
    // The NUL and the 998 bytes after it are counted, so the stored value no longer matches.
    EXPECT_EQ(check(body + hidden + "\n" + line), ReportVerdict::Invalid);

    // A CR at the end of a read block still pairs with the LF after it.
    const std::string longLine(65535, 'a');
    ReportChecksum crossing;
    crossing.Add(longLine + "\n");
    const std::string crossingLine = "<reportchecksum>" + EncodeReportChecksum(crossing.Value()) + "</reportchecksum>";
    EXPECT_EQ(check(longLine + "\r\n" + crossingLine + "\r\n"), ReportVerdict::Valid);
    // A lone CR is text.
    ReportChecksum loneCr;
    // The file holds "a\rb\n", but the hash covers "ab\n"; a lone CR is kept as text, so the two
    // differ.
    loneCr.Add("ab\n");
    EXPECT_EQ(check("a\rb\n<reportchecksum>" + EncodeReportChecksum(loneCr.Value()) + "</reportchecksum>\n"),
              ReportVerdict::Invalid);
}

TEST_F(TestReportTest, ValidateTellsTheVerdict) {
    const std::string text = generate();
    const fs::path path = folder / "report.txt";
    writeFile(folder / "edited.txt", "X" + text);
    writeFile(folder / "bare.txt", "no checksum\n");
    report->Validate(path.string());
    report->Validate((folder / "edited.txt").string());
    report->Validate((folder / "bare.txt").string());
    report->Validate((folder / "missing.txt").string());
    // The expected message shows a directory opens and then fails to read with "Is a directory".
    report->Validate(folder.string());  // a folder opens but does not read
    ASSERT_EQ(::mkfifo((folder / "fifo.txt").c_str(), 0600), 0);
    report->Validate((folder / "fifo.txt").string());  // at once, without waiting for a writer
    const auto asked = prompt.asked();
    // There is one prompt per Validate call, the valid verdict included.
    ASSERT_EQ(asked.size(), 6u);
    const std::string expected[] = {
        "Test report is valid (contents were generated by CANopen Norbix Eval)",
        "Test report is invalid (has been modified since generation)",
        "No checksum found in test report - unable to validate",
        "Unable to open test report " + (folder / "missing.txt").string() + " (No such file or directory)",
        "Unable to open test report " + folder.string() + " (Is a directory)",
        "Unable to open test report " + (folder / "fifo.txt").string() + " (not a regular file)",
    };
    for (size_t i = 0; i < asked.size(); ++i) {
        EXPECT_EQ(asked[i].text, expected[i]);
        // Every verdict, valid or not, uses the warning icon.
        EXPECT_EQ(asked[i].icon, PromptIcon::Warning);
        EXPECT_EQ(asked[i].caption, "CANopen Norbix Eval");
        EXPECT_EQ(asked[i].buttons, PromptButtons::Ok);
    }
}

TEST_F(TestReportTest, FailuresKeepTheLastReport) {
    const std::string good = (folder / "report.txt").string();
    generate();
    ASSERT_EQ(report->GetLastReport(), good);

    EXPECT_FALSE(report->Generate((folder / "no-such-folder" / "r.txt").string()));
    ASSERT_EQ(::mkfifo((folder / "pipe.txt").c_str(), 0600), 0);
    // The expected text shows a pipe is refused as not a regular file instead of being opened for
    // writing.
    EXPECT_FALSE(report->Generate((folder / "pipe.txt").string()));  // at once: a pipe is no report file
    // A section writer that throws.
    report->SetSectionWriter(ReportSection::TestSections, [](std::FILE* f, int) {
        // Part of a section is written before the throw, so a partial file exists when the failure
        // is handled.
        std::fputs("half a section", f);
        throw std::runtime_error("writer failed");
    });
    EXPECT_FALSE(report->Generate((folder / "thrown.txt").string()));
    // The folder vanishes before the report can take its place.
    const fs::path vanishing = folder / "vanishing" / "report.txt";
    fs::create_directory(vanishing.parent_path());
    // The reference capture is safe here because vanishing outlives the Generate call that runs
    // the writer.
    report->SetSectionWriter(ReportSection::TestSections, [&](std::FILE*, int) { fs::remove_all(vanishing.parent_path()); });
    EXPECT_FALSE(report->Generate(vanishing.string()));
    // None of the four failures replaced the last good report.
    EXPECT_EQ(report->GetLastReport(), good);

    const auto asked = prompt.asked();
    ASSERT_EQ(asked.size(), 4u);
    const std::string expected[] = {
        "Unable to create test report file " + (folder / "no-such-folder" / "r.txt").string() +
            " (No such file or directory)",
        "Unable to create test report file " + (folder / "pipe.txt").string() + " (not a regular file)",
        "Unable to write test report file " + (folder / "thrown.txt").string() +
            " (a section could not be written: writer failed)",
        "Unable to write test report file " + vanishing.string() + " (No such file or directory)",
    };
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(asked[i].text, expected[i]) << i;
    for (const auto& a : asked) {
        // Generation failures use no icon, while validation verdicts use the warning icon.
        EXPECT_EQ(a.icon, PromptIcon::None);
        EXPECT_EQ(a.caption, "CANopen Norbix Eval");
        EXPECT_EQ(a.buttons, PromptButtons::Ok);
    }
    // A report cut short is not left behind.
    EXPECT_FALSE(fs::exists(folder / "thrown.txt"));
    // No leftover file with ".tmp" in its name may remain in the folder.
    for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST_F(TestReportTest, LastReportSurvivesInTheRegistry) {
    {
        // The registry folder is new for each test, so nothing has been stored yet.
        TTestReport fresh(prompt);
        EXPECT_EQ(fresh.GetLastReport(), "");
    }
    const std::string path = (folder / "report.txt").string();
    generate();
    // The report is destroyed before the key is read, so the value comes from storage and not from
    // a live instance.
    report.reset();
    auto key = ostrel::platform::RegistryKey::open(ostrel::platform::RegistryRoot::CurrentUser,
                                                   "\\Software\\Ostrel\\CANopen Norbix Eval\\testreport");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->readString("lastreport"), path);
    EXPECT_EQ(TTestReport(prompt).GetLastReport(), path);
    EXPECT_TRUE(prompt.asked().empty());
}

TEST_F(TestReportTest, CommandsGoThroughTheirSeams) {
    makeReport();
    std::vector<std::string> dialogs;
    std::vector<std::string> opened;
    // An empty answer stands for a cancelled dialog.
    std::optional<std::string> answer;
    const ChooseReportFile choose = [&](const ReportFileDialog& d) {
        dialogs.push_back(std::string(d.title) + "|" + d.defaultSuffix + "|" + (d.save ? "save" : "open"));
        return answer;
    };
    const ShellOpen open = [&](const std::string& path) { opened.push_back(path); };

    // With no report generated yet, the user is told so with an information prompt and nothing is
    // opened.
    report->ViewReport(open);
    ASSERT_EQ(prompt.asked().size(), 1u);
    EXPECT_EQ(prompt.asked()[0].text, "No reports generated");
    EXPECT_EQ(prompt.asked()[0].icon, PromptIcon::Information);
    EXPECT_TRUE(opened.empty());

    report->GenerateReport(choose, open);  // cancelled
    EXPECT_TRUE(opened.empty());
    const std::string first = (folder / "first.txt").string();
    answer = first;
    report->GenerateReport(choose, open);
    EXPECT_EQ(opened, std::vector<std::string>{first});
    EXPECT_EQ(report->CheckFile(first), ReportVerdict::Valid);
    report->ViewReport(open);
    EXPECT_EQ(opened.back(), first);

    // The folder does not exist, so Generate fails: nothing is opened and the last report stays
    // the first one.
    answer = (folder / "missing" / "second.txt").string();  // fails: nothing is opened, the last stays
    report->GenerateReport(choose, open);
    EXPECT_EQ(opened, (std::vector<std::string>{first, first}));
    report->ViewReport(open);
    EXPECT_EQ(opened, (std::vector<std::string>{first, first, first}));

    answer = first;
    report->CheckReport(choose);
    EXPECT_EQ(prompt.asked().back().text, "Test report is valid (contents were generated by CANopen Norbix Eval)");
    // Each GenerateReport asks through a save dialog, the cancelled one included, CheckReport asks
    // through an open dialog, and ViewReport asks nothing.
    EXPECT_EQ(dialogs, (std::vector<std::string>{"Save Test Report|txt|save", "Save Test Report|txt|save",
                                                 "Save Test Report|txt|save", "Open Test Report|txt|open"}));
}

} // namespace
