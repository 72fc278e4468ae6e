/*
 * Keeps the table of registered tests in run order, with each test's callbacks, enabled flag,
 * status and progress, and runs them on one worker thread. The table is guarded by a mutex taken
 * with a timed wait; methods copy the callbacks they need under it, call them after releasing it
 * and then post WM_TESTLISTCHANGED to the list listeners. A run is claimed by moving runState_
 * from 0 to 1; its worker starts the support module, runs each enabled test from a snapshot of
 * ids, stops the module and sets the state back to 0. cancel_ and runningId_ let CancelTests stop
 * a run between tests or through the running test's Cancel. The order and enabled flags are read
 * from and written to the registry and configuration files through StoredList, and RefusedList
 * keeps a stored order that could not be taken from being written over.
 */
#include "testing/test_manager.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <exception>
#include <system_error>

#include <platform/ini.h>
#include <platform/registry.h>

#include "network/network_config.h"
#include "services/log.h"
#include "services/product_key.h"
#include "services/stored_setting.h"
#include "services/window_messages.h"
#include "testing/global_test_config.h"

namespace ostrel::vessolt {
namespace {

constexpr const char* kSection = "Test Manager";
constexpr const char* kRegistrySubkey = "testmanager";
constexpr auto kRunStatePoll = std::chrono::milliseconds(100);

// The manager whose worker is the current thread, if any.
thread_local const TTestManager* tlsWorkerOf = nullptr;

std::string bracketed(const std::string& name, const char* text) { return "[" + name + "] " + text; }

// "%g" of a whole number of seconds, independent of the process locale.
std::string formatSeconds(double seconds) {
    std::array<char, 32> buffer{};
    // Precision 6 in general format, as with %g: 125 gives "125" and 1234567 gives "1.23457e+06".
    // A failed conversion yields "0".
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), seconds,
                                   std::chars_format::general, 6);
    return ec == std::errc() ? std::string(buffer.data(), end) : std::string("0");
}

// Only the four final statuses have a log text; any other, NOTSTARTED included, gives nullptr and
// SetTestStatus logs nothing.
const char* resultText(int32_t status) {
    switch (status) {
    case PASSED: return "Test passed";
    case WARNING: return "Test warning";
    case FAILED: return "Test failed";
    case CANCELLED: return "Test cancelled";
    default: return nullptr;
    }
}

// The current user's key <product key>\testmanager holds the stored order; callers treat a null
// result as unavailable.
std::unique_ptr<platform::RegistryKey> orderKey() {
    return platform::RegistryKey::create(platform::RegistryRoot::CurrentUser,
                                         std::string(kProductKey) + "\\" + kRegistrySubkey);
}

} // namespace

// Produces hh:mm:ss on dd-Mon-yyyy with the month names fixed in the table, so the text does not
// follow the locale. An empty string is returned when localtime_r fails; the % 12 keeps the table
// index in range.
std::string formatLogTime(std::time_t when) {
    static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm local{};
    if (localtime_r(&when, &local) == nullptr)
        return {};
    char text[64];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d on %02d-%s-%04d", local.tm_hour, local.tm_min, local.tm_sec,
                  local.tm_mday, kMonths[static_cast<size_t>(local.tm_mon) % 12], local.tm_year + 1900);
    return text;
}

TTestManager::TTestManager(TestManagerHooks hooks) : hooks_(std::move(hooks)) {}

TTestManager::TTestManager(TLog& log, TestManagerHooks hooks) : hooks_(std::move(hooks)) {
    // The hook captures the reference, so `log` must stay alive as long as the manager may write
    // to it, its destructor included.
    hooks_.log = [&log] { return &log; };
}

TTestManager::~TTestManager() {
    // A run still under way uses the table, the log and the hooks: it ends before they go.
    if (runState_.load() != 0)
        CancelTests();
    // When the destructor runs on the worker thread, joinWorker does not join.
    joinWorker();
    SaveTestOrder();
}

TTestManager::Lock TTestManager::lock(const char* what) const {
    // On a timeout the unowned lock is returned and a line naming `what` goes to stderr; every
    // caller checks owns_lock before touching tests_.
    Lock held(mutex_, kLockWait);
    if (!held.owns_lock())
        std::fprintf(stderr, "TTestManager: %s skipped, the test list stayed locked\n", what);
    return held;
}

