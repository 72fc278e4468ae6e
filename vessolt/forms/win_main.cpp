/*
 * Builds the application's main window and keeps it in step with the test manager, the log, the
 * device summary and the symbols. The layout has three parts: the device summary on the left and
 * the test list with its buttons on the right, inside a horizontal splitter, and the message log
 * below, inside a vertical splitter. One sink is registered with the services, and their changes
 * reach event() as ServiceEvent messages. event() sets bits in pending_ and posts a single
 * zero-delay flush, while a run-state change flushes at once. Menu and toolbar actions forward to
 * the services and to the optional links, and setRunningEnabling greys out whatever must not start
 * during a run. Closing cancels the tests and polls the run state on a timer until it is idle,
 * then stores the settings and emits Closed.
 */
#include "win_main.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QColor>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <cstdio>
#include <utility>

#include <platform/process.h>
#include <platform/registry.h>
#include <platform/regular_file.h>

#include "icons.h"
#include "product_info.h"
#include "services/product_key.h"
#include "services/user_prompt.h"
#include "services/window_messages.h"
#include "win_network_config.h"
#include "window_geometry.h"

namespace ostrel::vessolt {
namespace {

// Converts each argument into the byte form that FileNameBytes gives, keeping their order, so
// FormShow can pass arguments_[1] straight to OpenConfiguration as a file name.
std::vector<std::string> argumentBytes(const QStringList& arguments) {
    std::vector<std::string> bytes;
    for (const QString& argument : arguments)
        bytes.push_back(FileNameBytes(argument));
    return bytes;
}

// The main window's closing polls the run state at this pace: the GUI thread never blocks on the
// worker, which may be waiting for an answer from this very thread.
constexpr int kClosePollMs = 100;
// Starting splitter sizes: createLayout gives the test pane 276 pixels and the log 120 pixels, and
// the summary takes the rest of the default window.
constexpr int kTestBoxWidth = 276;
constexpr int kMessageBoxHeight = 120;
// The least a restored window and each of its panes keep.
constexpr QSize kMinimumSize(300, 200);
// LoadWindowSettings lets no restored pane fall below the larger of this and a quarter of the
// window. In the default 1120-wide window that floor is 280 pixels, and in a 360-wide window it is
// 100.
constexpr int kMinimumPane = 100;
// Fixed height of each test row, which holds the arrows, enable box and buttons line and, under
// it, the progress line.
constexpr int kRowHeight = 38;

// Shared by the open and save dialogs, which both name nbx as the default suffix.
const QString kConfigFilter = QStringLiteral("Configuration Files (*.nbx);;All Files (*)");

// Unpacks a colour with red in the lowest byte, green in the next byte and blue in the third; the
// top byte is ignored. For example, 0x0000FF gives red 255, green 0, blue 0, and 0x008000 gives
// green 128.
QColor fromColorRef(uint32_t bgr) {
    return QColor(static_cast<int>(bgr & 0xFF), static_cast<int>((bgr >> 8) & 0xFF), static_cast<int>((bgr >> 16) & 0xFF));
}

// A bold, centred, raised title bar 25 pixels high with green text (0x008000 is green 128 in
// fromColorRef's packing), placed above the summary and above the test list.
QLabel* headerPanel(const QString& text, QWidget* parent) {
    auto* header = new QLabel(text, parent);
    header->setFixedHeight(25);
    header->setAlignment(Qt::AlignCenter);
    header->setFrameShape(QFrame::Panel);
    header->setFrameShadow(QFrame::Raised);
    QFont font = header->font();
    font.setBold(true);
    header->setFont(font);
    QPalette palette = header->palette();
    palette.setColor(QPalette::WindowText, fromColorRef(0x008000));
    header->setPalette(palette);
    return header;
}

// A flat 18-by-18 tool button with a 14-pixel resource icon and a tip. CreateTestRow places two of
// these side by side in a 38-wide box, moving the down arrow to x 18, so the two sizes must agree.
QToolButton* glyphButton(const char* glyph, const char* hint, QWidget* parent) {
    auto* b = new QToolButton(parent);
    b->setIcon(resourceIcon(QString::fromLatin1(glyph)));
    b->setIconSize(QSize(14, 14));
    b->setFixedSize(18, 18);
    b->setAutoRaise(true);
    b->setToolTip(QString::fromLatin1(hint));
    return b;
}

// Subkey under the product's registry key that holds this window's state, bounds and pane sizes;
// LoadWindowSettings and SaveWindowSettings must use the same one.
constexpr const char* kMainKey = "\\main";

// A summary value whose text has no bound (names from the network description, device-type bits):
// it gives up width before the other columns do, cut with "…" and whole in its tool tip.
class ElidingLabel : public QLabel {
public:
    using QLabel::QLabel;

    // Caps the minimum width at the width of a short elided sample, so a long name no longer
    // forces its column wide; the label can be squeezed down to that width and then paints its
    // text cut. A shorter text keeps its own smaller minimum.
    QSize minimumSizeHint() const override {
        QSize size = QLabel::minimumSizeHint();
        size.setWidth(std::min(size.width(), fontMetrics().horizontalAdvance(QStringLiteral("0x0…"))));
        return size;
    }
    // Whether the text fits changes with each new text, so the tip is recomputed here and not only
    // on resize.
    void setFullText(const QString& text) {
        setText(text);
        updateTip();
    }

protected:
    // A resize can make the text start or stop fitting, so the tip follows the new width.
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        updateTip();
    }
    // Text that fits is painted by QLabel as usual. Otherwise the text is drawn here, cut on the
    // right to the contents width, using the label's alignment, palette, enabled state and
    // foreground role. text() still holds the whole string, which is what the tip shows.
    void paintEvent(QPaintEvent* event) override {
        if (fits()) {
            QLabel::paintEvent(event);
            return;
        }
        QPainter painter(this);
        const QRect area = contentsRect();
        style()->drawItemText(&painter, area, static_cast<int>(alignment()), palette(), isEnabled(),
                              fontMetrics().elidedText(text(), Qt::ElideRight, area.width()), foregroundRole());
    }

private:
    // Compares the text's full advance with the width inside the margins and frame; a text exactly
    // as wide as that space counts as fitting.
    [[nodiscard]] bool fits() const { return fontMetrics().horizontalAdvance(text()) <= contentsRect().width(); }
    // An empty tip while the text shows whole, so a tip appears only when part of the text is
    // hidden.
    void updateTip() { setToolTip(fits() ? QString() : text()); }
};

// Puts the right column of summary boxes below the left one while the two do not fit side by side
// (long texts and wide numbers in a narrow window), so that no column is hidden to the right.
class SummaryColumns : public QObject {
public:
    // Keeps the box layout that holds both columns, the two column layouts and the scroll area's
    // viewport; it owns none of them. It is installed as an event filter on the summary widget.
    SummaryColumns(QBoxLayout* columns, QLayout* left, QLayout* right, QWidget* viewport, QObject* parent)
        : QObject(parent), columns_(columns), left_(left), right_(right), viewport_(viewport) {}

protected:
    // On each layout request or resize, adds both columns' minimum widths, the spacing and the
    // left and right margins, and places the columns side by side only if the total fits the
    // viewport. For example, 300 + 6 + 350 + 8 = 664: a viewport 600 wide stacks the columns, and
    // one 700 wide sets them side by side.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize) {
            const QMargins m = columns_->contentsMargins();
            const int sideBySide = left_->minimumSize().width() + columns_->spacing() + right_->minimumSize().width() +
                                   m.left() + m.right();
            columns_->setDirection(sideBySide <= viewport_->width() ? QBoxLayout::LeftToRight
                                                                     : QBoxLayout::TopToBottom);
        }
        // The event is passed on and never consumed, so the summary widget still lays itself out
        // and resizes as usual.
        return QObject::eventFilter(watched, event);
    }

