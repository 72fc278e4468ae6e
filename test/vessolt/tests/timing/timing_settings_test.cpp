// Settings of the timing tests in real INI files and the real registry store.
#include "timing_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fstream>
#include <map>

#include "expressions/expressions.h"
#include "network/network_config.h"
#include "platform/ini.h"
#include "platform/registry.h"
#include "services/log.h"
#include "testing/global_test_config.h"
#include "testing/test_manager.h"
#include "timing_engine.h"
#include "timing_registration.h"

namespace ostrel::vessolt {
namespace {

// Fixture giving each test process its own temporary directory, named with the process id so that
// parallel runs do not share files. OSTREL_REGISTRY_DIR is pointed at a subdirectory of it, so
// TearDown's removal takes that subdirectory with the INI files.
class TimingSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // create_directories also creates missing parents, and it does not fail when the directory
        // is already there.
        dir_ = std::filesystem::temp_directory_path() / ("timing_settings_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        ::setenv("OSTREL_REGISTRY_DIR", (dir_ / "registry").c_str(), 1);
    }
    // remove_all deletes the whole tree, including the registry subdirectory, so nothing written
    // by one test is left for the next.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Builds the reference configuration that every test starts from or compares against. Later
    // tests rely on its exact numbers as the "kept" values: period 0 is 20, syncid is 0x100, the
    // limits are 300 and 7, and the transmission type is 254.
    static TimingTestConfig sample() {
        TimingTestConfig c;
        c.manual_enable = 1;
        c.manualtestcycles = 2;
        c.manualtime[0] = 20;
        c.manualtime[1] = 7000;
        c.syncid = 0x100;
        c.alarm_enable = 1;
        c.alarm_operation = 2;
        setTimingExpression(c.alarm_expression, "tpdodev > 10");
        c.ciatr308options = 5;
        c.limit_enable = 1;
        c.limit_upperlimit = 300;
        c.limit_lowerlimit = 7;
        setTimingExpression(c.limit_expression, "tpdoave <= 137");
        c.tpdotransmissiontype = 254;
        // Each of the three frame arrays gets per-index values so that frames can be told apart
        // after a round trip. For example, frame 3 gets dlc 3 and data[7] 0xF3.
        for (auto* frames : {&c.rpdo, &c.phase1rpdo, &c.phase2rpdo})
            for (size_t n = 0; n < frames->size(); ++n) {
                (*frames)[n].dlc = static_cast<uint8_t>(n);
                (*frames)[n].data[7] = static_cast<uint8_t>(0xF0 + n);
            }
        return c;
    }

