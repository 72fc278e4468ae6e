// The engine thread: one request at a time, completion exactly once, cancel, stop, the order in which
// a received frame reaches the listeners, and status reports. The services stand in as a probe that
// waits in a state for the node's SDO response (or its own time-out), so that these tests do not
// depend on any protocol.
#include "library_fixture.h"

#include "engine.h"
#include "engine_settings.h"
#include "simulated_clock.h"
#include "testbus.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace drennic::test {
namespace {

using namespace std::chrono_literals;
// Upper bound for every wait on the engine thread. A passing test stops waiting as soon as its
// condition holds, so this bound is only reached when the test is about to fail.
constexpr auto kGenerousWait = 10s;

// What the engine called back, in order.
struct Journal {
    // One callback, as recorded. Received entries fill id and answersRequest, and Completed
    // entries fill code, message and user. The fields the other kind does not use keep their
    // defaults, so a completion's id is 0.
    struct Entry {
        enum Kind { Received, Completed } kind;
        uint32_t id = 0;
        int32_t answersRequest = 0;
        int32_t code = 0;
        std::u16string message;
        void* user = nullptr;
    };

    // The notify comes after the lock is released, so a woken waiter does not block straight away
    // on a mutex still held here. The engine thread calls this from inside its callbacks.
    void add(Entry entry) {
        {
            std::lock_guard lock(mutex);
            entries.push_back(std::move(entry));
        }
        changed.notify_all();
    }
    // The predicate runs under the lock over the whole entry list, once at the start and again
    // after each notify. It returns false only if the timeout passes first, and the tests turn
    // that into an assertion failure.
    [[nodiscard]] bool waitUntil(const std::function<bool(const std::vector<Entry>&)>& done,
                                 std::chrono::milliseconds timeout = kGenerousWait) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return done(entries); });
    }
    // Returns a copy, so callers can inspect entries without holding the lock while the engine
    // keeps appending.
    [[nodiscard]] std::vector<Entry> snapshot() {
        std::lock_guard lock(mutex);
        return entries;
    }
    // Keeps the completions in the order the engine reported them, which the tests index by
    // position.
    [[nodiscard]] std::vector<Entry> completions() {
        std::vector<Entry> out;
        for (const Entry& e : snapshot()) {
            if (e.kind == Entry::Completed) {
                out.push_back(e);
            }
        }
        return out;
    }
    // Satisfied by at least `count` completions, not exactly that many. Tests that must rule out
    // extra completions check the size of completions() afterwards.
    [[nodiscard]] bool waitForCompletions(std::size_t count, std::chrono::milliseconds timeout = kGenerousWait) {
        return waitUntil(
            [count](const std::vector<Entry>& all) {
                return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const Entry& e) {
                           return e.kind == Entry::Completed;
                       })) >= count;
            },
            timeout);
    }
    // A Completed entry never matches because the kind is checked, even though its id is 0.
    [[nodiscard]] bool waitForReceived(uint32_t id, std::size_t count = 1) {
        return waitUntil([&](const std::vector<Entry>& all) {
            return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const Entry& e) {
                       return e.kind == Entry::Received && e.id == id;
                   })) >= count;
        });
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Entry> entries;
};

// The callbacks are plain functions, so they reach the current test's journal through this
// pointer. SetUp sets it and TearDown clears it.
Journal* gJournal = nullptr;

void recordCompletion(ResultBlock* result, void* user) {
    // The message is copied into an owned string, so the entry does not depend on the result block
    // after the callback returns.
    gJournal->add({Journal::Entry::Completed, 0, 0, result->code, std::u16string(resultMessage(*result)), user});
}

void recordReceived(const CANFrame* frame, int32_t answersRequest, void*) {
    gJournal->add({Journal::Entry::Received, frame->id, answersRequest, 0, {}, nullptr});
}

// The stand-in service: waits in `waitState` until the awaited response (success) or the SDO
// time-out (-5).
struct Probe {
    // Guards starts, cancels and requests. waitState and finishTwice are atomics, because the test
    // thread writes them while the engine thread reads them without this lock.
    std::mutex mutex;
    std::condition_variable changed;
    int starts = 0;
    int cancels = 0;
    std::vector<EngineRequest> requests;
    std::atomic<int32_t> waitState{7};
    // When set, probeOnFrame finishes a second time with a failure and calls Engine_Complete
    // itself. This lets a test check that the engine still delivers only one completion.
    std::atomic<bool> finishTwice{false};

    [[nodiscard]] bool waitForStarts(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kGenerousWait, [&] { return starts >= count; });
    }
    [[nodiscard]] int startCount() {
        std::lock_guard lock(mutex);
        return starts;
    }
    [[nodiscard]] int cancelCount() {
        std::lock_guard lock(mutex);
        return cancels;
    }
    [[nodiscard]] EngineRequest lastRequest() {
        std::lock_guard lock(mutex);
        // Yields a default-constructed request when nothing has started yet.
        return requests.empty() ? EngineRequest{} : requests.back();
    }
};

// Reached by the handler functions in the same way as gJournal.
Probe* gProbe = nullptr;

void probeStart(EngineContext& context) {
    // The state is written into the engine's context before the start is counted, so the engine
    // holds the context in the wait state before any waiter learns of the start.
    context.protocolState = gProbe->waitState.load();
    {
        std::lock_guard lock(gProbe->mutex);
        ++gProbe->starts;
        // Keeps a copy of the request so tests can compare its fields after the engine has moved
        // on to later requests.
        gProbe->requests.push_back(context.request);
    }
    gProbe->changed.notify_all();
}