private:
    QBoxLayout* columns_;
    QLayout* left_;
    QLayout* right_;
    // The width that is compared is that of the scroll area's visible part, not that of the
    // summary widget, which can grow wider than it.
    QWidget* viewport_;
};

} // namespace

// Any status not listed here, including an unknown value, reads as "Not started".
QString TWin_Main::StatusText(int32_t status) {
    switch (status) {
    case RUNNING: return QStringLiteral("Running");
    case PASSED: return QStringLiteral("Passed");
    case WARNING: return QStringLiteral("Warning");
    case FAILED: return QStringLiteral("Failed");
    case CANCELLED: return QStringLiteral("Cancelled");
    default: return QStringLiteral("Not started");
    }
}

// Colours use the byte order that fromColorRef reads, so 0x0000FF comes out red. RUNNING,
// CANCELLED and any unknown code are black.
uint32_t TWin_Main::StatusColour(int32_t status) {
    switch (status) {
    case PASSED: return 0x008000;   // green
    case WARNING: return 0x008080;  // olive
    case FAILED: return 0x0000FF;   // red
    default: return 0x000000;
    }
}

// Order matters: the actions and splitters must exist before LoadWindowSettings sizes them and
// before UpdateDeviceSummary fills the labels that createLayout made.
TWin_Main::TWin_Main(Services& services, MainWindowLinks links, QWidget* parent)
    : QMainWindow(parent), services_(services), links_(std::move(links)), summaryDisplay_(*services.deviceSummary),
      arguments_(argumentBytes(QCoreApplication::arguments())) {
    setWindowTitle(QString::fromUtf8(kProductName));
    setWindowIcon(resourceIcon(QStringLiteral("IMAGE_NBXLOGO")));
    // A default size, which LoadWindowSettings replaces with the stored bounds when there are any.
    resize(1120, 700);
    CentreOnScreen(*this);
    createActions();
    createLayout();
    LoadWindowSettings();

    closeTimer_.setInterval(kClosePollMs);
    // The timer runs only after a close has had to wait. Each tick retries through closeWhenIdle
    // until the run state reaches zero.
    connect(&closeTimer_, &QTimer::timeout, this, &TWin_Main::closeWhenIdle);

    // The report's summary section holds what this window shows.
    services_.testReport->SetSectionWriter(ReportSection::DeviceSummary, [this](std::FILE* f, int layout) {
        // The summary display writes its section of the report in the layout that the report
        // passes in.
        summaryDisplay_.WriteReport(f, layout);
    });
    (void)services_.symbols->LoadDefault();
    // Fills the labels, which start as dashes, with the current summary before any change messages
    // can arrive.
    UpdateDeviceSummary();
    services_.testManager->AddTestListListener(&sink_);
    services_.testManager->AddRunStateListener(&sink_);
    services_.log->AddListener(&sink_);
    services_.deviceSummary->AddListener(&sink_);
    // Records that the four registrations were made, so removeListeners undoes them exactly once,
    // whether at close or in the destructor.
    listening_ = true;
    // Loads may happen on any thread; the window follows on its own.
    services_.symbols->AddLoadCallback([self = QPointer<TWin_Main>(this)] {
        // The guarded pointer becomes null once the window is deleted. It is checked again inside
        // the queued call, because the window may go between posting and running.
        if (self)
            QMetaObject::invokeMethod(self.data(), [self] {
                if (self)
                    self->UpdateDeviceSummary();
            }, Qt::QueuedConnection);
    });
    // Starts the log view from line zero with everything the log already holds.
    showNewLogLines(true);
    // Run state 1 counts as running throughout this window, and any other value as not running.
    setRunningEnabling(services_.testManager->GetRunState() == 1);
}

TWin_Main::~TWin_Main() {
    // The services may be gone already when the window outlives them.
    if (services_.testReport)
        services_.testReport->SetSectionWriter(ReportSection::DeviceSummary, {});
    // Listeners are removed before the sink is detached; removeListeners does nothing if the close
    // already removed them.
    removeListeners();
    sink_.detach();
}

// Which actions may be enabled depends on which links are set, so the enabling is recomputed with
// the current run state.
void TWin_Main::SetLinks(MainWindowLinks links) {
    links_ = std::move(links);
    setRunningEnabling(running_);
}