// Linear search by id; the caller must hold the lock. -1 when the id is not registered.
int TTestManager::indexOfLocked(int32_t testid) const {
    for (size_t i = 0; i < tests_.size(); ++i)
        if (tests_[i].testid == testid)
            return static_cast<int>(i);
    return -1;
}

void TTestManager::addLogLine(const std::string& line) {
    // The log hook is asked on each call; with no hook or a null log the line is dropped.
    if (TLog* log = hooks_.log ? hooks_.log() : nullptr)
        log->Add(line);
}

// Empty when the lock times out or the id is unknown, so a log line then reads "[] Test started at
// ...".
std::string TTestManager::nameOf(int32_t testid) const {
    Lock held = lock("reading a name");
    if (!held.owns_lock())
        return {};
    int i = indexOfLocked(testid);
    return i < 0 ? std::string() : tests_[static_cast<size_t>(i)].name;
}

// ---- registration and queries ----

void TTestManager::AddTest(int32_t testid, const TestRegistration& record) {
    // Id 0 is refused, since 0 means "no test" in runningId_ and marks the end in GetFirstTest and
    // GetNextTest.
    if (testid == 0)
        return;
    Lock held = lock("AddTest");
    // Once the table holds kMaxTests, the call returns before the lookup, so no id is added or
    // updated.
    if (!held.owns_lock() || tests_.size() >= kMaxTests)
        return;
    TEST* test = nullptr;
    // A known id keeps its place, enabled flag, status and progress; only its name and callbacks
    // are replaced.
    if (int i = indexOfLocked(testid); i >= 0) {
        test = &tests_[static_cast<size_t>(i)];
    } else {
        test = &tests_.emplace_back();
        test->testid = testid;
    }
    test->name = record.name;
    test->Run = record.Run;
    test->Cancel = record.Cancel;
    test->ShowWindow = record.ShowWindow;
    test->SaveSettings = record.SaveSettings;
    test->LoadSettings = record.LoadSettings;
    test->WriteReport = record.WriteReport;
    test->RegisterPythonTypes = record.RegisterPythonTypes;
    test->ConfigPage = record.ConfigPage;
}

// GetFirstTest and GetNextTest share iteration_, so one walk runs at a time; each returns the
// copied test's id, or 0 at the end.
int32_t TTestManager::GetFirstTest(TEST& out) {
    Lock held = lock("GetFirstTest");
    if (!held.owns_lock() || tests_.empty())
        return 0;
    iteration_ = 0;
    out = tests_[0];
    return out.testid;
}

int32_t TTestManager::GetNextTest(TEST& out) {
    Lock held = lock("GetNextTest");
    if (!held.owns_lock())
        return 0;
    // iteration_ stops at the size, so calls past the end keep returning 0 instead of wrapping.
    if (iteration_ < tests_.size())
        ++iteration_;
    if (iteration_ >= tests_.size())
        return 0;
    out = tests_[iteration_];
    return out.testid;
}

bool TTestManager::GetTest(int32_t testid, TEST& out) const {
    Lock held = lock("GetTest");
    if (!held.owns_lock())
        return false;
    int i = indexOfLocked(testid);
    if (i < 0)
        return false;
    out = tests_[static_cast<size_t>(i)];
    return true;
}

int TTestManager::IndexOf(int32_t testid) const {
    Lock held = lock("IndexOf");
    return held.owns_lock() ? indexOfLocked(testid) : -1;
}

IConfigPage* TTestManager::GetTestConfigPage(int32_t testid) const {
    Lock held = lock("GetTestConfigPage");
    if (!held.owns_lock())
        return nullptr;
    int i = indexOfLocked(testid);
    return i < 0 ? nullptr : tests_[static_cast<size_t>(i)].ConfigPage;
}

int TTestManager::GetTestCount() const {
    Lock held = lock("GetTestCount");
    return held.owns_lock() ? static_cast<int>(tests_.size()) : 0;
}

void TTestManager::ShowTestWindow(int32_t testid) {
    std::function<void()> show;
    {
        Lock held = lock("ShowTestWindow");
        if (!held.owns_lock())
            return;
        int i = indexOfLocked(testid);
        if (i < 0)
            return;
        // Copied under the lock and called after it is released, so a callback that calls back
        // into the manager does not find the list locked.
        show = tests_[static_cast<size_t>(i)].ShowWindow;
    }
    if (show)
        show();
}