void probeOnFrame(EngineContext& context, const CANFrame&) {
    // Succeeds on whatever frame the engine passes here. Which frames count as the awaited
    // response is therefore decided entirely by the engine, and the received-frame test relies on
    // that to tell frames apart.
    engineFinish(context, DRN_OK);
    if (gProbe->finishTwice.load()) {
        engineFinish(context, DRN_REQUEST_FAILED, u"second");
        Engine_Complete(context);
    }
}

void probeOnTick(EngineContext& context, uint32_t elapsedMs) {
    // Fails only once elapsed time strictly exceeds the SDO time-out. With a time-out of 50, an
    // elapsed 50 does nothing and 51 fails, as the silent-bus test traces.
    if (elapsedMs > sdoTimeoutMs()) {
        engineFinish(context, DRN_REQUEST_FAILED, u"probe time-out");
    }
}

void probeOnCancel(EngineContext&) {
    // Only counts the call and sends nothing. So in the cancel tests, any frame the bus reports as
    // sent came from the engine, not from the service.
    std::lock_guard lock(gProbe->mutex);
    ++gProbe->cancels;
}

// The same four handlers serve every request code, so every posting export ends up in the probe.
constexpr ServiceHandlers kProbe{probeStart, probeOnFrame, probeOnTick, probeOnCancel};

