// File -> Open Configuration: the test manager's reading of a test configuration file (the order of
// the tests, the global configuration, each timing test's section) and the network configuration's.
// Input: the length of a first file (2 bytes) and its text, opened unchecked to bring the program
// into some state; then the text of the file whose opening is checked.
// The file is read here, by the rules of the files the program documents, not by its reader. What a
// user expects: each list (the node table, the test order, a timing test's periods) is what the
// stored rules give (stored_read_rules.h), or stays with a log line naming the value that kept it;
// every other setting is the file's value (a present blank text is a value), or what it was with a
// log line naming it; nothing outside the file's sections changes; a timing test whose settings stay
// keeps its result; a file that is no configuration changes nothing. The settings are read from the
// program's objects, never through its own save.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "expressions/expressions.h"
#include "fuzz_files.h"
#include "network/network_config.h"
#include "network/symbols.h"
#include "platform/ini.h"
#include "services/log.h"
#include "stored_read_rules.h"
#include "testing/global_test_config.h"
#include "testing/test_manager.h"
#include "timing_config.h"
#include "timing_engine.h"
#include "timing_registration.h"
#include "timing_rules.h"
#include "timing_variant.h"

namespace {

using namespace ostrel::vessolt;
namespace rules = ostrel::test::readrules;
using ostrel::fuzz::scratch;
using ostrel::platform::IniFile;

constexpr TimingTestKind kTimingKinds[] = {TimingTestKind::TPDOSync, TimingTestKind::TPDOSyncRPDOs,
                                           TimingTestKind::TPDOEvent, TimingTestKind::TPDOEventRPDOs,
                                           TimingTestKind::PDOTurnaround};

class NoCycle : public TimingCycleDriver {
public:
    int RunCycle(int, TimingCycleHost&) override { return kCycleOk; }
};

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The sections of an INI text, names in lower case: after a byte-order mark, lines end at "\n" (a
// "\r" before it goes too); blanks around a line, a name and a value are dropped; ";" starts a
// comment line; "[name]" opens a section (text after "]" ignored); a key line is split at its first
// "="; a key before any section, or with an empty name, is no key; the first of a repeated key wins;
// a section exists when it holds a key. A value ends at a carriage return.
std::map<std::string, rules::Values> readSections(std::string_view text) {
    const auto trim = [](std::string_view t) {
        const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; };
        while (!t.empty() && blank(t.front())) t.remove_prefix(1);
        while (!t.empty() && blank(t.back())) t.remove_suffix(1);
        return t;
    };
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    std::map<std::string, rules::Values> sections;
    std::optional<std::string> current;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = trim(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
        if (line.empty() || line.front() == ';') continue;
        if (line.front() == '[') {
            if (const std::size_t close = line.find(']'); close != std::string_view::npos)
                current = lower(trim(line.substr(1, close - 1)));
            continue;
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos || !current || trim(line.substr(0, equals)).empty()) continue;
        std::string value(trim(line.substr(equals + 1)));
        value.resize(std::min(value.find('\r'), value.size()));
        while (!value.empty() && trim(value.substr(value.size() - 1)).empty()) value.pop_back();
        sections[*current].try_emplace(lower(trim(line.substr(0, equals))), value);
    }
    return sections;
}

// The program's test half and network half as the main window holds them.
struct Program {
    explicit Program(TExpressions& expressions)
        : global({}, "Software\\Fuzz\\global", &log), manager(log, hooks()), network(&log) {
        for (const auto& [id, name] : {std::pair<int32_t, const char*>{20, "Object Dictionary Scan"}, {30, "PDO Analysis"}}) {
            TestRegistration record;
            record.name = name;
            manager.AddTest(id, record);
        }
        for (const TimingTestKind kind : kTimingKinds) {
            engines.push_back(std::make_unique<TimingTestEngine>(
                kind, TimingTestEngine::Services{manager, log, expressions}, cycle));
            RegisterTimingTest(manager, *engines.back(), {});
        }
    }
    TestManagerHooks hooks() {
        TestManagerHooks h;
        h.log = [this] { return &log; };
        h.loadGlobalConfig = [this](IniFile& ini) { global.LoadSettings(ini); };
        h.saveGlobalConfig = [this](IniFile& ini) { return global.SaveSettings(ini); };
        return h;
    }
    // As the main window opens a configuration.
    bool open(const std::string& path, std::string& error) {
        if (!manager.LoadSettings(path, &error)) return false;
        network.LoadSettings(path);
        return true;
    }
    struct TestState {
        int32_t id;
        bool enabled;
        int32_t status;
    };
    std::vector<TestState> tests() {
        std::vector<TestState> out;
        TEST t;
        for (int32_t id = manager.GetFirstTest(t); id != 0; id = manager.GetNextTest(t))
            out.push_back({t.testid, t.enabled, t.status});
        return out;
    }