// The handler receives the test's config page, which may be null; with no handler set, nothing
// happens.
void TTestManager::ConfigureTest(int32_t testid, QObject* caller) {
    std::function<void(int32_t, IConfigPage*, QObject*)> handler;
    IConfigPage* page = nullptr;
    {
        Lock held = lock("ConfigureTest");
        if (!held.owns_lock())
            return;
        int i = indexOfLocked(testid);
        if (i < 0)
            return;
        page = tests_[static_cast<size_t>(i)].ConfigPage;
        handler = configureHandler_;
    }
    if (handler)
        handler(testid, page, caller);
}

void TTestManager::SetConfigureTestHandler(std::function<void(int32_t, IConfigPage*, QObject*)> handler) {
    Lock held = lock("SetConfigureTestHandler");
    if (held.owns_lock())
        configureHandler_ = std::move(handler);
}

// ---- order and enabled flags ----

void TTestManager::moveTest(int32_t testid, int direction) {
    {
        Lock held = lock("moving a test");
        if (!held.owns_lock())
            return;
        int i = indexOfLocked(testid);
        // Direction is -1 or +1. In [1,2,3], moving 1 up gives other = -1 and nothing changes;
        // moving 1 down swaps to [2,1,3].
        int other = i + direction;
        if (i < 0 || other < 0 || other >= static_cast<int>(tests_.size()))
            return;
        std::swap(tests_[static_cast<size_t>(i)], tests_[static_cast<size_t>(other)]);
    }
    // Only a completed swap reaches this post.
    testListListeners_.postAll(WM_TESTLISTCHANGED, 0, 0);
}

void TTestManager::MoveTestUp(int32_t testid) { moveTest(testid, -1); }
void TTestManager::MoveTestDown(int32_t testid) { moveTest(testid, +1); }

void TTestManager::setEnabled(int32_t testid, bool enabled) {
    {
        Lock held = lock("enabling a test");
        if (!held.owns_lock())
            return;
        int i = indexOfLocked(testid);
        if (i < 0)
            return;
        tests_[static_cast<size_t>(i)].enabled = enabled;
    }
    testListListeners_.postAll(WM_TESTLISTCHANGED, 0, 0);
}

void TTestManager::EnableTest(int32_t testid) { setEnabled(testid, true); }
void TTestManager::DisableTest(int32_t testid) { setEnabled(testid, false); }

// ---- running ----

void TTestManager::RunAllTests() {
    // GetTestCount takes its own lock; a timeout reads as 0 and the run does not start.
    if (GetTestCount() == 0)
        return;
    int idle = 0;
    // Claims the run: only the caller that moves runState_ from 0 to 1 goes on, so a second
    // request during a run does nothing.
    if (!runState_.compare_exchange_strong(idle, 1))
        return;
    if (TLog* log = hooks_.log ? hooks_.log() : nullptr)
        log->Clear();
    if (hooks_.clearDeviceSummary)
        hooks_.clearDeviceSummary();
    // Every test goes back to NOTSTARTED and 0 percent, each reset posting its own list change.
    ResetAllResults();
    startRun(kAllTests);
}

void TTestManager::RunTest(int32_t testid) {
    // Only this test is reset; the worker still skips it when it is disabled.
    if (IndexOf(testid) < 0)
        return;
    int idle = 0;
    if (!runState_.compare_exchange_strong(idle, 1))
        return;
    ResetTest(testid);
    startRun(testid);
}

void TTestManager::startRun(int32_t selection) {
    joinWorker();  // the previous run's thread has ended; it only has to be collected
    std::vector<int32_t> ids;
    {
        Lock held = lock("starting a run");
        if (held.owns_lock()) {
            // The ids are fixed here, while each test's enabled flag and Run are read again just
            // before it runs. On a lock timeout `ids` stays empty and the run only starts and
            // stops the support module.
            if (selection == kAllTests) {
                for (const TEST& test : tests_)
                    ids.push_back(test.testid);
            } else {
                ids.push_back(selection);
            }
        }
    }
    // Set before the thread exists, so the worker sees cancel_ false and runningId_ 0.
    // setRunState(1) posts the state that the compare-exchange only stored.
    selection_ = selection;
    cancel_ = false;
    runningId_ = 0;
    setRunState(1);
    // Held while worker_ is assigned, so joinWorker never reads it halfway.
    std::lock_guard guard(workerMutex_);
    try {
        worker_ = std::thread(&TTestManager::worker, this, std::move(ids));
    } catch (const std::system_error& e) {
        addLogLine(std::string("The test run could not start: ") + e.what());
        setRunState(0);
    }
}

