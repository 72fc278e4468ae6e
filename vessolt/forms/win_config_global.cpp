/*
 * Provides a Qt settings form for the global test configuration: node setup (a DCF path and a
 * maximum bootup time), an editor for the Python ratings script, and a software-based support
 * module with its node id. The constructor builds the widgets, then LoadSettings/FillControls
 * pulls values and the script text from config_, and ApplySettings checks the input before handing
 * everything back through config_.Set. FillControls records the stored DCF path bytes and how the
 * script file was laid out (BOM, final line end, line-end kind) in members, so that ApplySettings
 * can return an unchanged path as its original bytes and ScriptText can rebuild the file's layout.
 * Messages go through prompt_, file choice through files_ and the quick reference through a
 * callback.
 */
#include "win_config_global.h"

#include <Qsci/qscilexerpython.h>
#include <Qsci/qsciscintilla.h>

#include <QAction>
#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>
#include <cmath>
#include <functional>
#include <limits>

#include "file_dialog.h"
#include "kvnumspin.h"
#include "services/numeric_text.h"
#include "script/ratings_script.h"
#include "services/user_prompt.h"
#include "win_quick_reference.h"

namespace ostrel::vessolt {

namespace {

// Gives a label an object name the same way the other controls get one, so every named child of
// the form can be found by that name.
QLabel* namedLabel(const char* name, const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    return label;
}

} // namespace

// UpdateControls runs before any settings are loaded, so the dependent fields start disabled to
// match the unchecked boxes.
TWin_ConfigGlobal::TWin_ConfigGlobal(TGlobalTestConfig& config, UserPrompt& prompt, FileDialogs& files,
                                     ShowQuickReference showQuickReference, QWidget* parent)
    : TConfigForm(parent), config_(config), prompt_(prompt), files_(files),
      showQuickReference_(std::move(showQuickReference)) {
    setObjectName(QStringLiteral("Win_ConfigGlobal"));
    setWindowTitle(QStringLiteral("Global Configuration"));
    buildControls();
    UpdateControls();
}

TWin_ConfigGlobal::~TWin_ConfigGlobal() = default;

// Stacks three group boxes; only the ratings box gets stretch 1, so extra height goes to the
// script editor.
void TWin_ConfigGlobal::buildControls() {
    auto* layout = new QVBoxLayout(this);

    auto* node = new QGroupBox(QStringLiteral(" Node "), this);
    auto* nodeGrid = new QGridLayout(node);
    configurenode_ = new QCheckBox(QStringLiteral("Configure node after each reset"), node);
    configurenode_->setObjectName(QStringLiteral("configurenode"));
    configurenode_->setToolTip(QStringLiteral("Check to configure the node"));
    dcflabel_ = namedLabel("dcflabel", QStringLiteral("Device Configuration File:"), node);
    dcf_ = new QLineEdit(node);
    dcf_->setObjectName(QStringLiteral("dcf"));
    dcf_->setToolTip(QStringLiteral("Enter the path to a DCF file or select one by clicking on Browse..."));
    browse_ = new QPushButton(QStringLiteral("Browse..."), node);
    browse_->setObjectName(QStringLiteral("browse"));
    browse_->setToolTip(QStringLiteral("Click to select a DCF file to use"));
    maxbootuptime_ = new controls::TKvNumSpin(node);
    maxbootuptime_->setObjectName(QStringLiteral("maxbootuptime"));
    maxbootuptime_->setToolTip(QStringLiteral("Enter the maximum bootup time for the node"));
    maxbootuptime_->SetFormatStr(QStringLiteral("#0.#"));
    maxbootuptime_->SetIncrement(10.0f);
    // Only the lower bound is enforced (eoLimitMin), so large values are left for BootupTimeOf to
    // clamp when saving.
    maxbootuptime_->SetMinValue(kMinBootupTimeMs);
    maxbootuptime_->SetOptions({controls::eoLimitMin});
    maxbootuptime_->SetStartDelay(500);
    maxbootuptime_->SetInterval(100);
    // Typing keeps the white of an edit; only a refused text changes the colour.
    maxbootuptime_->SetColorDefault(controls::clWindow);
    maxbootuptime_->SetColorEditing(controls::clWhite);
    maxbootuptime_->setMinimumWidth(90);
    // The checkbox and label span all three columns, while the path edit takes two and Browse sits
    // in the third; column 0 absorbs extra width.
    nodeGrid->addWidget(configurenode_, 0, 0, 1, 3);
    nodeGrid->addWidget(dcflabel_, 1, 0, 1, 3);
    nodeGrid->addWidget(dcf_, 2, 0, 1, 2);
    nodeGrid->addWidget(browse_, 2, 2);
    auto* bootup = new QHBoxLayout();
    bootup->addWidget(namedLabel("maxbootuplabel", QStringLiteral("Max Bootup Time:"), node));
    bootup->addWidget(maxbootuptime_);
    bootup->addWidget(namedLabel("maxbootupunit", QStringLiteral("ms"), node));
    bootup->addStretch(1);
    nodeGrid->addLayout(bootup, 3, 0, 1, 3);
    nodeGrid->setColumnStretch(0, 1);
    layout->addWidget(node);

    auto* ratings = new QGroupBox(QStringLiteral(" Ratings "), this);
    auto* ratingsBox = new QVBoxLayout(ratings);
    auto* scriptHead = new QHBoxLayout();
    scriptHead->addWidget(namedLabel("scriptlabel", QStringLiteral("Edit Python Script:"), ratings));
    scriptHead->addStretch(1);
    // The href is never read: any activation of the link goes to Label2Click.
    Label2_ = namedLabel("Label2", QStringLiteral("<a href=\"#\">View the Python Quick Reference</a>"), ratings);
    Label2_->setToolTip(QStringLiteral("Click to show the quick reference for Python"));
    Label2_->setTextFormat(Qt::RichText);
    Label2_->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    scriptHead->addWidget(Label2_);
    ratingsBox->addLayout(scriptHead);
    synedit_ = new QsciScintilla(ratings);
    synedit_->setObjectName(QStringLiteral("synedit"));
    synedit_->setUtf8(true);
    // Unix line ends are only the starting mode; showScript switches it per loaded file.
    synedit_->setEolMode(QsciScintilla::EolUnix);
    auto* lexer = new QsciLexerPython(synedit_);  // owned by the editor
    synedit_->setLexer(lexer);
    synedit_->setAutoIndent(true);
    synedit_->setIndentationsUseTabs(false);
    synedit_->setIndentationWidth(2);
    synedit_->setTabWidth(2);
    synedit_->setMarginType(0, QsciScintilla::NumberMargin);
    synedit_->setMarginLineNumbers(0, true);
    // The margin is sized for five digits, so line numbers up to 99999 fit.
    synedit_->setMarginWidth(0, QStringLiteral("00000"));
    synedit_->setMinimumHeight(160);
    ratingsBox->addWidget(synedit_, 1);
    layout->addWidget(ratings, 1);

    syneditmenu_ = new QMenu(synedit_);
    syneditmenu_->setObjectName(QStringLiteral("syneditmenu"));
    // Builds one menu entry and names it; syneditmenuPopup later tells entries apart by these
    // names. Using synedit_ as the connection context drops the slot together with the editor.
    const auto item = [this](const char* name, const char* text, QKeySequence keys, std::function<void()> op) {
        QAction* action = syneditmenu_->addAction(QString::fromLatin1(text));
        action->setObjectName(QString::fromLatin1(name));
        action->setShortcut(keys);
        action->setShortcutContext(Qt::WidgetShortcut);  // the editor's own keys do the work
        connect(action, &QAction::triggered, synedit_, std::move(op));
        return action;
    };
    item("undo", "Undo", QKeySequence(Qt::CTRL | Qt::Key_Z), [this] { synedit_->undo(); });
    item("redo", "Redo", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), [this] { synedit_->redo(); });
    syneditmenu_->addSeparator();
    item("cut", "Cut", QKeySequence(Qt::CTRL | Qt::Key_X), [this] { synedit_->cut(); });
    item("copy", "Copy", QKeySequence(Qt::CTRL | Qt::Key_C), [this] { synedit_->copy(); });
    item("paste", "Paste", QKeySequence(Qt::CTRL | Qt::Key_V), [this] { synedit_->paste(); });
    syneditmenu_->addSeparator();
    item("selectall", "Select All", QKeySequence(Qt::CTRL | Qt::Key_A), [this] { synedit_->selectAll(); });
    // aboutToShow fires before every popup, so the enabled states are refreshed each time the menu
    // opens.
    synedit_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(synedit_, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { syneditmenu_->popup(synedit_->mapToGlobal(at)); });
    connect(syneditmenu_, &QMenu::aboutToShow, this, &TWin_ConfigGlobal::syneditmenuPopup);