class Engine : public DrennicLibrary {
protected:
    // The globals are set before the handlers are swapped, so a handler never sees null. Codes 1
    // to kRequestCodeCount-1 are replaced and the previous handlers saved, while code 0 is left
    // alone. The bus exists before startup.
    void SetUp() override {
        DrennicLibrary::SetUp();
        gJournal = &journal_;
        gProbe = &probe_;
        for (int32_t code = 1; code < kRequestCodeCount; ++code) {
            replaced_[static_cast<std::size_t>(code)] = replaceServiceHandlers(code, kProbe);
        }
        bus_ = std::make_unique<TestBus>();
        CANopenDLL_Startup(1, u"");
        // Long enough that no request of these tests times out unless a test wants it to.
        CANopen_SetSDOTimeout(60'000);
    }
    // Hardware_Close runs first, because closing can still call a completion: the close tests show
    // it completing a running request. The engine must therefore stop while the bus, the probe
    // handlers and the globals are still in place, and the original handlers are restored only
    // after that.
    void TearDown() override {
        Hardware_Close();
        bus_.reset();
        DrennicLibrary::TearDown();
        for (int32_t code = 1; code < kRequestCodeCount; ++code) {
            (void)replaceServiceHandlers(code, replaced_[static_cast<std::size_t>(code)]);
        }
        gJournal = nullptr;
        gProbe = nullptr;
    }

public:
    // ASSERT_EQ inside a void helper returns from this helper only, so a failed initialization
    // marks the test failed but does not stop the test body.
    void initialize() {
        ResultBlock result = patternedResult();
        Hardware_Initialize(1, u"engine test", 0, 0, &result);
        ASSERT_EQ(result.code, DRN_OK);
    }

    // An upload from `node` that completes into the journal with `tag` as its user value.
    int32_t postUpload(uint8_t node, void* tag, uint16_t index = 0x1000, uint8_t subIndex = 0) {
        // Starts at a value none of the tests expect, so an export that never writes its out
        // parameter fails the check.
        int32_t out = 99;
        // Every postUpload shares buffer_ and size_. This works only because the engine accepts
        // one request at a time.
        CANopen_SDOUpload(node, index, subIndex, buffer_.data(), &size_, nullptr, recordCompletion, tag, &out);
        return out;
    }

    void injectResponse(uint32_t id, uint8_t flags = 0) {
        // Every injected response carries the same payload, so the tests tell frames apart only by
        // identifier and flags.
        bus().inject(makeFrame(id, {0x43, 0x00, 0x10, 0x00, 1, 2, 3, 4}, flags));
    }

    // Valid only between SetUp and the reset in TearDown.
    TestBus& bus() { return *bus_; }
    SimulatedClock clock_;  // for the tests that hand it to the library; outlives the engine
    Journal journal_;
    Probe probe_;
    // Only the addresses matter: they are passed as user values to tell completions apart.
    int firstTag_ = 1;
    int secondTag_ = 2;

private:
    // Indexed by request code, and slot 0 stays empty because SetUp starts at code 1.
    std::array<ServiceHandlers, kRequestCodeCount> replaced_{};
    std::unique_ptr<TestBus> bus_;
    std::array<uint8_t, 8> buffer_{};
    uint32_t size_ = 8;
};

// ---- One request at a time ----

TEST_F(Engine, UploadPostedWhileAnotherRunsIsRefusedAndOnlyTheFirstCompletes) {
    initialize();
    ASSERT_EQ(postUpload(5, &firstTag_), DRN_OK);
    ASSERT_TRUE(probe_.waitForStarts(1));
    // Refused while the first request is running, even though it is for another node.
    EXPECT_EQ(postUpload(6, &secondTag_), DRN_BUSY);

    // Sent first so that, if the refused request had been kept, this frame would be the one to
    // answer it.
    injectResponse(0x586);  // would answer the refused request
    injectResponse(0x585);
    ASSERT_TRUE(journal_.waitForCompletions(1));
    // Another request round trip: had the refused upload been kept, it would have run by now.
    ASSERT_EQ(postUpload(9, &firstTag_), DRN_OK);
    ASSERT_TRUE(probe_.waitForStarts(2));
    injectResponse(0x589);
    ASSERT_TRUE(journal_.waitForCompletions(2));

    const auto completions = journal_.completions();
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(completions[0].user, &firstTag_);
    EXPECT_EQ(completions[0].code, DRN_OK);
    // The third post reused firstTag_, so no completion in the list carries secondTag_ from the
    // refused post.
    EXPECT_EQ(completions[1].user, &firstTag_);
    EXPECT_EQ(probe_.lastRequest().node, 9);
}

TEST_F(Engine, PostBeforeInitializeIsRefusedAtOnce) {
    // Nothing would ever run it: refused rather than left hanging.
    EXPECT_EQ(postUpload(5, &firstTag_), DRN_NOT_INITIALIZED);
    initialize();
    // Initializing does not start the earlier refused post later on.
    EXPECT_EQ(probe_.startCount(), 0);
    EXPECT_EQ(postUpload(5, &firstTag_), DRN_OK);
    EXPECT_TRUE(probe_.waitForStarts(1));
}

TEST_F(Engine, RequestWaitingToBeTakenUpAlsoRefusesOthers) {
    initialize();
    // Hold the engine inside a receive callback, so that the next post stays waiting in the slot.
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    struct Hold {
        std::promise<void>* entered;
        std::shared_future<void> released;
    } hold{&entered, released};
    Event_Receive(
        [](const CANFrame*, int32_t, void* user) {
            auto* h = static_cast<Hold*>(user);
            h->entered->set_value();
            h->released.wait();
        },
        &hold);
    bus().inject(makeFrame(0x100, {}));
    entered.get_future().wait();
    // Accepted into the slot while the engine is held, so nothing has started yet.
    EXPECT_EQ(postUpload(5, &firstTag_), DRN_OK);
    // Refused although no request has started: an occupied slot already counts as busy.
    EXPECT_EQ(postUpload(6, &secondTag_), DRN_BUSY);
    // Unregistered before the release. Calling the callback again would call set_value on an
    // already satisfied promise, which throws.
    Event_Receive(nullptr, nullptr);
    release.set_value();
    ASSERT_TRUE(probe_.waitForStarts(1));
    EXPECT_EQ(probe_.lastRequest().node, 5);
}

TEST_F(Engine, ConcurrentPostsAcceptExactlyOneWithItsOwnParameters) {
    initialize();
    // Eight threads over thirty rounds, so each round checks that exactly one of a simultaneous
    // burst wins.
    constexpr int kThreads = 8;
    constexpr int kRounds = 30;
    for (int round = 0; round < kRounds; ++round) {
        std::array<int32_t, kThreads> outs{};
        std::array<std::array<uint8_t, 4>, kThreads> buffers{};
        std::array<uint32_t, kThreads> sizes{};
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                // Written before the ready count rises, so the size is in place before any thread
                // can post.
                sizes[t] = 4;
                ready.fetch_add(1);
                // Spin barrier: no thread posts until all eight are ready, so the posts overlap as
                // closely as possible.
                while (ready.load() < kThreads) {
                }
                // outs[t] is both the user value and the out parameter, so the started request's
                // user pointer names the winning thread.
                CANopen_SDOUpload(static_cast<uint8_t>(t + 1), static_cast<uint16_t>(0x2000 + t),
                                  static_cast<uint8_t>(t), buffers[t].data(), &sizes[t], nullptr, recordCompletion,
                                  &outs[t], &outs[t]);
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        int accepted = -1;
        for (int t = 0; t < kThreads; ++t) {
            if (outs[t] == DRN_OK) {
                ASSERT_EQ(accepted, -1) << "two posts accepted in round " << round;
                accepted = t;
            } else {
                EXPECT_EQ(outs[t], DRN_BUSY);
            }
        }
        ASSERT_NE(accepted, -1);
        // Starts accumulate across rounds, so round r waits for r+1 starts.
        ASSERT_TRUE(probe_.waitForStarts(round + 1));
        const EngineRequest taken = probe_.lastRequest();
        EXPECT_EQ(taken.node, accepted + 1);
        EXPECT_EQ(taken.index, 0x2000 + accepted);
        EXPECT_EQ(taken.subIndex, accepted);
        // Each field must come from the winner's own arguments, not from a mix of the racing
        // posts.
        EXPECT_EQ(taken.buffer, buffers[static_cast<std::size_t>(accepted)].data());
        EXPECT_EQ(taken.sizeInOut, &sizes[static_cast<std::size_t>(accepted)]);
        EXPECT_EQ(taken.user, &outs[static_cast<std::size_t>(accepted)]);
        // Cancelling the winner leaves the engine idle for the next round. The wait below counts
        // completions across all rounds.
        CANopen_Cancel();
        ASSERT_TRUE(journal_.waitForCompletions(static_cast<std::size_t>(round) + 1));
    }
}

TEST_F(Engine, RequestPostedFromInsideACompletionCallbackIsAcceptedAndRuns) {
    initialize();
    struct Chain {
        Engine* test;
        int32_t out = 99;
    } chain{this};
    int32_t out = 99;
    uint8_t buffer[4] = {};
    uint32_t size = 4;
    CANopen_SDOUpload(
        5, 0x1000, 0, buffer, &size, nullptr,
        [](ResultBlock* result, void* user) {
            auto* c = static_cast<Chain*>(user);
            recordCompletion(result, user);
            // Posts again from inside the completion. Because the test expects DRN_OK, the slot
            // must already be free when the completion runs.
            c->out = c->test->postUpload(7, &c->test->secondTag_);
        },
        &chain, &out);
    ASSERT_EQ(out, DRN_OK);
    ASSERT_TRUE(probe_.waitForStarts(1));
    injectResponse(0x585);
    ASSERT_TRUE(probe_.waitForStarts(2));
    EXPECT_EQ(chain.out, DRN_OK);
    EXPECT_EQ(probe_.lastRequest().node, 7);
    injectResponse(0x587);
    ASSERT_TRUE(journal_.waitForCompletions(2));
    const auto completions = journal_.completions();
    // The first completion's user is the Chain itself, because the outer upload was posted with
    // &chain.
    EXPECT_EQ(completions[0].user, &chain);
    EXPECT_EQ(completions[1].user, &secondTag_);
    EXPECT_EQ(completions[1].code, DRN_OK);
}

TEST_F(Engine, ServiceThatFinishesTwiceCompletesOnce) {
    initialize();
    // Makes the probe finish twice and complete on its own when the response arrives.
    probe_.finishTwice = true;
    ASSERT_EQ(postUpload(5, &firstTag_), DRN_OK);
    ASSERT_TRUE(probe_.waitForStarts(1));
    injectResponse(0x585);
    ASSERT_TRUE(journal_.waitForCompletions(1));
    // A later round trip proves that no second completion was merely late.
    probe_.finishTwice = false;
    ASSERT_EQ(postUpload(6, &secondTag_), DRN_OK);
    ASSERT_TRUE(probe_.waitForStarts(2));
    injectResponse(0x586);
    ASSERT_TRUE(journal_.waitForCompletions(2));
    const auto completions = journal_.completions();
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(completions[0].code, DRN_OK);
    EXPECT_EQ(completions[1].user, &secondTag_);
}

TEST_F(Engine, SilentBusEndsTheRequestByItsTimeOutOnTheClockItIsHanded) {
    // Handed over before initialize, so the engine times requests by this clock.
    setEngineClock(&clock_);
    initialize();
    // A time-out of 50 means only an elapsed time of 51 or more ends the request, because
    // probeOnTick compares with a strict greater-than.
    CANopen_SetSDOTimeout(50);
    ASSERT_EQ(postUpload(5, &firstTag_), DRN_OK);
    // Real time passing counts for nothing: only the handed clock's.
    std::this_thread::sleep_for(60ms);
    // Elapsed time is now exactly 50, which is not past the time-out. No journal wait follows: the
    // test counts on advance having let the engine handle the tick before returning.
    ASSERT_TRUE(clock_.advance(50));
    EXPECT_TRUE(journal_.completions().empty()) << "ended before its time-out had passed";
    ASSERT_TRUE(clock_.advance(1));
    const auto completions = journal_.completions();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].code, DRN_REQUEST_FAILED);
    EXPECT_EQ(completions[0].message, u"probe time-out");
}