void TTestManager::setRunState(int state) {
    // The value is stored before the post, so a listener that reads runState_ on the message sees
    // the new state.
    runState_ = state;
    runStateListeners_.postAll(WM_TESTRUNSTATE, static_cast<uintptr_t>(state), 0);
}

void TTestManager::worker(std::vector<int32_t> ids) {
    // Whatever happens below, the run ends: the main window's close waits for state 0.
    struct EndOfRun {
        TTestManager& manager;
        ~EndOfRun() {
            manager.runningId_ = 0;
            manager.setRunState(0);
        }
    } endOfRun{*this};
    tlsWorkerOf = this;

    // A hook failure is logged and the run goes on; an empty hook is not called.
    auto guarded = [this](const char* what, const std::function<void()>& call) {
        if (!call)
            return;
        try {
            call();
        } catch (const std::exception& e) {
            addLogLine(std::string(what) + " failed: " + e.what());
        } catch (...) {
            addLogLine(std::string(what) + " failed");
        }
    };

    guarded("Starting the software support module", hooks_.startSupportModule);
    for (int32_t id : ids) {
        // Checked before each test as well: a cancel between two tests ends the run there.
        if (cancel_)
            break;
        std::function<void()> run;
        bool enabled = false;
        {
            // Read for each test as it comes up, so a test disabled after the run started is
            // skipped.
            Lock held = lock("reading a test to run");
            if (held.owns_lock()) {
                if (int i = indexOfLocked(id); i >= 0) {
                    run = tests_[static_cast<size_t>(i)].Run;
                    enabled = tests_[static_cast<size_t>(i)].enabled;
                }
            }
        }
        if (enabled && run)
            executeTest(id, run);
        // Checked after the test as well, so a cancel during it keeps the next test from starting.
        if (cancel_)
            break;
    }
    guarded("Stopping the software support module", hooks_.stopSupportModule);
}

void TTestManager::executeTest(int32_t testid, const std::function<void()>& run) {
    addLogLine(bracketed(nameOf(testid), "Test started at ") + formatLogTime(std::time(nullptr)));
    const auto t0 = std::chrono::steady_clock::now();

    // While run() is inside, runningId_ names the test whose Cancel CancelTests will call.
    runningId_ = testid;
    std::string error;
    try {
        run();
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown error";
    }
    runningId_ = 0;
    if (!error.empty()) {
        addLogLine(bracketed(nameOf(testid), "Test stopped by an error: ") + error);
        TEST test;
        // A test that already set a final status keeps it; one still NOTSTARTED or RUNNING becomes
        // FAILED.
        if (GetTest(testid, test) && (test.status == NOTSTARTED || test.status == RUNNING))
            SetTestStatus(testid, FAILED);
    }

    const auto t1 = std::chrono::steady_clock::now();
    // Whole seconds, truncated: 1.9 s logs "1 second" and 0.4 s logs "0 seconds".
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(t1 - t0).count();
    const std::string name = nameOf(testid);
    addLogLine(bracketed(name, "Test ended at ") + formatLogTime(std::time(nullptr)) + " ");
    addLogLine(bracketed(name, "Test executed for ") + formatSeconds(static_cast<double>(seconds)) +
               (seconds == 1 ? " second" : " seconds"));
}

void TTestManager::CancelTests() {
    // Acts only while a run is in state 1; a timed-out count reads as 0 and nothing happens.
    if (GetTestCount() == 0 || runState_.load() != 1)
        return;
    // The worker reads this between tests. While the support module starts or between two tests
    // runningId_ is 0, and this flag is the only effect.
    cancel_ = true;
    const int32_t running = runningId_.load();
    if (running == 0)
        return;
    std::function<void()> cancel;
    {
        Lock held = lock("CancelTests");
        if (!held.owns_lock())
            return;
        if (int i = indexOfLocked(running); i >= 0)
            cancel = tests_[static_cast<size_t>(i)].Cancel;
    }
    // Called outside the lock, on the caller's thread, while run() goes on in the worker.
    if (cancel)
        cancel();
}