    // Root of this test's files; it is set in SetUp and removed in TearDown.
    std::filesystem::path dir_;
};

// Compares the fields that every variant stores. The variant-specific fields are compared only
// when the variant's flags say it stores them: syncid with hasSync, the transmission type with
// hasTransmissionType, RPDO bytes with hasRpdo, and phase-2 frame lengths with isTurnaround.
void expectSettingsEqual(const TimingVariant& v, const TimingTestConfig& a, const TimingTestConfig& b) {
    EXPECT_EQ(a.manual_enable, b.manual_enable);
    EXPECT_EQ(a.manualtestcycles, b.manualtestcycles);
    EXPECT_EQ(a.manualtime, b.manualtime);
    EXPECT_STREQ(a.alarm_expression, b.alarm_expression);
    EXPECT_STREQ(a.limit_expression, b.limit_expression);
    EXPECT_EQ(a.alarm_operation, b.alarm_operation);
    EXPECT_EQ(a.ciatr308options, b.ciatr308options);
    EXPECT_EQ(a.limit_upperlimit, b.limit_upperlimit);
    EXPECT_EQ(a.limit_lowerlimit, b.limit_lowerlimit);
    if (v.hasSync) {
        EXPECT_EQ(a.syncid, b.syncid);
    }
    if (v.hasTransmissionType) {
        EXPECT_EQ(a.tpdotransmissiontype, b.tpdotransmissiontype);
    }
    // Only the first eight frames of each array are checked, and only one field per frame, which
    // is enough to catch swapped or lost frames.
    for (size_t n = 0; n < 8; ++n) {
        if (v.hasRpdo) {
            EXPECT_EQ(a.rpdo[n].data[7], b.rpdo[n].data[7]);
        }
        if (v.isTurnaround) {
            EXPECT_EQ(a.phase2rpdo[n].dlc, b.phase2rpdo[n].dlc);
        }
    }
}

// Joins names with a comma after each one, giving "a,b," for {a, b} and "" for none. Every name
// then ends in a comma, so find() on a joined run matches whole adjacent names only.
std::string keyList(const std::vector<std::string>& keys) {
    std::string s;
    for (const auto& k : keys)
        s += k + ",";
    return s;
}

// For each of the five variants, the test writes the sample to a real INI file, reads it back from
// disk, and checks the values and the exact key order. It then does the same through the registry
// store, with a window placement added.
TEST_F(TimingSettingsTest, EveryTestRoundTripsItsKeysInOrder) {
    // Expected runs of keys, each name followed by a comma as keyList produces them. The frames
    // run covers all of RPDO 0 and the start of RPDO 1.
    const std::string head = "manualtestcycles,manualtime0,manualtime1,manual_enable,";
    const std::string alarm = "alarm_enable,alarm_operation,alarm_expression,ciatr308options,";
    const std::string limit = "limit_enable,limit_upperlimit,limit_lowerlimit,limit_expression,";
    const std::string frames = "rpdo0dlc,rpdo0data0,rpdo0data1,rpdo0data2,rpdo0data3,rpdo0data4,rpdo0data5,"
                               "rpdo0data6,rpdo0data7,rpdo1dlc,";
    for (auto kind : {TimingTestKind::TPDOSync, TimingTestKind::TPDOSyncRPDOs, TimingTestKind::TPDOEvent,
                      TimingTestKind::TPDOEventRPDOs, TimingTestKind::PDOTurnaround}) {
        const TimingVariant& v = timingVariant(kind);
        SCOPED_TRACE(v.displayName);
        // Separate IniFile objects for writing and reading, so the values checked come from the
        // saved file and not from memory.
        platform::IniFile file((dir_ / "t.ini").string());
        saveTimingTestConfig(v, sample(), file);
        ASSERT_TRUE(file.save());
        platform::IniFile read((dir_ / "t.ini").string());
        ASSERT_TRUE(read.load());
        TimingTestConfig back;
        // A null log means refusals during this load are not recorded anywhere.
        loadTimingTestConfig(v, back, read, nullptr);
        expectSettingsEqual(v, sample(), back);
        // Loading also fills the active list: the count of 2 becomes activecycles, and period 1
        // (7000) appears in time[1].
        EXPECT_EQ(back.activecycles, 2);
        EXPECT_EQ(back.time[1], 7000u);

        // The keys are listed in file order under the section named after the variant's display
        // name.
        const std::string keys = keyList(read.keys(v.displayName));
        switch (kind) {
        case TimingTestKind::TPDOSync:
            EXPECT_EQ(keys, head + "syncid," + alarm + limit);
            break;
        case TimingTestKind::TPDOSyncRPDOs:
            // A find() result of 0 means the text is a prefix, so the frames must follow the
            // header (and syncid) immediately. The second check pins the end of the frames, just
            // before the alarm group.
            EXPECT_EQ(keys.find(head + "syncid," + frames), 0u);
            EXPECT_NE(keys.find("rpdo7data7," + alarm + limit), std::string::npos);
            break;
        case TimingTestKind::TPDOEvent:
            EXPECT_EQ(keys, head + alarm + limit + "tpdotransmissiontype,");
            break;
        case TimingTestKind::TPDOEventRPDOs:
            EXPECT_EQ(keys.find(head + frames), 0u);
            EXPECT_NE(keys.find("rpdo7data7," + alarm + limit + "tpdotransmissiontype,"), std::string::npos);
            break;
        // In the Turnaround variant, phase-1 frames follow the alarm group, phase-2 frames follow
        // phase 1, and the limit group and transmission type come last.
        case TimingTestKind::PDOTurnaround:
            EXPECT_NE(keys.find(alarm + "phase1rpdo0dlc,"), std::string::npos);
            EXPECT_NE(keys.find("phase1rpdo0data7,phase2rpdo0dlc,"), std::string::npos);
            EXPECT_NE(keys.find("phase2rpdo7data7," + limit + "tpdotransmissiontype,"), std::string::npos);
            break;
        }

        // The registry: the same values, then the window's keys.
        WindowPlacement window{0, 10, 20, 640, 480};
        ASSERT_TRUE(saveTimingSettings(v, sample(), window));
        TimingTestConfig fromRegistry;
        // The load returns the window placement stored alongside the settings; its width must come
        // back as the 640 that was saved.
        const WindowPlacement placed = loadTimingSettings(v, fromRegistry, nullptr);
        expectSettingsEqual(v, sample(), fromRegistry);
        EXPECT_EQ(placed.width, 640);
        // Value names are read in the order the registry key lists them, to check the layout of
        // the registry store, which differs from the INI file.
        auto key = platform::RegistryKey::open(platform::RegistryRoot::CurrentUser, timingRegistryPath(v));
        ASSERT_TRUE(key);
        std::vector<std::string> names;
        for (const auto& value : key->values())
            names.push_back(value.name);
        const std::string order = keyList(names);
        const std::string windowKeys = "windowstate,top,left,width,height,";
        // In the registry, TPDO Event stores its transmission type after the window keys. The RPDO
        // and Turnaround variants store it right after the limit group, before their frames.
        if (kind == TimingTestKind::TPDOEvent) {
            EXPECT_EQ(order, head + alarm + limit + windowKeys + "tpdotransmissiontype,");
        } else if (kind == TimingTestKind::TPDOEventRPDOs) {
            EXPECT_NE(order.find(limit + "tpdotransmissiontype,rpdo0dlc,"), std::string::npos);
        } else if (kind == TimingTestKind::PDOTurnaround) {
            EXPECT_NE(order.find(limit + "tpdotransmissiontype,phase1rpdo0dlc,"), std::string::npos);
        }
        // The window keys must be the last block, except for TPDO Event, where
        // "tpdotransmissiontype," (20 letters plus the comma, so 21 characters) follows them. That
        // is why the start is moved back by 21 for that kind.
        EXPECT_EQ(order.substr(order.size() - windowKeys.size() - (kind == TimingTestKind::TPDOEvent ? 21 : 0),
                               windowKeys.size()),
                  windowKeys);
    }
}

// Checks that loaders refuse or bound out-of-range, oversized, empty and malformed values, in an
// in-memory INI and in the registry.
TEST_F(TimingSettingsTest, LoadersBoundWhatTheyRead) {
    const TimingVariant& v = timingVariant(TimingTestKind::TPDOEvent);
    platform::IniFile file;
    // A 320-character expression, longer than the loader keeps: only its first 299 characters
    // survive.
    const std::string long320(320, 'x');
    file.loadFromString("[TPDO Event]\nmanualtestcycles=3\nmanualtime0=1\nmanualtime1=2\nmanualtime2=3\n"
                        "manualtime3=4\nmanualtime4=5\nmanual_enable=1\ntpdotransmissiontype=-1\n"
                        "alarm_expression=" + long320 + "\nlimit_expression=\nlimit_upperlimit=\n"
                        "limit_lowerlimit=junk\n");
    // The test starts from the sample, so any refused or kept value shows up as the sample's
    // number (300, 7, 254).
    TimingTestConfig c = sample();
    loadTimingTestConfig(v, c, file, nullptr);
    // A count of 3 means only manualtime0 to manualtime2 are read. manualtime3 and manualtime4 are
    // present in the file but ignored.
    EXPECT_EQ(c.manualtestcycles, 3);
    EXPECT_EQ(c.manualtime[2], 3u);
    EXPECT_EQ(c.manualtime[3], 0u);  // keys beyond the count are ignored
    EXPECT_EQ(c.activecycles, 3);
    EXPECT_EQ(c.tpdotransmissiontype, 254);  // -1 is no item of the page's list
    EXPECT_EQ(std::string(c.alarm_expression), long320.substr(0, 299));
    EXPECT_STREQ(c.limit_expression, "");      // an empty text clears
    // Empty and non-numeric integers leave the field as it was, whereas an empty expression is
    // taken and clears the text.
    EXPECT_EQ(c.limit_upperlimit, 300u);       // an empty integer keeps
    EXPECT_EQ(c.limit_lowerlimit, 7u);

    // Saving back writes only as many periods as the count, so the ignored manualtime3 does not
    // reappear in the file.
    platform::IniFile rewritten;
    saveTimingTestConfig(v, c, rewritten);
    EXPECT_FALSE(rewritten.keyExists("TPDO Event", "manualtime3"));

    // A character that would straddle the cut is left out whole.
    std::string utf8(298, 'a');
    // 298 single-byte characters plus one two-byte UTF-8 sequence make 300 bytes. Cutting at 299
    // would split the sequence, so both of its bytes are dropped, leaving exactly the 298 'a's.
    utf8 += "\xC3\xA9";
    setTimingExpression(c.alarm_expression, utf8.c_str());
    EXPECT_EQ(std::string(c.alarm_expression), std::string(298, 'a'));

    // Counts and frame lengths beyond the page's are refused; a registry value of another type is
    // missing.
    file.loadFromString("[TPDO Event + RPDOs]\nmanualtestcycles=99\nrpdo2dlc=200\n");
    loadTimingTestConfig(timingVariant(TimingTestKind::TPDOEventRPDOs), c, file, nullptr);
    EXPECT_EQ(c.manualtestcycles, 3);
    EXPECT_EQ(c.rpdo[2].dlc, 2);
    // limit_upperlimit is written as a string where an integer is expected, so it counts as
    // missing and stays 300. manualtime0 is written without a manualtestcycles value, so it is not
    // read and period 0 stays 20.
    auto key = platform::RegistryKey::create(platform::RegistryRoot::CurrentUser, timingRegistryPath(v));
    ASSERT_TRUE(key);
    key->writeString("limit_upperlimit", "500");
    key->writeInteger("manualtime0", 77);  // no count: not read
    TimingTestConfig r = sample();
    loadTimingSettings(v, r, nullptr);
    EXPECT_EQ(r.limit_upperlimit, 300u);
    EXPECT_EQ(r.manualtime[0], 20u);
}

// What a store holds and the program refused (the periods, or the settings as a whole when the page
// would refuse them together) stays in that store, at exit and when the configuration is saved back,
// until the user changes the test's settings; the window's place is stored all the same.
TEST_F(TimingSettingsTest, RefusedSettingsStayInTheirStoreUntilChanged) {
    // A driver whose cycles do nothing and report kCycleOk; the engine needs one, but no test is
    // run here.
    struct NoCycles : TimingCycleDriver {
        int RunCycle(int, TimingCycleHost&) override { return kCycleOk; }
    } noCycles;
    TExpressions expressions;
    const TimingVariant& sync = timingVariant(TimingTestKind::TPDOSync);
    // The registry path for TPDO Sync, spelled out so the test can seed values and read them back
    // directly.
    const std::string path = std::string("\\Software\\Ostrel\\CANopen Norbix Eval\\") + sync.displayName;
    // One expected stored value. registry selects which store is read; kept is the value after a
    // run without user changes, and changed is the value after period 0 was edited.
    struct Expected {
        bool registry;
        const char* key;
        const char* kept;     // while the user changed nothing
        const char* changed;  // after the user changed a period
    };
    // One scenario: the registry values seeded before the run, the INI section written to the
    // configuration file, the per-key expectations, and any refusal messages the log must contain.
    struct Row {
        const char* what;
        std::vector<std::pair<const char*, platform::RegistryValue>> registry;
        std::string section;
        std::vector<Expected> expected;
        std::vector<std::string> logged;  // the page's messages, when it refuses the settings whole
    };
    // These helpers fill only the type and payload of a RegistryValue; the name is passed
    // separately when writing.
    const auto number = [](int32_t v) { return platform::RegistryValue{"", platform::RegistryType::Integer, v, "", {}}; };
    const auto text = [](const char* t) { return platform::RegistryValue{"", platform::RegistryType::String, 0, t, {}}; };
    // In the first row, period 0 in the registry and period 1 in the file are refused, so both
    // stay as stored until the edit makes the engine write its own list. In the second row, the
    // registry holds an alarm without an expression and the file holds a range whose upper limit
    // is below its lower one, so both sets are refused whole.
    const std::vector<Row> rows = {
        {"a period the page refuses",
         {{"manualtestcycles", number(2)}, {"manualtime0", number(0)}, {"manualtime1", number(30)}},
         "[TPDO Sync]\nmanualtestcycles=3\nmanualtime0=40\nmanualtime1=x\n",
         {{true, "manualtime0", "0", "60"}, {false, "manualtime1", "x", "250"}, {false, "manualtestcycles", "3", "5"}},
         {}},
        // An alarm needs an expression while the manual test runs; a search range ends above its start.
        {"settings the page refuses together",
         {{"alarm_enable", number(1)}, {"alarm_expression", text("")}, {"syncid", number(0x100)}},
         "[TPDO Sync]\nlimit_enable=1\nlimit_expression=tpdoave < 5\nlimit_upperlimit=50\nlimit_lowerlimit=100\n",
         {{true, "syncid", "256", "128"},
          {true, "alarm_enable", "1", "0"},
          {true, "windowstate", "0", "0"},
          {false, "limit_upperlimit", "50", "200"},
          {false, "manualtestcycles", "", "5"}},
         {"You must enter an alarm expression",
          "The upper test range limit must be greater than the lower test range limit"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The key is removed first, so values seeded for an earlier row cannot leak into this one.
        platform::RegistryKey::remove(platform::RegistryRoot::CurrentUser, path);
        {
            // The key lives in its own block and is flushed, so the seeded values are written out
            // before the engine reads the same path.
            auto key = platform::RegistryKey::create(platform::RegistryRoot::CurrentUser, path);
            ASSERT_TRUE(key);
            for (const auto& [name, value] : row.registry)
                value.type == platform::RegistryType::Integer ? key->writeInteger(name, value.integer)
                                                              : key->writeString(name, value.text);
            ASSERT_TRUE(key->flush());
        }
        const std::string file = (dir_ / "refused.nbx").string();
        // The temporary stream writes the section and is closed at the end of the statement,
        // before the engine loads the file.
        std::ofstream(file) << row.section;
        // Each row runs twice against the same stores. The unchanged pass must leave them as
        // seeded, so the changed pass starts from the same input.
        for (const bool change : {false, true}) {
            SCOPED_TRACE(change ? "changed" : "unchanged");
            TLog log;
            TTestManager manager(log);
            {
                // The engine lives only inside this block, so everything it writes at destruction
                // is done before the stores are inspected. The calls follow the program's order:
                // InitSettings, loading the configuration, an optional edit, saving the
                // configuration back, then SaveSettings as at exit.
                TimingTestEngine engine(TimingTestKind::TPDOSync, {manager, log, expressions}, noCycles);
                (void)engine.InitSettings();
                platform::IniFile ini(file);
                ASSERT_TRUE(ini.load());
                engine.LoadTestConfig(ini);
                if (change)
                    engine.WithRecord([](TimingTestConfig& r) { r.manualtime[0] = 60; });
                engine.SaveTestConfig(ini);
                ASSERT_TRUE(ini.save());
                engine.SaveSettings({});
            }
            auto key = platform::RegistryKey::open(platform::RegistryRoot::CurrentUser, path);
            ASSERT_TRUE(key);
            platform::IniFile saved(file);
            ASSERT_TRUE(saved.load());
            for (const Expected& e : row.expected) {
                const auto value = key->readValue(e.key);
                // File expectations read the INI string; registry expectations read the value as
                // decimal text when it is an integer and as the raw text otherwise, or "" when it
                // is absent. For example, syncid 0x100 reads as "256".
                const std::string stored =
                    !e.registry ? saved.readString(sync.displayName, e.key)
                    : !value    ? ""
                    : value->type == platform::RegistryType::Integer ? std::to_string(value->integer)
                                                                     : value->text;
                EXPECT_EQ(stored, change ? e.changed : e.kept) << e.key;
            }
            // Each expected page message must appear inside the full refusal sentence on some log
            // line; other lines may appear around it.
            const std::vector<std::string> lines = log.GetLinesFrom(0);
            for (const std::string& message : row.logged)
                EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                    return line.find("the settings were not loaded (the settings page says: " + message + ")") !=
                           std::string::npos;
                })) << message;
        }
    }
}

