/*
 * Exercises the test manager: registering tests by id, reading and writing the stored test order
 * from the registry and from INI files, and running, cancelling and logging tests on the manager's
 * worker thread. RecordingSink collects the messages the manager posts to its listeners, and Gate
 * lets a test's Run block until the test body or the test's own Cancel opens it, so a run can be
 * caught at a known test. The fixture makes a fresh temporary folder per test and points
 * OSTREL_REGISTRY_DIR into it before any manager or key is made. Expected stored orders come from
 * the readrules model rather than from the manager's own reader.
 */
#include "testing/test_manager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <sys/stat.h>

#include <platform/ini.h>
#include <platform/registry.h>

#include "services/log.h"
#include "services/product_key.h"
#include "services/window_messages.h"
#include "stored_read_rules.h"

using namespace ostrel::vessolt;
namespace fs = std::filesystem;

namespace {

// Records every message it is posted, from any thread.
class RecordingSink : public MessageSink {
public:
    // Only the message and wParam are kept; no test here checks lParam. The lock is needed because
    // the manager's run thread posts while the test body reads.
    void post(uint32_t message, uintptr_t wParam, intptr_t) override {
        std::lock_guard lock(mutex_);
        got_.emplace_back(message, wParam);
    }
    // Returns a copy taken under the lock, so count and runStates iterate without holding it and
    // each works on one snapshot.
    std::vector<std::pair<uint32_t, uintptr_t>> got() const {
        std::lock_guard lock(mutex_);
        return got_;
    }
    size_t count(uint32_t message) const {
        size_t n = 0;
        for (const auto& m : got())
            n += m.first == message ? 1 : 0;
        return n;
    }
    // The wParam of each WM_TESTRUNSTATE in posting order; a run that starts and ends shows as {1,
    // 0}.
    std::vector<uintptr_t> runStates() const {
        std::vector<uintptr_t> states;
        for (const auto& m : got())
            if (m.first == WM_TESTRUNSTATE)
                states.push_back(m.second);
        return states;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        got_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<uint32_t, uintptr_t>> got_;
};

// A gate a test's Run waits on, opened by the test body or by the test's Cancel.
class Gate {
public:
    // The flag is set under the mutex before notifying, so a Run that reaches wait() after the
    // open sees it through the predicate and does not block.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    // Gives up after 10 seconds, so a cancel that never arrives fails the expectations instead of
    // hanging the suite.
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(10), [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// "HH:MM:SS on DD-Mon-YYYY" with an English month.
bool isLogTime(std::string_view t) {
    // Three letters per month, so a real month is found at a multiple of 3: "Feb" at 3 passes,
    // "anF" at 1 does not. The npos test is still needed because npos, 2^64 - 1, is itself
    // divisible by 3.
    static const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    auto digits = [&](size_t at, size_t n) {
        for (size_t i = at; i < at + n; ++i)
            if (i >= t.size() || t[i] < '0' || t[i] > '9')
                return false;
        return true;
    };
    // 23 is "HH:MM:SS" (8) plus " on " (4) plus "DD-Mon-YYYY" (11); checking the size first keeps
    // every index and substr below in range.
    return t.size() == 23 && digits(0, 2) && t[2] == ':' && digits(3, 2) && t[5] == ':' && digits(6, 2) &&
           t.substr(8, 4) == " on " && digits(12, 2) && t[14] == '-' && months.find(t.substr(15, 3)) % 3 == 0 &&
           months.find(t.substr(15, 3)) != std::string::npos && t[18] == '-' && digits(19, 4);
}

// Polls every 2 ms and returns false once `ms` has passed, so callers ASSERT on it rather than
// waiting forever.
bool waitUntil(const std::function<bool()>& condition, int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Walks the list until an id of 0, which works because AddTest refuses id 0 (checked below).
std::vector<int32_t> order(TTestManager& manager) {
    std::vector<int32_t> ids;
    TEST test;
    for (int32_t id = manager.GetFirstTest(test); id != 0; id = manager.GetNextTest(test))
        ids.push_back(id);
    return ids;
}

// Same walk as order(), keeping only the ids whose enabled flag is set.
std::vector<int32_t> enabledIds(TTestManager& manager) {
    std::vector<int32_t> ids;
    TEST test;
    for (int32_t id = manager.GetFirstTest(test); id != 0; id = manager.GetNextTest(test))
        if (test.enabled)
            ids.push_back(id);
    return ids;
}

class TestManagerTest : public ::testing::Test {
protected:
    // mkdtemp fills in the XXXXXX in place and gives each test its own folder; the variable is
    // overwritten (last argument 1) so a value from an earlier test never survives.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "testmanager-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        ::setenv("OSTREL_REGISTRY_DIR", (dir_ / "registry").c_str(), 1);
    }
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // The device tests' ids in the order their windows register them.
    void registerDeviceTests(TTestManager& manager) {
        // 20 and 30 come before 1 to 5, so a stored order that moves them changes the list
        // visibly.
        for (int32_t id : {20, 30, 1, 2, 3, 4, 5})
            manager.AddTest(id, {.name = "T" + std::to_string(id)});
    }

    // The key the tests write stored orders into and read the saved order back from.
    std::unique_ptr<ostrel::platform::RegistryKey> orderKey() {
        return ostrel::platform::RegistryKey::create(ostrel::platform::RegistryRoot::CurrentUser,
                                                     std::string(kProductKey) + "\\testmanager");
    }

    fs::path dir_;
};

} // namespace

TEST_F(TestManagerTest, KnownIdIsUpdatedInPlaceAndOverflowIsIgnored) {
    TLog log;
    TTestManager manager(log);
    int runs = 0;
    manager.AddTest(7, {.name = "first"});
    manager.AddTest(8, {.name = "second"});
    manager.DisableTest(7);
    manager.SetTestStatus(7, PASSED);
    manager.SetTestProgress(7, 60);
    // Re-adding known id 7 takes the new name and Run but keeps its disabled flag, status,
    // progress and place in the list.
    manager.AddTest(7, {.name = "renamed", .Run = [&] { ++runs; }});

    TEST test;
    ASSERT_TRUE(manager.GetTest(7, test));
    EXPECT_EQ(test.name, "renamed");
    EXPECT_FALSE(test.enabled);
    EXPECT_EQ(test.status, PASSED);
    EXPECT_EQ(test.progress, 60);
    ASSERT_TRUE(test.Run);
    test.Run();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(order(manager), (std::vector<int32_t>{7, 8}));

    // Id 0 is refused, so it can keep ending the walks in order() and enabledIds().
    manager.AddTest(0, {.name = "zero"});
    for (int32_t id = 100; manager.GetTestCount() < TTestManager::kMaxTests; ++id)
        manager.AddTest(id, {});
    manager.AddTest(999, {.name = "one too many"});
    // Once the table holds kMaxTests, even a known id is not updated: test 8 keeps the name
    // "second".
    manager.AddTest(8, {.name = "full table"});
    EXPECT_EQ(manager.GetTestCount(), TTestManager::kMaxTests);
    EXPECT_EQ(manager.IndexOf(0), -1);
    EXPECT_EQ(manager.IndexOf(999), -1);
    ASSERT_TRUE(manager.GetTest(8, test));
    EXPECT_EQ(test.name, "second");
    // The result line carries the name test 7 had when SetTestStatus was called, "first", not the
    // later "renamed".
    EXPECT_EQ(log.GetLineCount(), 1);  // the result line of SetTestStatus
    EXPECT_EQ(log.GetLine(0), "[first] Test passed");
}

TEST_F(TestManagerTest, StoredOrderFromRegistryAndFileStopsAtTestnumAndRoundTrips) {
    auto key = orderKey();
    ASSERT_TRUE(key);
    key->writeInteger("testid0", 3);
    key->writeInteger("testenabled0", 0);
    key->writeInteger("testid1", 20);
    key->writeInteger("testenabled1", 0);
    key->writeInteger("testnum", 2);
    // Left from an earlier, longer list.
    key->writeInteger("testid2", 30);
    key->writeInteger("testenabled2", 0);
    ASSERT_TRUE(key->flush());

    // Traced by the rules: ids [3, 20] over [20, 30, 1, 2, 3, 4, 5]; position 0 swaps 3 in, giving
    // [3, 30, 1, 2, 20, 4, 5], then position 1 swaps 20 in, giving [3, 20, 1, 2, 30, 4, 5].
    // testnum 2 makes testid2 unread, and 3 and 20 take flag 0.
    const std::vector<int32_t> expected{3, 20, 1, 2, 30, 4, 5};
    const std::vector<int32_t> expectedEnabled{1, 2, 30, 4, 5};
    const std::string file = (dir_ / "config.ini").string();
    {
        TTestManager manager;
        registerDeviceTests(manager);
        EXPECT_EQ(order(manager), (std::vector<int32_t>{20, 30, 1, 2, 3, 4, 5}));
        RecordingSink sink;
        manager.AddTestListListener(&sink);
        manager.LoadTestOrder();
        EXPECT_EQ(order(manager), expected);
        EXPECT_EQ(enabledIds(manager), expectedEnabled);
        // Loading from the registry posts no list-changed message, while LoadSettings below posts
        // exactly one.
        EXPECT_EQ(sink.count(WM_TESTLISTCHANGED), 0u);

        // The same from a file: one message. A foreign section survives a save.
        std::ofstream(file) << "[Test Manager]\ntestid0=$3\ntestenabled0=0\ntestid1=20\ntestenabled1=0\n"
                               "testnum=2\ntestid2=30\ntestenabled2=0\n[Other]\nkeep=yes\n";
        TTestManager fromFile;
        registerDeviceTests(fromFile);
        RecordingSink fileSink;
        fromFile.AddTestListListener(&fileSink);
        ASSERT_TRUE(fromFile.LoadSettings(file));
        EXPECT_EQ(order(fromFile), expected);
        EXPECT_EQ(enabledIds(fromFile), expectedEnabled);
        EXPECT_EQ(fileSink.count(WM_TESTLISTCHANGED), 1u);
        EXPECT_FALSE(fromFile.LoadSettings((dir_ / "missing.ini").string()));
        const std::string fifo = (dir_ / "fifo.ini").string();
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // Opening a FIFO with no writer would block a plain open for reading; the load must fail
        // at once instead.
        EXPECT_FALSE(fromFile.LoadSettings(fifo));  // at once, without waiting for a writer

        // Save a changed order, load it into a fresh list.
        manager.MoveTestDown(3);
        manager.EnableTest(20);
        manager.DisableTest(4);
        ASSERT_TRUE(manager.SaveSettings(file));
        ostrel::platform::IniFile saved(file);
        ASSERT_TRUE(saved.load());
        EXPECT_EQ(saved.readString("Other", "keep"), "yes");
        // A save writes every test, so testnum becomes 7 rather than the 2 that was loaded.
        EXPECT_EQ(saved.readInteger("Test Manager", "testnum", 0), 7);

        TTestManager reloaded;
        registerDeviceTests(reloaded);
        ASSERT_TRUE(reloaded.LoadSettings(file));
        EXPECT_EQ(order(reloaded), order(manager));
        EXPECT_EQ(enabledIds(reloaded), enabledIds(manager));
        EXPECT_FALSE(manager.SaveSettings((dir_ / "no-such-folder" / "x.ini").string()));
    }  // the destructors store the order; `manager` goes last

    TTestManager restored;
    registerDeviceTests(restored);
    restored.LoadTestOrder();
    // Locals are destroyed in reverse order, so `manager`, declared first, stores its order last
    // and its changed order is what the registry holds.
    EXPECT_EQ(order(restored), (std::vector<int32_t>{20, 3, 1, 2, 30, 4, 5}));
    EXPECT_EQ(enabledIds(restored), (std::vector<int32_t>{20, 1, 2, 30, 5}));
    EXPECT_EQ(key->readInteger("testnum"), 7);
}

// Every stored order with one value left out or unusable, from a file and from the registry, gives
// the order of the stored rules: a missing id moves nothing, a missing flag enables, a test the order
// does not name is enabled; an unusable value keeps the order, is named in the log, and a save to that
// store leaves its order there.
TEST_F(TestManagerTest, StoredOrdersTakeWhatTheRulesTake) {
    namespace rules = ostrel::test::readrules;
    // testid2 names 99, which no registered test has, so position 2 moves nothing.
    const rules::Values base = {{"testnum", "4"},      {"testid0", "3"},  {"testenabled0", "0"}, {"testid1", "20"},
                                {"testenabled1", "1"}, {"testid2", "99"}, {"testenabled2", "0"}, {"testid3", "30"},
                                {"testenabled3", "0"}};
    std::vector<std::pair<std::string, rules::Values>> cases = {{"as saved", base}};
    for (const auto& [key, value] : base) {
        rules::Values without = base, unusable = base, flag = base;
        without.erase(key);
        unusable[key] = "x";
        // 101 is one above testnum's limit and 2 is outside a flag's 0 or 1; for a testid key, 2
        // is a usable id of a registered test and moves test 2.
        flag[key] = key == "testnum" ? "101" : "2";
        cases.push_back({"without " + key, without});
        cases.push_back({key + "=x", unusable});
        cases.push_back({key + "=" + flag[key], flag});
    }
    for (const bool registry : {false, true}) {
        for (const auto& [what, values] : cases) {
            SCOPED_TRACE((registry ? "registry, " : "file, ") + what);
            const bool integers = std::all_of(values.begin(), values.end(),
                                              [](const auto& v) { return rules::integer(v.second).has_value(); });
            // Cases with a non-integer text such as "x" are skipped for the registry, which stores
            // only integers.
            if (registry && !integers)
                continue;  // the registry holds numbers
            // Removing the key first keeps values from the previous case, such as a key this case
            // leaves out, from being read.
            ostrel::platform::RegistryKey::remove(ostrel::platform::RegistryRoot::CurrentUser,
                                                  std::string(kProductKey) + "\\testmanager");
            const std::string file = (dir_ / "order.ini").string();
            std::string text = "[Test Manager]\n";
            auto key = orderKey();
            for (const auto& [name, value] : values) {
                text += name + "=" + value + "\n";
                key->writeInteger(name, rules::integer(value).value_or(0));
            }
            ASSERT_TRUE(key->flush());
            std::ofstream(file, std::ios::trunc) << text;
            const auto state = [](TTestManager& m) {
                rules::Order out;
                TEST t;
                for (int32_t id = m.GetFirstTest(t); id != 0; id = m.GetNextTest(t)) out.push_back({id, t.enabled});
                return out;
            };
            TLog log;
            rules::Order before, expected;
            {
                TTestManager manager(log);
                registerDeviceTests(manager);
                // Disabling 1 and 3 first makes the rule visible that a test no position names
                // becomes enabled: test 1 flips to enabled when loaded.
                manager.DisableTest(1);
                manager.DisableTest(3);
                before = state(manager);
                const auto model = rules::testOrder(before, values, !registry);
                // A refused store keeps the list as it was before loading, so that list is the
                // expectation.
                expected = model.list.value_or(before);
                if (registry)
                    manager.LoadTestOrder();
                else
                    ASSERT_TRUE(manager.LoadSettings(file));
                EXPECT_EQ(state(manager), expected);
                const auto lines = log.GetLinesFrom(0);
                // A refusal writes exactly one log line naming the refused key; an accepted store
                // writes none.
                ASSERT_EQ(lines.size(), model.refused() ? 1u : 0u);
                if (model.refused()) {
                    EXPECT_NE(lines[0].find(model.refusedKey), std::string::npos) << lines[0];
                    EXPECT_NE(lines[0].find("the test order stays as it was"), std::string::npos) << lines[0];
                }
                if (!registry) {
                    ASSERT_TRUE(manager.SaveSettings(file));
                    ostrel::platform::IniFile saved(file);
                    ASSERT_TRUE(saved.load());
                    for (const auto& [name, value] : values) {
                        if (model.refused()) {
                            // After a refusal the save must leave each stored text as written, so
                            // the unusable value stays for the user to see.
                            EXPECT_EQ(saved.readString("Test Manager", name), value) << name;
                        }
                    }
                    // testnum is rewritten as 7, the full list, only when the store was accepted.
                    EXPECT_EQ(saved.readInteger("Test Manager", "testnum", -1) == 7, !model.refused());
                }
            }  // the destructor stores the order in the registry
            // For the registry case, a refused order must survive the destructor's store: each
            // value reads back as the integer it was written as.
            if (registry && rules::testOrder(before, values, false).refused()) {
                for (const auto& [name, value] : values)
                    EXPECT_EQ(key->readInteger(name), rules::integer(value)) << name;
            }
        }
    }
}

// A file with none of a configuration's sections is refused whole, and says why; one section the
// program knows (a test's own, the network's) makes it a configuration.
TEST_F(TestManagerTest, FileWithoutAKnownSectionIsRefusedWithItsReason) {
    std::string garbage(200000, '\0');
    // A fixed formula gives the same 200000 bytes, zero bytes included, on every run, so a failure
    // repeats.
    for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 7919 + 13) % 251);
    const struct {
        const char* name;
        std::string content;
        bool loads;
        const char* reason;
    } cases[] = {{"garbage.nbx", garbage, false, "no section"},
                 {"other.nbx", "[Other]\ntestid0=3\n", false, "no section"},
                 {"big.nbx", std::string((16u << 20) + 1, ';'), false, "File too large"},
                 {"test.nbx", "[t3]\nperiod=10\n", true, ""},
                 {"network.nbx", "[NetworkConfig]\ntotalnodes=0\n", true, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = (dir_ / c.name).string();
        std::ofstream(file, std::ios::binary) << c.content;
        TTestManager manager;
        registerDeviceTests(manager);
        RecordingSink sink;
        manager.AddTestListListener(&sink);
        std::string error;
        EXPECT_EQ(manager.LoadSettings(file, &error), c.loads);
        // The loading cases have an empty reason, which find() matches in any string, so only the
        // failed loads check the error text.
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(sink.count(WM_TESTLISTCHANGED), c.loads ? 1u : 0u);
    }
}

TEST_F(TestManagerTest, AFailedGlobalSaveFailsTheSaveAndLeavesTheFileAsItWas) {
    const std::string file = (dir_ / "kept.nbx").string();
    const std::string before = "[Other]\nkeep=yes\n";
    std::ofstream(file) << before;
    // The global-configuration callback writes a value and then reports failure; the bytes on disk
    // must still equal `before`.
    TTestManager manager({.saveGlobalConfig = [](ostrel::platform::IniFile& ini) {
        ini.writeString("Global Configuration", "dcfpath", "x");
        return false;
    }});
    registerDeviceTests(manager);
    EXPECT_FALSE(manager.SaveSettings(file));
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
}

TEST_F(TestManagerTest, CancelDuringSecondOfThreeEndsTheRun) {
    TLog log;
    std::atomic<int> supportStops{0};
    TTestManager manager(log, {.stopSupportModule = [&] { ++supportStops; }});
    RecordingSink sink;
    manager.AddRunStateListener(&sink);
    Gate gates[3];
    std::atomic<int> ran[3] = {0, 0, 0};
    std::atomic<int> cancels[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        manager.AddTest(i + 1, {.name = "T" + std::to_string(i + 1),
                                .Run = [&, i] { ++ran[i]; gates[i].wait(); },
                                .Cancel = [&, i] { ++cancels[i]; gates[i].open(); }});
    }
    manager.RunAllTests();
    // Opening test 1's gate lets it finish, so the cancel lands while test 2 is the one running.
    gates[0].open();
    ASSERT_TRUE(waitUntil([&] { return manager.GetRunningTestId() == 2; }));
    manager.CancelTests();
    manager.WaitForTestThread();

    EXPECT_EQ(ran[0], 1);
    EXPECT_EQ(ran[1], 1);
    EXPECT_EQ(ran[2], 0);
    EXPECT_EQ(cancels[0], 0);
    EXPECT_EQ(cancels[1], 1);
    EXPECT_EQ(cancels[2], 0);
    // The support module is stopped once for the whole run, not once per test.
    EXPECT_EQ(supportStops, 1);
    EXPECT_EQ(sink.runStates(), (std::vector<uintptr_t>{1, 0}));
    EXPECT_EQ(manager.GetRunState(), 0);
}

TEST_F(TestManagerTest, CancelBeforeFirstTestAndAfterAMoveHitsTheRightRun) {
    TLog log;
    TTestManager* self = nullptr;
    std::atomic<int> runs{0};
    // The callback needs the manager's address before the manager exists, so it goes through
    // `self`, set on the next line; cancelling from the start hook means no test runs.
    TTestManager manager(log, {.startSupportModule = [&] { self->CancelTests(); }});
    self = &manager;
    manager.AddTest(1, {.name = "A", .Run = [&] { ++runs; }});
    manager.AddTest(2, {.name = "B", .Run = [&] { ++runs; }});
    manager.RunAllTests();
    manager.WaitForTestThread();
    EXPECT_EQ(runs, 0);

    // A move during the run neither repeats nor skips a test, and the cancel reaches the runner.
    TTestManager moving(log);
    Gate gate;
    std::map<int32_t, int> runCount;
    std::mutex countMutex;
    std::atomic<int> cancelOf2{0};
    for (int32_t id : {1, 2, 3}) {
        moving.AddTest(id, {.name = std::to_string(id),
                            .Run = [&, id] {
                                { std::lock_guard l(countMutex); ++runCount[id]; }
                                if (id == 2) gate.wait();
                            },
                            .Cancel = [&, id] { if (id == 2) { ++cancelOf2; gate.open(); } }});
    }
    moving.RunAllTests();
    ASSERT_TRUE(waitUntil([&] { return moving.GetRunningTestId() == 2; }));
    // Both moves happen while test 2 runs; test 1, already run, ends up after 2, and test 3 is
    // never started because of the cancel.
    moving.MoveTestUp(2);    // 2, 1, 3
    moving.MoveTestDown(1);  // 2, 3, 1
    moving.CancelTests();
    moving.WaitForTestThread();
    EXPECT_EQ(cancelOf2, 1);
    // Each started test ran exactly once, and test 3 does not appear because it never started.
    EXPECT_EQ(runCount, (std::map<int32_t, int>{{1, 1}, {2, 1}}));
}

TEST_F(TestManagerTest, RunTestOnADisabledTestResetsItAndLogsNothing) {
    TLog log;
    TTestManager manager(log);
    std::atomic<int> runs{0};
    manager.AddTest(5, {.name = "off", .Run = [&] { ++runs; }});
    manager.SetTestStatus(5, FAILED);
    manager.SetTestProgress(5, 40);
    manager.DisableTest(5);
    log.Clear();
    RecordingSink sink;
    manager.AddTestListListener(&sink);
    manager.AddRunStateListener(&sink);
    manager.RunTest(5);
    manager.WaitForTestThread();
    EXPECT_EQ(runs, 0);
    // Two list-changed messages and a 1-then-0 run state are posted even though Run is never
    // called, and status and progress are reset.
    EXPECT_EQ(sink.count(WM_TESTLISTCHANGED), 2u);
    EXPECT_EQ(sink.runStates(), (std::vector<uintptr_t>{1, 0}));
    EXPECT_EQ(log.GetLineCount(), 0);
    TEST test;
    ASSERT_TRUE(manager.GetTest(5, test));
    EXPECT_EQ(test.status, NOTSTARTED);
    EXPECT_EQ(test.progress, 0);

    // Unknown ids and an empty list change nothing and post nothing.
    sink.clear();
    // An unknown id, a run of an empty list and moves of the only test past either end must post
    // nothing.
    manager.RunTest(77);
    TTestManager empty(log);
    empty.AddRunStateListener(&sink);
    empty.RunAllTests();
    manager.MoveTestUp(5);
    manager.MoveTestDown(5);
    EXPECT_TRUE(sink.got().empty());
}

TEST_F(TestManagerTest, RunLogsStartEndAndWholeSecondDurations) {
    TLog log;
    TTestManager manager(log);
    manager.AddTest(1, {.name = "slow", .Run = [&] {
                            manager.SetTestStatus(1, PASSED);
                            std::this_thread::sleep_for(std::chrono::milliseconds(1200));
                        }});
    manager.AddTest(2, {.name = "", .Run = [] {}});
    manager.AddTest(3, {.name = "throws", .Run = [] { throw std::runtime_error("no node"); }});
    log.Add("old line");
    manager.RunAllTests();
    manager.WaitForTestThread();

    const auto lines = log.GetLinesFrom(0);
    // 12 lines: four for "slow" (start, passed, end, duration), three for the unnamed test with no
    // result line, five for "throws" (start, error, failed, end, duration); "old line" is not
    // among them.
    ASSERT_EQ(lines.size(), 12u);
    const std::string startPrefix = "[slow] Test started at ";
    ASSERT_EQ(lines[0].rfind(startPrefix, 0), 0u) << lines[0];
    EXPECT_TRUE(isLogTime(std::string_view(lines[0]).substr(startPrefix.size()))) << lines[0];
    EXPECT_EQ(lines[1], "[slow] Test passed");
    const std::string endPrefix = "[slow] Test ended at ";
    ASSERT_EQ(lines[2].rfind(endPrefix, 0), 0u) << lines[2];
    ASSERT_EQ(lines[2].back(), ' ');
    EXPECT_TRUE(isLogTime(std::string_view(lines[2]).substr(endPrefix.size(), 23))) << lines[2];
    // The end line carries the 23-character time and one trailing space.
    EXPECT_EQ(lines[2].size(), endPrefix.size() + 24);
    // 1.2 seconds is logged as a whole "1 second", singular; the instant tests log "0 seconds".
    EXPECT_EQ(lines[3], "[slow] Test executed for 1 second");
    EXPECT_EQ(lines[4].rfind("[] Test started at ", 0), 0u);
    EXPECT_EQ(lines[6], "[] Test executed for 0 seconds");
    EXPECT_EQ(lines[8], "[throws] Test stopped by an error: no node");
    EXPECT_EQ(lines[9], "[throws] Test failed");
    EXPECT_EQ(lines[11], "[throws] Test executed for 0 seconds");
}

TEST_F(TestManagerTest, BackToBackRunsAndDestructionMidRunAreClean) {
    TLog log;
    std::atomic<int> runs{0};
    {
        TTestManager manager(log);
        manager.AddTest(1, {.name = "quick", .Run = [&] { ++runs; }});
        manager.AddTest(2, {.name = "also", .Run = [&] { ++runs; }});
        for (int i = 0; i < 10; ++i) {
            manager.RunAllTests();
            manager.WaitForTestThread();
        }
        // Ten back-to-back runs of two tests give 20, so each run waits for nothing left over from
        // the previous one.
        EXPECT_EQ(runs, 20);
    }
    Gate gate;
    std::atomic<int> cancelled{0};
    {
        TTestManager manager(log);
        manager.AddTest(1, {.name = "long", .Run = [&] { gate.wait(); },
                            .Cancel = [&] { ++cancelled; gate.open(); }});
        manager.RunAllTests();
        // Waiting until test 1 is running makes the destructor meet a run already in progress,
        // which it must cancel through the test's Cancel.
        ASSERT_TRUE(waitUntil([&] { return manager.GetRunningTestId() == 1; }));
    }  // the destructor cancels and joins
    EXPECT_EQ(cancelled, 1);
}