    auto* module = new QGroupBox(QStringLiteral(" Norbix Support Module "), this);
    auto* moduleRow = new QHBoxLayout(module);
    softnsm_ = new QCheckBox(QStringLiteral("Use software based NSM"), module);
    softnsm_->setObjectName(QStringLiteral("softnsm"));
    softnsm_->setToolTip(QStringLiteral("Check to use the software based Norbix Support Module"));
    nodeidlabel_ = namedLabel("nodeidlabel", QStringLiteral("Node ID: 0x"), module);
    softnsmnodeid_ = new QLineEdit(module);
    softnsmnodeid_->setObjectName(QStringLiteral("softnsmnodeid"));
    softnsmnodeid_->setToolTip(QStringLiteral("Enter the node id for the software based NSM"));
    softnsmnodeid_->setMaximumWidth(60);
    moduleRow->addWidget(softnsm_);
    moduleRow->addStretch(1);
    moduleRow->addWidget(nodeidlabel_);
    moduleRow->addWidget(softnsmnodeid_);
    layout->addWidget(module);

    // clicked is emitted only for user clicks, not for setChecked, which is why FillControls calls
    // UpdateControls itself.
    connect(configurenode_, &QCheckBox::clicked, this, &TWin_ConfigGlobal::UpdateControls);
    connect(softnsm_, &QCheckBox::clicked, this, &TWin_ConfigGlobal::UpdateControls);
    connect(browse_, &QPushButton::clicked, this, &TWin_ConfigGlobal::browseClick);
    connect(Label2_, &QLabel::linkActivated, this, &TWin_ConfigGlobal::Label2Click);
}