// A text with a NUL byte cannot be held whole (an expression would end there, a path name another
// file): it is refused with its line, and a blank value is a value.
TEST_F(TimingSettingsTest, TextsWithANulByteAreRefusedAndBlankOnesTaken) {
    // The s suffix makes a std::string literal, so the embedded NUL bytes stay in the text. A
    // plain string literal would end at the first NUL.
    platform::IniFile file;
    using namespace std::string_literals;
    file.loadFromString("[TPDO Sync]\nalarm_expression=abc\0def\nlimit_expression=\n[Global Configuration]\n"
                        "dcfpath=a.dcf\0b\n[networkconfig]\nnetdesc=n\0.cxl\ntotalnodes=0\n"s);
    TLog log;
    TimingTestConfig c = sample();
    // The alarm expression with a NUL is refused and keeps the sample's text. The blank limit
    // expression is taken and clears the field.
    loadTimingTestConfig(timingVariant(TimingTestKind::TPDOSync), c, file, &log);
    EXPECT_STREQ(c.alarm_expression, sample().alarm_expression);
    EXPECT_STREQ(c.limit_expression, "");
    // ReadIni still reports success when one value is refused; the refused dcfpath is not taken,
    // and the global settings read back with an empty dcfpath.
    TGlobalTestConfig global({}, "Software\\Ostrel\\Test\\global", &log);
    EXPECT_TRUE(global.ReadIni(file));
    GLOBALCONFIG g;
    EXPECT_EQ(global.Get(g), TGlobalTestConfig::Access::Done);
    EXPECT_EQ(g.dcfpath, "");
    // The network settings load only from a path, so the same text is written to a file first. The
    // refused netdesc leaves the name set beforehand.
    const std::string configuration = (dir_ / "nul.nbx").string();
    std::ofstream(configuration) << file.toString();
    NetworkConfig network(&log);
    network.netDesc = "kept.cxl";
    EXPECT_TRUE(network.LoadSettings(configuration));
    EXPECT_EQ(network.netDesc, "kept.cxl");
    // Exactly three warnings, one per text holding a NUL, in load order; the blank value produces
    // none.
    EXPECT_EQ(log.GetLinesFrom(0),
              (std::vector<std::string>{"Warning: [TPDO Sync] alarm_expression holds a NUL byte and was not loaded",
                                        "Warning: [Global Configuration] dcfpath holds a NUL byte and was not loaded",
                                        "Warning: [networkconfig] netdesc holds a NUL byte and was not loaded"}));
}

