#include "data_logger_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QShortcut>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QToolTip>
#include <QTreeWidget>
#include <QUrl>
#include <filesystem>

#include "artwork.h"
#include "dialog_layout.h"
#include "eliding_label.h"
#include "live_view.h"
#include "port_options_dialog.h"
#include "promotion_panel.h"
#include "resource.h"
#include "store_paths.h"

namespace tarnwell {

using namespace res;

namespace {

// Rows of ports that are not logging are painted grey; the colour follows the
// logging flag at every repaint, not the row's state text.
class RowColourDelegate : public QStyledItemDelegate {
public:
    RowColourDelegate(QObject* parent, const DataLoggerLogic& logic)
        : QStyledItemDelegate(parent), m_logic(logic) {}

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        if (!m_logic.RowLogging(index.row()))
            option->palette.setColor(QPalette::Text, QColor(0x80, 0x80, 0x80));
    }

private:
    const DataLoggerLogic& m_logic;
};

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

DataLoggerDialog::DataLoggerDialog(const DiscoveryRoots& roots, QWidget* parent)
    : QDialog(parent), m_roots(roots), m_logic(*this, *this, roots) {
    // Dialog units come from the dialog font, as Windows derives them: the
    // average width of the alphabet and the line height.
    QFont font = QApplication::font();
    font.setPointSize(8);
    setFont(font);
    const QFontMetrics fm(font);
    m_baseX =
        (fm.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") / 26 + 1) / 2;
    m_baseY = fm.height();

    setWindowTitle(kCaption);
    setObjectName(QString::number(IDD_DATALOGGER_DIALOG));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFixedSize(DluRect(0, 0, kDialogWidth, kDialogHeight).size());
    CreateControls();
    WireEvents();
    OnInitDialog();
    CreateLiveView();
}

// Loggers still here (a window closed by other means, as in tests) are stopped
// while the controls they report to still exist.
DataLoggerDialog::~DataLoggerDialog() {
    m_logic.ReleaseLoggers();
    // Before the watch closes the descriptor it listens on.
    delete m_portNotifier;
    m_portNotifier = nullptr;
    QDesktopServices::unsetUrlHandler("file");
    // An opener that still runs (xdg-open waits for some browsers) ends with
    // the window; its answer must not reach a window that is going.
    for (QProcess* opener : findChildren<QProcess*>()) {
        opener->disconnect(this);
        delete opener;
    }
}

QRect DataLoggerDialog::DluRect(int x, int y, int w, int h) const {
    const auto px = [this](int v) { return (v * m_baseX + 2) / 4; };
    const auto py = [this](int v) { return (v * m_baseY + 4) / 8; };
    return QRect(px(x), py(y), px(x + w) - px(x), py(y + h) - py(y));
}

// A control of the template as the Qt widget that plays its part. Labels that
// the window draws itself or cuts are of their own classes.
QWidget* DataLoggerDialog::CreateItem(const DialogItem& item) {
    switch (item.kind) {
        case ItemKind::Frame:
            return new QGroupBox(item.text, this);
        case ItemKind::Label: {
            if (item.id == IDC_STATUS) return new ElidingLabel(item.text, this);
            if (item.id == IDC_MAKERLINK || item.id == IDC_PRODUCTTITLE || item.id == IDC_READMORE)
                return new TextLabel(item.text, this);
            auto* l = new QLabel(item.text, this);
            l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            return l;
        }
        case ItemKind::Picture:
            return new QLabel(this);
        case ItemKind::PortList:
            return new QTreeWidget(this);
        case ItemKind::Edit:
            return new QLineEdit(item.text, this);
        case ItemKind::PushButton: {
            auto* b = new QPushButton(item.text, this);
            b->setAutoDefault(false);
            return b;
        }
        case ItemKind::CheckBox:
            return new QCheckBox(item.text, this);
        case ItemKind::ComboBox:
        case ItemKind::DropDownList: {
            auto* c = new QComboBox(this);
            c->setEditable(item.kind == ItemKind::ComboBox);
            return c;
        }
    }
    return nullptr;
}

void DataLoggerDialog::CreateControls() {
    // In template order, which is also the tab order among those that take focus.
    std::vector<QWidget*> frames, focusOrder;
    for (const DialogItem& item : kDialogItems) {
        QWidget* w = CreateItem(item);
        const bool combo = item.kind == ItemKind::ComboBox || item.kind == ItemKind::DropDownList;
        w->setGeometry(DluRect(item.x, item.y, item.cx, combo ? kComboFieldHeight : item.cy));
        // A picture is known by its bitmap's number, as the template names it.
        const int name = item.kind == ItemKind::Picture ? item.image : item.id;
        if (name != IDC_STATIC) {
            w->setObjectName(QString::number(name));
            m_byId[name] = w;
        }
        if (item.kind == ItemKind::Picture)
            static_cast<QLabel*>(w)->setPixmap(RenderArtwork(
                item.image == IDB_HEADER ? ":/res/header132.svg" : ":/res/promotion134.svg",
                w->size()));
        if (item.flags & kHidden) w->hide();
        if (item.flags & kDisabled) w->setEnabled(false);
        if (item.flags & kTransparent)  // the template's; its own flag stays off
            static_cast<TextLabel*>(w)->SetExStyle(WS_EX_TRANSPARENT);
        if (item.kind == ItemKind::Frame) frames.push_back(w);
        if (w->focusPolicy() & Qt::TabFocus) focusOrder.push_back(w);
    }
    // Group boxes only frame their controls: below them, never taking their clicks.
    for (QWidget* f : frames) f->lower();
    for (size_t i = 0; i + 1 < focusOrder.size(); ++i)
        setTabOrder(focusOrder[i], focusOrder[i + 1]);

    m_portList = Control<QTreeWidget>(IDC_PORTLIST);
    m_fileName = Control<QLineEdit>(IDC_FILENAME);
    m_browse = Control<QPushButton>(IDC_BROWSE);
    m_startStop = Control<QPushButton>(IDC_STARTSTOP);
    m_baudList = Control<QComboBox>(IDC_BAUDRATE);
    m_flowControlList = Control<QComboBox>(IDC_FLOWCONTROL);
    m_append = Control<QCheckBox>(IDC_APPEND);
    m_status = Control<ElidingLabel>(IDC_STATUS);
    m_bytesReceived = Control<QLabel>(IDC_BYTESRECEIVED);
    m_bytesInFile = Control<QLabel>(IDC_BYTESINFILE);
    m_help = Control<QPushButton>(IDC_HELPBUTTON);
    m_hide = Control<QPushButton>(IDC_HIDE);
    m_makerLink = Control<TextLabel>(IDC_MAKERLINK);
    m_productTitle = Control<TextLabel>(IDC_PRODUCTTITLE);
    m_productText = Control<QLabel>(IDC_PRODUCTTEXT);
    m_readMore = Control<TextLabel>(IDC_READMORE);

    m_productText->setWordWrap(true);
    m_portList->setColumnCount(2);
    m_portList->setHeaderHidden(true);
    m_portList->header()->setStretchLastSection(false);
    m_portList->setRootIsDecorated(false);
    m_portList->setSelectionMode(QAbstractItemView::SingleSelection);
    m_portList->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_portList->setIconSize(QSize(16, 16));
    m_portList->setUniformRowHeights(true);
    m_portList->setAllColumnsShowFocus(true);
    // A row's name begins with what tells the port apart (the kernel name, the
    // registered name); the rest may go.
    m_portList->setTextElideMode(Qt::ElideRight);
    m_portList->setFrameShape(QFrame::Box);
    m_portList->setLineWidth(1);
    m_portList->setItemDelegate(new RowColourDelegate(m_portList, m_logic));
    m_portList->setContextMenuPolicy(Qt::CustomContextMenu);
    m_emptyListHint = new QLabel(kEmptyPortListHint, m_portList->viewport());
    m_emptyListHint->setObjectName("emptyListHint");
    m_emptyListHint->setWordWrap(true);
    m_emptyListHint->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_emptyListHint->setMargin(4);
    m_emptyListHint->setGeometry(m_portList->viewport()->rect());
    m_emptyListHint->setForegroundRole(QPalette::PlaceholderText);

    m_baudList->setInsertPolicy(QComboBox::NoInsert);
    m_baudList->setMaxVisibleItems(9);
    // Enter and leaving the field are the baud field's own business (below).
    m_baudList->installEventFilter(this);
    m_flowControlList->setToolTip(kFlowControlHover);
}

// The event table: each control's notification to its handler, in one place.
void DataLoggerDialog::WireEvents() {
    DataLoggerLogic* logic = &m_logic;
    connect(m_browse, &QPushButton::clicked, this, [logic] { logic->BrowseOutputFile(); });
    connect(m_startStop, &QPushButton::clicked, this, [logic] { logic->ToggleLogging(); });
    connect(m_help, &QPushButton::clicked, this, [logic] { logic->OpenHelp(); });
    connect(m_append, &QCheckBox::clicked, this, [logic] { logic->OnAppendChange(); });
    connect(m_baudList, &QComboBox::activated, this, [logic] { logic->OnBaudRateChange(); });
    connect(List(IDC_DATABITS), &QComboBox::activated, this,
            [logic] { logic->OnDataBitsChange(); });
    connect(List(IDC_PARITY), &QComboBox::activated, this, [logic] { logic->OnParityChange(); });
    connect(List(IDC_STOPBITS), &QComboBox::activated, this,
            [logic] { logic->OnStopBitsChange(); });
    connect(m_flowControlList, &QComboBox::activated, this,
            [logic] { logic->OnFlowControlChange(); });
    connect(m_fileName, &QLineEdit::textChanged, this, [logic] { logic->OnFileNameChange(); });
    // WM_PORT_DATA and WM_PORT_STATUS arrive through event().
    connect(m_hide, &QPushButton::clicked, this, &DataLoggerDialog::OnHide);
    auto* help = new QShortcut(QKeySequence(Qt::Key_F1), this);
    connect(help, &QShortcut::activated, this, [logic] { logic->OpenHelp(); });
    auto* options = new QShortcut(QKeySequence(Qt::Key_F3), this);
    connect(options, &QShortcut::activated, this, &DataLoggerDialog::OpenPortOptions);
    connect(m_portList, &QWidget::customContextMenuRequested, this,
            &DataLoggerDialog::OnPortListMenu);
    // Shift+F10 is the menu key's other form, which Qt leaves to the desktop.
    auto* menuKey = new QShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F10), m_portList);
    menuKey->setContext(Qt::WidgetShortcut);
    connect(menuKey, &QShortcut::activated, this, [this] {
        QTreeWidgetItem* shown = m_portList->currentItem();
        OnPortListMenu(shown ? m_portList->visualItemRect(shown).center() : QPoint(0, 0));
    });