void TWin_ConfigGlobal::UpdateControls() {
    const bool configure = configurenode_->isChecked();
    dcflabel_->setEnabled(configure);
    dcf_->setEnabled(configure);
    browse_->setEnabled(configure);
    const bool soft = softnsm_->isChecked();
    nodeidlabel_->setEnabled(soft);
    softnsmnodeid_->setEnabled(soft);
}

// The prompt's answer is discarded because only an Ok button is offered.
void TWin_ConfigGlobal::tell(const std::string& text, bool warning) {
    (void)prompt_.ask(warning ? PromptIcon::Warning : PromptIcon::Information, text, kProductName,
                      PromptButtons::Ok);
}

// If the settings are busy, the form keeps whatever it showed before and the script is not
// reloaded. The DCF path is stored both as its raw bytes and as the text shown, so dcfPath can
// return the bytes unchanged when the user leaves the field alone.
void TWin_ConfigGlobal::FillControls() {
    GLOBALCONFIG config;
    std::string script, why;
    const auto access = config_.Get(config, &script, &why);
    if (access == TGlobalTestConfig::Access::Busy) {
        tell(kSettingsBusy, true);
        return;
    }
    configurenode_->setChecked(config.configurenode);
    softnsm_->setChecked(config.softnsm);
    dcfBytes_ = config.dcfpath;
    dcfShown_ = FileNameText(dcfBytes_);
    dcf_->setText(dcfShown_);
    // Text typed but never committed would hide the stored value when it equals the committed one.
    if (maxbootuptime_->State() != controls::esNormal) {
        maxbootuptime_->setText(maxbootuptime_->LastText());
        (void)maxbootuptime_->CheckEdit(true);
    }
    maxbootuptime_->SetValue(config.maxbootuptime);
    // Formats the node id as at least two uppercase hex digits, for example 10 gives "0A" and 255
    // gives "FF".
    softnsmnodeid_->setText(QStringLiteral("%1").arg(static_cast<uint>(config.softnsmnodeid), 2, 16, QLatin1Char('0')).toUpper());
    UpdateControls();
    showScript(access == TGlobalTestConfig::Access::Done, std::move(script), why);
}