// A value the settings page would refuse is not loaded from either store: the field keeps what it
// held and one log line names where, the key and the value.
TEST_F(TimingSettingsTest, ValuesThePageWouldRefuseAreNotLoaded) {
    using Field = std::function<int64_t(const TimingTestConfig&, const GLOBALCONFIG&)>;
    // One refusal case: the section or registry leaf, the store used, the values supplied, the
    // field to inspect, its expected value afterwards, and the single warning expected (empty for
    // none).
    struct Row {
        const char* test;  // display name; "Global Configuration" for the global settings
        bool registry;
        std::vector<std::pair<const char*, const char*>> values;
        Field field;
        int64_t expected;
        std::string logged;  // the line, from the store's name on
    };
    const std::string sync = "[TPDO Sync] ";
    const std::string syncKey = "Registry key Software\\Ostrel\\CANopen Norbix Eval\\TPDO Sync: ";
    const auto period0 = [](const TimingTestConfig& c, const GLOBALCONFIG&) { return c.manualtime[0]; };
    const auto count = [](const TimingTestConfig& c, const GLOBALCONFIG&) { return c.manualtestcycles; };
    const std::string periods = ": the list of periods stays as it was";
    // Rows cover periods out of range for each variant's own bounds (Sync and Turnaround differ),
    // a syncid above its range, a data byte above 255, an unlisted transmission type, a count
    // above 40, and a count with a period missing beyond the test's list of 2. A count of 2 with
    // period 1 missing is accepted without a warning, because the test's own period 1 fills that
    // place.
    const std::vector<Row> rows = {
        {"TPDO Sync", false, {{"manualtestcycles", "1"}, {"manualtime0", "0"}}, period0, 20,
         sync + "manualtime0=0 was not loaded (the settings page accepts 1 to 104857)" + periods},
        {"TPDO Sync", true, {{"manualtestcycles", "1"}, {"manualtime0", "0"}}, period0, 20,
         syncKey + "manualtime0=0 was not loaded (the settings page accepts 1 to 104857)" + periods},
        {"TPDO Sync", false, {{"manualtestcycles", "1"}, {"manualtime0", "99999999999"}}, period0, 20,
         sync + "manualtime0=99999999999 was not loaded (the settings page accepts 1 to 104857)" + periods},
        {"PDO Turnaround", true, {{"manualtestcycles", "1"}, {"manualtime0", "60000"}}, period0, 20,
         "Registry key Software\\Ostrel\\CANopen Norbix Eval\\PDO Turnaround: manualtime0=60000 was not loaded "
         "(the settings page accepts 1 to 52428)" + periods},
        {"TPDO Sync", false, {{"syncid", "0x12345678"}}, [](const auto& c, const auto&) { return c.syncid; }, 0x100,
         sync + "syncid=0x12345678 was not loaded (the settings page accepts 1 to 2047)"},
        {"TPDO Sync + RPDOs", false, {{"rpdo0data0", "300"}},
         [](const auto& c, const auto&) { return c.rpdo[0].data[0]; }, 0,
         "[TPDO Sync + RPDOs] rpdo0data0=300 was not loaded (the settings page accepts 0 to 255)"},
        {"TPDO Event", false, {{"tpdotransmissiontype", "100"}},
         [](const auto& c, const auto&) { return c.tpdotransmissiontype; }, 254,
         "[TPDO Event] tpdotransmissiontype=100 was not loaded (the settings page accepts 0, 254 or 255)"},
        // A refused count, or one without its periods, keeps the list in use.
        {"TPDO Sync", false, {{"manualtestcycles", "41"}}, count, 2,
         sync + "manualtestcycles=41 was not loaded (the settings page accepts 0 to 40)" + periods},
        // A missing period keeps the test's own in that place; beyond its own list there is none.
        {"TPDO Sync", false, {{"manualtestcycles", "3"}}, count, 2, sync + "manualtime2 is missing" + periods},
        {"TPDO Sync", false, {{"manualtestcycles", "2"}, {"manualtime0", "30"}}, period0, 30, ""},
        {"Global Configuration", false, {{"maxbootuptime", "5"}},
         [](const auto&, const auto& g) { return g.maxbootuptime; }, 3000,
         "[Global Configuration] maxbootuptime=5 was not loaded (the settings page accepts 10 to 2147483647)"},
        {"global", true, {{"softnsmnodeid", "200"}}, [](const auto&, const auto& g) { return g.softnsmnodeid; },
         0x7F,
         "Registry key Software\\Ostrel\\Test\\global: softnsmnodeid=200 was not loaded (the settings page accepts "
         "1 to 127 (0x01 to 0x7F))"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.test) + (row.registry ? " registry" : " file"));
        // "Global Configuration" is the INI section and "global" is the leaf of the global
        // registry key; both are handled by TGlobalTestConfig.
        const bool global = std::string(row.test) == "Global Configuration" || std::string(row.test) == "global";
        const std::string globalKey = "Software\\Ostrel\\Test\\global";
        const std::string path = global ? globalKey : std::string("\\Software\\Ostrel\\CANopen Norbix Eval\\") + row.test;
        platform::IniFile file;
        std::string text = "[" + std::string(row.test) + "]\n";
        for (const auto& [key, value] : row.values)
            text += std::string(key) + "=" + value + "\n";
        file.loadFromString(text);
        // Registry rows write each value as an integer, parsed with the same parser as INI
        // integers; every registry row in the table holds a number that parses.
        if (row.registry) {
            auto key = platform::RegistryKey::create(platform::RegistryRoot::CurrentUser, path);
            ASSERT_TRUE(key);
            for (const auto& [name, value] : row.values)
                key->writeInteger(name, *platform::parseIniInteger(value));
        }
        TLog log;
        TimingTestConfig c = sample();
        GLOBALCONFIG g;
        // For registry rows, the short-circuit skips ReadIni, so only the registry key can supply
        // the value.
        if (global) {
            TGlobalTestConfig config({}, globalKey, &log);
            EXPECT_TRUE(row.registry || config.ReadIni(file));
            EXPECT_EQ(config.Get(g), TGlobalTestConfig::Access::Done);
        } else {
            // The row's display name selects the variant; no row names TPDO Event + RPDOs, so that
            // variant is not in the list.
            for (auto kind : {TimingTestKind::TPDOSync, TimingTestKind::TPDOSyncRPDOs, TimingTestKind::TPDOEvent,
                              TimingTestKind::PDOTurnaround})
                if (std::string(timingVariant(kind).displayName) == row.test) {
                    if (row.registry)
                        loadTimingSettings(timingVariant(kind), c, &log);
                    else
                        loadTimingTestConfig(timingVariant(kind), c, file, &log);
                }
        }
        // The field must be the row's expectation: the sample's value when refused, the file's
        // value when taken.
        EXPECT_EQ(row.field(c, g), row.expected);
        // A refusal writes exactly one line, whatever the number of keys involved; an accepted row
        // expects no line at all and an empty first line.
        EXPECT_EQ(log.GetLineCount(), row.logged.empty() ? 0 : 1);
        EXPECT_EQ(log.GetLine(0), row.logged.empty() ? "" : "Warning: " + row.logged);
        // The key is removed so the next row starts without it.
        platform::RegistryKey::remove(platform::RegistryRoot::CurrentUser, path);
    }
}

