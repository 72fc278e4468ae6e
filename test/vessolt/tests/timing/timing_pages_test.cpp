// The timing tests' settings pages and the RPDO frame dialog, offscreen, over real engines, the real
// expression evaluator and device summary; message boxes are recorded.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "../../core/temp_folder.h"
#include "services/device_summary.h"
#include "expressions/expressions.h"
#include "services/log.h"
#include "testing/test_manager.h"
#include "timing_engine.h"
#include "services/user_prompt.h"
#include "config_odscan.h"
#include "config_pdoanalysis.h"
#include "win_config_rpdo.h"
#include "win_config_timing.h"
#include "win_test_config.h"

namespace ostrel::vessolt {
namespace {

// One TPDO sample per cycle, at the cycle's period: a run leaves figures in every row.
class IdleCycle : public TimingCycleDriver {
public:
    // Each call writes one sample into the TPDO slot at index `cycle`, using that cycle's period
    // as the value. With the TPDO Event default periods, cycle 0 records 500, and the last test
    // expects "500.00" as that row's TPDO minimum.
    int RunCycle(int cycle, TimingCycleHost& host) override {
        // The record is only touched inside the host's WithRecord callback. The cycle index
        // therefore selects both the period in `time` and the entry in `tpdo`.
        host.WithRecord([cycle](TimingTestConfig& r) {
            const auto k = static_cast<size_t>(cycle);
            timing::update(r.tpdo[k], static_cast<float>(r.time[k]));
        });
        return kCycleOk;
    }
};

// Runs `act` on the dialog once its modal loop shows it.
template <class Dialog>
void whenShown(Dialog& dialog, std::type_identity_t<std::function<void(Dialog&)>> act) {
    // The polling function lives in a shared_ptr so that every pending timer can keep it alive. It
    // holds only a weak_ptr to itself, because a strong self-reference would form a cycle that is
    // never freed.
    auto poll = std::make_shared<std::function<void(int)>>();
    *poll = [&dialog, act, self = std::weak_ptr<std::function<void(int)>>(poll)](int left) {
        // The first timer may fire before the modal loop has made the dialog visible, so the
        // action waits for visibility rather than running blind.
        if (dialog.isVisible()) {
            act(dialog);
            return;
        }
        // Each retry takes a strong copy before it is queued, which keeps the function alive until
        // that timer fires. Once `left` reaches zero, no further timer is set and `act` is never
        // called.
        if (auto next = self.lock(); next && left > 0)
            QTimer::singleShot(10, [next, left] { (*next)(left - 1); });
    };
    // The zero delay makes the first check run from the event loop, which the caller enters
    // through its next blocking call such as Execute or a click that opens the dialog. The budget
    // of 500 tries at 10 ms each gives roughly five seconds.
    QTimer::singleShot(0, [poll] { (*poll)(500); });
}

// Looks a control up by object name. EXPECT_NE is non-fatal, so a missing name is reported in the
// failure message, but nullptr is still returned to the caller.
template <typename T>
T* child(QWidget& w, const QString& name) {
    T* found = w.findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name.toStdString();
    return found;
}

QString text(QWidget& w, const QString& name) { return child<QLineEdit>(w, name)->text(); }

class TimingPagesTest : public ::testing::Test {
protected:
    // The engines are indexed by the kind's numeric value into a five-slot array. The first test
    // casts 0 to 4 back into kinds, so the five kinds occupy slots 0 to 4.
    void SetUp() override {
        manager_ = std::make_unique<TTestManager>(log_);
        for (TimingTestKind kind : {TimingTestKind::TPDOSync, TimingTestKind::TPDOSyncRPDOs, TimingTestKind::TPDOEvent,
                                    TimingTestKind::TPDOEventRPDOs, TimingTestKind::PDOTurnaround})
            engines_[static_cast<size_t>(kind)] = std::make_unique<TimingTestEngine>(
                kind, TimingTestEngine::Services{*manager_, log_, expressions_}, cycle_);
        // Records the widget that asked for the expression quick reference; the second test
        // compares it with the page's window.
        const auto link = [this](QWidget* caller) { linked_ = caller; };
        // The pages are placed by hand in the same order as the kinds, because page(kind) indexes
        // `pages_` by the kind's value.
        pages_[0] = std::make_unique<TWin_ConfigTPDOSync>(engine(TimingTestKind::TPDOSync), prompt_, expressions_,
                                                          summary_, link);
        // All three pages that edit RPDO frames share the single `dialog_` instance.
        pages_[1] = std::make_unique<TWin_ConfigTPDOSyncRPDOs>(engine(TimingTestKind::TPDOSyncRPDOs), prompt_,
                                                               expressions_, summary_, dialog_, link);
        pages_[2] = std::make_unique<TWin_ConfigTPDOEvent>(engine(TimingTestKind::TPDOEvent), prompt_, expressions_,
                                                           summary_, link);
        pages_[3] = std::make_unique<TWin_ConfigTPDOEventRPDOs>(engine(TimingTestKind::TPDOEventRPDOs), prompt_,
                                                                expressions_, summary_, dialog_, link);
        pages_[4] = std::make_unique<TWin_ConfigPDOTurnaround>(engine(TimingTestKind::PDOTurnaround), prompt_,
                                                               expressions_, summary_, dialog_, link);
    }
    // Teardown runs in reverse order of construction. Pages refer to engines and engines refer to
    // `*manager_`, so each is released before what it depends on.
    void TearDown() override {
        for (auto& p : pages_)
            p.reset();
        for (auto& e : engines_)
            e.reset();
        manager_.reset();
    }