    // The port list's item-changed notification: a change of the current row or
    // of the selection.
    connect(m_portList->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [logic](const QModelIndex& current) {
                if (current.isValid()) logic->OnPortListItemChanged(current.row());
            });
    connect(m_portList->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [logic](const QItemSelection& selected) {
                if (!selected.indexes().isEmpty())
                    logic->OnPortListItemChanged(selected.indexes().first().row());
            });
    connect(m_portList->model(), &QAbstractItemModel::rowsInserted, this,
            &DataLoggerDialog::UpdateEmptyListHint);
    connect(m_portList->model(), &QAbstractItemModel::rowsRemoved, this,
            &DataLoggerDialog::UpdateEmptyListHint);
}

void DataLoggerDialog::OnInitDialog() {
    // The toolkit's file dialog keeps its history and folders in a settings
    // file of its own; it belongs with the program's settings, not in a file
    // shared with every other program.
    QSettings::setPath(
        QSettings::NativeFormat, QSettings::UserScope,
        QString::fromStdString(std::filesystem::path(UserStorePath()).parent_path().string()));
    m_logic.DoDataExchange(true);
    // Binding the label controls attaches them: each takes the font it shows.
    for (TextLabel* l : {m_makerLink, m_productTitle, m_readMore}) l->Attach();
    setWindowIcon(ProgramIcon());
    const std::optional<QCursor> hand = QCursor(Qt::PointingHandCursor);
    SetUpMakerLink(*m_makerLink, hand);

    const int client = m_portList->width() - 2 * m_portList->frameWidth();
    const int column = PortListColumnWidth(client);
    m_portList->setColumnWidth(0, column);
    m_portList->setColumnWidth(1, column);

    QDesktopServices::setUrlHandler("file", this, "OpenWithDesktop");
    m_logic.FillChoiceLists();
    // Watching starts first, so a port that appears during discovery is seen.
    m_portWatcher = std::make_unique<PortWatcher>(m_roots);
    if (m_portWatcher->Fd() >= 0) {
        m_portNotifier = new QSocketNotifier(m_portWatcher->Fd(), QSocketNotifier::Read, this);
        connect(m_portNotifier, &QSocketNotifier::activated, this,
                &DataLoggerDialog::OnPortsChanged);
    }
    m_logic.BuildPortList();
    m_portWatcher->WatchPorts(m_logic.LastDiscovery());
    UpdateEmptyListHint();
    SetUpPromotionPanel(
        *m_productTitle, [this](const std::string& text) { m_productText->setText(Q(text)); },
        *m_readMore, hand);
    m_portList->setFocus();
}