void TWin_Main::createActions() {
    const auto action = [this](const char* name, const char* text, const char* icon) {
        auto* a = new QAction(QString::fromLatin1(text), this);
        a->setObjectName(QString::fromLatin1(name));
        if (icon)
            a->setIcon(resourceIcon(QString::fromLatin1(icon)));
        return a;
    };
    openconfig_ = action("openconfig", "&Open Configuration...", "BUTTON_OPENCONFIG");
    saveconfig_ = action("saveconfig", "&Save Configuration...", "BUTTON_SAVECONFIG");
    exit_ = action("exit", "E&xit", nullptr);
    generatereport_ = action("generatereport", "&Generate and View Test Report", "BUTTON_GENREPORT");
    viewreport_ = action("viewreport", "&View Last Test Report", "BUTTON_VIEWREPORT");
    checkreport_ = action("checkreport", "&Check Test Report for Changes", "BUTTON_CHECKREPORT");
    resetdata_ = action("resetdata", "&Reset", "BUTTON_RESET");
    configtests_ = action("configtests", "&Configure Tests...", "BUTTON_TESTCONFIG");
    confignetwork_ = action("confignetwork", "Configure &Network...", "BUTTON_NETCONFIG");
    confignsm_ = action("confignsm", "Configure &Norbix Support Module...", "BUTTON_NSMCONFIG");
    manual_ = action("manual", "&Manual", "BUTTON_HELP");
    homepage_ = action("homepage", "&Home Page", "BUTTON_INTERNET");
    osthomepage_ = action("osthomepage", "&Ostrel Home Page", "BUTTON_INTERNET");
    about_ = action("about", "&About...", nullptr);

    QMenuBar* bar = menuBar();
    bar->setObjectName(QStringLiteral("mainmenu"));
    QMenu* file = bar->addMenu(QStringLiteral("&File"));
    file->addActions({openconfig_, saveconfig_});
    file->addSeparator();
    file->addAction(exit_);
    bar->addMenu(QStringLiteral("Test &Reports"))->addActions({generatereport_, viewreport_, checkreport_});
    bar->addMenu(QStringLiteral("&Data"))->addAction(resetdata_);
    bar->addMenu(QStringLiteral("&Options"))->addActions({configtests_, confignetwork_, confignsm_});
    QMenu* help = bar->addMenu(QStringLiteral("&Help"));
    help->addAction(manual_);
    help->addSeparator();
    help->addActions({homepage_, osthomepage_});
    help->addSeparator();
    help->addAction(about_);

    QToolBar* toolbar = addToolBar(QStringLiteral("Tools"));
    toolbar->setObjectName(QStringLiteral("toolbar"));
    toolbar->setMovable(false);
    toolbar->setIconSize(QSize(20, 20));
    const auto tool = [toolbar](QAction* a, const char* name, const char* hint) {
        // On the action: its button takes the action's tip again whenever the action changes.
        a->setToolTip(QString::fromLatin1(hint));
        toolbar->addAction(a);
        // When no button widget is found, only the action carries the tip and the name.
        if (QWidget* w = toolbar->widgetForAction(a)) {
            w->setObjectName(QString::fromLatin1(name));
            w->setToolTip(QString::fromLatin1(hint));
        }
    };
    tool(openconfig_, "openbutton", "Open a configuration");
    tool(saveconfig_, "savebutton", "Save the current configuration");
    toolbar->addSeparator();
    tool(generatereport_, "genreportbutton", "Generate and view a test report");
    tool(viewreport_, "viewreportbutton", "View the last generated test report");
    toolbar->addSeparator();
    tool(resetdata_, "resetdatabutton", "Reset the device summary, log and tests");
    toolbar->addSeparator();
    tool(configtests_, "configtestsbutton", "Configure the tests");
    tool(confignetwork_, "confignetworkbutton", "Configure the CAN network");
    tool(confignsm_, "confignsmbutton", "Configure the Norbix Support Module");
    toolbar->addSeparator();
    tool(manual_, "helpbutton", "View the manual");

    // Exit only asks the window to close, so it goes through closeEvent's waiting like any other
    // close.
    connect(openconfig_, &QAction::triggered, this, &TWin_Main::openconfigClick);
    connect(saveconfig_, &QAction::triggered, this, &TWin_Main::SaveConfiguration);
    connect(exit_, &QAction::triggered, this, &QWidget::close);
    connect(generatereport_, &QAction::triggered, this, &TWin_Main::generatereportClick);
    connect(viewreport_, &QAction::triggered, this, &TWin_Main::viewreportClick);
    connect(checkreport_, &QAction::triggered, this, &TWin_Main::checkreportClick);
    connect(resetdata_, &QAction::triggered, this, &TWin_Main::resetdataClick);
    // The configure-tests, support-module and about links may be empty; triggering then does
    // nothing, and setRunningEnabling keeps those actions disabled.
    connect(configtests_, &QAction::triggered, this, [this] {
        if (links_.configureTests)
            links_.configureTests();
    });
    connect(confignetwork_, &QAction::triggered, this, &TWin_Main::confignetworkClick);
    connect(confignsm_, &QAction::triggered, this, [this] {
        if (links_.configureSupportModule)
            links_.configureSupportModule();
    });
    connect(manual_, &QAction::triggered, this, &TWin_Main::manualClick);
    connect(homepage_, &QAction::triggered, this, [this] { openExternal(QString::fromUtf8(kProductUrl)); });
    connect(osthomepage_, &QAction::triggered, this, [this] { openExternal(QString::fromUtf8(kMakerUrl)); });
    connect(about_, &QAction::triggered, this, [this] {
        if (links_.about)
            links_.about();
    });
}

// The vertical splitter holds the horizontal one above the log, and the horizontal one holds the
// summary and then the test panel. Index 1 is therefore the test panel in one splitter and the log
// in the other, which both settings methods rely on.
void TWin_Main::createLayout() {
    vertical_ = new QSplitter(Qt::Vertical, this);
    horizontal_ = new QSplitter(Qt::Horizontal, vertical_);

    // Left: the device summary.
    mainbox_ = new QScrollArea(horizontal_);
    mainbox_->setObjectName(QStringLiteral("mainbox"));
    mainbox_->setWidgetResizable(true);
    summaryWidget_ = new QWidget(mainbox_);
    // The summary widget fills its own background white instead of taking the window colour.
    summaryWidget_->setAutoFillBackground(true);
    QPalette white = summaryWidget_->palette();
    white.setColor(QPalette::Window, Qt::white);
    summaryWidget_->setPalette(white);
    summaryLayout_ = new QVBoxLayout(summaryWidget_);
    summaryLayout_->setContentsMargins(0, 0, 0, 0);
    summaryLayout_->addWidget(headerPanel(QStringLiteral("Device Summary"), summaryWidget_));
    createSummary();
    // The stretch after the summary keeps its boxes at the top when the scroll area is taller than
    // they are.
    summaryLayout_->addStretch(1);
    mainbox_->setWidget(summaryWidget_);

    // Right: the test list and its buttons.
    testPanel_ = new QWidget(horizontal_);
    auto* testLayout = new QVBoxLayout(testPanel_);
    testLayout->setContentsMargins(0, 0, 0, 0);
    testLayout->setSpacing(0);
    auto* testlistheader = headerPanel(QStringLiteral("Test List"), testPanel_);
    testlistheader->setObjectName(QStringLiteral("testlistheader"));
    testLayout->addWidget(testlistheader);
    testbox_ = new QScrollArea(testPanel_);
    testbox_->setObjectName(QStringLiteral("testbox"));
    testbox_->setWidgetResizable(true);
    testbox_->setFrameShape(QFrame::NoFrame);
    rowsWidget_ = new QWidget(testbox_);
    rowsLayout_ = new QVBoxLayout(rowsWidget_);
    rowsLayout_->setContentsMargins(0, 4, 0, 4);
    rowsLayout_->setSpacing(0);
    // The rows list begins with only this stretch. CreateTestRow inserts each row at its own
    // index, so all rows stay above the stretch and are packed at the top.
    rowsLayout_->addStretch(1);
    testbox_->setWidget(rowsWidget_);
    testLayout->addWidget(testbox_, 1);
    auto* buttons = new QHBoxLayout();
    buttons->setContentsMargins(4, 4, 4, 4);
    cancelalltests_ = new QPushButton(QStringLiteral("Cancel All Tests"), testPanel_);
    cancelalltests_->setObjectName(QStringLiteral("cancelalltests"));
    cancelalltests_->setToolTip(QStringLiteral("Click to cancel the currently executing test"));
    runalltests_ = new QPushButton(QStringLiteral("Run All Tests"), testPanel_);
    runalltests_->setObjectName(QStringLiteral("runalltests"));
    runalltests_->setToolTip(QStringLiteral("Click to execute all enabled tests in order"));
    runalltests_->setIcon(resourceIcon(QStringLiteral("IMAGE_GO")));
    runalltests_->setLayoutDirection(Qt::RightToLeft);  // the glyph on the right
    buttons->addWidget(cancelalltests_);
    buttons->addWidget(runalltests_);
    testLayout->addLayout(buttons);

    // Bottom: the message log.
    messagebox_ = new QPlainTextEdit(vertical_);
    messagebox_->setObjectName(QStringLiteral("messagebox"));
    messagebox_->setReadOnly(true);
    messagebox_->setFrameShape(QFrame::NoFrame);
    messagebox_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    messagebox_->setLineWrapMode(QPlainTextEdit::NoWrap);
    messagebox_->setUndoRedoEnabled(false);

    // Extra width goes to the summary and extra height to the upper part, so the test pane and the
    // log keep their sizes as the window resizes. The starting sizes come from the default window
    // size until LoadWindowSettings replaces them.
    horizontal_->setStretchFactor(0, 1);
    horizontal_->setStretchFactor(1, 0);
    horizontal_->setSizes({width() - kTestBoxWidth, kTestBoxWidth});
    vertical_->setStretchFactor(0, 1);
    vertical_->setStretchFactor(1, 0);
    vertical_->setSizes({height() - kMessageBoxHeight, kMessageBoxHeight});
    setCentralWidget(vertical_);

    // The buttons call the test manager directly; only their enabling keeps them from being used
    // in the wrong run state.
    connect(runalltests_, &QPushButton::clicked, this, [this] { services_.testManager->RunAllTests(); });
    connect(cancelalltests_, &QPushButton::clicked, this, [this] { services_.testManager->CancelTests(); });
}