    TimingTestEngine& engine(TimingTestKind kind) { return *engines_[static_cast<size_t>(kind)]; }
    TWin_ConfigTiming& page(TimingTestKind kind) { return *pages_[static_cast<size_t>(kind)]; }

    // Fills every field with a distinct value so that a round trip can tell the fields apart.
    static TimingTestConfig sample(TimingTestKind kind) {
        TimingTestConfig c;
        c.manual_enable = 1;
        c.manualtestcycles = 3;
        c.manualtime[0] = 20;
        c.manualtime[1] = 700;
        c.manualtime[2] = 50000;
        // The conditional binds more loosely than ||, so the whole || expression is the condition.
        // Only the two Sync kinds get 0x181, and it is shown as "181".
        c.syncid = kind == TimingTestKind::TPDOSync || kind == TimingTestKind::TPDOSyncRPDOs ? 0x181 : 0;
        c.alarm_enable = 1;
        c.alarm_operation = 2;
        setTimingExpression(c.alarm_expression, "tpdomax / tpdomin > 1.5");
        c.ciatr308options = 5;
        c.limit_enable = 1;
        c.limit_upperlimit = 300;
        c.limit_lowerlimit = 7;
        setTimingExpression(c.limit_expression, "tpdoave <= 137");
        const TimingVariant& v = timingVariant(kind);
        // A value of 254 is shown as "Use manufacturer specific (254)"; variants without a
        // transmission type keep 0.
        c.tpdotransmissiontype = v.hasTransmissionType ? 254 : 0;
        for (auto* frames : {&c.rpdo, &c.phase1rpdo, &c.phase2rpdo}) {
            // The plain `rpdo` array is filled when the variant has RPDOs, and both phase arrays
            // only for the turnaround variant.
            const bool used = frames == &c.rpdo ? v.hasRpdo : v.isTurnaround;
            // Row n gets dlc n and a first byte of 0xA0+n, or 0xB0+n on phase 2. For example,
            // phase2rpdo[2] becomes dlc 2 with B2 00, which is displayed as "2 bytes - B2 00". An
            // unused array fails the `used` test at n = 0 and stays as constructed.
            for (size_t n = 0; used && n < frames->size(); ++n) {
                (*frames)[n].dlc = static_cast<uint8_t>(n);
                (*frames)[n].data[0] = static_cast<uint8_t>(frames == &c.phase2rpdo ? 0xB0 + n : 0xA0 + n);
            }
        }
        return c;
    }