// ---- Received frames ----

TEST_F(Engine, EveryFrameReachesTheReceiveCallbackBeforeTheCompletion) {
    // Registered before initialize, so no frame can arrive before the callback is in place.
    Event_Receive(recordReceived, nullptr);
    initialize();
    ASSERT_EQ(postUpload(5, &firstTag_), DRN_OK);
    ASSERT_TRUE(probe_.waitForStarts(1));
    bus().inject(makeFrame(0x123, {1, 2}));
    // Each of the next frames is received; only the plain 0x585 frame after the start may answer
    // the request.
    injectResponse(0x586);                      // another node's response
    injectResponse(0x585, DRN_FLAG_REMOTE);     // a remote request on the awaited identifier
    injectResponse(0x585, DRN_FLAG_EXTENDED);   // a 29-bit identifier of the same value
    injectResponse(0x585);                      // the awaited response
    injectResponse(0x585);                      // after the completion: answers nothing
    // Four 0x585 receipts include the frame after the completion, so all seven entries are present
    // when this returns.
    ASSERT_TRUE(journal_.waitForReceived(0x585, 4));

    const auto entries = journal_.snapshot();
    ASSERT_EQ(entries.size(), 7u);
    // Entry 5 is the completion, whose id is 0. It comes right after entry 4, the answering frame,
    // so the receive callback sees a frame before the completion it causes.
    const std::array<uint32_t, 7> ids = {0x123, 0x586, 0x585, 0x585, 0x585, 0, 0x585};
    // Only entry 4 reports that it answers the request. The remote and extended frames on the same
    // identifier do not, and neither does the frame after the completion.
    const std::array<int32_t, 7> answers = {0, 0, 0, 0, 1, 0, 0};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i == 5) {
            EXPECT_EQ(entries[i].kind, Journal::Entry::Completed);
            EXPECT_EQ(entries[i].code, DRN_OK);
            continue;
        }
        EXPECT_EQ(entries[i].kind, Journal::Entry::Received) << "entry " << i;
        EXPECT_EQ(entries[i].id, ids[i]) << "entry " << i;
        EXPECT_EQ(entries[i].answersRequest, answers[i]) << "entry " << i;
    }
}