void DataLoggerDialog::OnPortsChanged() {
    if (!m_portWatcher->ReadChanges() || m_logic.Quitting()) return;
    m_logic.OnPortsChanged();
    m_portWatcher->WatchPorts(m_logic.LastDiscovery());
}

// A right click on a row shows that row first, so the menu acts on the port it
// was opened on; elsewhere, and by the menu key, it acts on the shown port.
void DataLoggerDialog::OnPortListMenu(const QPoint& at) {
    if (m_portList->topLevelItemCount() == 0) return;
    if (QTreeWidgetItem* item = m_portList->itemAt(at)) m_portList->setCurrentItem(item);
    QMenu menu(this);
    menu.setObjectName("rowMenu");
    // What the button does for the port now shown, as Enter does it.
    QAction* toggle = menu.addAction("&" + m_startStop->text() + "\t" + kStartStopKey);
    toggle->setEnabled(m_startStop->isEnabled());
    connect(toggle, &QAction::triggered, this, [this] { m_logic.ToggleLogging(); });
    QAction* view =
        menu.addAction(m_liveView->isVisible() ? "Close live &view\tF2" : "Live &view\tF2");
    connect(view, &QAction::triggered, m_liveView, &LiveView::Toggle);
    menu.addAction(QString(kPortOptionsCommand) + "\t" + kPortOptionsKey, this,
                   &DataLoggerDialog::OpenPortOptions);
    menu.exec(m_portList->viewport()->mapToGlobal(at));
}