void TTestManager::joinWorker() {
    std::lock_guard guard(workerMutex_);
    // std::thread::join from the thread itself would throw resource_deadlock_would_occur, so the
    // worker skips it.
    if (worker_.joinable() && tlsWorkerOf != this)
        worker_.join();
}

void TTestManager::WaitForTestThread() {
    if (tlsWorkerOf == this)
        return;  // a test waiting for its own run would wait forever
    // Polls every 100 ms (kRunStatePoll); the state reaches 0 in EndOfRun, after which the join
    // collects the thread.
    while (runState_.load() != 0)
        std::this_thread::sleep_for(kRunStatePoll);
    joinWorker();
}

void TTestManager::SetTestStatus(int32_t testid, int32_t status) {
    std::string name;
    {
        Lock held = lock("SetTestStatus");
        if (!held.owns_lock())
            return;
        int i = indexOfLocked(testid);
        if (i < 0)
            return;
        tests_[static_cast<size_t>(i)].status = status;
        name = tests_[static_cast<size_t>(i)].name;
    }
    if (const char* text = resultText(status))
        addLogLine(bracketed(name, text));
    testListListeners_.postAll(WM_TESTLISTCHANGED, 0, 0);
}

void TTestManager::SetTestProgress(int32_t testid, int32_t percent) {
    {
        Lock held = lock("SetTestProgress");
        if (!held.owns_lock())
            return;
        int i = indexOfLocked(testid);
        if (i < 0)
            return;
        tests_[static_cast<size_t>(i)].progress = percent;
    }
    testListListeners_.postAll(WM_TESTLISTCHANGED, 0, 0);
}

void TTestManager::ResetTest(int32_t testid) {
    // Logs nothing, because NOTSTARTED has no result text.
    SetTestStatus(testid, NOTSTARTED);
    SetTestProgress(testid, 0);
}

void TTestManager::ResetAllResults() {
    // Ids are collected first, because ResetTest takes the lock itself for each one.
    std::vector<int32_t> ids;
    {
        Lock held = lock("ResetAllResults");
        if (!held.owns_lock())
            return;
        for (const TEST& test : tests_)
            ids.push_back(test.testid);
    }
    for (int32_t id : ids)
        ResetTest(id);
}

// ---- stored order ----