TEST_F(Engine, LibraryFrameCarriesTheFieldsAndKeepsBytesBehindTheLength) {
    std::vector<CANFrame> frames;
    std::mutex mutex;
    std::pair<std::vector<CANFrame>*, std::mutex*> sink{&frames, &mutex};
    Event_Receive(
        [](const CANFrame* frame, int32_t, void* user) {
            auto* list = static_cast<std::pair<std::vector<CANFrame>*, std::mutex*>*>(user);
            std::lock_guard lock(*list->second);
            // The frame is copied before the journal entry is added. Once waitForReceived sees the
            // identifier, the copy is therefore already in the list.
            list->first->push_back(*frame);
            gJournal->add({Journal::Entry::Received, frame->id, 0, 0, {}, nullptr});
        },
        &sink);
    initialize();
    bus().inject(makeFrame(0x181, {1, 2, 3, 4, 5, 6, 7, 8}));
    // A 29-bit identifier with two flags, so the flags are checked as a combination and not one at
    // a time.
    bus().inject(makeFrame(0x1ABCDEF, {0xA, 0xB, 0xC}, DRN_FLAG_EXTENDED | DRN_FLAG_ERROR));
    ASSERT_TRUE(journal_.waitForReceived(0x1ABCDEF));

    std::lock_guard lock(mutex);
    ASSERT_EQ(frames.size(), 2u);
    const CANFrame& second = frames[1];
    EXPECT_EQ(second.length, 3);
    EXPECT_EQ(second.flags, DRN_FLAG_EXTENDED | DRN_FLAG_ERROR);
    EXPECT_EQ(second.timeMsOverflow, 0u);
    // The last five bytes equal the first frame's bytes at those positions. The test expects bytes
    // past the length to keep what the previous frame left there.
    const std::array<uint8_t, 8> expected = {0xA, 0xB, 0xC, 4, 5, 6, 7, 8};
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(second.data[i], expected[i]) << "byte " << i;
    }
    // Time stamps must not go backwards between two frames received in order.
    EXPECT_GE(second.timeMs, frames[0].timeMs);
}

// ---- Cancel ----

TEST_F(Engine, CancelEndsAnSdoTransferWithMinusOneAndSendsTheAbort) {
    initialize();
    // A non-default index and subindex, so the abort frame below can be matched against this
    // request's own values.
    ASSERT_EQ(postUpload(5, &firstTag_, 0x2001, 3), DRN_OK);
    ASSERT_TRUE(probe_.waitForStarts(1));
    CANopen_Cancel();
    ASSERT_TRUE(journal_.waitForCompletions(1));
    const auto completions = journal_.completions();
    EXPECT_EQ(completions[0].code, DRN_CANCELLED);
    // A cancel completes with an empty message.
    EXPECT_EQ(completions[0].message, u"");
    EXPECT_EQ(probe_.cancelCount(), 1);

    const auto sent = bus().sent();
    // Exactly one frame is sent. The probe sends nothing, so this frame is the engine's own abort.
    ASSERT_EQ(sent.size(), 1u);
    // The same identifier offset as the awaited 0x585 responses, applied to node 5.
    EXPECT_EQ(sent[0].id, 0x605u);
    EXPECT_EQ(sent[0].length, 8);
    const std::array<uint8_t, 8> abort = {0x80, 0x01, 0x20, 0x03, 0x21, 0x00, 0x00, 0x08};
    EXPECT_TRUE(std::equal(abort.begin(), abort.end(), sent[0].data));
}

TEST_F(Engine, CancelOfAScanSendsNoAbortButLetsTheServiceRestoreItsState) {
    initialize();
    std::array<ScanResult, DRN_NODE_COUNT> results{};
    int32_t out = 99;
    // A scan has no node to address, and the test expects nothing on the bus after the cancel.
    CANopen_ScanNetwork(results.data(), recordCompletion, &firstTag_, &out);
    ASSERT_EQ(out, DRN_OK);
    ASSERT_TRUE(probe_.waitForStarts(1));
    CANopen_Cancel();
    ASSERT_TRUE(journal_.waitForCompletions(1));
    EXPECT_EQ(journal_.completions()[0].code, DRN_CANCELLED);
    EXPECT_EQ(probe_.cancelCount(), 1);
    EXPECT_TRUE(bus().sent().empty());
}

TEST_F(Engine, CancelWhileIdleDoesNotCancelTheNextRequest) {
    initialize();
    // Nothing is running. The test then shows that this cancel is not remembered and applied to
    // the next request.
    CANopen_Cancel();
    ASSERT_EQ(postUpload(5, &firstTag_), DRN_OK);
    ASSERT_TRUE(probe_.waitForStarts(1));
    injectResponse(0x585);
    ASSERT_TRUE(journal_.waitForCompletions(1));
    EXPECT_EQ(journal_.completions()[0].code, DRN_OK);
    EXPECT_EQ(probe_.cancelCount(), 0);
    EXPECT_TRUE(bus().sent().empty());
}

// A caller that gives up on its own request cancels it by the serial it got when posting: the
// cancel cannot hit another caller's request posted in the instant after the first one ended.
TEST_F(Engine, CancelBySerialEndsOnlyThatRequest) {
    initialize();
    std::array<uint8_t, 8> buffer{};
    uint32_t size = 8;
    EngineRequest own;
    own.code = kRequestSdoUpload;
    own.node = 5;
    own.index = 0x1000;
    own.buffer = buffer.data();
    own.sizeInOut = &size;
    own.completion = recordCompletion;
    own.user = &firstTag_;
    int32_t out = 99;
    uint64_t first = 0;
    postRequest(own, &out, &first);
    ASSERT_EQ(out, DRN_OK);
    // An accepted post gets a non-zero serial, so 0 is free to mean refused.
    EXPECT_NE(first, 0u);
    ASSERT_TRUE(probe_.waitForStarts(1));
    injectResponse(0x585);
    ASSERT_TRUE(journal_.waitForCompletions(1));

    ASSERT_EQ(postUpload(5, &secondTag_), DRN_OK);  // another caller's request
    ASSERT_TRUE(probe_.waitForStarts(2));
    // Naming the finished request has no effect on the one now running: it completes with DRN_OK
    // and the probe sees no cancel.
    cancelRequest(first);  // too late for the first request: it has ended
    injectResponse(0x585);
    ASSERT_TRUE(journal_.waitForCompletions(2));
    EXPECT_EQ(journal_.completions()[1].code, DRN_OK);
    EXPECT_EQ(probe_.cancelCount(), 0);

    uint64_t third = 0;
    // Reuses the same request, with the same buffer and size.
    postRequest(own, &out, &third);
    ASSERT_EQ(out, DRN_OK);
    // Serials grow with each accepted post, so an old serial cannot equal a newer request's.
    EXPECT_GT(third, first);
    ASSERT_TRUE(probe_.waitForStarts(3));
    cancelRequest(third);
    ASSERT_TRUE(journal_.waitForCompletions(3));
    EXPECT_EQ(journal_.completions()[2].code, DRN_CANCELLED);

    // Starts non-zero, so the refusal's write of 0 can be seen.
    uint64_t refused = 99;
    // A default-constructed request is refused. The test checks only the serial here.
    postRequest(EngineRequest{}, &out, &refused);
    EXPECT_EQ(refused, 0u) << "a refused request has no serial";
}