    // Members are destroyed in reverse order of declaration. As a result, the log, evaluator,
    // summary, prompt, cycle driver and dialog, which engines and pages refer to, outlive
    // `manager_`, `engines_` and `pages_`.
    test::TempRegistry registry_;
    TLog log_;
    TExpressions expressions_;
    TDeviceSummary summary_;
    // Records each message box instead of showing it; tests read back the text, caption, icon and
    // buttons.
    RecordingPrompt prompt_;
    IdleCycle cycle_;
    TWin_ConfigRPDO dialog_;
    std::unique_ptr<TTestManager> manager_;
    std::array<std::unique_ptr<TimingTestEngine>, 5> engines_;
    std::array<std::unique_ptr<TWin_ConfigTiming>, 5> pages_;
    QWidget* linked_ = nullptr;
};

TEST_F(TimingPagesTest, LoadAndApplyRoundTripEveryPage) {
    // Each pass loads a sample into one engine, checks the page, clears the engine, applies the
    // page and compares the result with the sample.
    for (size_t k = 0; k < pages_.size(); ++k) {
        const auto kind = static_cast<TimingTestKind>(k);
        SCOPED_TRACE(timingVariant(kind).displayName);
        TWin_ConfigTiming& p = page(kind);
        const TimingTestConfig in = sample(kind);
        engine(kind).SetConfig(in);
        p.LoadSettings();
        EXPECT_EQ(child<QTabWidget>(p, "tabs")->currentIndex(), 0);
        EXPECT_EQ(child<QPlainTextEdit>(p, "cycles")->toPlainText(), "20\n700\n50000");
        // The sample's `alarm_operation` of 2 is displayed as "cancel the test".
        EXPECT_EQ(child<QComboBox>(p, "alarm_operation")->currentText(), "cancel the test");
        // With `ciatr308options` set to 5, the PDO box is expected checked and the SDO box
        // unchecked. After applying, the stored value comes back as 5.
        EXPECT_TRUE(child<QCheckBox>(p, "generatepdo")->isChecked());
        EXPECT_FALSE(child<QCheckBox>(p, "generatesdo")->isChecked());
        EXPECT_EQ(text(p, "limit_lowerlimit"), "7");
        if (timingVariant(kind).hasSync)
            EXPECT_EQ(text(p, "syncid"), "181");
        else
            EXPECT_EQ(child<QComboBox>(p, "transtype")->currentText(), "Use manufacturer specific (254)");
        if (kind == TimingTestKind::PDOTurnaround) {
            EXPECT_EQ(text(p, "phase1rpdo1"), "1 byte - A1");
            EXPECT_EQ(text(p, "phase2rpdo2"), "2 bytes - B2 00");
            EXPECT_NE(p.findChild<QPushButton*>("phase2editrpdo7"), nullptr);
            // The rows on a phase tab keep clear of its frame.
            auto* first = p.findChild<QLabel*>("phase2labelrpdo0");
            // Activating the layout computes child geometry without showing the page, so the
            // 4-pixel margin can be checked offscreen.
            first->parentWidget()->layout()->activate();
            EXPECT_GE(std::min(first->x(), first->y()), 4);
        } else if (timingVariant(kind).hasRpdo) {
            // Row 0 has dlc 0, so its description ends after the dash with no bytes.
            EXPECT_EQ(text(p, "rpdo0"), "0 bytes -");
            EXPECT_EQ(text(p, "rpdo1"), "1 byte - A1");
        }

        // Clear the test, then apply the page: what the page showed comes back.
        engine(kind).SetConfig(TimingTestConfig{});
        // On failure, the message shows the last prompt's text, if any, to explain why applying
        // was refused.
        ASSERT_TRUE(p.ApplySettings()) << (prompt_.asked().empty() ? "" : prompt_.asked().back().text);
        TimingTestConfig out;
        engine(kind).GetConfig(out);
        EXPECT_EQ(out.manualtestcycles, 3);
        // The page sets `activecycles` as well, and here it equals the three manual times.
        EXPECT_EQ(out.activecycles, 3);
        EXPECT_EQ(out.manualtime, in.manualtime);
        EXPECT_EQ(out.syncid, in.syncid);
        EXPECT_EQ(out.alarm_enable, 1);
        EXPECT_EQ(out.alarm_operation, 2);
        EXPECT_STREQ(out.alarm_expression, in.alarm_expression);
        EXPECT_EQ(out.ciatr308options, 5u);
        EXPECT_EQ(out.limit_enable, 1);
        EXPECT_EQ(out.limit_upperlimit, 300u);
        EXPECT_EQ(out.limit_lowerlimit, 7u);
        EXPECT_STREQ(out.limit_expression, in.limit_expression);
        EXPECT_EQ(out.tpdotransmissiontype, in.tpdotransmissiontype);
        // Non-RPDO variants have all-zero frames on both sides, so this loop also checks that
        // applying does not invent frames for them.
        for (size_t n = 0; n < kTimingMaxPdos; ++n) {
            EXPECT_EQ(out.rpdo[n].dlc, in.rpdo[n].dlc);
            EXPECT_EQ(out.rpdo[n].data[0], in.rpdo[n].data[0]);
            EXPECT_EQ(out.phase2rpdo[n].data[0], in.phase2rpdo[n].data[0]);
        }
    }
    // Across all five round trips, no message box was raised.
    EXPECT_TRUE(prompt_.asked().empty());

    // Defaults reach the controls only; the device profile's type is the default.
    TWin_ConfigTiming& event = page(TimingTestKind::TPDOEvent);
    // SetDefaults writes only to the controls. The engine still holds 254 from this page's round
    // trip, while the combo box shows 255.
    event.SetDefaults();
    EXPECT_EQ(child<QComboBox>(event, "transtype")->currentText(), "Use device profile (255)");
    EXPECT_EQ(child<QPlainTextEdit>(event, "cycles")->toPlainText(), "500\n250\n100\n50\n10");
    TimingTestConfig kept;
    engine(TimingTestKind::TPDOEvent).GetConfig(kept);
    EXPECT_EQ(kept.tpdotransmissiontype, 254);
}

TEST_F(TimingPagesTest, ControlsShowStoredValuesAndRefuseWithTheDisplayName) {
    TWin_ConfigTiming& sync = page(TimingTestKind::TPDOSync);
    TimingTestConfig c = sample(TimingTestKind::TPDOSync);
    c.syncid = 0x80;
    c.alarm_operation = 9;
    engine(TimingTestKind::TPDOSync).SetConfig(c);
    sync.LoadSettings();
    // An 11-bit ID is shown as three hex digits, so 0x80 becomes "080". A value of 0x800 no longer
    // fits and is shown with eight digits.
    EXPECT_EQ(text(sync, "syncid"), "080");
    // An `alarm_operation` outside the list, 9 here, selects the first entry.
    EXPECT_EQ(child<QComboBox>(sync, "alarm_operation")->currentIndex(), 0);
    c.syncid = 0x800;
    engine(TimingTestKind::TPDOSync).SetConfig(c);
    sync.LoadSettings();
    EXPECT_EQ(text(sync, "syncid"), "00000800");

    // Refused: one warning box captioned with the display name, and the test keeps its settings.
    child<QPlainTextEdit>(sync, "cycles")->setPlainText("10");
    // Only the cycle list changed, but the stored Sync ID 0x800 still fails validation. The whole
    // apply is refused, so the engine keeps three cycles rather than one.
    EXPECT_FALSE(sync.ApplySettings());
    ASSERT_EQ(prompt_.asked().size(), 1u);
    EXPECT_EQ(prompt_.asked()[0].text, "The Sync message ID must be an 11-bit identifier (0x001 to 0x7FF)");
    EXPECT_EQ(prompt_.asked()[0].caption, "TPDO Sync");
    EXPECT_EQ(prompt_.asked()[0].icon, PromptIcon::Warning);
    EXPECT_EQ(prompt_.asked()[0].buttons, PromptButtons::Ok);
    TimingTestConfig kept;
    engine(TimingTestKind::TPDOSync).GetConfig(kept);
    EXPECT_EQ(kept.syncid, 0x800u);
    EXPECT_EQ(kept.manualtestcycles, 3);

    // At 125 kbit/s a short event time warns once and is still applied.
    summary_.SetBaudrate(125);
    TWin_ConfigTiming& event = page(TimingTestKind::TPDOEventRPDOs);
    c = sample(TimingTestKind::TPDOEventRPDOs);
    // A transmission type of 7 is not in the list, so it is shown as "Don't change", and applying
    // it stores 0.
    c.tpdotransmissiontype = 7;
    engine(TimingTestKind::TPDOEventRPDOs).SetConfig(c);
    event.LoadSettings();
    EXPECT_EQ(child<QComboBox>(event, "transtype")->currentText(), "Don't change");
    // Both 4 and 2 are at or under the limit, yet only one warning is added, and it names 4. The
    // apply still succeeds and stores all three times.
    child<QPlainTextEdit>(event, "cycles")->setPlainText("10\n4\n2");
    EXPECT_TRUE(event.ApplySettings());
    ASSERT_EQ(prompt_.asked().size(), 2u);
    EXPECT_EQ(prompt_.asked()[1].text, "An event time of 4 ms or less might exceed 100% bus load when using four TPDOs");
    EXPECT_EQ(prompt_.asked()[1].caption, "TPDO Event + RPDOs");
    engine(TimingTestKind::TPDOEventRPDOs).GetConfig(kept);
    EXPECT_EQ(kept.manualtestcycles, 3);
    EXPECT_EQ(kept.manualtime[1], 4u);
    EXPECT_EQ(kept.tpdotransmissiontype, 0);  // "Don't change"

    // Enabled states follow the check boxes; the alarm belongs to the manual test.
    auto* manual = child<QCheckBox>(event, "manual_enable");
    auto* alarmExpression = child<QLineEdit>(event, "alarm_expression");
    EXPECT_TRUE(alarmExpression->isEnabled());
    // Unchecking manual mode disables the alarm controls and the cycle list along with it.
    manual->click();
    EXPECT_FALSE(child<QCheckBox>(event, "alarm_enable")->isEnabled());
    EXPECT_FALSE(alarmExpression->isEnabled());
    EXPECT_FALSE(child<QPlainTextEdit>(event, "cycles")->isEnabled());
    // The cleared expression and, below, the upper limit of 1 and the single cycle sit in disabled
    // controls. The apply still succeeds: `alarm_enable` stays 1, `limit_enable` becomes 0, and
    // the limit value 1 is stored.
    alarmExpression->clear();
    child<QCheckBox>(event, "limit_enable")->click();
    EXPECT_FALSE(child<QLineEdit>(event, "limit_upperlimit")->isEnabled());
    EXPECT_FALSE(child<QLabel>(event, "limit_lowerlimit_label2")->isEnabled());
    child<QLineEdit>(event, "limit_upperlimit")->setText("1");
    child<QPlainTextEdit>(event, "cycles")->setPlainText("100");
    EXPECT_TRUE(event.ApplySettings());
    engine(TimingTestKind::TPDOEventRPDOs).GetConfig(kept);
    EXPECT_EQ(kept.alarm_enable, 1);
    EXPECT_EQ(kept.limit_enable, 0);
    EXPECT_EQ(kept.limit_upperlimit, 1u);

    // The quick reference link opens on the page's window.
    manual->click();
    auto* link = child<QLabel>(event, "expressionquickref");
    ASSERT_TRUE(link->isEnabled());
    // A press and release at local point (2, 2) are sent synchronously, so the link reacts without
    // a real mouse. Afterwards `linked_` must be the page's top-level window.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(2, 2), link->mapToGlobal(QPointF(2, 2)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(2, 2), link->mapToGlobal(QPointF(2, 2)),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(link, &press);
    QApplication::sendEvent(link, &release);
    EXPECT_EQ(linked_, event.window());
}

TEST_F(TimingPagesTest, FrameEditsStayOnThePageUntilApplied) {
    const TimingTestKind kind = TimingTestKind::PDOTurnaround;
    TWin_ConfigTiming& p = page(kind);
    // Before the first fill the rows describe a full frame of 0xFF.
    EXPECT_EQ(text(p, "phase2rpdo5"), "8 bytes - FF FF FF FF FF FF FF FF");
    TimingTestConfig c = sample(kind);
    // Sets id 0x203, dlc 1 and bytes 0A 11 22. Only the first byte is shown, but the other two
    // remain stored in the frame.
    c.phase2rpdo[3] = {0x203, 1, {0x0A, 0x11, 0x22}};
    engine(kind).SetConfig(c);
    p.LoadSettings();
    EXPECT_EQ(text(p, "phase2rpdo3"), "1 byte - 0A");

    // The dialog handler is armed before the click, because the click opens the modal dialog and
    // blocks. The handler sets a length of 3 and byte 2 to 7e.
    const auto edit = [&](const char* button) {
        whenShown(dialog_, [](TWin_ConfigRPDO& d) {
            d.findChild<QComboBox*>("dlc")->setCurrentIndex(3);
            d.findChild<QLineEdit*>("data2")->setText("7e");
            d.findChild<QPushButton*>("ok")->click();
        });
        child<QPushButton>(p, button)->click();
    };
    edit("phase2editrpdo3");
    // The bytes hidden beyond the old dlc come back: 0A 11 are kept, and "7e" is shown in upper
    // case.
    EXPECT_EQ(text(p, "phase2rpdo3"), "3 bytes - 0A 11 7E");
    EXPECT_EQ(text(p, "phase1rpdo3"), "3 bytes - A3 00 00");

    // Cancel keeps the test's frames; the next opening shows them again.
    p.CancelSettings();
    TimingTestConfig kept;
    engine(kind).GetConfig(kept);
    EXPECT_EQ(kept.phase2rpdo[3].dlc, 1);
    EXPECT_EQ(kept.phase2rpdo[3].data[2], 0x22);
    p.LoadSettings();
    EXPECT_EQ(text(p, "phase2rpdo3"), "1 byte - 0A");

    // Applied, the edit reaches the test, phase 1 untouched.
    edit("editrpdo0");
    EXPECT_EQ(text(p, "phase1rpdo0"), "3 bytes - A0 00 7E");
    ASSERT_TRUE(p.ApplySettings());
    engine(kind).GetConfig(kept);
    EXPECT_EQ(kept.phase1rpdo[0].dlc, 3);
    EXPECT_EQ(kept.phase1rpdo[0].data[2], 0x7E);
    EXPECT_EQ(kept.phase2rpdo[3].dlc, 1);
}

TEST_F(TimingPagesTest, DialogEditsTheFrameOnlyOnOk) {
    uint8_t length = 3;
    // Bytes 3 to 7 lie past the length of 3, so this test can show whether the dialog reads or
    // keeps them.
    uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 0xC8};
    QWidget owner;
    // The large owner window lets the centring check put the dialog right of and below the owner's
    // (100, 100) origin.
    owner.setGeometry(100, 100, 2000, 1500);