void TTestManager::applyStoredOrder(const StoredValues& values, const std::string& store, bool sectionPresent) {
    // `store` is "" for the registry, else the file's name; it decides the first-start case and
    // the key of the RefusedList entry.
    const bool fromFile = !store.empty();
    StoredList order(values, "the test order");
    // A list never holds more than kMaxTests; keys past "testnum" are left from an earlier, longer one.
    const std::optional<int32_t> testnum = order.count("testnum", static_cast<int32_t>(kMaxTests));
    // The registry without a count (a first start): what ids it holds move, and every test is enabled.
    const bool everyEnabled = !testnum && order.whole() && !fromFile;
    // For example, a file with no section at all returns here without refusing, so its next save
    // writes the program's order.
    if (!testnum && !everyEnabled) {
        // A file without the section, or cut short before its count (written last), or a count refused.
        if (fromFile && order.whole() && sectionPresent)
            order.missing("testnum");
        // The program's present order is held, so a later save to this store keeps the stored list
        // until that order changes.
        if (!order.whole())
            refusedOrder_.refused(store, storedOrder().value_or(std::vector<std::pair<int32_t, bool>>{}));
        return;
    }
    // On a first start the registry gives as many positions as there are tests.
    const int positions = testnum ? *testnum : GetTestCount();
    std::vector<std::optional<int32_t>> ids(static_cast<size_t>(positions));
    std::vector<std::optional<bool>> enabled(static_cast<size_t>(positions));
    for (int j = 0; j < positions; ++j) {
        const auto at = static_cast<size_t>(j);
        if (everyEnabled) {
            // Read outside the StoredList, so a refused id only logs a line and moves nothing,
            // while `enabled` stays empty and every test is enabled.
            ids[at] = values.number("testid" + std::to_string(j), anyIntegerRule());
            continue;
        }
        // A position without an id moves nothing; a test without its flag is enabled.
        ids[at] = order.numberIfPresent("testid" + std::to_string(j), anyIntegerRule());
        if (const auto flag = order.numberIfPresent("testenabled" + std::to_string(j), flagRule()))
            enabled[at] = *flag != 0;
    }
    if (!order.whole()) {
        refusedOrder_.refused(store, storedOrder().value_or(std::vector<std::pair<int32_t, bool>>{}));
        return;
    }
    // Taken: later saves may write this store again.
    refusedOrder_.taken(store);

    Lock held = lock("applying a stored order");
    if (!held.owns_lock())
        return;
    // Each position pulls its stored id into place. Tests [1,2,3] with stored ids [3,1] become
    // [3,2,1] at position 0, then [3,1,2] at position 1.
    const size_t moves = std::min(tests_.size(), static_cast<size_t>(positions));
    for (size_t i = 0; i < moves; ++i) {
        // Id 0 (absent) or the test already there moves nothing; an id not registered is not found
        // and is skipped.
        const int32_t id = ids[i].value_or(0);
        if (id == 0 || id == tests_[i].testid)
            continue;
        if (int j = indexOfLocked(id); j >= 0)
            std::swap(tests_[i], tests_[static_cast<size_t>(j)]);
    }
    // Ids stored but not registered are ignored; a test the order does not name is enabled.
    for (TEST& test : tests_) {
        // A test's flag comes from the first position that names it.
        const auto named = std::find(ids.begin(), ids.end(), std::optional<int32_t>(test.testid));
        test.enabled = named == ids.end() || enabled[static_cast<size_t>(named - ids.begin())].value_or(true);
    }
}

// Pairs of id and enabled flag in table order; nullopt on a lock timeout, which makes
// writeStoredOrder write nothing.
std::optional<std::vector<std::pair<int32_t, bool>>> TTestManager::storedOrder() const {
    Lock held = lock("reading the order");
    if (!held.owns_lock())
        return std::nullopt;
    std::vector<std::pair<int32_t, bool>> order;
    for (const TEST& test : tests_)
        order.emplace_back(test.testid, test.enabled);
    return order;
}

void TTestManager::writeStoredOrder(const std::optional<std::string>& store,
                                    const std::function<void(const std::string&, int32_t)>& write) {
    const auto stored = storedOrder();
    // An order the store held and this program could not take stays there until the user changes
    // the program's order.
    if (!stored || (store && refusedOrder_.keepsStored(*store, *stored)))
        return;
    const std::vector<std::pair<int32_t, bool>>& order = *stored;
    for (size_t i = 0; i < order.size(); ++i) {
        write("testid" + std::to_string(i), order[i].first);
        write("testenabled" + std::to_string(i), order[i].second ? 1 : 0);
    }
    // The count goes last, so a store cut short holds no count and a load takes it as missing.
    write("testnum", static_cast<int32_t>(order.size()));
}

void TTestManager::LoadTestOrder() {
    auto key = orderKey();
    if (!key) {
        std::fprintf(stderr, "TTestManager: the stored test order cannot be read\n");
        return;
    }
    TLog* log = hooks_.log ? hooks_.log() : nullptr;
    noteDamagedRegistryKey(*key, log);
    // sectionPresent is true here, but for the registry applyStoredOrder does not consult it.
    applyStoredOrder(registryValues(*key, registryKeyPlace(key->path()), log), "", true);
}

void TTestManager::SaveTestOrder() {
    auto key = orderKey();
    if (!key) {
        std::fprintf(stderr, "TTestManager: the test order cannot be stored\n");
        return;
    }
    // The result of each write is not checked.
    writeStoredOrder("", [&key](const std::string& name, int32_t value) { key->writeInteger(name, value); });
}