// Each service pointer is checked, because the destructor may run after the services are gone; the
// flag turns a second call into nothing.
void TWin_Main::removeListeners() {
    if (!listening_)
        return;
    listening_ = false;
    if (services_.testManager) {
        services_.testManager->RemoveTestListListener(&sink_);
        services_.testManager->RemoveRunStateListener(&sink_);
    }
    if (services_.deviceSummary)
        services_.deviceSummary->RemoveListener(&sink_);
    if (services_.log)
        services_.log->RemoveListener(&sink_);
}

// ---- messages ----

bool TWin_Main::event(QEvent* event) {
    // Other events go to Qt. Every ServiceEvent is consumed, whether its message is known or not.
    if (event->type() != ServiceEvent::type())
        return QMainWindow::event(event);
    const auto* message = static_cast<const ServiceEvent*>(event);
    switch (message->message) {
    // A changed list is only marked here and handled in the single deferred flush.
    case WM_TESTLISTCHANGED: schedule(kPendingRows); break;
    case WM_TESTRUNSTATE:
        // Never merged: every run's end is seen, with the rows as they are then.
        flushPending();
        // wParam 1 means a run started. Any other value ends it, and then the ratings script runs
        // unless the window is closing.
        if (message->wParam == 1) {
            setRunningEnabling(true);
        } else {
            setRunningEnabling(false);
            if (!closing_)
                (void)services_.ratingsScript->Run();
        }
        break;
    case WM_LOGCHANGED:
        // wParam 1 means the log was cleared and 0 that lines were added; any other value is
        // ignored.
        if (message->wParam == 1) {
            // Lines not shown yet belong to the log before the clear: they are gone with it.
            showNewLogLines(true);
        } else if (message->wParam == 0) {
            schedule(kPendingLog);
        }
        break;
    case WM_DEVICESUMMARYCHANGED: schedule(kPendingSummary); break;
    default: break;
    }
    return true;
}

// Bits gather in pending_, and only the first call since the last flush posts the zero-delay
// timer. A test-list change and two log additions in quick succession therefore set kPendingRows
// and kPendingLog and are handled in one flush.
void TWin_Main::schedule(unsigned what) {
    pending_ |= what;
    if (flushPosted_)
        return;
    flushPosted_ = true;
    QTimer::singleShot(0, this, &TWin_Main::flushPending);
}

void TWin_Main::flushPending() {
    // Cleared first, so that a change scheduled during this flush posts a new one instead of being
    // lost.
    flushPosted_ = false;
    // Taken and zeroed in one step. A flush called directly for a run-state change consumes what
    // the posted timer would have handled, and that timer then finds nothing to do.
    const unsigned what = std::exchange(pending_, 0u);
    // Equal counts mean the same tests with new data. A different count rebuilds the rows, but not
    // before the first showing, because FormShow builds them then.
    if (what & kPendingRows) {
        // Tests registered after the first showing get rows of their own.
        if (services_.testManager->GetTestCount() == static_cast<int>(rows_.size()))
            RefreshTestPanel();
        else if (shown_)
            BuildTestPanel();
    }
    if (what & kPendingLog)
        showNewLogLines(false);
    if (what & kPendingSummary)
        UpdateDeviceSummary();
}

// reset empties the view and the count, so the whole log is fetched again from line zero.
void TWin_Main::showNewLogLines(bool reset) {
    if (reset) {
        messagebox_->clear();
        logLinesShown_ = 0;
    }
    // Several adds may share one message, and a clear may fall between them: everything not shown
    // yet is fetched and appended at once.
    const std::vector<std::string> lines = services_.log->GetLinesFrom(logLinesShown_);
    if (lines.empty())
        return;
    QScrollBar* bar = messagebox_->verticalScrollBar();
    // The view follows new lines only if it was already scrolled to the bottom; a user reading
    // earlier lines stays where they are.
    const bool atEnd = bar->value() >= bar->maximum();
    // The lines are joined with newlines and appended in one call, instead of one append per line.
    QString text;
    for (const std::string& line : lines) {
        if (!text.isEmpty())
            text += QLatin1Char('\n');
        text += QString::fromStdString(line);
    }
    messagebox_->appendPlainText(text);
    // The count is the index GetLinesFrom starts at next time, so it must grow by exactly the
    // number of lines appended.
    logLinesShown_ += static_cast<int>(lines.size());
    if (atEnd)
        bar->setValue(bar->maximum());
}

// Stores the state so that rebuilds and SetLinks can apply it again. A close in progress counts as
// not idle, so nothing can start once closing has begun. Save, view, check report, exit and the
// help links are never changed here.
void TWin_Main::setRunningEnabling(bool running) {
    running_ = running;
    const bool idle = !running && !closing_;
    configtests_->setEnabled(idle && bool(links_.configureTests));
    confignetwork_->setEnabled(idle && links_.network);
    confignsm_->setEnabled(idle && bool(links_.configureSupportModule));
    generatereport_->setEnabled(idle);
    openconfig_->setEnabled(idle);
    resetdata_->setEnabled(idle);
    runalltests_->setEnabled(idle);
    about_->setEnabled(bool(links_.about));
    for (TestRow& row : rows_) {
        // Only the run and configure buttons follow the state; the arrows, enable boxes and window
        // buttons stay usable during a run.
        row.runButton->setEnabled(idle);
        row.configButton->setEnabled(idle);
    }
    cancelalltests_->setEnabled(running && !closing_);
}

// ---- test list ----

void TWin_Main::BuildTestPanel() {
    // Deleting a row's box deletes its buttons, labels and layouts with it, since they are its Qt
    // children.
    for (TestRow& row : rows_)
        delete row.box;
    rows_.clear();
    TEST test;
    int n = 0;
    // Walks the manager's tests in its execution order; an id of 0 ends the walk.
    for (int32_t id = services_.testManager->GetFirstTest(test); id != 0; id = services_.testManager->GetNextTest(test))
        CreateTestRow(n++, test);
    // The first row loses its up arrow and the last row its down arrow, and the fixed arrow box
    // keeps their places. With a single row, both arrows go.
    if (!rows_.empty()) {
        delete rows_.front().upButton;
        rows_.front().upButton = nullptr;
        delete rows_.back().downButton;
        rows_.back().downButton = nullptr;
    }
    // New rows take the current running state.
    setRunningEnabling(running_);
}