void DataLoggerDialog::OpenPortOptions() {
    m_logic.EditPortOptions([this](const std::string& portName, PortOptions& options) {
        PortOptionsDialog dialog(this, portName, options);
        if (dialog.exec() != QDialog::Accepted) return false;
        options = dialog.Options();
        return true;
    });
}

void DataLoggerDialog::UpdateEmptyListHint() {
    m_emptyListHint->setGeometry(QRect(QPoint(0, 0), m_portList->contentsRect().size()));
    m_emptyListHint->setVisible(m_portList->topLevelItemCount() == 0);
}

QComboBox* DataLoggerDialog::List(int id) const {
    return Control<QComboBox>(id);
}

// Controls are found by identifier; each kind reads and writes its own text.
std::string DataLoggerDialog::ControlText(int id) const {
    QWidget* w = m_byId.at(id);
    if (auto* edit = qobject_cast<QLineEdit*>(w)) return edit->text().toStdString();
    if (auto* box = qobject_cast<QComboBox*>(w)) return box->currentText().toStdString();
    if (auto* label = qobject_cast<QLabel*>(w)) return label->text().toStdString();
    if (auto* button = qobject_cast<QAbstractButton*>(w)) return button->text().toStdString();
    return {};
}

void DataLoggerDialog::SetControlText(int id, const std::string& text) {
    QWidget* w = m_byId.at(id);
    if (auto* edit = qobject_cast<QLineEdit*>(w))
        edit->setText(Q(text));
    else if (auto* box = qobject_cast<QComboBox*>(w))
        box->setEditText(Q(text));
    else if (auto* label = qobject_cast<QLabel*>(w))
        label->setText(Q(text));
    else if (auto* button = qobject_cast<QAbstractButton*>(w))
        button->setText(Q(text));
}