bool TTestManager::SaveSettings(const std::string& fileName, std::string* error) {
    const auto fail = [error](std::string why) {
        if (error != nullptr)
            *error = std::move(why);
        return false;
    };
    platform::IniFile ini(fileName);
    // A new file starts empty; an existing one keeps its other sections, so one that cannot be read
    // is not written either.
    if (!ini.loadForUpdate())
        return fail(ini.error());
    // A value the file cannot hold fails the save, and the file stays as it was.
    if (hooks_.saveGlobalConfig && !hooks_.saveGlobalConfig(ini))
        return fail("a global setting cannot be written to a file");
    std::vector<std::function<void(platform::IniFile&)>> savers;
    {
        Lock held = lock("SaveSettings");
        if (held.owns_lock())
            for (const TEST& test : tests_)
                savers.push_back(test.SaveSettings);
    }
    // Savers run in table order outside the lock; their failures are not reported.
    for (const auto& save : savers)
        if (save)
            save(ini);
    // An order the file held and this program refused stays, while the file still holds it.
    writeStoredOrder(ini.sectionExists(kSection) ? std::optional(fileName) : std::nullopt,
                     [&ini](const std::string& name, int32_t value) { ini.writeInteger(kSection, name, value); });
    // `error` receives the file's message only when the save fails; a success leaves it untouched.
    return ini.save() || fail(ini.error());
}

bool TTestManager::LoadSettings(const std::string& fileName, std::string* error) {
    const auto fail = [error](std::string why) {
        if (error != nullptr)
            *error = std::move(why);
        return false;
    };
    platform::IniFile ini(fileName);
    // Unlike a save, a file that cannot be loaded ends the call with its error and nothing
    // changes.
    if (!ini.load())
        return fail(ini.error());
    std::vector<std::function<void(platform::IniFile&)>> loaders;
    std::vector<std::string> known = {kSection, TGlobalTestConfig::kIniSection, kNetworkConfigSection};
    {
        Lock held = lock("LoadSettings");
        if (held.owns_lock())
            for (const TEST& test : tests_) {
                loaders.push_back(test.LoadSettings);
                known.push_back(test.name);  // a test's settings are in a section of its name
            }
    }
    // A file holding none of this program's sections is no configuration (garbage, another
    // program's file): taking it would only reset what it seems to lack.
    const std::vector<std::string> sections = ini.sections();
    // Case-insensitive whole-name match: a section "test manager" is recognised as kSection, "Test
    // Manager 2" is not.
    const bool recognised = std::any_of(sections.begin(), sections.end(), [&known](const std::string& section) {
        return std::any_of(known.begin(), known.end(), [&section](const std::string& name) {
            return std::equal(section.begin(), section.end(), name.begin(), name.end(),
                              [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                          std::tolower(static_cast<unsigned char>(b)); });
        });
    });
    if (!recognised)
        return fail("it holds no section of a test configuration");
    // Global settings, then each test's, then the order; the order comes last, when every
    // registered test is already in the table.
    if (hooks_.loadGlobalConfig)
        hooks_.loadGlobalConfig(ini);
    for (const auto& load : loaders)
        if (load)
            load(ini);
    applyStoredOrder(fileValues(ini, kSection, hooks_.log ? hooks_.log() : nullptr), fileName,
                     ini.sectionExists(kSection));
    // One list change for the whole load; the result is true even when values were refused, since
    // a refusal only adds a log line.
    testListListeners_.postAll(WM_TESTLISTCHANGED, 0, 0);
    return true;
}

// Writers get the file and layout in table order, called outside the lock; a timeout writes no
// section.
void TTestManager::WriteReportSections(std::FILE* file, int layout) {
    std::vector<std::function<void(std::FILE*, int)>> writers;
    {
        Lock held = lock("WriteReportSections");
        if (!held.owns_lock())
            return;
        for (const TEST& test : tests_)
            writers.push_back(test.WriteReport);
    }
    for (const auto& write : writers)
        if (write)
            write(file, layout);
}

// Registrars get the module in table order, called outside the lock; a timeout registers nothing.
void TTestManager::RegisterPythonTypes(struct _object* module) {
    std::vector<std::function<void(struct _object*)>> registrars;
    {
        Lock held = lock("RegisterPythonTypes");
        if (!held.owns_lock())
            return;
        for (const TEST& test : tests_)
            registrars.push_back(test.RegisterPythonTypes);
    }
    for (const auto& add : registrars)
        if (add)
            add(module);
}

} // namespace ostrel::vessolt