// Assumes the test count still matches the rows; UpdateTestRow ignores any index past the end.
void TWin_Main::RefreshTestPanel() {
    TEST test;
    int n = 0;
    for (int32_t id = services_.testManager->GetFirstTest(test); id != 0; id = services_.testManager->GetNextTest(test))
        UpdateTestRow(n++, test);
}

// The test is looked up by row position when the click happens. After a move, UpdateTestRow
// rewrites the row's test id, so the buttons act on whichever test now sits there. An index out of
// range gives 0.
int32_t TWin_Main::rowTest(int n) const {
    return n >= 0 && n < static_cast<int>(rows_.size()) ? rows_[static_cast<size_t>(n)].testid : 0;
}

void TWin_Main::CreateTestRow(int n, const TEST& test) {
    // No row is made at or past the manager's limit, so those tests get no row.
    if (n >= TTestManager::kMaxTests)
        return;
    TestRow row;
    row.box = new QWidget(rowsWidget_);
    row.box->setFixedHeight(kRowHeight);
    // The arrows keep their places when one is missing, so the rows stay aligned.
    auto* top = new QHBoxLayout();
    top->setContentsMargins(4, 0, 4, 0);
    top->setSpacing(0);
    auto* arrows = new QWidget(row.box);
    arrows->setFixedSize(38, 18);
    row.upButton = glyphButton("IMAGE_UPARROW", "Click to move this test up one position in the execution order", arrows);
    row.downButton =
        glyphButton("IMAGE_DOWNARROW", "Click to move this test down one position in the execution order", arrows);
    // The down arrow sits to the right of the up arrow inside the 38-wide box, so deleting the up
    // arrow leaves its place empty.
    row.downButton->move(18, 0);
    top->addWidget(arrows);
    top->addSpacing(1);
    row.enableBox = new QCheckBox(row.box);
    row.enableBox->setToolTip(QStringLiteral("Click to enable or disable this test"));
    top->addWidget(row.enableBox);
    top->addStretch(1);
    row.configButton = glyphButton("IMAGE_CONFIG", "Click to configure this test", row.box);
    row.windowButton = glyphButton("IMAGE_WINDOW", "Click to open the window for this test", row.box);
    row.runButton = glyphButton("IMAGE_GO", "Click to execute this test", row.box);
    top->addWidget(row.configButton);
    top->addSpacing(2);
    top->addWidget(row.windowButton);
    top->addSpacing(2);
    top->addWidget(row.runButton);

    auto* bottom = new QHBoxLayout();
    // The left margin of 43 is 4 of margin, 38 of arrow box and 1 of spacing, which lines the
    // progress bar up under the enable box.
    bottom->setContentsMargins(43, 0, 4, 0);
    bottom->setSpacing(5);
    row.progressBar = new QProgressBar(row.box);
    row.progressBar->setRange(0, 100);
    row.progressBar->setTextVisible(false);
    row.progressBar->setFixedSize(125, 10);
    row.progressBar->setToolTip(QStringLiteral("Shows the progress of the test"));
    row.statusLabel = new QLabel(row.box);
    bottom->addWidget(row.progressBar);
    bottom->addWidget(row.statusLabel, 1);

    auto* layout = new QVBoxLayout(row.box);
    layout->setContentsMargins(0, 2, 0, 2);
    layout->setSpacing(1);
    layout->addLayout(top);
    layout->addLayout(bottom);
    // Inserting at n keeps rows in order and ahead of the trailing stretch.
    rowsLayout_->insertWidget(n, row.box);

    TTestManager& manager = *services_.testManager;
    // Each handler captures the row index and not the test id, and the manager by reference, so
    // the manager must outlive the rows.
    connect(row.upButton, &QToolButton::clicked, this, [this, n, &manager] { manager.MoveTestUp(rowTest(n)); });
    connect(row.downButton, &QToolButton::clicked, this, [this, n, &manager] { manager.MoveTestDown(rowTest(n)); });
    connect(row.enableBox, &QCheckBox::clicked, this, [this, n, &manager](bool ticked) {
        if (ticked)
            manager.EnableTest(rowTest(n));
        else
            manager.DisableTest(rowTest(n));
    });
    connect(row.runButton, &QToolButton::clicked, this, [this, n, &manager] { manager.RunTest(rowTest(n)); });
    connect(row.windowButton, &QToolButton::clicked, this, [this, n, &manager] { manager.ShowTestWindow(rowTest(n)); });
    connect(row.configButton, &QToolButton::clicked, this,
            [this, n, &manager] { manager.ConfigureTest(rowTest(n), this); });
    // Pushed before UpdateTestRow, which skips any index not yet present in rows_.
    rows_.push_back(row);
    UpdateTestRow(n, test);
}

// Out-of-range indices are ignored, so a list that grew after the rows were built updates only the
// rows that exist.
void TWin_Main::UpdateTestRow(int n, const TEST& test) {
    if (n < 0 || n >= static_cast<int>(rows_.size()))
        return;
    TestRow& row = rows_[static_cast<size_t>(n)];
    row.testid = test.testid;
    {
        // Setting the box must not come back as an enable or disable request.
        const QSignalBlocker blocker(row.enableBox);
        row.enableBox->setChecked(test.enabled);
    }
    row.enableBox->setText(QString::fromStdString(test.name));
    // Progress is clamped to 0 to 100, so 150 shows a full bar and -5 an empty one.
    row.progressBar->setValue(std::clamp(test.progress, 0, 100));
    // The one status colour tints both the status text and the bar's fill.
    const QColor colour = fromColorRef(StatusColour(test.status));
    row.statusLabel->setText(StatusText(test.status));
    QPalette labelPalette = row.statusLabel->palette();
    labelPalette.setColor(QPalette::WindowText, colour);
    row.statusLabel->setPalette(labelPalette);
    QPalette barPalette = row.progressBar->palette();
    barPalette.setColor(QPalette::Highlight, colour);
    row.progressBar->setPalette(barPalette);
}

// ---- commands ----

void TWin_Main::openExternal(const QString& target) {
    OpenerFor(services_.prompt(), links_.openExternal)(target);
}

void TWin_Main::OpenConfiguration(const std::string& file) {
    // The test half reads the whole file before it changes anything: a file it cannot read (no
    // regular file, unreadable) ends the open with nothing changed. The network half refuses the
    // same way.
    std::string error;
    if (!services_.testManager->LoadSettings(file, &error)) {
        services_.prompt().inform("Unable to read the configuration from " + file + " (" + error + ")",
                                  PromptIcon::Error);
        return;
    }
    if (links_.network)
        links_.network->LoadSettings(file);
}