    whenShown(dialog_, [&](TWin_ConfigRPDO& d) {
        auto* dlc = d.findChild<QComboBox*>("dlc");
        EXPECT_EQ(dlc->currentIndex(), 3);
        // The list holds lengths 0 to 8, so its index equals the length.
        EXPECT_EQ(dlc->count(), 9);
        EXPECT_EQ(d.findChild<QLineEdit*>("data7")->text(), "C8");
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(d.findChild<QLineEdit*>(QString("data%1").arg(i))->isEnabled(), i < 3) << i;
        dlc->setCurrentIndex(8);
        EXPECT_TRUE(d.findChild<QLineEdit*>("data7")->isEnabled());
        dlc->setCurrentIndex(0);
        EXPECT_FALSE(d.findChild<QLineEdit*>("data0")->isEnabled());
        dlc->setCurrentIndex(3);
        // The test expects "a" to read as 0x0A, "G1" as 0 and "1G" as 1. It also expects the
        // empty, disabled field 3 to become 0, while fields 4 to 7 keep their old values.
        d.findChild<QLineEdit*>("data0")->setText("a");
        d.findChild<QLineEdit*>("data1")->setText("G1");
        d.findChild<QLineEdit*>("data2")->setText("1G");
        d.findChild<QLineEdit*>("data3")->setText("");
        // Centred over a larger window, as far as its screen allows.
        EXPECT_GT(d.frameGeometry().left(), 100);
        EXPECT_GT(d.frameGeometry().top(), 100);
        // Its frame, once the window system framed it, on the screen too.
        const QRect area = owner.screen()->availableGeometry();
        // The window system may frame the dialog late, so events are processed for up to three
        // seconds until the frame lies inside the screen's available area.
        const auto framed = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!area.contains(d.frameGeometry()) && std::chrono::steady_clock::now() < framed)
            QApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
        EXPECT_TRUE(area.contains(d.frameGeometry()));
        d.findChild<QPushButton*>("ok")->click();
    });
    // Execute returns true only on OK, and only then writes the length and bytes back.
    EXPECT_TRUE(dialog_.Execute(length, data, &owner));
    EXPECT_EQ(length, 3);
    const uint8_t afterOk[8] = {0x0A, 0, 1, 0, 5, 6, 7, 0xC8};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(data[i], afterOk[i]) << i;