// Marks the script as read, unreadable or non-UTF-8; only a read file has its BOM and open last
// line recorded.
void TWin_ConfigGlobal::showScript(bool read, std::string text, const std::string& why) {
    script_ = !read ? Script::Unreadable : TRatingsScript::IsUtf8Text(text) ? Script::Read : Script::NotUtf8;
    // The last line's end belongs to the file, not to the editor; lines typed get the file's kind.
    const size_t firstEnd = text.find('\n');
    // The kind of line end is taken from the first line only: "a\r\nb\n" has firstEnd 2 and
    // text[1] == '\r', so the editor uses EolWindows.
    const bool crlf = firstEnd != std::string::npos && firstEnd > 0 && text[firstEnd - 1] == '\r';
    // A byte-order mark is the file's too: the editor would drop it.
    scriptBom_ = script_ == Script::Read && text.starts_with(kUtf8Bom);
    if (scriptBom_)
        text.erase(0, kUtf8Bom.size());
    scriptEnd_.clear();
    lastLineOpen_ = script_ == Script::Read && !text.empty() && !text.ends_with('\n');
    // Strips one final line end and keeps it: "x\r\n" leaves "x" in the editor and "\r\n" in
    // scriptEnd_.
    if (text.ends_with('\n')) {
        scriptEnd_ = text.ends_with("\r\n") ? "\r\n" : "\n";
        text.resize(text.size() - scriptEnd_.size());
    }
    synedit_->setEolMode(crlf ? QsciScintilla::EolWindows : QsciScintilla::EolUnix);
    synedit_->setText(QString::fromUtf8(text));
    // Clearing the modified flag after setText means loading alone never counts as an edit that
    // ApplySettings would write.
    synedit_->setModified(false);
    // A non-UTF-8 script is shown read-only, and ApplySettings never writes it back.
    synedit_->setReadOnly(script_ == Script::NotUtf8);
    if (script_ == Script::Unreadable)
        tell(ScriptUnreadableText(why), true);
    else if (script_ == Script::NotUtf8)
        tell(kScriptNotUtf8, true);
}

std::string TWin_ConfigGlobal::ScriptUnreadableText(const std::string& why) {
    return "The ratings script ratings.py could not be read (" + why +
           "). The editor starts empty; the script is only written when you edit it.";
}

std::string TWin_ConfigGlobal::ScriptUnsavedText(const std::string& why) {
    return "The ratings script ratings.py could not be saved (" + why +
           "). Please check that the program's folder can be written.";
}

// Any text different from what FillControls showed, including a path picked with Browse, goes
// through FileNameBytes.
std::string TWin_ConfigGlobal::dcfPath() const {
    const QString text = dcf_->text();
    return text == dcfShown_ ? dcfBytes_ : FileNameBytes(text);
}

void TWin_ConfigGlobal::LoadSettings() { FillControls(); }

// A false result from SetDefaults is reported with the busy message; on success the controls are
// reloaded from the new values.
void TWin_ConfigGlobal::SetDefaults() {
    if (!config_.SetDefaults()) {
        tell(kSettingsBusy, true);
        return;
    }
    FillControls();
}

// Returns nullopt when the text is refused by CheckEdit or the value is NaN; ApplySettings then
// stops before anything is written.
std::optional<double> TWin_ConfigGlobal::committedBootupTime() {
    if (maxbootuptime_->text().trimmed().isEmpty())
        maxbootuptime_->setText(QStringLiteral("0"));  // as leaving the control would
    if (!maxbootuptime_->CheckEdit(true) || std::isnan(maxbootuptime_->Value()))
        return std::nullopt;
    return maxbootuptime_->Value();
}