void TWin_Main::openconfigClick() {
    // fileDialogs_, when set, takes the place of the Qt dialogs; the same choice is made in each
    // dialog-using command.
    FileDialogs& dialogs = fileDialogs_ ? *fileDialogs_ : qtFileDialogs_;
    const QString file =
        dialogs.getOpenFileName(this, {QStringLiteral("Open Configuration"), kConfigFilter, QStringLiteral("nbx"), {}});
    // An empty name means the dialog was cancelled.
    if (file.isEmpty())
        return;
    // A name that cannot serve as a file name is refused with its reason before anything is read.
    if (const std::string why = UnusableFileName(file); !why.empty()) {
        services_.prompt().inform("Unable to read the configuration from " + FileNameBytes(file) + " (" + why + ")",
                                  PromptIcon::Error);
        return;
    }
    OpenConfiguration(FileNameBytes(file));
}

void TWin_Main::SaveConfiguration() {
    FileDialogs& dialogs = fileDialogs_ ? *fileDialogs_ : qtFileDialogs_;
    FileDialogRequest request{QStringLiteral("Save Configuration"), kConfigFilter, QStringLiteral("nbx"), {}};
    // The dialog must not ask about overwriting, because this method asks itself, and only after
    // the replacement check.
    request.ownOverwriteQuestion = true;
    const QString file = dialogs.getSaveFileName(this, request);
    if (file.isEmpty())
        return;
    const std::string name = FileNameBytes(file);
    if (const std::string why = UnusableFileName(file); !why.empty()) {
        services_.prompt().inform("Unable to write the configuration to " + name + " (" + why + ")", PromptIcon::Error);
        return;
    }
    // A file that cannot be replaced is refused before the user is asked whether to replace it.
    if (const std::string why = platform::replacementRefusal(name); !why.empty()) {
        services_.prompt().inform("Unable to write the configuration to " + name + " (" + why + ")", PromptIcon::Error);
        return;
    }
    if (QFileInfo::exists(file)) {
        const std::string question = name + " already exists. Do you want to overwrite it?";
        if (services_.prompt().ask(PromptIcon::Question, question, kProductName, PromptButtons::YesNo) !=
            PromptAnswer::Yes)
            return;
    }
    std::string error;
    // The test settings are written first; if that fails, the network part is not written at all.
    if (!services_.testManager->SaveSettings(name, &error)) {
        services_.prompt().inform("Unable to write the configuration to " + name + " (" + error + ")",
                                  PromptIcon::Error);
        return;
    }
    // A network failure is reported, but the test half that was already written stays on disk.
    if (links_.network && !links_.network->SaveSettings(name, &error))
        services_.prompt().inform("Unable to write the network configuration to " + name + " (" + error + ")",
                                  PromptIcon::Error);
}

// The report service drives the dialog through the first callback, which opens a save or an open
// dialog as it asks and returns nullopt on cancel. The second callback opens the finished report.
void TWin_Main::generatereportClick() {
    FileDialogs& dialogs = fileDialogs_ ? *fileDialogs_ : qtFileDialogs_;
    services_.testReport->GenerateReport(
        [this, &dialogs](const ReportFileDialog& d) -> std::optional<std::string> {
            FileDialogRequest request{QString::fromUtf8(d.title), QString::fromUtf8(d.filter),
                                      QString::fromUtf8(d.defaultSuffix), {}};
            request.ownOverwriteQuestion = true;  // a report replaces an older one without asking
            const QString file = d.save ? dialogs.getSaveFileName(this, request) : dialogs.getOpenFileName(this, request);
            if (file.isEmpty())
                return std::nullopt;
            // toStdString gives UTF-8 text, unlike the FileNameBytes form used for configuration
            // file names.
            return file.toStdString();
        },
        [this](const std::string& path) { openExternal(QString::fromStdString(path)); });
}

void TWin_Main::viewreportClick() {
    services_.testReport->ViewReport([this](const std::string& path) { openExternal(QString::fromStdString(path)); });
}

// Only open dialogs are used here, with the title, filter and suffix that the service supplies.
void TWin_Main::checkreportClick() {
    FileDialogs& dialogs = fileDialogs_ ? *fileDialogs_ : qtFileDialogs_;
    services_.testReport->CheckReport([this, &dialogs](const ReportFileDialog& d) -> std::optional<std::string> {
        const QString file = dialogs.getOpenFileName(
            this, {QString::fromUtf8(d.title), QString::fromUtf8(d.filter), QString::fromUtf8(d.defaultSuffix), {}});
        if (file.isEmpty())
            return std::nullopt;
        return file.toStdString();
    });
}

// Clears the summary, then the log, then the test results. The action is enabled only while idle.
void TWin_Main::resetdataClick() {
    services_.deviceSummary->Clear();
    services_.log->Clear();
    services_.testManager->ResetAllResults();
}

// The symbols are reloaded and the description applied only when the network dialog is accepted; a
// missing link does nothing.
void TWin_Main::confignetworkClick() {
    if (!links_.network || !links_.network->Execute())
        return;
    (void)services_.symbols->Reload();
    links_.network->ApplyNetworkDescription();
}

// The manual is a file next to the executable and is opened like any other external target.
void TWin_Main::manualClick() {
    openExternal(QString::fromStdString(platform::executableDir() + "/" + kManualFile));
}