// ---- Stop ----

TEST_F(Engine, HardwareCloseDuringARequestCompletesItWithMinusSeven) {
    initialize();
    ASSERT_EQ(postUpload(5, &firstTag_), DRN_OK);
    ASSERT_TRUE(probe_.waitForStarts(1));
    Hardware_Close();
    // The completion came before Close returned.
    const auto completions = journal_.completions();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].code, DRN_NOT_INITIALIZED);
    EXPECT_EQ(completions[0].message, u"Hardware not initialized");
    EXPECT_EQ(probe_.cancelCount(), 1) << "the service may undo its changes";
    EXPECT_FALSE(engineRunning());
    // After Close the engine refuses posts at once, the same as before the first initialize.
    EXPECT_EQ(postUpload(5, &firstTag_), DRN_NOT_INITIALIZED);
}

TEST_F(Engine, HardwareCloseCompletesARequestThatWasStillWaitingInTheSlot) {
    initialize();
    std::promise<void> entered;
    std::promise<void> release;
    struct Hold {
        std::promise<void>* entered;
        std::shared_future<void> released;
    } hold{&entered, release.get_future().share()};
    Event_Receive(
        [](const CANFrame*, int32_t, void* user) {
            auto* h = static_cast<Hold*>(user);
            h->entered->set_value();
            h->released.wait();
        },
        &hold);
    bus().inject(makeFrame(0x100, {}));
    entered.get_future().wait();
    ASSERT_EQ(postUpload(5, &firstTag_), DRN_OK);
    // Close runs on another thread, because it blocks until the engine is free and the engine is
    // held by this test.
    auto closer = std::async(std::launch::async, [] { Hardware_Close(); });
    // Close waits for the engine; the engine waits in the callback until released.
    EXPECT_EQ(closer.wait_for(50ms), std::future_status::timeout);
    release.set_value();
    ASSERT_EQ(closer.wait_for(kGenerousWait), std::future_status::ready);
    const auto completions = journal_.completions();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].code, DRN_NOT_INITIALIZED);
    // The request was completed with DRN_NOT_INITIALIZED but the probe never started it.
    EXPECT_EQ(probe_.startCount(), 0) << "a request the engine never took up does not start";
    Event_Receive(nullptr, nullptr);
}

TEST_F(Engine, HardwareCloseFromInsideACompletionCallbackDoesNotDeadlock) {
    initialize();
    int32_t out = 99;
    uint8_t buffer[4] = {};
    uint32_t size = 4;
    CANopen_SDOUpload(
        5, 0x1000, 0, buffer, &size, nullptr,
        [](ResultBlock* result, void* user) {
            // Close is called before recording, so the journal wait below also proves that Close
            // returned from inside the engine's own callback.
            Hardware_Close();
            recordCompletion(result, user);
        },
        &firstTag_, &out);
    ASSERT_EQ(out, DRN_OK);
    ASSERT_TRUE(probe_.waitForStarts(1));
    injectResponse(0x585);
    ASSERT_TRUE(journal_.waitForCompletions(1));
    EXPECT_EQ(journal_.completions()[0].code, DRN_OK);
    // The bus was closed, although the completion reports DRN_OK because the request had already
    // finished.
    EXPECT_FALSE(bus().initialized());
    EXPECT_EQ(postUpload(5, &firstTag_), DRN_NOT_INITIALIZED);

    // The engine starts again (joining the thread that ended itself) and runs the next request.
    initialize();
    ASSERT_EQ(postUpload(6, &secondTag_), DRN_OK);
    ASSERT_TRUE(probe_.waitForStarts(2));
    injectResponse(0x586);
    ASSERT_TRUE(journal_.waitForCompletions(2));
    EXPECT_EQ(journal_.completions()[1].user, &secondTag_);
}

TEST_F(Engine, HardwareCloseFromInsideTheReceiveCallbackEndsTheRunningRequest) {
    // Every received frame closes the hardware, including frames that do not answer the request.
    Event_Receive([](const CANFrame*, int32_t, void*) { Hardware_Close(); }, nullptr);
    initialize();
    ASSERT_EQ(postUpload(5, &firstTag_), DRN_OK);
    ASSERT_TRUE(probe_.waitForStarts(1));
    bus().inject(makeFrame(0x77, {}));
    ASSERT_TRUE(journal_.waitForCompletions(1));
    EXPECT_EQ(journal_.completions()[0].code, DRN_NOT_INITIALIZED);
    // Unregistered before TearDown, which calls Hardware_Close again.
    Event_Receive(nullptr, nullptr);
}