    // Cancel and the title bar's close change nothing.
    whenShown(dialog_, [](TWin_ConfigRPDO& d) {
        d.findChild<QComboBox*>("dlc")->setCurrentIndex(8);
        d.findChild<QLineEdit*>("data4")->setText("99");
        d.findChild<QPushButton*>("cancel")->click();
    });
    // Cancel returns false and leaves length and data untouched, even though the dialog set length
    // 8 and byte 4 to 99.
    EXPECT_FALSE(dialog_.Execute(length, data, &owner));
    whenShown(dialog_, [](TWin_ConfigRPDO& d) {
        d.findChild<QComboBox*>("dlc")->setCurrentIndex(1);
        d.findChild<QLineEdit*>("data0")->setText("55");
        d.close();
    });
    // A null owner is accepted. Closing from the title bar counts as a cancel.
    EXPECT_FALSE(dialog_.Execute(length, data, nullptr));
    EXPECT_EQ(length, 3);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(data[i], afterOk[i]) << i;

    // A length the list does not carry is kept on OK; the bytes are taken.
    length = 12;
    whenShown(dialog_, [](TWin_ConfigRPDO& d) {
        EXPECT_EQ(d.findChild<QComboBox*>("dlc")->currentIndex(), -1);
        EXPECT_FALSE(d.findChild<QLineEdit*>("data0")->isEnabled());
        d.findChild<QLineEdit*>("data0")->setText("FF");
        d.findChild<QPushButton*>("ok")->click();
    });
    EXPECT_TRUE(dialog_.Execute(length, data, nullptr));
    EXPECT_EQ(length, 12);
    EXPECT_EQ(data[0], 0xFF);
}