// Every check runs before config_.Set, so a false return leaves the stored settings and script
// untouched. The notice about the software module is informational and only shown when it is being
// switched on.
bool TWin_ConfigGlobal::ApplySettings() {
    GLOBALCONFIG stored;
    if (config_.Get(stored) == TGlobalTestConfig::Access::Busy) {
        tell(kSettingsBusy, true);
        return false;
    }
    if (softnsm_->isChecked() && !stored.softnsm)
        tell(kSoftNsmNotice, false);

    const std::optional<double> bootup = committedBootupTime();
    if (!bootup) {
        tell(kBootupNotNumber, true);
        return false;
    }
    const uint64_t nodeId = ParseNodeId(softnsmnodeid_->text());
    // Values above 0xFF are passed to the check as 0, so the int64_t cast never sees a number that
    // does not fit a node id.
    if (!validSupportModuleNodeId(nodeId > 0xFF ? 0 : static_cast<int64_t>(nodeId))) {
        tell(kNodeIdRange, true);
        return false;
    }
    GLOBALCONFIG config;
    config.configurenode = configurenode_->isChecked();
    config.dcfpath = dcfPath();
    config.maxbootuptime = BootupTimeOf(*bootup);
    config.softnsm = softnsm_->isChecked();
    config.softnsmnodeid = static_cast<uint8_t>(nodeId);

    // Only a script the user changed is written: an untouched one keeps its bytes, its encoding and
    // its line ends, and an empty editor never replaces a script that could not be read.
    const bool writeScript = script_ != Script::NotUtf8 && synedit_->isModified();
    const std::string text = writeScript ? ScriptText() : std::string();
    std::string why;
    switch (config_.Set(config, writeScript ? &text : nullptr, &why)) {
    case TGlobalTestConfig::Access::Busy: tell(kSettingsBusy, true); return false;
    case TGlobalTestConfig::Access::ScriptFailed: tell(ScriptUnsavedText(why), true); return false;
    case TGlobalTestConfig::Access::Done: break;
    }
    // After a successful write the editor counts as holding a read script, so a file that was
    // unreadable before is treated as read from now on, and the cleared modified flag stops the
    // next apply from writing it again.
    if (writeScript) {
        script_ = Script::Read;
        synedit_->setModified(false);
    }
    return true;
}

uint64_t TWin_ConfigGlobal::ParseNodeId(const QString& text) {
    // strtoul rules: a minus turns any number but 0 into one far above every node id.
    return parseUnsignedText(text.toStdString(), 16);
}

// NaN becomes 0; otherwise the value is truncated toward zero and clamped to int32_t, for example
// 1234.9 gives 1234, -0.5 gives 0 and 3e9 gives 2147483647.
int32_t TWin_ConfigGlobal::BootupTimeOf(double value) {
    if (std::isnan(value))
        return 0;
    const double whole = std::trunc(value);
    if (whole >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    if (whole <= static_cast<double>(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(whole);
}

// Adds a final line end only when the editor text lacks one and the loaded file had not ended
// without one. The loaded file's own end comes first, then the editor's mode: "a\r\n" loaded and
// edited to "ab" is written as "ab\r\n". The BOM goes back in front when the file had one.
std::string TWin_ConfigGlobal::ScriptText() const {
    std::string text = synedit_->text().toStdString();
    if (!text.empty() && !text.ends_with('\n') && !lastLineOpen_)
        text += !scriptEnd_.empty() ? scriptEnd_
                : synedit_->eolMode() == QsciScintilla::EolWindows ? "\r\n"
                                                                   : "\n";
    return scriptBom_ ? std::string(kUtf8Bom) + text : text;
}

// An empty result means the dialog was cancelled. A name with a non-empty reason from
// UnusableFileName is refused, and the field keeps its old text.
void TWin_ConfigGlobal::browseClick() {
    FileDialogRequest request;
    request.title = QStringLiteral("Select DCF File");
    request.filter = QStringLiteral("Device Configuration Files (*.dcf);;All Files (*)");
    request.defaultSuffix = QStringLiteral("dcf");
    request.fileName = dcf_->text();
    const QString chosen = files_.getOpenFileName(this, request);
    if (chosen.isEmpty())
        return;
    if (const std::string why = UnusableFileName(chosen); !why.empty()) {
        tell("The file " + FileNameBytes(chosen) + " cannot be used: " + why + ".", true);
        return;
    }
    dcf_->setText(chosen);
}

// Nothing happens if no callback was given. The top-level window, not the form itself, is passed
// along with the Python page id.
void TWin_ConfigGlobal::Label2Click() {
    if (showQuickReference_)
        showQuickReference_(TWin_QuickReference::kPython, window());
}

// Entries are matched by the object names set in buildControls; Select All is never disabled.
// Paste is enabled only when SCI_CANPASTE returns non-zero.
void TWin_ConfigGlobal::syneditmenuPopup() {
    const bool selection = synedit_->hasSelectedText();
    for (QAction* a : syneditmenu_->actions()) {
        const QString name = a->objectName();
        if (name == u"paste")
            a->setEnabled(synedit_->SendScintilla(QsciScintilla::SCI_CANPASTE) != 0);
        else if (name == u"cut" || name == u"copy")
            a->setEnabled(selection);
        else if (name == u"undo")
            a->setEnabled(synedit_->isUndoAvailable());
        else if (name == u"redo")
            a->setEnabled(synedit_->isRedoAvailable());
    }
}

} // namespace ostrel::vessolt