// Each value label is stored in summaryLabels_ at the index of its name in kSummaryLabels, which
// is how UpdateDeviceSummary fills it. A name missing from the table gets a plain label that is
// never stored or filled.
void TWin_Main::createSummary() {
    const auto valueLabel = [this](const char* name, QWidget* parent, bool elides = false) {
        for (size_t i = 0; i < kSummaryLabelCount; ++i) {
            if (std::string_view(kSummaryLabels[i].name) == name) {
                QLabel* label = elides ? new ElidingLabel(parent) : new QLabel(parent);
                // A dash shows until the first refresh brings a value.
                label->setText(QStringLiteral("-"));
                label->setObjectName(QString::fromLatin1(name));
                label->setTextInteractionFlags(Qt::TextSelectableByMouse);
                summaryLabels_[i] = label;
                return label;
            }
        }
        return new QLabel(parent);
    };
    const auto caption = [](const char* text, QWidget* parent) {
        auto* label = new QLabel(QString::fromLatin1(text), parent);
        label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        return label;
    };
    const auto header = [](const char* text, QWidget* parent) {
        auto* label = new QLabel(QString::fromLatin1(text), parent);
        QFont font = label->font();
        font.setBold(true);
        label->setFont(font);
        return label;
    };
    const auto group = [this](const char* title) {
        auto* box = new QGroupBox(QString::fromLatin1(title), summaryWidget_);
        auto* grid = new QGridLayout(box);
        // Narrow enough that both columns of boxes fit the default window with four-digit times.
        const QMargins margins = grid->contentsMargins();
        grid->setContentsMargins(6, margins.top(), 6, margins.bottom());
        grid->setHorizontalSpacing(6);
        grid->setVerticalSpacing(2);
        return std::make_pair(box, grid);
    };
    // Sized before any valueLabel call stores into it; entries that never get a label stay null
    // and are skipped on update.
    summaryLabels_.assign(kSummaryLabelCount, nullptr);

    auto [general, g] = group(" General Device Info ");
    int row = 0;
    // The texts with names run into the stretching last column, so that they never move the pairs.
    for (auto [cap, first, second] : {std::tuple{"Device Type:", "devicetype", "devicetypeadditional"},
                                      std::tuple{"Vendor:", "manufacturer", "manufacturerdept"}}) {
        g->addWidget(caption(cap, general), row, 0);
        // Spans columns 1 to 4, so these values take the whole width to the right of their
        // caption.
        g->addWidget(valueLabel(first, general, true), row++, 1, 1, 4);
        g->addWidget(valueLabel(second, general, true), row++, 1, 1, 4);
    }
    g->addWidget(caption("Node ID:", general), row, 0);
    g->addWidget(valueLabel("nodeid", general, true), row++, 1, 1, 4);
    g->addWidget(caption("Boot-up Time:", general), row, 0);
    g->addWidget(valueLabel("bootuptime", general), row++, 1, 1, 4);
    // Two capability values per row: the left one in columns 0 and 1, the right one in columns 2
    // and 3.
    const char* pairs[][2] = {{"lss", "baudrate"},           {"pdolinking", "pdomapping"},
                              {"rpdonum", "sdoservernum"},   {"tpdonum", "sdoclientnum"},
                              {"nmtmaster", "heartbeatconsumer"}, {"sdomanager", "heartbeatproducer"},
                              {"configmanager", "nodeguarding"}, {"autostart", "storeparameters"},
                              {"syncconsumer", "emcyconsumer"},  {"syncproducer", "emcyproducer"}};
    // Captions come from the same table as the texts; an unknown name gives an empty caption.
    const auto captionOf = [](const char* name) {
        for (const SummaryLabel& l : kSummaryLabels)
            if (std::string_view(l.name) == name)
                return l.caption;
        return "";
    };
    for (const auto& pair : pairs) {
        for (int side = 0; side < 2; ++side) {
            g->addWidget(caption(captionOf(pair[side]), general), row, side * 2);
            g->addWidget(valueLabel(pair[side], general), row, side * 2 + 1);
        }
        ++row;
    }
    // Column 4 takes any spare width, so the paired columns keep their places.
    g->setColumnMinimumWidth(1, 70);
    g->setColumnStretch(4, 1);

    auto [timings, t] = group(" Timings ");
    const char* timingHeads[] = {"Min", "Max", "Average", "Num"};
    for (int c = 0; c < 4; ++c)
        t->addWidget(header(timingHeads[c], timings), 0, c + 1);
    const char* timingRows[][5] = {{"Boot-up:", "bootupmin", "bootupmax", "bootupaverage", "bootuptries"},
                                   {"SDO Response:", "sdoresponsemin", "sdoresponsemax", "sdoresponseaverage",
                                    "sdoresponsetries"}};
    for (int r = 0; r < 2; ++r) {
        t->addWidget(caption(timingRows[r][0], timings), r + 1, 0);
        for (int c = 0; c < 4; ++c)
            t->addWidget(valueLabel(timingRows[r][c + 1], timings), r + 1, c + 1);
    }
    // Room for common times from the start: the columns do not jump as the first values arrive.
    const int timeWidth = timings->fontMetrics().horizontalAdvance(QStringLiteral("000.00 ms"));
    for (int c = 1; c <= 3; ++c)
        t->setColumnMinimumWidth(c, timeWidth);

    auto [tests, s] = group(" Test Summary ");
    row = 0;
    struct Block {
        const char* heads[4];
        const char* rows[2][5];
        const char* note;
    };
    // Each block is a header row with up to four column heads, then up to two value rows, then an
    // optional note across all five columns. Null entries leave cells empty, and an empty second
    // row is skipped.
    const Block blocks[] = {
        {{"Min", "Max", "Dev", nullptr},
         {{"100 ms Heartbeat:", "heartbeat100msmin", "heartbeat100msmax", "heartbeat100msdev", nullptr}, {}},
         nullptr},
        {{"Min", "Max", "Diff", nullptr},
         {{"100 ms Node Grding:", "nodeguarding100msmin", "nodeguarding100msmax", "nodeguarding100msdiff", nullptr},
          {}},
         nullptr},
        {{"Min", "Max", "Dev", "Ave"},
         {{"100 ms Event TPDO:", "eventtpdo100msmin", "eventtpdo100msmax", "eventtpdo100msdev", "eventtpdo100msave"},
          {"10 ms Event TPDO:", "eventtpdo10msmin", "eventtpdo10msmax", "eventtpdo10msdev", "eventtpdo10msave"}},
         "(TPDO period time)"},
        {{"Min", "Max", "Diff", "Ave"},
         {{"100 ms Sync TPDO:", "synctpdo100msmin", "synctpdo100msmax", "synctpdo100msdiff", "synctpdo100msave"},
          {"10 ms Sync TPDO:", "synctpdo10msmin", "synctpdo10msmax", "synctpdo10msdiff", "synctpdo10msave"}},
         "(TPDO sync response time)"},
    };
    for (const Block& b : blocks) {
        for (int c = 0; c < 4; ++c)
            if (b.heads[c])
                s->addWidget(header(b.heads[c], tests), row, c + 1);
        ++row;
        for (const auto& r : b.rows) {
            if (!r[0])
                continue;
            s->addWidget(caption(r[0], tests), row, 0);
            for (int c = 0; c < 4; ++c)
                if (r[c + 1])
                    s->addWidget(valueLabel(r[c + 1], tests), row, c + 1);
            ++row;
        }
        if (b.note)
            s->addWidget(caption(b.note, tests), row++, 0, 1, 5);
    }
    for (const char* name : {"peakmessagerate", "maxbusload", "maxburstlength"}) {
        s->addWidget(caption(captionOf(name), tests), row, 0);
        s->addWidget(valueLabel(name, tests), row++, 1, 1, 4);
    }
    for (int c = 1; c <= 4; ++c)
        s->setColumnMinimumWidth(c, timeWidth);

    auto [rating, r] = group(" Overall Rating ");
    row = 0;
    for (const char* name : {"compatibilityrating", "performancerating", "reliabilityrating"}) {
        r->addWidget(caption(captionOf(name), rating), row, 0);
        r->addWidget(valueLabel(name, rating), row++, 1);
    }
    r->setColumnStretch(1, 1);

    // General info and timings on the left, test summary and rating on the right.
    auto* columns = new QHBoxLayout();
    columns->setContentsMargins(4, 4, 4, 4);
    auto* left = new QVBoxLayout();
    left->addWidget(general);
    left->addWidget(timings);
    left->addStretch(1);
    auto* right = new QVBoxLayout();
    right->addWidget(tests);
    right->addWidget(rating);
    right->addStretch(1);
    // The right column takes the spare width, and the left column keeps its minimum.
    columns->addLayout(left, 0);
    columns->addLayout(right, 1);
    summaryLayout_->addLayout(columns);
    // The filter is a child of the window and watches the summary widget, comparing against the
    // viewport's width.
    summaryWidget_->installEventFilter(new SummaryColumns(columns, left, right, mainbox_->viewport(), this));
}