// After a whole run, OK changes only what the user changed: the dialog from the menu and from each
// row's configure button (the "No settings." pages too) keeps every status and every figure; a
// changed period resets its own test alone.
TEST_F(TimingPagesTest, AnOkThatChangesNothingKeepsEveryResult) {
    TWin_ConfigODScan odScanPage;
    TWin_ConfigPDOAnalysis pdoAnalysisPage;
    // Two tests that are not timing tests, numbered 20 and 30, mark themselves passed when run and
    // bring their own settings pages.
    manager_->AddTest(20, {.name = "OD Scan", .Run = [this] { manager_->SetTestStatus(20, PASSED); },
                           .ConfigPage = &odScanPage});
    manager_->AddTest(30, {.name = "PDO Analysis", .Run = [this] { manager_->SetTestStatus(30, PASSED); },
                           .ConfigPage = &pdoAnalysisPage});
    for (size_t k = 0; k < engines_.size(); ++k) {
        TimingTestEngine& e = *engines_[k];
        // Each timing test is registered under its variant's number, is run through its engine and
        // uses its settings page from the fixture.
        manager_->AddTest(e.Variant().testNumber, {.name = e.Variant().displayName, .Run = [&e] { e.RunTest(); },
                                                   .ConfigPage = pages_[k].get()});
    }
    manager_->RunAllTests();
    // RunAllTests works on a test thread, so the snapshot may only be taken after waiting for it.
    manager_->WaitForTestThread();
    // Per test: its status, then every cell of its results grid.
    const auto results = [this] {
        std::map<int32_t, std::vector<std::string>> out;
        TEST t;
        // Walks the manager's test list until GetNextTest returns 0.
        for (int32_t id = manager_->GetFirstTest(t); id != 0; id = manager_->GetNextTest(t))
            out[id].push_back(std::to_string(t.status));
        for (auto& e : engines_)
            for (int row = 0; row < e->Results().RowCount(); ++row)
                for (int column = 0; column < e->Results().ColumnCount(); ++column)
                    out[e->Variant().testNumber].push_back(e->Results().Cell(column, row));
        return out;
    };
    const auto ran = results();
    // Seven tests are expected: the two added by hand plus the five timing tests.
    ASSERT_EQ(ran.size(), 7u);
    for (const auto& [id, values] : ran)
        ASSERT_EQ(values[0], std::to_string(PASSED)) << id;
    // Row 1 holds the first default period, 500. Because IdleCycle samples exactly that period,
    // the TPDO minimum reads "500.00".
    ASSERT_EQ(engine(TimingTestKind::TPDOEvent).Results().Cell(0, 1), "500");
    ASSERT_EQ(engine(TimingTestKind::TPDOEvent).Results().Cell(3, 1), "500.00");  // TPDO Min

    TWin_TestConfig dialog(*manager_, nullptr);
    // Arms the handler before the dialog opens, because the opening call blocks in its modal loop.
    // The handler applies `edit` and then presses OK.
    const auto clickOk = [&dialog](const std::function<void(TWin_TestConfig&)>& edit) {
        whenShown(dialog, [edit](TWin_TestConfig& d) {
            edit(d);
            d.findChild<QPushButton*>("ok")->click();
        });
    };
    struct Opening {
        const char* how;
        std::function<void()> open;
    };
    // There is one opening from the menu plus one per test number, eight in total, and each closes
    // with OK and no edit.
    std::vector<Opening> openings{{"Options -> Configure Tests", [&dialog] { dialog.ShowAll(nullptr); }}};
    for (const auto& [id, values] : ran)
        openings.push_back({"a row's configure button", [this, id] { manager_->ConfigureTest(id); }});
    for (size_t i = 0; i < openings.size(); ++i) {
        SCOPED_TRACE(std::string(openings[i].how) + " " + std::to_string(i));
        clickOk([](TWin_TestConfig&) {});
        openings[i].open();
        EXPECT_FALSE(dialog.isVisible());
        // An OK with nothing changed must leave every status and every cell exactly as they were
        // after the run.
        EXPECT_EQ(results(), ran);
    }
    EXPECT_TRUE(prompt_.asked().empty());

    // One period changed on the TPDO Event page: that test alone starts again.
    const int32_t event = engine(TimingTestKind::TPDOEvent).Variant().testNumber;
    clickOk([this](TWin_TestConfig&) {
        // Only the last default period changes, from 10 to 20.
        child<QPlainTextEdit>(page(TimingTestKind::TPDOEvent), "cycles")->setPlainText("500\n250\n100\n50\n20");
    });
    manager_->ConfigureTest(event);
    auto after = results();
    // The changed test returns to not started, and its TPDO minimum cell is cleared to "-".
    EXPECT_EQ(after[event][0], std::to_string(NOTSTARTED));
    EXPECT_EQ(engine(TimingTestKind::TPDOEvent).Results().Cell(3, 1), "-");
    // The changed test is removed from both snapshots, so the rest must match the original run
    // exactly.
    after.erase(event);
    auto others = ran;
    others.erase(event);
    EXPECT_EQ(after, others);
}

} // namespace
} // namespace ostrel::vessolt