void DataLoggerDialog::EnableControl(int id, bool enabled) {
    m_byId.at(id)->setEnabled(enabled);
}

bool DataLoggerDialog::IsChecked(int id) const {
    return Control<QCheckBox>(id)->isChecked();
}

void DataLoggerDialog::SetChecked(int id, bool checked) {
    Control<QCheckBox>(id)->setChecked(checked);
}

void DataLoggerDialog::ShowTextEnd(int id) {
    Control<QLineEdit>(id)->end(false);
}

void DataLoggerDialog::AddListEntry(int id, const char* text) {
    List(id)->addItem(text);
}

int DataLoggerDialog::ListEntryCount(int id) const {
    return List(id)->count();
}

int DataLoggerDialog::ListSelection(int id) const {
    return List(id)->currentIndex();
}

void DataLoggerDialog::SelectListEntry(int id, int index) {
    List(id)->setCurrentIndex(index);
}

std::string DataLoggerDialog::ListEntryText(int id, int index) const {
    return List(id)->itemText(index).toStdString();
}

void DataLoggerDialog::SetListEditText(int id, const std::string& text) {
    List(id)->setEditText(Q(text));
}

void DataLoggerDialog::MarkFieldInvalid(int id, const std::string& why) {
    QComboBox* box = List(id);
    QLineEdit* edit = box->lineEdit();
    if (!edit) return;
    if (why.empty()) {
        if (box->toolTip().isEmpty()) return;
        edit->setPalette(QPalette());
        box->setToolTip(QString());
        QToolTip::hideText();
        return;
    }
    QPalette marked = edit->palette();
    marked.setColor(QPalette::Base, QColor(0xFF, 0xD8, 0xD8));
    marked.setColor(QPalette::Text, QColor::fromRgb(kRefusalColour));
    edit->setPalette(marked);
    box->setToolTip(Q(why));
    edit->selectAll();
    QToolTip::showText(box->mapToGlobal(QPoint(0, box->height())), Q(why), box);
}

void DataLoggerDialog::SetStatusDetail(const std::string& detail) {
    m_status->SetDetail(Q(detail));
}

// The name stays whole on a console row: a mark in the text would push it out
// of view, so the icon says it.
int DataLoggerDialog::AddRow(const std::string& portName, const std::string& hover, bool console) {
    auto* item = new QTreeWidgetItem(m_portList);
    const int row = m_portList->indexOfTopLevelItem(item);
    SetRowPort(row, portName, hover, console);
    return row;
}

void DataLoggerDialog::SetRowPort(int row, const std::string& portName, const std::string& hover,
                                  bool console) {
    QTreeWidgetItem* item = m_portList->topLevelItem(row);
    if (!item) return;
    item->setText(0, Q(portName));
    item->setIcon(0, console ? style()->standardIcon(QStyle::SP_MessageBoxWarning) : ProgramIcon());
    item->setToolTip(0, Q(hover));
    item->setToolTip(1, Q(hover));
}