void TWin_Main::UpdateDeviceSummary() {
    // The texts stay as they were when the summary is busy; the next change brings them.
    if (!summaryDisplay_.Refresh(StoreSummaryNames<TSymbols>(*services_.symbols)))
        return;
    const SummaryTexts& texts = summaryDisplay_.Texts();
    for (size_t i = 0; i < kSummaryLabelCount; ++i) {
        // Each text is read through the SummaryTexts member pointer held in the matching table
        // entry.
        const QString text = QString::fromStdString(texts.*(kSummaryLabels[i].text));
        // Eliding labels must go through setFullText so that their tip follows; other labels just
        // take the text.
        if (auto* eliding = dynamic_cast<ElidingLabel*>(summaryLabels_[i]))
            eliding->setFullText(text);
        else if (QLabel* label = summaryLabels_[i])
            label->setText(text);
    }
}

// ---- showing and closing ----

void TWin_Main::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (shown_)
        return;
    // Only the first showing posts FormShow, so showing the window again after it was minimised or
    // hidden does not repeat the start-up.
    shown_ = true;
    // After the window is on screen, so that the hardware dialog has its owner.
    QTimer::singleShot(0, this, &TWin_Main::FormShow);
}

void TWin_Main::FormShow() {
    // A close begun before the posted call ran cancels the rest of the start-up.
    if (closing_)
        return;
    // A declined hardware dialog closes the window instead of building the test list.
    if (links_.hardwareDialog && !links_.hardwareDialog()) {
        close();
        return;
    }
    // A bit rate the library could not tell stays unset in the summary.
    if (services_.hardware.initialised && services_.hardware.baudrate > 0)
        services_.deviceSummary->SetBaudrate(static_cast<uint32_t>(services_.hardware.baudrate));
    // The stored order is loaded before the rows are built, so the rows appear in that order.
    services_.testManager->LoadTestOrder();
    BuildTestPanel();
    if (links_.network)
        links_.network->ApplyNetworkDescription();
    // Applied again now that rows and links exist. Afterwards, exactly one argument besides the
    // program name is opened as a configuration; no argument or several open nothing.
    setRunningEnabling(services_.testManager->GetRunState() == 1);
    // Qt has taken its own arguments out already.
    if (arguments_.size() == 2)
        OpenConfiguration(arguments_[1]);
}

void TWin_Main::closeEvent(QCloseEvent* event) {
    // Once the close has finished, any later close is accepted at once.
    if (closed_) {
        event->accept();
        return;
    }
    // Only the first attempt stops listening, cancels the tests and disables starting; later
    // attempts while waiting only retry the finish.
    if (!closing_) {
        closing_ = true;
        removeListeners();
        services_.testManager->CancelTests();
        setRunningEnabling(false);
    }
    if (finishCloseWhenIdle()) {
        event->accept();
        return;
    }
    // The close is refused while a run is still ending, and the timer retries every 100 ms through
    // closeWhenIdle.
    event->ignore();
    if (!closeTimer_.isActive())
        closeTimer_.start();
}

void TWin_Main::closeWhenIdle() {
    // Outside the close event: a close() from inside it would be dropped.
    if (finishCloseWhenIdle())
        close();
}

bool TWin_Main::finishCloseWhenIdle() {
    // Returns false for any run state other than 0. When idle, it runs the remaining steps in
    // order, so the settings are stored only after the thread has been collected and the services
    // stopped.
    if (services_.testManager->GetRunState() != 0)
        return false;
    closeTimer_.stop();
    services_.testManager->WaitForTestThread();  // the run has ended: this only collects its thread
    services_.StopActivity();  // closes the hardware once
    storeSettings();
    // Set before closeWhenIdle calls close(), so that the repeated close event is accepted at
    // once.
    closed_ = true;
    Q_EMIT Closed();
    return true;
}

void TWin_Main::CloseUnattended() {
    // The flag means a failure to store the settings goes only to standard error, with no dialog.
    unattended_ = true;
    close();
}

std::string TWin_Main::StoreSession() {
    // The services store their own settings and call back to save the window's; the returned text
    // names a problem and is empty on success.
    return services_.StoreSettings([this] { SaveWindowSettings(); });
}

void TWin_Main::storeSettings() {
    const std::string problem = StoreSession();
    if (problem.empty())
        return;
    // Written to standard error in every case, because the dialog below is skipped when the close
    // is unattended.
    std::fprintf(stderr, "%s: the settings could not be stored: %s\n", kProductName, problem.c_str());
    if (!unattended_)
        services_.prompt().inform("The settings could not be stored (" + problem +
                                      "). The changes of this session will be lost when the program ends.",
                                  PromptIcon::Warning);
}

void TWin_Main::LoadWindowSettings() {
    auto key = platform::RegistryKey::open(platform::RegistryRoot::CurrentUser, std::string(kProductKey) + kMainKey);
    // Without a stored key, the default size and the splitter sizes from createLayout stay.
    if (!key)
        return;
    // State 2 means maximised, as SaveWindowSettings writes it; any other value, or none, leaves
    // the window normal.
    if (key->readInteger("windowstate").value_or(0) == 2)
        setWindowState(Qt::WindowMaximized);
    // A window stored on a screen that has gone, or larger than this one, comes back whole onto it.
    if (!windowState().testFlag(Qt::WindowMaximized))
        RestoreGeometry(*this, {key->readInteger("left"), key->readInteger("top"), key->readInteger("width"),
                                key->readInteger("height")},
                        kMinimumSize);
    // Each pane keeps a usable size, whatever the registry holds: a quarter of the window at least.
    if (auto w = key->readInteger("testboxwidth"); w && *w > 0)
        horizontal_->setSizes(splitterSizes(width(), *w, std::max(kMinimumPane, width() / 4)));
    // Heights follow the same rule; in a 700-high window, the log keeps at least 175 pixels.
    if (auto h = key->readInteger("messageboxheight"); h && *h > 0)
        vertical_->setSizes(splitterSizes(height(), *h, std::max(kMinimumPane, height() / 4)));
}

void TWin_Main::SaveWindowSettings() {
    auto key = platform::RegistryKey::create(platform::RegistryRoot::CurrentUser, std::string(kProductKey) + kMainKey);
    if (!key)
        return;
    // A minimised window is stored as restored, with the bounds it had then; read, not restored,
    // so that no request goes to a display that may be gone.
    const bool minimised = isMinimized();
    const bool maximised = isMaximized() && !minimised;
    // Only 2 or 0 is written. Bounds are written only when the window is not maximised, so a
    // maximised window leaves the last normal bounds in the registry.
    key->writeInteger("windowstate", maximised ? 2 : 0);
    if (!maximised) {
        const QRect bounds = minimised ? normalGeometry() : geometry();
        key->writeInteger("top", bounds.top());
        key->writeInteger("left", bounds.left());
        key->writeInteger("width", bounds.width());
        key->writeInteger("height", bounds.height());
    }
    // Index 1 is the test pane in one splitter and the log in the other. value gives 0 when a
    // splitter has fewer panes, and LoadWindowSettings ignores a 0.
    key->writeInteger("testboxwidth", horizontal_->sizes().value(1));
    key->writeInteger("messageboxheight", vertical_->sizes().value(1));
}

} // namespace ostrel::vessolt
