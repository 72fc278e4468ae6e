/*
 * Builds the window of each timing test on the shared test-window frame. A design chosen by test
 * kind sets the size, the control-name prefix and whether an RPDO count shows. The PDO counts go
 * at the left of the top panel, and a read-only results grid over the engine's results fills the
 * body. The constructor adds the window as a results listener and applies the placement from the
 * engine's InitSettings; the destructor removes the listener and then saves settings with the
 * current placement. MakeTimingWindow picks the subclass by kind and registers the test with the
 * manager.
 */
#include "win_timing.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>

#include <algorithm>

#include "timing_engine.h"
#include "timing_results_model.h"
#include "window_geometry.h"

namespace ostrel::vessolt {

namespace {

// Per-kind look of the window: its starting size, the prefix of its object names, and whether the
// top panel also shows an RPDO count.
struct WindowDesign {
    int width;
    int height;
    const char* prefix;  // of the control names
    bool rpdoCount;
};

// The turnaround kind falls through to the default after the switch, as would any unlisted value:
// an empty prefix and an RPDO count.
WindowDesign designOf(TimingTestKind kind) {
    switch (kind) {
    case TimingTestKind::TPDOSync:
        return {796, 246, "tpdosync", false};
    case TimingTestKind::TPDOSyncRPDOs:
        return {658, 305, "tpdosyncrpdos", true};
    case TimingTestKind::TPDOEvent:
        return {680, 294, "tpdoevent", false};
    case TimingTestKind::TPDOEventRPDOs:
        return {694, 273, "tpdoeventrpdos", true};
    case TimingTestKind::PDOTurnaround:
        break;
    }
    return {680, 294, "", true};
}

// Used both as the header's default section size and as the explicit width of each of the
// variant's columns.
constexpr int kColumnWidth = 80;

}  // namespace

TTimingTestWindow::TTimingTestWindow(TimingTestEngine& engine, TTestManager& manager, QWidget* parent)
    : TTestWindow(manager, engine.Variant().testNumber, QString::fromUtf8(engine.Variant().displayName), parent),
      engine_(engine) {
    // The registry key holds the test's settings beside the placement: the engine writes both.
    setSavesFrameSettings(false);
    const TimingVariant& variant = engine_.Variant();
    const WindowDesign design = designOf(variant.kind);
    const QString prefix = QString::fromLatin1(design.prefix);
    const bool turnaround = variant.kind == TimingTestKind::PDOTurnaround;

    // The counts go to the left of the top panel, before its stretch.
    auto* topRow = qobject_cast<QHBoxLayout*>(progressbar->parentWidget()->layout());
    QWidget* top = progressbar->parentWidget();
    // Insert position that advances with each item, so the items keep their order ahead of the
    // stretch: "TPDOs:" at 0, its count at 1, spacing at 2, "RPDOs:" at 3, count at 4.
    int at = 0;
    auto addLabel = [&](const QString& text, const QString& name) {
        auto* l = new QLabel(text, top);
        l->setObjectName(name);
        topRow->insertWidget(at++, l);
        return l;
    };
    addLabel("TPDOs:", QString());
    // Remembered so that showPdoCounts rewrites the labels only when a count changes.
    shownTpdos_ = engine_.GetTPDOCount();
    shownRpdos_ = engine_.GetRPDOCount();
    // The turnaround's prefix is empty, so its count labels get full fixed names instead of a bare
    // "tpdonum".
    tpdonum = addLabel(QString::number(shownTpdos_), turnaround ? QString("tpdonumlabel") : prefix + "tpdonum");
    if (design.rpdoCount) {
        topRow->insertSpacing(at++, 12);
        addLabel("RPDOs:", QString());
        rpdonum = addLabel(QString::number(shownRpdos_), turnaround ? QString("rpdonumlabel") : prefix + "rpdonum");
    }
    // Names built from the prefix, e.g. for TPDOSync: "tpdosynclabel", "configtpdosynctest",
    // "runtpdosynctest", "tpdosyncprogressbar".
    label->setObjectName(prefix + "label");
    configtest->setObjectName("config" + prefix + "test");
    canceltest->setObjectName("cancel" + prefix + "test");
    runtest->setObjectName("run" + prefix + "test");
    progressbar->setObjectName(prefix + "progressbar");
    closeButton->setObjectName("close");
    progressbar->setFixedSize(125, 10);
    configtest->setLayoutDirection(Qt::RightToLeft);  // the glyph at the right
    runtest->setLayoutDirection(Qt::RightToLeft);
    // The design widths, widened where the font and the glyph need more.
    const auto fit = [](QPushButton* button, int width) {
        // Width is the larger of the design width and the hint plus 6, height always 25; a hint of
        // 100 against a design of 84 gives 106.
        button->setFixedSize(std::max(width, button->sizeHint().width() + 6), 25);
    };
    fit(configtest, 114);
    fit(canceltest, 84);
    fit(runtest, 84);
    fit(closeButton, 75);
    closeButton->setToolTip("Click to close the window");

    model_ = new TimingResultsModel(engine_.Results(), variant, this);
    table_ = new QTableView(this);
    table_->setObjectName(prefix + "table");
    table_->setModel(model_);
    table_->setItemDelegate(new TimingResultsDelegate(table_));
    table_->verticalHeader()->hide();
    table_->verticalHeader()->setMinimumSectionSize(1);
    // Rows are the font height plus one but never under 14; the minimum section size of 1 keeps
    // the style from forcing taller rows.
    table_->verticalHeader()->setDefaultSectionSize(std::max(14, table_->fontMetrics().height() + 1));
    QHeaderView* header = table_->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setStretchLastSection(true);
    header->setHighlightSections(false);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->setDefaultSectionSize(kColumnWidth);
    for (int column = 0; column < variant.columnCount; ++column)
        table_->setColumnWidth(column, kColumnWidth);
    table_->setSelectionMode(QAbstractItemView::NoSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setShowGrid(true);
    QPalette gridPalette = table_->palette();
    gridPalette.setColor(QPalette::Base, Qt::white);
    table_->setPalette(gridPalette);
    setGrid(table_, variant.columnCount - 2);

    // Design size and centring come first so they stand when the stored placement has no geometry
    // or is maximized.
    resize(design.width, design.height);
    CentreOnScreen(*this);

    // Paired with RemoveListener in the destructor.
    engine_.Results().AddListener(&sink());
    ApplyPlacement(engine_.InitSettings());
    model_->Refresh();
    ShowStatus();
}

TTimingTestWindow::~TTimingTestWindow() {
    // The listener goes first so no results change reaches a window being torn down, then the
    // settings are written.
    engine_.Results().RemoveListener(&sink());
    StoreSettings();
}

void TTimingTestWindow::StoreSettings() { engine_.SaveSettings(Placement()); }

WindowPlacement TTimingTestWindow::Placement() const {
    // A minimised window counts as restored, with the bounds it had then; read, not restored, so that
    // no request goes to a display that may be gone.
    WindowPlacement placement;
    // A minimized window never counts as maximized, so it stores state 0 with its normal bounds.
    const bool maximized = isMaximized() && !isMinimized();
    placement.state = maximized ? 2 : 0;
    if (!maximized) {
        const QRect normal = normalGeometry();
        // Offset from client origin to frame origin; e.g. pos (100,80) and client top-left
        // (108,111) give (-8,-31), so a normal rect at (108,111) stores left 100, top 80.
        const QPoint frame = pos() - geometry().topLeft();
        placement.left = normal.left() + frame.x();
        placement.top = normal.top() + frame.y();
        placement.width = normal.width();
        placement.height = normal.height();
    }
    return placement;
}

void TTimingTestWindow::ApplyPlacement(const WindowPlacement& placement) {
    // A missing state counts as 0; a maximized placement sets only the state and leaves the normal
    // bounds as designed.
    if (placement.state.value_or(0) == 2) {
        setWindowState(windowState() | Qt::WindowMaximized);
        return;
    }
    RestoreGeometry(*this, {placement.left, placement.top, placement.width, placement.height}, {}, true);
}

void TTimingTestWindow::showPdoCounts() {
    const uint32_t tpdos = engine_.GetTPDOCount();
    const uint32_t rpdos = engine_.GetRPDOCount();
    // Called on every results change, so unchanged counts return early.
    if (tpdos == shownTpdos_ && rpdos == shownRpdos_)
        return;
    shownTpdos_ = tpdos;
    shownRpdos_ = rpdos;
    tpdonum->setText(QString::number(tpdos));
    // Null for kinds whose design shows no RPDO count.
    if (rpdonum)
        rpdonum->setText(QString::number(rpdos));
}

void TTimingTestWindow::serviceMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    if (message == WM_TIMINGRESULTSCHANGED) {
        model_->Refresh();
        showPdoCounts();
    } else {
        TTestWindow::serviceMessage(message, wParam, lParam);
    }
}

std::unique_ptr<TTimingTestWindow> MakeTimingWindow(TimingTestEngine& engine, TTestManager& manager,
                                                    TimingWindowHooks hooks) {
    std::unique_ptr<TTimingTestWindow> window;
    switch (engine.Variant().kind) {
    case TimingTestKind::TPDOSync:
        window = std::make_unique<TWin_TPDOSync>(engine, manager);
        break;
    case TimingTestKind::TPDOSyncRPDOs:
        window = std::make_unique<TWin_TPDOSyncRPDOs>(engine, manager);
        break;
    case TimingTestKind::TPDOEvent:
        window = std::make_unique<TWin_TPDOEvent>(engine, manager);
        break;
    case TimingTestKind::TPDOEventRPDOs:
        window = std::make_unique<TWin_TPDOEventRPDOs>(engine, manager);
        break;
    case TimingTestKind::PDOTurnaround:
        window = std::make_unique<TWin_PDOTurnaround>(engine, manager);
        break;
    }
    // The QPointer makes a late call after the window is destroyed do nothing.
    if (!hooks.showWindow)
        hooks.showWindow = [w = QPointer<TTimingTestWindow>(window.get())] {
            if (w) {
                w->show();
                w->raise();
            }
        };
    RegisterTimingTest(manager, engine, std::move(hooks));
    // Status shown again now that the test is registered with the manager.
    window->ShowStatus();
    return window;
}

}  // namespace ostrel::vessolt