int DataLoggerDialog::RowCount() const {
    return m_portList->topLevelItemCount();
}

void DataLoggerDialog::SetRowState(int row, const char* text) {
    if (QTreeWidgetItem* item = m_portList->topLevelItem(row)) item->setText(1, text);
}

void DataLoggerDialog::RedrawRow(int row) {
    if (QTreeWidgetItem* item = m_portList->topLevelItem(row))
        m_portList->viewport()->update(m_portList->visualItemRect(item));
    m_portList->viewport()->update();
}

bool DataLoggerDialog::AskToQuit() {
    QMessageBox box(QMessageBox::Question, kQuitCaption, kQuitQuestion,
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setObjectName("quitQuestion");
    box.setDefaultButton(QMessageBox::Yes);
    return box.exec() == QMessageBox::Yes;
}

// Logging the console takes it from the kernel's messages and the login on it;
// a first Enter at start must not do that unasked.
bool DataLoggerDialog::AskToStartConsole(const std::string& question) {
    QMessageBox box(QMessageBox::Warning, kQuitCaption, Q(question),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setObjectName("consoleQuestion");
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

std::optional<std::string> DataLoggerDialog::AskForOutputFile(const std::string& folder,
                                                              bool confirmOverwrite) {
    QFileDialog dialog(this);
    dialog.setObjectName("outputFileDialog");
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    QStringList filters;
    for (const FileFilter& f : OutputFileFilters())
        filters << QString("%1 (%2)").arg(f.name, f.pattern);
    dialog.setNameFilters(filters);
    dialog.selectNameFilter(filters.first());
    dialog.setDefaultSuffix(kOutputFileExtension);
    // Toolkit's own dialog: a desktop's native one keeps a history of its own
    // outside the program's settings.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setOption(QFileDialog::DontConfirmOverwrite, !confirmOverwrite);
    dialog.setDirectory(Q(folder));
    // With the current file's name, ready to be kept, changed or typed over.
    dialog.selectFile(
        Q(std::filesystem::path(m_fileName->text().toStdString()).filename().string()));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().first().toStdString();
}

// Without a program for web pages the open fails with a line on stderr only;
// the user is told where the manual is instead.
void DataLoggerDialog::OpenDocument(const std::string& path) {
    std::error_code ec;
    const bool present = std::filesystem::is_regular_file(path, ec);
    if (!present || !QDesktopServices::openUrl(QUrl::fromLocalFile(Q(path))))
        TellManualUnavailable(path, present);
}

void DataLoggerDialog::OpenWithDesktop(const QUrl& url) {
    const std::string path = url.toLocalFile().toStdString();
    const QString opener = QStandardPaths::findExecutable("xdg-open");
    if (opener.isEmpty()) {
        // Called from within the handler, the toolkit looks for a browser itself.
        if (!QDesktopServices::openUrl(url)) TellManualUnavailable(path, true);
        return;
    }
    auto* process = new QProcess(this);
    // Its output, and that of a browser it runs, goes where ours goes.
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    connect(process, &QProcess::finished, this,
            [this, process, path](int code, QProcess::ExitStatus status) {
                process->deleteLater();
                if (status != QProcess::NormalExit || code != 0) TellManualUnavailable(path, true);
            });
    connect(process, &QProcess::errorOccurred, this,
            [this, process, path](QProcess::ProcessError error) {
                if (error != QProcess::FailedToStart) return;
                process->deleteLater();
                TellManualUnavailable(path, true);
            });
    process->start(opener, {url.toString()});
}

void DataLoggerDialog::TellManualUnavailable(const std::string& path, bool present) {
    if (m_logic.Quitting()) return;
    QMessageBox box(QMessageBox::Information, kQuitCaption, Q(ManualUnavailableText(path, present)),
                    QMessageBox::Ok, this);
    box.setObjectName("manualUnavailable");
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    box.exec();
}

void DataLoggerDialog::EndDialog() {
    QDialog::done(QDialog::Rejected);
}

void DataLoggerDialog::CloseOpenDialogs() {
    for (QDialog* open : findChildren<QDialog*>())
        if (open->isVisible()) open->reject();
}

void DataLoggerDialog::RetryQuitSoon() {
    QTimer::singleShot(50, this, [this] { m_logic.QuitWithoutAsking(); });
}

// Every press takes another strip off the bottom; nothing gives it back.
void DataLoggerDialog::OnHide() {
    setFixedSize(width(), std::max(0, height() - kHidePixels));
}

void DataLoggerDialog::PostMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    QCoreApplication::postEvent(this, new PortEvent(message, wParam, lParam));
}

void DataLoggerDialog::DispatchMessages() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

bool DataLoggerDialog::event(QEvent* e) {
    if (e->type() == static_cast<QEvent::Type>(WM_PORT_DATA)) {
        m_logic.OnPortData();
        if (m_liveView) m_liveView->OnPortData();
        return true;
    }
    if (e->type() == static_cast<QEvent::Type>(WM_PORT_STATUS)) {
        auto* pe = static_cast<PortEvent*>(e);
        m_logic.OnPortStatus(pe->wParam, pe->lParam);
        return true;
    }
    return QDialog::event(e);
}

// The OK command. Enter reaches the window only when the control that has the
// focus leaves it alone, as the dialog manager's default command does: an open
// drop-down list takes Enter to choose its entry and nothing else. A focused
// push button is pressed; otherwise the shown port starts or stops. It never
// closes the window.
void DataLoggerDialog::keyPressEvent(QKeyEvent* e) {
    const bool plain = e->modifiers() == Qt::NoModifier ||
                       (e->modifiers() == Qt::KeypadModifier && e->key() == Qt::Key_Enter);
    if (plain && (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter)) {
        if (auto* b = qobject_cast<QPushButton*>(focusWidget()); b && b->isEnabled())
            b->click();
        else
            m_logic.OnEnter(focusWidget() ? focusWidget()->objectName().toInt() : 0);
        return;
    }
    QDialog::keyPressEvent(e);
}

// The baud field changes the port only when the user confirms a rate: Enter
// there never starts or stops logging, and leaving the field puts the rate the
// port runs with back into it.
bool DataLoggerDialog::eventFilter(QObject* watched, QEvent* e) {
    if (watched == m_baudList) {
        if (e->type() == QEvent::KeyPress) {
            const auto* k = static_cast<QKeyEvent*>(e);
            if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
                m_logic.OnEnter(IDC_BAUDRATE);
                return true;
            }
        } else if (e->type() == QEvent::FocusOut) {
            // Before the combo box sees it: it would choose a matching entry.
            m_logic.OnBaudFieldLeft();
        }
    }
    return QDialog::eventFilter(watched, e);
}

void DataLoggerDialog::reject() {
    m_logic.ConfirmQuit();
}

void DataLoggerDialog::closeEvent(QCloseEvent* e) {
    e->ignore();
    m_logic.ConfirmQuit();
}

// The live view opens with F2 or from a row's context menu (OnPortListMenu);
// it follows the row shown and is left open or closed as the user left it.
void DataLoggerDialog::CreateLiveView() {
    m_liveView = new LiveView(
        [this]() -> PortLogger* {
            const int i = m_logic.SelectedIndex();
            const auto& loggers = m_logic.Loggers();
            return i >= 0 && size_t(i) < loggers.size() ? loggers[size_t(i)].get() : nullptr;
        },
        this);
    auto* toggle = new QShortcut(QKeySequence(Qt::Key_F2), this);
    connect(toggle, &QShortcut::activated, m_liveView, &LiveView::Toggle);
    connect(m_portList->selectionModel(), &QItemSelectionModel::currentRowChanged, m_liveView,
            &LiveView::OnShownPortChanged);
    if (LoadLiveViewState().open)
        QTimer::singleShot(0, m_liveView, [view = m_liveView] { view->Open(); });
}

}  // namespace tarnwell