// The program's configuration (global settings, the five timing tests, the two other tests, the
// order and the network) saved by the real code, then opened again with each value in turn absent,
// empty, not a number, negative and huge, and cut after each line and each "=". After every open a
// setting is the file's or the one it had; a refused one is named in the log; a test whose settings
// stay keeps its results and its status.
TEST_F(TimingSettingsTest, OpeningADamagedConfigurationTakesValuesWholeOrNotAtAll) {
    // A driver whose cycles do nothing; only the settings are exercised here.
    struct NoCycles : TimingCycleDriver {
        int RunCycle(int, TimingCycleHost&) override { return kCycleOk; }
    } noCycles;
    TLog log;
    TExpressions expressions;
    // The manager's save and load hooks forward the Global Configuration section to this object,
    // so saving or opening a configuration through the manager covers the global settings too.
    TGlobalTestConfig global({}, "Software\\Ostrel\\Test\\global", &log);
    TTestManager manager(log, {.saveGlobalConfig = [&](platform::IniFile& f) { return global.SaveSettings(f); },
                               .loadGlobalConfig = [&](platform::IniFile& f) { global.LoadSettings(f); }});
    NetworkConfig network(&log);
    // Two more tests with ids 20 and 30, whose save and load callbacks do nothing, so the file
    // holds only their place in the order.
    for (int32_t id : {20, 30})  // they keep nothing in a configuration file
        manager.AddTest(id, {.name = std::to_string(id), .SaveSettings = [](auto&) {}, .LoadSettings = [](auto&) {}});
    std::vector<std::unique_ptr<TimingTestEngine>> engines;
    // One engine per kind, 0 to 4, each registered with the manager. unique_ptr keeps each engine
    // at a fixed address while the vector grows.
    for (int kind = 0; kind < 5; ++kind) {
        engines.push_back(std::make_unique<TimingTestEngine>(
            TimingTestKind(kind), TimingTestEngine::Services{manager, log, expressions}, noCycles));
        RegisterTimingTest(manager, *engines.back(), {});
    }
    // Two states that differ in every setting: the first is saved and damaged, the second opens it.
    const auto setState = [&](uint32_t v) {
        (void)global.Set({v == 0, "dcf" + std::to_string(v), int32_t(3000 + v), v == 0, uint8_t(0x40 + v)}, nullptr);
        for (auto& engine : engines) {
            TimingTestConfig c = sample();
            c.manual_enable = c.alarm_enable = c.limit_enable = int32_t(1 - v);
            c.manualtestcycles = int32_t(3 - v);
            c.manualtime[2] = 50 + v, c.syncid += v, c.alarm_operation -= v, c.ciatr308options += v;
            c.limit_upperlimit += v, c.limit_lowerlimit += v, c.tpdotransmissiontype = v ? 255 : 254;
            setTimingExpression(c.alarm_expression, v ? "tpdodev > 11" : "tpdodev > 10");
            setTimingExpression(c.limit_expression, v ? "tpdoave <= 138" : "tpdoave <= 137");
            for (auto* frames : {&c.rpdo, &c.phase1rpdo, &c.phase2rpdo})
                for (RPDOFrame& f : *frames)
                    for (uint8_t* byte : {&f.dlc, f.data, f.data + 1, f.data + 2, f.data + 3, f.data + 4, f.data + 5,
                                          f.data + 6, f.data + 7})
                        *byte = uint8_t(*byte + v);
            engine->SetConfig(c);
        }
        // The node table is rebuilt with one node whose fields depend on v, so the table differs
        // between the states too.
        network.DeleteAll();
        network.useNetDesc = v == 0;
        network.netDesc = "net" + std::to_string(v);
        network.width = int(700 + v), network.height = int(450 + v);
        ASSERT_TRUE(network.AddNodes({uint8_t(0x10 + v), "Pump", "p.eds", "P", "s.ini", "d.so", "io", v}, int(2 - v)));
        // State 0 moves test 3 up, enables test 1 and disables 30; state 1 moves 30 up, enables 30
        // and disables 1. The order and the flags therefore differ between the states.
        manager.MoveTestUp(v ? 30 : 3);
        manager.EnableTest(v ? 30 : 1);
        manager.DisableTest(v ? 1 : 30);
    };
    // The old file is removed first, so the saved text holds only what the manager and then the
    // network write to it; it is then reloaded for comparison.
    const auto save = [&](const std::string& name) {
        const std::string path = (dir_ / name).string();
        std::filesystem::remove(path);
        EXPECT_TRUE(manager.SaveSettings(path) && network.SaveSettings(path));
        platform::IniFile file(path);
        EXPECT_TRUE(file.load());
        return file;
    };
    // File -> Open Configuration; a file that holds none of the sections changes nothing.
    const auto open = [&](const std::string& path) { return manager.LoadSettings(path) && network.LoadSettings(path); };
    // Each setting's text by section; a list (count and rows) and the order are one setting each.
    using Settings = std::map<std::string, std::map<std::string, std::string>>;
    // Each key's "key=value" line is grouped per section. Node keys, totalnodes and manualt* keys
    // (the count and the periods), plus the whole Test Manager section, are joined under the empty
    // name, so a list compares as one setting.
    const auto settingsOf = [](const platform::IniFile& file, const std::vector<std::string>& sections) {
        Settings out;
        for (const std::string& section : sections)
            for (const std::string& key : file.keys(section)) {
                const bool list = key.rfind("node", 0) == 0 || key == "totalnodes" || key.rfind("manualt", 0) == 0 ||
                                  section == "Test Manager";
                out[section][list ? "" : key] += key + "=" + file.readString(section, key) + "\n";
            }
        return out;
    };
    // The ids of the order by position, and each named test's flag.
    const auto orderOf = [](const platform::IniFile& file) {
        // Reads testnum entries of testidN and testenabledN, giving the ids by position and each
        // id's flag. A missing or malformed testnum gives an empty order.
        std::pair<std::vector<std::string>, std::map<std::string, std::string>> order;
        for (int j = 0; j < file.readInteger("Test Manager", "testnum", 0); ++j) {
            order.first.push_back(file.readString("Test Manager", "testid" + std::to_string(j)));
            order.second[order.first.back()] = file.readString("Test Manager", "testenabled" + std::to_string(j));
        }
        return order;
    };

    setState(0);
    const platform::IniFile a = save("a.nbx");
    const std::string text = a.toString();
    setState(1);
    const platform::IniFile b = save("b.nbx");
    const std::vector<std::string> sections = b.sections();
    // The saved configuration must hold eight sections, counting global, network, order and tests.
    ASSERT_EQ(sections.size(), 8u);
    const Settings before = settingsOf(b, sections), saved = settingsOf(a, sections);
    // Every setting must differ between the two saves; otherwise a value taken from the damaged
    // file could not be told apart from one kept.
    for (const auto& [section, values] : before)
        for (const auto& [name, value] : values)
            ASSERT_NE(saved.at(section).at(name), value) << section << " " << name;
    // oldFlags also tells which ids the program has, since b names every registered test.
    const auto [oldIds, oldFlags] = orderOf(b);

    // The file's periods, a missing one being the test's own in that place.
    const auto periodsFrom = [&b](const platform::IniFile& file, const std::string& section) {
        const int32_t count = file.readInteger(section, "manualtestcycles", -1);
        std::string text = "manualtestcycles=" + std::to_string(count) + "\n";
        for (int32_t i = 0; i < count; ++i) {
            const std::string key = "manualtime" + std::to_string(i);
            const bool own = i < b.readInteger(section, "manualtestcycles", 0);
            text += key + "=" + file.readString(section, key, own ? b.readString(section, key) : "(none)") + "\n";
        }
        return text;
    };
    // The file's node table, a row's missing simulation values empty.
    const auto tableFrom = [](const platform::IniFile& file, const std::string& section) {
        const int32_t count = file.readInteger(section, "totalnodes", -1);
        std::string text;
        for (int32_t i = 0; i < count; ++i)
            for (const char* key : {"nodeid", "nodename", "nodeeds", "nodesimproduct", "nodesetupfile", "nodesimdll",
                                    "nodesimio", "nodeusesimproduct"}) {
                const std::string name = key + std::to_string(i);
                const bool optional = name.rfind("nodesim", 0) == 0 || name.rfind("nodesetup", 0) == 0 ||
                                      name.rfind("nodeuse", 0) == 0;
                const std::string absent = name.rfind("nodeuse", 0) == 0 ? "0" : "";
                text += name + "=" + file.readString(section, name, optional ? absent : "(none)") + "\n";
            }
        return text + "totalnodes=" + std::to_string(count) + "\n";
    };
    // Variants are built from state 0's text for each line: cut after the line and, for key lines,
    // cut after the "=", the line removed, and the value replaced by empty, non-numeric, negative
    // and oversized text. Replacements keep the line's newline, because the tail starts at it.
    std::vector<std::pair<std::string, std::string>> damaged;  // what was done, the file's text
    for (size_t at = 0, end = 0; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        damaged.push_back({"cut after " + line, text.substr(0, end + 1)});
        if (const size_t equals = line.find('='); equals != std::string::npos) {
            damaged.push_back({"cut after the = of " + line, text.substr(0, at + equals + 1)});
            damaged.push_back({"without " + line, text.substr(0, at) + text.substr(end + 1)});
            for (const char* value : {"", "abc", "-1", "99999999999"})
                damaged.push_back({line.substr(0, equals + 1) + value,
                                   text.substr(0, at + equals + 1) + value + text.substr(end)});
        }
    }
    // Over two thousand variants, so every key gets each kind of damage.
    ASSERT_GT(damaged.size(), 2000u);
    const std::string path = (dir_ / "damaged.nbx").string();
    for (const auto& [what, content] : damaged) {
        SCOPED_TRACE(what);
        // Each variant starts from state 1, with a result stored in every timing test and every
        // test marked PASSED, so the check can see whether opening cleared them.
        ASSERT_TRUE(open((dir_ / "b.nbx").string()));  // back to the second state, a result in every test
        for (auto& engine : engines)
            engine->WithRecord([](TimingTestConfig& r) { r.busload[0] = 42.5f; });
        for (int32_t id : {20, 30, 1, 2, 3, 4, 5})
            manager.SetTestStatus(id, PASSED);
        log.Clear();
        // trunc replaces the previous variant's file whole.
        std::ofstream(path, std::ios::trunc) << content;
        (void)open(path);
        platform::IniFile file(path);
        ASSERT_TRUE(file.load());
        // The state after opening is saved again and compared with state 1 (before) and with the
        // damaged file (inFile).
        const platform::IniFile result = save("after.nbx");
        const Settings after = settingsOf(result, sections), inFile = settingsOf(file, sections);
        const std::vector<std::string> lines = log.GetLinesFrom(0);
        // The order is the file's where it names a test the program has; a test it does not name, or
        // names without a flag, is enabled.
        const auto [fileIds, fileFlags] = orderOf(file);
        const auto [ids, flags] = orderOf(result);
        // A test the file does not name, or names without a flag, is expected to come out enabled,
        // that is "1".
        const auto fileFlag = [&fileFlags = fileFlags](const std::string& id) {
            const auto flag = fileFlags.find(id);
            return flag == fileFlags.end() || flag->second.empty() ? std::string("1") : flag->second;
        };
        bool orderTaken = true;
        // The order is taken if each position either lies beyond the file's list, holds an id the
        // program does not have, or matches the file's id, and each test's flag is the one the
        // file gives.
        for (size_t j = 0; j < ids.size(); ++j)
            orderTaken = orderTaken && (j >= fileIds.size() || !oldFlags.count(fileIds[j]) || ids[j] == fileIds[j]) &&
                         flags.at(ids[j]) == fileFlag(ids[j]);
        // Each setting must end up as state 1's value, the file's value, the taken order for Test
        // Manager, or for a list the file's rebuilt periods or node table. stays records whether
        // the whole section kept state 1.
        for (const auto& [section, values] : before) {
            bool stays = true;
            for (const auto& [name, old] : values) {
                const std::string now = after.at(section).at(name);
                const std::string given =
                    inFile.count(section) && inFile.at(section).count(name) ? inFile.at(section).at(name) : "";
                stays = stays && now == old;
                EXPECT_TRUE(now == old || now == given || (section == "Test Manager" && orderTaken) ||
                            (name.empty() && (now == periodsFrom(file, section) || now == tableFrom(file, section))))
                    << section << ": " << now;
                // A refusal must be logged with the section's bracketed name; the message text
                // itself is not checked here.
                const bool named = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                    return line.find("[" + section + "]") != std::string::npos;
                });
                // A setting that kept its old value although the file gave a different non-empty
                // one must have been named in the log.
                EXPECT_TRUE(now != old || given.empty() || given == old || named)
                    << section << " " << name << " refused without a word";
            }
            // For every timing engine: while its status stays PASSED, its stored result must still
            // read 42.5, which a float holds exactly. A status that changed is allowed only when
            // this section, if it is that engine's, did not keep all its values.
            for (auto& engine : engines) {
                TEST test;
                TimingTestConfig r;
                engine->GetConfig(r);
                ASSERT_TRUE(manager.GetTest(engine->Variant().testNumber, test));
                EXPECT_TRUE(test.status == PASSED ? r.busload[0] == 42.5f
                                                  : !stays || engine->Variant().displayName != section)
                    << engine->Variant().displayName << " lost its results or its status";
            }
        }
        // Tests 20 and 30 keep no settings in the file, so no open may touch their status.
        for (int32_t id : {20, 30}) {
            TEST test;
            EXPECT_TRUE(manager.GetTest(id, test) && test.status == PASSED) << id;
        }
        // The loop stops at the first failing variant, so one fault does not repeat across
        // thousands of variants.
        if (HasFailure())
            break;
    }
}

} // namespace
} // namespace ostrel::vessolt