    TLog log;
    TGlobalTestConfig global;
    TTestManager manager;
    NoCycle cycle;
    std::vector<std::unique_ptr<TimingTestEngine>> engines;
    NetworkConfig network;
};

// Everything a configuration sets, read from the program's objects.
struct State {
    GLOBALCONFIG global;
    std::map<std::string, TimingTestConfig> timing;  // by section, in lower case
    rules::Order order;
    std::map<int32_t, int32_t> status;
    bool useNetDesc = false;
    std::string netDesc;
    int width = 0, height = 0;
    std::vector<rules::NodeRow> rows;
};

State stateOf(Program& p) {
    State s;
    (void)p.global.Get(s.global);
    for (const auto& engine : p.engines) engine->GetConfig(s.timing[lower(engine->Variant().displayName)]);
    for (const auto& t : p.tests()) {
        s.order.push_back({t.id, t.enabled});
        s.status[t.id] = t.status;
    }
    s.useNetDesc = p.network.useNetDesc;
    s.netDesc = p.network.netDesc;
    s.width = p.network.width;
    s.height = p.network.height;
    for (const NetworkConfigNode& r : p.network.rows())
        s.rows.push_back({r.nodeId, r.name, r.edsPath, r.simProduct, r.simSetupFile, r.simLibrary, r.simIO,
                          static_cast<int32_t>(r.useSimProduct)});
    return s;
}

// One setting outside the lists: its section and key, and its value as a number or a text.
struct Setting {
    std::string section, key;
    std::function<int64_t(const State&)> number;  // unset for a text
    std::function<std::string(const State&)> text;
    std::size_t textLimit = std::string::npos;      // a longer text is held cut to it
    bool byte = false;                               // a byte takes the number's low 8 bits
};

std::vector<Setting> settings() {
    std::vector<Setting> out;
    const auto number = [&out](std::string section, std::string key, std::function<int64_t(const State&)> get,
                               bool byte = false) {
        out.push_back({std::move(section), std::move(key), std::move(get), {}, std::string::npos, byte});
    };
    const auto text = [&out](std::string section, std::string key, std::function<std::string(const State&)> get,
                             std::size_t limit = std::string::npos) {
        out.push_back({std::move(section), std::move(key), {}, std::move(get), limit, false});
    };
    const std::string g = "global configuration";
    number(g, "configurenode", [](const State& s) { return s.global.configurenode; });
    text(g, "dcfpath", [](const State& s) { return s.global.dcfpath; });
    number(g, "maxbootuptime", [](const State& s) { return s.global.maxbootuptime; });
    number(g, "softnsm", [](const State& s) { return s.global.softnsm; });
    number(g, "softnsmnodeid", [](const State& s) { return s.global.softnsmnodeid; });
    const std::string n = kNetworkConfigSection;
    number(n, "usenetdesc", [](const State& s) { return s.useNetDesc; });
    text(n, "netdesc", [](const State& s) { return s.netDesc; });
    number(n, "width", [](const State& s) { return s.width; });
    number(n, "height", [](const State& s) { return s.height; });
    for (const TimingTestKind kind : kTimingKinds) {
        const TimingVariant& v = timingVariant(kind);
        const std::string t = lower(v.displayName);
        const auto field = [t](auto member) {
            return [t, member](const State& s) { return static_cast<int64_t>(s.timing.at(t).*member); };
        };
        const auto expression = [t](char (TimingTestConfig::*member)[kTimingExpressionSize]) {
            return [t, member](const State& s) { return std::string(s.timing.at(t).*member); };
        };
        number(t, "manual_enable", field(&TimingTestConfig::manual_enable));
        if (v.hasSync) number(t, "syncid", field(&TimingTestConfig::syncid));
        number(t, "alarm_enable", field(&TimingTestConfig::alarm_enable));
        number(t, "alarm_operation", field(&TimingTestConfig::alarm_operation));
        text(t, "alarm_expression", expression(&TimingTestConfig::alarm_expression), kTimingExpressionSize - 1);
        number(t, "ciatr308options", field(&TimingTestConfig::ciatr308options));
        number(t, "limit_enable", field(&TimingTestConfig::limit_enable));
        number(t, "limit_upperlimit", field(&TimingTestConfig::limit_upperlimit));
        number(t, "limit_lowerlimit", field(&TimingTestConfig::limit_lowerlimit));
        text(t, "limit_expression", expression(&TimingTestConfig::limit_expression), kTimingExpressionSize - 1);
        if (v.hasTransmissionType) number(t, "tpdotransmissiontype", field(&TimingTestConfig::tpdotransmissiontype), true);
        std::vector<std::pair<std::string, std::array<RPDOFrame, kTimingMaxPdos> TimingTestConfig::*>> frames;
        if (v.hasRpdo) frames.push_back({"rpdo", &TimingTestConfig::rpdo});
        if (v.isTurnaround) frames = {{"phase1rpdo", &TimingTestConfig::phase1rpdo}, {"phase2rpdo", &TimingTestConfig::phase2rpdo}};
        for (const auto& [prefix, member] : frames)
            for (std::size_t f = 0; f < kTimingMaxPdos; ++f) {
                const std::string name = prefix + std::to_string(f);
                number(t, name + "dlc", [t, member = member, f](const State& s) { return (s.timing.at(t).*member)[f].dlc; }, true);
                for (std::size_t d = 0; d < 8; ++d)
                    number(t, name + "data" + std::to_string(d),
                           [t, member = member, f, d](const State& s) { return (s.timing.at(t).*member)[f].data[d]; }, true);
            }
    }
    return out;
}

// The setting holds what the file's text says.
bool holdsTheFilesValue(const Setting& setting, const State& state, const std::string& given) {
    if (setting.text) {
        const std::string held = setting.text(state);
        if (given.size() <= setting.textLimit) return held == given;
        return held.size() <= setting.textLimit && held.size() + 4 > setting.textLimit && given.compare(0, held.size(), held) == 0;
    }
    const auto value = rules::integer(given);
    const int64_t held = setting.number(state);
    return value && (held == *value || (setting.byte && held == (*value & 0xFF)));
}

std::vector<uint32_t> periodsOf(const TimingTestConfig& c) {
    return {c.manualtime.begin(), c.manualtime.begin() + std::clamp(c.manualtestcycles, 0, kTimingMaxCycles)};
}

bool sameRows(const std::vector<rules::NodeRow>& given, const std::vector<rules::NodeRow>& held) {
    return given.size() == held.size() && std::equal(given.begin(), given.end(), held.begin(), [](const auto& x, const auto& y) {
               return x.nodeId == y.nodeId && rules::fitsField(x.name, y.name) && x.eds == y.eds &&
                      rules::fitsField(x.simProduct, y.simProduct) && x.setupFile == y.setupFile &&
                      x.simLibrary == y.simLibrary && x.simIO == y.simIO && x.useSimProduct == y.useSimProduct;
           });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::error_code ec;
    std::filesystem::remove_all(ostrel::fuzz::scratchRegistry(), ec);
    static TExpressions expressions;  // nothing carries over from one input to the next
    static const std::vector<Setting> all = settings();

    ostrel::fuzz::InputReader in(data, size);
    const std::size_t firstLength = in.byte() | (static_cast<std::size_t>(in.byte()) << 8);
    const std::string first = in.text(firstLength);
    const std::string text = in.rest();

    Program program(expressions);
    std::string error;
    (void)program.open(scratch().write("first.nbx", first), error);
    for (const auto& t : program.tests()) program.manager.SetTestStatus(t.id, PASSED);
    const State before = stateOf(program);
    const int32_t logFrom = program.log.GetLineCount();

    error.clear();
    const bool opened = program.open(scratch().write("checked.nbx", text), error);
    const State after = stateOf(program);
    const auto file = readSections(text);
    const auto section = [&file](const std::string& name) {
        const auto it = file.find(name);
        return it == file.end() ? rules::Values{} : it->second;
    };
    // A log line names the value (or, for a setting refused with others, its section). A refused list
    // is named with the value that kept it, which need not be the first the rules come to.
    const auto logged = [&](const std::string& where, const std::string& key, bool both = false) {
        for (int32_t i = logFrom; i < program.log.GetLineCount(); ++i) {
            const std::string line = lower(program.log.GetLine(i));
            const bool names = !key.empty() && line.find(key) != std::string::npos;
            const bool place = !where.empty() && line.find("[" + where + "]") != std::string::npos;
            if (both ? names && place : names || place) return true;
        }
        return false;
    };

    if (!opened) {
        FUZZ_CHECK(!error.empty(), "a refused file gave no reason");
        for (const Setting& s : all)
            FUZZ_CHECK(s.text ? s.text(after) == s.text(before) : s.number(after) == s.number(before),
                       "a refused file changed [%s] %s", s.section.c_str(), s.key.c_str());
        FUZZ_CHECK(after.order == before.order && after.status == before.status, "a refused file changed the test list");
        FUZZ_CHECK(sameRows(before.rows, after.rows), "a refused file changed the node table");
        return 0;
    }

    // Every setting outside the lists: the file's value, or as it was and said so.
    for (const Setting& s : all) {
        const auto given = rules::find(section(s.section), s.key);
        const bool same = s.text ? s.text(after) == s.text(before) : s.number(after) == s.number(before);
        if (given && holdsTheFilesValue(s, after, *given)) continue;
        FUZZ_CHECK(same, "[%s] %s changed, and the file says %s", s.section.c_str(), s.key.c_str(),
                   given ? given->c_str() : "nothing");
        FUZZ_CHECK(!given || logged(s.section, s.key), "[%s] %s=%s was not taken and the log does not say so",
                   s.section.c_str(), s.key.c_str(), given->c_str());
    }

    // The order and the enabled flags of the tests.
    const auto order = rules::testOrder(before.order, section("test manager"), true);
    FUZZ_CHECK(after.order == order.list.value_or(before.order), "the test order is not the one the file gives");
    FUZZ_CHECK(!order.refused() || logged("", "the test order stays"), "the test order was refused (%s) without a word",
               order.refusedKey.c_str());

    // The node table.
    const auto table = rules::nodeTable(section(kNetworkConfigSection), true);
    FUZZ_CHECK(sameRows(table.list.value_or(before.rows), after.rows), "the node table is not the one the file gives");
    FUZZ_CHECK(!table.refused() || logged("", "the node table stays"), "the node table was refused (%s) without a word",
               table.refusedKey.c_str());

    // Each timing test's periods; a test whose settings all stay keeps its result.
    for (const TimingTestKind kind : kTimingKinds) {
        const TimingVariant& v = timingVariant(kind);
        const std::string name = lower(v.displayName);
        const TimingTestConfig &was = before.timing.at(name), &now = after.timing.at(name);
        const bool settingsStay = std::all_of(all.begin(), all.end(), [&](const Setting& s) {
            return s.section != name || (s.text ? s.text(after) == s.text(before) : s.number(after) == s.number(before));
        });
        const auto periods = rules::periods(periodsOf(was), section(name),
                                            timingRule(kind, TimingValue::Period).max);
        // The page may refuse a test's settings together: then all of them stay, and the log says so.
        const bool keptWhole = settingsStay && periodsOf(now) == periodsOf(was) && logged(name, "");
        FUZZ_CHECK(periodsOf(now) == periods.list.value_or(periodsOf(was)) || keptWhole,
                   "the periods of [%s] are not the ones the file gives", v.displayName);
        FUZZ_CHECK(!periods.refused() || logged(name, "the list of periods stays", true),
                   "the periods of [%s] were refused (%s) without a word",
                   v.displayName, periods.refusedKey.c_str());
        if (settingsStay && periodsOf(now) == periodsOf(was))
            FUZZ_CHECK(after.status.at(v.testNumber) == PASSED, "the result of %s went, although its settings stayed",
                       v.displayName);
    }
    return 0;
}