TEST_F(Engine, ShutdownWithoutCloseStopsTheEngine) {
    initialize();
    ASSERT_EQ(postUpload(5, &firstTag_), DRN_OK);
    ASSERT_TRUE(probe_.waitForStarts(1));
    // Shutdown alone stops the engine and completes the running request before it returns, since
    // the journal is read without waiting.
    CANopenDLL_Shutdown();
    EXPECT_FALSE(engineRunning());
    ASSERT_EQ(journal_.completions().size(), 1u);
    EXPECT_EQ(journal_.completions()[0].code, DRN_NOT_INITIALIZED);
}

// ---- Status ----

struct StatusLog {
    std::mutex mutex;
    std::vector<uint32_t> reported;
};

TEST_F(Engine, MajorErrorIsReportedOnlyWhenTheStatusChanges) {
    StatusLog log;
    Event_MajorError(
        [](uint32_t status, void* user) {
            auto* l = static_cast<StatusLog*>(user);
            std::lock_guard lock(l->mutex);
            l->reported.push_back(status);
        },
        &log);
    Event_Receive(recordReceived, nullptr);
    initialize();
    // Each received frame is followed by a status check in the same loop pass; the second frame's
    // arrival proves the first pass has checked.
    const auto passLoop = [&](uint32_t id) {
        bus().inject(makeFrame(id, {}));
        bus().inject(makeFrame(id + 1, {}));
        ASSERT_TRUE(journal_.waitForReceived(id + 1));
    };
    // Status is still 0 here, and the log must stay empty after a full pass.
    passLoop(0x10);
    {
        std::lock_guard lock(log.mutex);
        EXPECT_TRUE(log.reported.empty()) << "status 0 is not reported";
    }
    bus().setStatus(0x20);
    // Two passes at 0x20 must log it once: a status that does not change is not reported again.
    passLoop(0x20);
    passLoop(0x30);
    // The return to 0 is a change, so it is reported even though the starting 0 was not.
    bus().setStatus(0);
    passLoop(0x40);
    std::lock_guard lock(log.mutex);
    EXPECT_EQ(log.reported, (std::vector<uint32_t>{0x20, 0}));
}

// ---- Posting exports ----

TEST_F(Engine, PostingExportsHandTheirParametersToTheService) {
    initialize();
    uint8_t data[3] = {1, 2, 3};
    uint8_t buffer[16] = {};
    uint32_t size = sizeof buffer;
    std::array<ScanResult, DRN_NODE_COUNT> scan{};
    std::array<MassWriteResult, DRN_NODE_COUNT> mass{};
    LSSIdentity identity{};
    const auto progress = [](float, void*) {};
    const auto switchTiming = [](uint32_t, uint32_t, void*) {};
    int started = 0;
    // Posts, waits for the probe to start, cancels, and waits for that completion. It returns the
    // request the probe recorded, so each post in turn begins with the engine idle.
    const auto run = [&](const std::function<void(int32_t*)>& post) {
        int32_t out = 99;
        post(&out);
        EXPECT_EQ(out, DRN_OK);
        EXPECT_TRUE(probe_.waitForStarts(++started));
        CANopen_Cancel();
        EXPECT_TRUE(journal_.waitForCompletions(static_cast<std::size_t>(started)));
        return probe_.lastRequest();
    };

    EngineRequest r = run([&](int32_t* out) {
        CANopen_SDODownload(3, 0x2100, 4, data, 3, progress, recordCompletion, &firstTag_, out);
    });
    EXPECT_EQ(r.code, kRequestSdoDownload);
    EXPECT_EQ(r.node, 3);
    EXPECT_EQ(r.index, 0x2100);
    EXPECT_EQ(r.subIndex, 4);
    EXPECT_EQ(r.data, data);
    EXPECT_EQ(r.size, 3u);
    // A captureless lambda is turned into a function pointer with unary plus, so it can be
    // compared with the stored callback.
    EXPECT_EQ(r.progress, +progress);
    EXPECT_EQ(r.completion, recordCompletion);
    EXPECT_EQ(r.user, &firstTag_);

    r = run([&](int32_t* out) {
        CANopen_SDOUpload(4, 0x1018, 1, buffer, &size, progress, recordCompletion, &secondTag_, out);
    });
    EXPECT_EQ(r.code, kRequestSdoUpload);
    EXPECT_EQ(r.node, 4);
    EXPECT_EQ(r.index, 0x1018);
    EXPECT_EQ(r.subIndex, 1);
    EXPECT_EQ(r.buffer, buffer);
    EXPECT_EQ(r.sizeInOut, &size);
    EXPECT_EQ(r.user, &secondTag_);

    r = run([&](int32_t* out) { CANopen_ScanNetwork(scan.data(), recordCompletion, &firstTag_, out); });
    EXPECT_EQ(r.code, kRequestScanNetwork);
    EXPECT_EQ(r.scanResults, scan.data());
    // The scan export takes no progress callback, so the stored one is null.
    EXPECT_EQ(r.progress, nullptr);

    r = run([&](int32_t* out) {
        CANopen_MassExpeditedWrite(0x1017, 0, data, 2, mass.data(), recordCompletion, &firstTag_, out);
    });
    EXPECT_EQ(r.code, kRequestMassExpeditedWrite);
    EXPECT_EQ(r.index, 0x1017);
    EXPECT_EQ(r.data, data);
    EXPECT_EQ(r.size, 2u);
    EXPECT_EQ(r.massWriteResults, mass.data());

    r = run([&](int32_t* out) { CANopen_FindLSSSlave(&identity, recordCompletion, &firstTag_, out); });
    EXPECT_EQ(r.code, kRequestFindLssSlave);
    EXPECT_EQ(r.identity, &identity);

    r = run([&](int32_t* out) { CANopen_SetLSSSlaveConfig(&identity, recordCompletion, &firstTag_, out); });
    EXPECT_EQ(r.code, kRequestSetLssSlaveConfig);
    EXPECT_EQ(r.identity, &identity);

    r = run([&](int32_t* out) {
        CANopen_SetLSSSlaveBitTiming(&identity, 0, 4, recordCompletion, &firstTag_, out);
    });
    EXPECT_EQ(r.code, kRequestSetLssSlaveBitTiming);
    // The selector and index reach the request as separate fields.
    EXPECT_EQ(r.tableSelector, 0);
    EXPECT_EQ(r.tableIndex, 4);

    r = run([&](int32_t* out) {
        CANopen_UseLSSSlaveBitTiming(0xABCD, switchTiming, recordCompletion, &secondTag_, out);
    });
    EXPECT_EQ(r.code, kRequestUseLssSlaveBitTiming);
    EXPECT_EQ(r.bitTimingValue, 0xABCDu);
    EXPECT_EQ(r.switchBitTiming, +switchTiming);
    EXPECT_EQ(r.user, &secondTag_);
}

TEST_F(Engine, AcceptedScanAndMassWriteClearOnlyTheFlagBytes) {
    initialize();
    std::array<ScanResult, DRN_NODE_COUNT> scan{};
    for (auto& entry : scan) {
        // Every byte is non-zero, so it shows which fields the post clears and which it leaves
        // alone.
        entry = ScanResult{1, {7, 7, 7}, 0x12345678};
    }
    int32_t out = 99;
    CANopen_ScanNetwork(scan.data(), recordCompletion, &firstTag_, &out);
    ASSERT_EQ(out, DRN_OK);
    // Checked right after the post returns, so the found flags are cleared during the post itself,
    // before the engine runs anything.
    for (const auto& entry : scan) {
        EXPECT_EQ(entry.found, 0);
        EXPECT_EQ(entry.padding[0], 7);
        EXPECT_EQ(entry.deviceType, 0x12345678u);
    }

    // Refused while the scan runs: the caller's flags stay as they are.
    std::array<MassWriteResult, DRN_NODE_COUNT> mass{};
    for (auto& entry : mass) {
        entry = MassWriteResult{1, {7, 7, 7}, 0xCAFE};
    }
    const uint8_t value = 5;
    CANopen_MassExpeditedWrite(0x1017, 0, &value, 1, mass.data(), recordCompletion, &secondTag_, &out);
    EXPECT_EQ(out, DRN_BUSY);
    // A refused post does not touch the caller's array.
    EXPECT_EQ(mass[0].acknowledged, 1);

    ASSERT_TRUE(probe_.waitForStarts(1));
    CANopen_Cancel();
    ASSERT_TRUE(journal_.waitForCompletions(1));
    CANopen_MassExpeditedWrite(0x1017, 0, &value, 1, mass.data(), recordCompletion, &secondTag_, &out);
    ASSERT_EQ(out, DRN_OK);
    for (const auto& entry : mass) {
        EXPECT_EQ(entry.acknowledged, 0);
        // The accepted write clears only the acknowledged flags, and the unused field keeps its
        // value.
        EXPECT_EQ(entry.unused, 0xCAFEu);
    }
}

TEST_F(Engine, MissingRecordsAreRefusedWithBadParameters) {
    initialize();
    int32_t out = 99;
    // Each case passes a null array or buffer that the export needs, and must be refused before
    // anything is posted.
    CANopen_SDOUpload(5, 0x1000, 0, nullptr, nullptr, nullptr, recordCompletion, nullptr, &out);
    EXPECT_EQ(out, DRN_BAD_PARAMETERS);
    uint32_t size = 4;
    CANopen_SDOUpload(5, 0x1000, 0, nullptr, &size, nullptr, recordCompletion, nullptr, &out);
    EXPECT_EQ(out, DRN_BAD_PARAMETERS);
    CANopen_SDODownload(5, 0x2000, 0, nullptr, 4, nullptr, recordCompletion, nullptr, &out);
    EXPECT_EQ(out, DRN_BAD_PARAMETERS);
    CANopen_ScanNetwork(nullptr, recordCompletion, nullptr, &out);
    EXPECT_EQ(out, DRN_BAD_PARAMETERS);
    CANopen_MassExpeditedWrite(0x2000, 0, nullptr, 0, nullptr, recordCompletion, nullptr, &out);
    EXPECT_EQ(out, DRN_BAD_PARAMETERS);
    CANopen_FindLSSSlave(nullptr, recordCompletion, nullptr, &out);
    EXPECT_EQ(out, DRN_BAD_PARAMETERS);
    CANopen_SetLSSSlaveConfig(nullptr, recordCompletion, nullptr, &out);
    EXPECT_EQ(out, DRN_BAD_PARAMETERS);
    CANopen_SetLSSSlaveBitTiming(nullptr, 0, 0, recordCompletion, nullptr, &out);
    EXPECT_EQ(out, DRN_BAD_PARAMETERS);
    // A download of nothing needs no data.
    CANopen_SDODownload(5, 0x2000, 0, nullptr, 0, nullptr, recordCompletion, nullptr, &out);
    EXPECT_EQ(out, DRN_OK);
    ASSERT_TRUE(probe_.waitForStarts(1));
    EXPECT_EQ(probe_.lastRequest().data, nullptr);
    EXPECT_EQ(probe_.lastRequest().size, 0u);
    // The probe never finishes this request, so it is still pending when the test ends, and
    // TearDown's Hardware_Close completes it.
    EXPECT_TRUE(engineRequestPending());
}

} // namespace
} // namespace drennic::test
