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
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QShortcut>
#include <QSocketNotifier>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QToolTip>
#include <QTreeWidget>
#include <QUrl>
#include <filesystem>

#include "artwork.h"
#include "eliding_label.h"
#include "program_folders.h"
#include "promotion_panel.h"
#include "resource.h"
#include "store_paths.h"

namespace tarnwell {

using namespace res;

namespace {

const char* const kBaudRates[] = {"100",   "300",   "600",    "1200",   "2400",
                                  "4800",  "9600",  "14400",  "19200",  "38400",
                                  "56000", "57600", "115200", "128000", "256000"};
const char* const kDataBits[] = {"5", "6", "7", "8"};
const char* const kParities[] = {"None", "Odd", "Even", "Mark", "Space"};
const char* const kStopBits[] = {"1", "1,5", "2"};
const char* const kFlowControls[] = {"None", "Xon\\Xoff", "Hardware"};

QString Bytes(int64_t n) {
    return QString::asprintf("%lld bytes", static_cast<long long>(n));
}

// Rows of ports that are not logging are painted grey; the colour follows the
// logging flag at every repaint, not the row's state text.
class RowColourDelegate : public QStyledItemDelegate {
public:
    RowColourDelegate(QObject* parent, const std::vector<std::unique_ptr<PortLogger>>& loggers)
        : QStyledItemDelegate(parent), m_loggers(loggers) {}

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        const size_t row = static_cast<size_t>(index.row());
        if (row < m_loggers.size() && m_loggers[row] && !m_loggers[row]->Logging())
            option->palette.setColor(QPalette::Text, QColor(0x80, 0x80, 0x80));
    }

private:
    const std::vector<std::unique_ptr<PortLogger>>& m_loggers;
};

const char* RowText(PortRowState state) {
    switch (state) {
        case PortRowState::Stopped:
            return kRowStopped;
        case PortRowState::Started:
            return kRowStarted;
        case PortRowState::Absent:
            return kRowAbsent;
        case PortRowState::Waiting:
            return kRowWaiting;
        case PortRowState::Error:
            return kRowError;
        case PortRowState::Unchanged:
            break;
    }
    return nullptr;
}

// Where the file dialog opens: the folder of the current file, or the nearest
// folder above it that exists; the log folder when there is no file yet.
std::string StartFolder(const std::string& file) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path folder = file.empty() ? fs::path(LogFolder()) : fs::absolute(file, ec).parent_path();
    while (!folder.empty() && !fs::is_directory(folder, ec) && folder != folder.parent_path())
        folder = folder.parent_path();
    return folder.string();
}

// Row data: the port is the system's console.
constexpr int kConsoleRole = Qt::UserRole + 1;

template <size_t N>
void Fill(QComboBox* box, const char* const (&entries)[N], int start) {
    for (const char* e : entries) box->addItem(e);
    box->setCurrentIndex(start);
}

}  // namespace

int PortListColumnWidth(int w) {
    const int half = w / 2;
    return static_cast<int>(half - w * 0.05);
}

DataLoggerDialog::DataLoggerDialog(const DiscoveryRoots& roots, QWidget* parent)
    : QDialog(parent), m_roots(roots) {
    // Dialog units come from the dialog font as the original's did: the average
    // width of the alphabet and the line height.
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
    setFixedSize(DluRect(0, 0, 304, 366).size());
    CreateControls();
    WireEvents();
    OnInitDialog();
}

DataLoggerDialog::~DataLoggerDialog() {
    // The quit destroys the loggers; any still here (a window closed by other
    // means, as in tests) are stopped before the window goes.
    m_quitting = true;
    m_loggers.clear();
    // Before the watch closes the descriptor it listens on.
    delete m_portNotifier;
    m_portNotifier = nullptr;
}

QRect DataLoggerDialog::DluRect(int x, int y, int w, int h) const {
    const auto px = [this](int v) { return (v * m_baseX + 2) / 4; };
    const auto py = [this](int v) { return (v * m_baseY + 4) / 8; };
    return QRect(px(x), py(y), px(x + w) - px(x), py(y + h) - py(y));
}

void DataLoggerDialog::CreateControls() {
    const auto place = [this](QWidget* w, int id, int x, int y, int cx, int cy) {
        if (id) w->setObjectName(QString::number(id));
        w->setGeometry(DluRect(x, y, cx, cy));
        return w;
    };
    const auto label = [&](int id, const char* text, int x, int y, int cx, int cy) {
        auto* l = new QLabel(text, this);
        place(l, id, x, y, cx, cy);
        l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        return l;
    };
    const auto textLabel = [&](int id, const char* text, int x, int y, int cx, int cy) {
        auto* l = new TextLabel(text, this);
        place(l, id, x, y, cx, cy);
        return l;
    };
    const auto button = [&](int id, const char* text, int x, int y, int cx, int cy) {
        auto* b = new QPushButton(text, this);
        place(b, id, x, y, cx, cy);
        b->setAutoDefault(false);
        return b;
    };
    const auto dropDown = [&](int id, int x, int y, int cx) {
        auto* c = new QComboBox(this);
        place(c, id, x, y, cx, 12);
        return c;
    };
    std::vector<QWidget*> frames;

    // In template order, which is also the tab order among those that take focus.
    auto* promoFrame = new QGroupBox("Also try Quenrith", this);
    place(promoFrame, 0, 7, 284, 290, 77);
    promoFrame->setObjectName("promotionFrame");
    promoFrame->hide();
    frames.push_back(promoFrame);
    m_productText = label(IDC_PRODUCTTEXT, "Static", 113, 293, 173, 42);
    m_productText->setWordWrap(true);
    m_productText->hide();
    m_productTitle = textLabel(IDC_PRODUCTTITLE, "Quenrith", 113, 293, 73, 8);
    m_productTitle->SetExStyle(WS_EX_TRANSPARENT);  // the template's; its own flag stays off
    m_productTitle->hide();

    m_portList = new QTreeWidget(this);
    place(m_portList, IDC_PORTLIST, 7, 167, 115, 186);
    m_portList->setColumnCount(2);
    m_portList->setHeaderHidden(true);
    m_portList->header()->setStretchLastSection(false);
    m_portList->setRootIsDecorated(false);
    m_portList->setSelectionMode(QAbstractItemView::SingleSelection);
    m_portList->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_portList->setIconSize(QSize(16, 16));
    m_portList->setUniformRowHeights(true);
    m_portList->setAllColumnsShowFocus(true);
    // Virtual ports are paths: their end tells them apart.
    m_portList->setTextElideMode(Qt::ElideLeft);
    m_portList->setFrameShape(QFrame::Box);
    m_portList->setLineWidth(1);
    m_portList->setItemDelegate(new RowColourDelegate(m_portList, m_loggers));
    m_emptyListHint = new QLabel(kEmptyPortListHint, m_portList->viewport());
    m_emptyListHint->setObjectName("emptyListHint");
    m_emptyListHint->setWordWrap(true);
    m_emptyListHint->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_emptyListHint->setMargin(4);
    m_emptyListHint->setGeometry(m_portList->viewport()->rect());
    m_emptyListHint->setForegroundRole(QPalette::PlaceholderText);

    m_fileName = new QLineEdit(this);
    place(m_fileName, IDC_FILENAME, 129, 80, 150, 12);
    m_browse = button(IDC_BROWSE, " ...", 281, 80, 16, 12);
    m_startStop = button(IDC_STARTSTOP, kStartLogging, 153, 309, 111, 14);
    m_startStop->setEnabled(false);

    m_baudList = dropDown(IDC_BAUDRATE, 174, 121, 120);
    m_baudList->setEditable(true);
    m_baudList->setInsertPolicy(QComboBox::NoInsert);
    m_baudList->setMaxVisibleItems(9);
    // Enter and leaving the field are the baud field's own business (below).
    m_baudList->installEventFilter(this);
    m_dataBitsList = dropDown(IDC_DATABITS, 174, 136, 120);
    m_parityList = dropDown(IDC_PARITY, 174, 151, 120);
    m_stopBitsList = dropDown(IDC_STOPBITS, 174, 166, 120);
    m_flowControlList = dropDown(IDC_FLOWCONTROL, 174, 181, 120);

    label(IDC_CAPTION_BAUD, "Baudrate", 132, 125, 30, 8);
    label(IDC_CAPTION_DATABITS, "Data bits", 132, 139, 30, 8);
    label(IDC_CAPTION_PARITY, "Parity", 132, 154, 20, 8);
    label(IDC_CAPTION_STOPBITS, "Stop bits", 132, 169, 29, 8);
    label(IDC_CAPTION_FLOW, "Flow control", 132, 184, 40, 8);
    m_append = new QCheckBox("Append to file", this);
    place(m_append, IDC_APPEND, 129, 96, 61, 10);
    label(IDC_CAPTION_INFILE, "Total bytes in file", 133, 224, 56, 8);
    label(IDC_CAPTION_RECEIVED, "Bytes received from port", 133, 212, 80, 8);

    auto* header = new QLabel(this);
    place(header, 0, 0, 0, 295, 70);
    header->setObjectName("header");
    header->setPixmap(RenderArtwork(":/res/header132.svg", header->size()));
    label(0, "Available ports", 31, 145, 48, 8)->setObjectName("portsCaption");

    m_help = button(IDC_HELPBUTTON, "Help", 242, 252, 55, 14);
    m_help->hide();
    m_makerLink = textLabel(IDC_MAKERLINK, "Orvane - click for other products", 63, 271, 196, 8);
    m_makerLink->hide();
    label(0, "Status", 134, 235, 22, 8)->setObjectName("statusCaption");
    m_status = new ElidingLabel("Static", this);
    place(m_status, IDC_STATUS, 177, 235, 116, 8);
    m_bytesReceived = label(IDC_BYTESRECEIVED, "Static", 218, 212, 75, 8);
    m_bytesInFile = label(IDC_BYTESINFILE, "Static", 218, 224, 75, 8);

    auto* options = new QGroupBox("Serial port options", this);
    place(options, 0, 128, 110, 170, 90);
    options->setObjectName("optionsFrame");
    frames.push_back(options);
    auto* statistics = new QGroupBox("Statistics", this);
    place(statistics, 0, 128, 201, 169, 48);
    statistics->setObjectName("statisticsFrame");
    frames.push_back(statistics);

    auto* promoPicture = new QLabel(this);
    place(promoPicture, IDB_PROMOTION, 12, 294, 93, 62);
    promoPicture->setPixmap(RenderArtwork(":/res/promotion134.svg", promoPicture->size()));
    promoPicture->hide();
    m_hide = button(IDC_HIDE, "Hide", 243, 342, 50, 14);
    m_hide->hide();
    m_readMore = textLabel(IDC_READMORE, "Read more about Quenrith", 113, 344, 123, 8);
    m_readMore->hide();

    // Group boxes only frame their controls: below them, never taking their clicks.
    for (QWidget* f : frames) f->lower();

    QWidget* order[] = {m_portList,     m_fileName,   m_browse,       m_startStop,       m_baudList,
                        m_dataBitsList, m_parityList, m_stopBitsList, m_flowControlList, m_append};
    for (size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(order[i], order[i + 1]);
}

// The event table: each control's notification to its handler, in one place.
void DataLoggerDialog::WireEvents() {
    connect(m_browse, &QPushButton::clicked, this, &DataLoggerDialog::BrowseOutputFile);
    connect(m_startStop, &QPushButton::clicked, this, &DataLoggerDialog::ToggleLogging);
    connect(m_help, &QPushButton::clicked, this, &DataLoggerDialog::OpenHelp);
    connect(m_append, &QCheckBox::clicked, this, &DataLoggerDialog::OnAppendChange);
    connect(m_baudList, &QComboBox::activated, this, &DataLoggerDialog::OnBaudRateChange);
    connect(m_dataBitsList, &QComboBox::activated, this, &DataLoggerDialog::OnDataBitsChange);
    connect(m_parityList, &QComboBox::activated, this, &DataLoggerDialog::OnParityChange);
    connect(m_stopBitsList, &QComboBox::activated, this, &DataLoggerDialog::OnStopBitsChange);
    connect(m_flowControlList, &QComboBox::activated, this, &DataLoggerDialog::OnFlowControlChange);
    connect(m_fileName, &QLineEdit::textChanged, this, [this] {
        if (!m_inDataExchange) OnFileNameChange();
    });
    // WM_PORT_DATA and WM_PORT_STATUS arrive through event().
    connect(m_hide, &QPushButton::clicked, this, &DataLoggerDialog::OnHide);
    auto* help = new QShortcut(QKeySequence(Qt::Key_F1), this);
    connect(help, &QShortcut::activated, this, &DataLoggerDialog::OpenHelp);

    // The port list's item-changed notification: a change of the current row or
    // of the selection.
    connect(m_portList->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) {
                if (current.isValid()) OnPortListItemChanged(current.row());
            });
    connect(m_portList->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this](const QItemSelection& selected) {
                if (!selected.indexes().isEmpty())
                    OnPortListItemChanged(selected.indexes().first().row());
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
    DoDataExchange(true);
    // Binding the label controls attaches them: each takes the font it shows.
    for (TextLabel* l : {m_makerLink, m_productTitle, m_readMore}) l->Attach();
    setWindowIcon(ProgramIcon());
    SetUpMakerLink(*m_makerLink);

    const int client = m_portList->width() - 2 * m_portList->frameWidth();
    const int column = PortListColumnWidth(client);
    m_portList->setColumnWidth(0, column);
    m_portList->setColumnWidth(1, column);

    Fill(m_baudList, kBaudRates, 6);
    Fill(m_dataBitsList, kDataBits, 3);
    Fill(m_parityList, kParities, 0);
    Fill(m_stopBitsList, kStopBits, 0);
    Fill(m_flowControlList, kFlowControls, 2);

    BuildPortList();
    UpdateEmptyListHint();
    SetUpPromotionPanel(*m_productTitle, *m_productText, *m_readMore);
    m_portList->setFocus();
}

void DataLoggerDialog::DoDataExchange(bool toControls) {
    m_inDataExchange = true;
    if (toControls) {
        m_append->setChecked(m_appendCheck != 0);
        if (m_fileName->text() != m_fileNameText) m_fileName->setText(m_fileNameText);
        m_bytesReceived->setText(m_bytesReceivedText);
        m_bytesInFile->setText(m_bytesInFileText);
        m_status->setText(m_statusText);
    } else {
        m_appendCheck = m_append->isChecked() ? 1 : 0;
        m_fileNameText = m_fileName->text();
        m_bytesReceivedText = m_bytesReceived->text();
        m_bytesInFileText = m_bytesInFile->text();
        m_statusText = m_status->text();
    }
    m_inDataExchange = false;
}

void DataLoggerDialog::BuildPortList() {
    // Watching starts first, so a port that appears during discovery is seen.
    m_portWatcher = std::make_unique<PortWatcher>(m_roots);
    if (m_portWatcher->Fd() >= 0) {
        m_portNotifier = new QSocketNotifier(m_portWatcher->Fd(), QSocketNotifier::Read, this);
        connect(m_portNotifier, &QSocketNotifier::activated, this,
                &DataLoggerDialog::OnPortsChanged);
    }
    const std::vector<DiscoveredPort> ports = DiscoverSerialPorts(m_roots);
    m_portWatcher->WatchPorts(ports);
    if (ports.empty()) return;
    m_loggers.reserve(ports.size());
    for (const DiscoveredPort& port : ports) AddPortRow(m_roster.Add(port), false);
    ShowSelectedPort();
}

// Row, logger and list index `index` for the roster's entry `index`.
void DataLoggerDialog::AddPortRow(size_t index, bool appeared) {
    const DiscoveredPort& port = m_roster.Port(index);
    const std::string logFolder = LogFolder();
    if (m_loggers.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(logFolder, ec);
    }
    const int i = m_portList->topLevelItemCount();
    auto logger = std::make_unique<PortLogger>(port.name, i == 0, *this, i);
    SetUpDiscoveredPort(*logger, port, m_roots, logFolder);
    auto* row =
        new QTreeWidgetItem(m_portList, {QString::fromStdString(port.displayName), QString()});
    ShowPortInRow(*row, port);
    const char* state = RowText(StartListedPort(*logger, port, appeared));
    row->setText(1, state);
    m_loggers.push_back(std::move(logger));
}

// The row's name, its icon and its hover text, for the port as it is now.
void DataLoggerDialog::ShowPortInRow(QTreeWidgetItem& row, const DiscoveredPort& port) {
    row.setText(0, QString::fromStdString(port.displayName));
    row.setIcon(0, ProgramIcon());
    // Names are elided at the left; the whole device path is on hover.
    QString hover = QString::fromStdString(port.devicePath);
    if (IsConsolePort(port.kernelName.empty() ? port.name : port.kernelName,
                      ConsolePorts(m_roots))) {
        // Logging the console takes it from the kernel and the login on it.
        // The name stays whole: a mark in the text would push it out of view.
        row.setData(0, kConsoleRole, true);
        row.setIcon(0, style()->standardIcon(QStyle::SP_MessageBoxWarning));
        hover += "\n" + QString(kConsoleHover);
    }
    row.setToolTip(0, hover);
    row.setToolTip(1, hover);
}

// Something changed among the device folders: new ports get rows at the end,
// absent ones keep theirs.
void DataLoggerDialog::OnPortsChanged() {
    if (!m_portWatcher->ReadChanges() || m_quitting) return;
    const bool hadPorts = !m_loggers.empty();
    const std::vector<DiscoveredPort> now = DiscoverSerialPorts(m_roots);
    m_portWatcher->WatchPorts(now);
    for (const PortRoster::Change& change : m_roster.Update(now)) {
        const size_t i = change.index;
        if (change.kind == PortRoster::ChangeKind::Added) {
            AddPortRow(i, true);
            continue;
        }
        PortLogger& l = *m_loggers[i];
        QTreeWidgetItem* row = m_portList->topLevelItem(static_cast<int>(i));
        // A logging port reports its own loss and return.
        if (change.kind == PortRoster::ChangeKind::Vanished) {
            if (!l.Logging()) SetRowState(static_cast<int>(i), kRowAbsent);
            continue;
        }
        const DiscoveredPort& port = m_roster.Port(i);
        ShowPortInRow(*row, port);
        // A port awaited since the start, or whose start failed while it was
        // away, starts now as a reconnect would, without emptying its file.
        if (const char* state = RowText(ResumeReturnedPort(l)))
            SetRowState(static_cast<int>(i), state);
    }
    if (!hadPorts && !m_loggers.empty()) ShowSelectedPort();
}

PortLogger* DataLoggerDialog::Shown() {
    if (m_quitting || m_selectedIndex < 0 ||
        static_cast<size_t>(m_selectedIndex) >= m_loggers.size())
        return nullptr;
    return m_loggers[static_cast<size_t>(m_selectedIndex)].get();
}

void DataLoggerDialog::ShowSelectedPort() {
    PortLogger* l = Shown();
    if (!l) return;
    m_fileNameText = QString::fromStdString(l->OutputFileName());
    const bool logging = l->Logging() != 0;
    ShowLoggingState(logging);
    if (!logging) m_startStop->setEnabled(!m_fileNameText.isEmpty());
    m_appendCheck = l->Append() ? 1 : 0;
    const PortSettings& s = l->Settings();
    ShowBaudRate(*l);
    const auto select = [](QComboBox* box, int index) {
        box->setCurrentIndex(index >= 0 && index < box->count() ? index : -1);
    };
    select(m_dataBitsList, s.dataBits);
    select(m_parityList, s.parity);
    select(m_stopBitsList, s.stopBits);
    select(m_flowControlList, s.flowControl);
    TakeStatusOf(*l);
    ShowCounters(*l);
    DoDataExchange(true);
    SetFileNameField(m_fileNameText);
}

// Gives the file name field its text, raises its change notification as a
// direct set of the text does even when the text is the same, and brings the
// end of a long path into view.
void DataLoggerDialog::SetFileNameField(const QString& text) {
    {
        QSignalBlocker block(m_fileName);
        m_fileName->setText(text);
    }
    OnFileNameChange();
    m_fileName->end(false);
}

void DataLoggerDialog::OnPortListItemChanged(int row) {
    if (m_quitting || row == m_selectedIndex || row < 0 ||
        static_cast<size_t>(row) >= m_loggers.size())
        return;
    if (PortLogger* old = Shown()) old->SetShown(false);
    m_selectedIndex = row;
    m_loggers[static_cast<size_t>(row)]->SetShown(true);
    ShowSelectedPort();
}

void DataLoggerDialog::OnFileNameChange() {
    PortLogger* l = Shown();
    if (!l) return;
    DoDataExchange(false);
    m_startStop->setEnabled(!m_fileNameText.isEmpty());
    l->SetOutputFileName(m_fileNameText.toStdString());
}

void DataLoggerDialog::OnPortData() {
    PortLogger* l = Shown();
    if (!l) return;
    l->AcknowledgeData();
    ShowCounters(*l);
    DoDataExchange(true);
}

void DataLoggerDialog::ShowCounters(const PortLogger& l) {
    m_bytesInFileText = Bytes(l.BytesInFile());
    m_bytesReceivedText = Bytes(l.BytesReceived());
}

// The logger's status text, with the system's reason after "Unable open port"
// and what to do about it on hover.
void DataLoggerDialog::TakeStatusOf(const PortLogger& l) {
    const std::string status = l.StatusText();
    m_statusText = QString::fromStdString(status);
    QString detail;
    if (status == kStatusUnablePort) {
        if (const char* reason = OpenFailureText(l.LastOpenFailure()))
            m_statusText += QString(": ") + reason;
        if (const char* hint = OpenFailureHint(l.LastOpenFailure())) detail = hint;
    }
    m_status->SetDetail(detail);
}

void DataLoggerDialog::OnPortStatus(uintptr_t index, intptr_t code) {
    if (m_quitting || index >= m_loggers.size() || !m_loggers[index]) return;
    if (static_cast<int>(index) == m_selectedIndex) TakeStatusOf(*m_loggers[index]);
    const int row = static_cast<int>(index);
    if (code == kPortLost || code == kPortResumed) {
        // Reported from the worker; a stop since then has said the last word.
        if (m_loggers[index]->Logging())
            SetRowState(row, code == kPortLost ? kRowWaiting : kRowStarted);
    } else if (code != 0 && code != kPortStarted) {
        SetRowState(row, kRowError);
    }
    DoDataExchange(true);
}

int DataLoggerDialog::BaudFromText(const QString& text) {
    // The entry's leading digits; none give 0.
    int value = 0;
    for (QChar c : text) {
        if (!c.isDigit()) break;
        value = value * 10 + c.digitValue();
    }
    return value;
}

void DataLoggerDialog::OnBaudRateChange() {
    MarkBaudFieldInvalid(false);
    PortLogger* l = Shown();
    const int p = m_baudList->currentIndex();
    if (!l || p < 0) return;  // no entry, no rate
    const int baud = BaudFromText(m_baudList->itemText(p));
    l->Settings().baudRate = baud;
    l->SetBaudRate(static_cast<uint32_t>(baud));
}

// The field, the list's entry and the port's rate agree: the entry of the
// stored rate is selected, and the field shows the rate. A stored rate that is
// not in the list (a store edited by hand) leaves the list without an entry.
void DataLoggerDialog::ShowBaudRate(const PortLogger& l) {
    const QString rate = QString::number(l.Settings().baudRate);
    MarkBaudFieldInvalid(false);
    m_baudList->setCurrentIndex(m_baudList->findText(rate, Qt::MatchExactly));
    m_baudList->setEditText(rate);
}

// Enter in the baud field: a typed rate that is an entry of the list is chosen
// as if picked from it; anything else is marked, and nothing changes.
void DataLoggerDialog::ConfirmTypedBaudRate() {
    const QString typed = m_baudList->currentText().trimmed();
    const int p = m_baudList->findText(typed, Qt::MatchExactly);
    if (p < 0) {
        MarkBaudFieldInvalid(true);
        return;
    }
    m_baudList->setCurrentIndex(p);
    m_baudList->setEditText(m_baudList->itemText(p));
    OnBaudRateChange();
}

void DataLoggerDialog::MarkBaudFieldInvalid(bool invalid) {
    QLineEdit* edit = m_baudList->lineEdit();
    if (!edit) return;
    if (!invalid) {
        if (m_baudList->toolTip().isEmpty()) return;
        edit->setPalette(QPalette());
        m_baudList->setToolTip(QString());
        QToolTip::hideText();
        return;
    }
    QPalette marked = edit->palette();
    marked.setColor(QPalette::Base, QColor(0xFF, 0xD8, 0xD8));
    marked.setColor(QPalette::Text, QColor(0x90, 0x00, 0x00));
    edit->setPalette(marked);
    const QString why = QString(kBaudRateInvalid).arg(m_baudList->currentText().trimmed());
    m_baudList->setToolTip(why);
    edit->selectAll();
    QToolTip::showText(m_baudList->mapToGlobal(QPoint(0, m_baudList->height())), why, m_baudList);
}

// The baud field changes the port only when the user confirms a rate: Enter
// there never starts or stops logging, and leaving the field puts the rate the
// port runs with back into it, so tabbing through changes nothing.
bool DataLoggerDialog::eventFilter(QObject* watched, QEvent* e) {
    if (watched == m_baudList) {
        if (e->type() == QEvent::KeyPress) {
            const auto* k = static_cast<QKeyEvent*>(e);
            if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
                ConfirmTypedBaudRate();
                return true;
            }
        } else if (e->type() == QEvent::FocusOut) {
            // Before the combo box sees it: it would choose a matching entry.
            if (PortLogger* l = Shown())
                ShowBaudRate(*l);
            else
                MarkBaudFieldInvalid(false);
        }
    }
    return QDialog::eventFilter(watched, e);
}

// The four lists whose position is the stored index: store it, then apply it
// to the open port (the setter does nothing on a closed one).
void DataLoggerDialog::OnIndexListChange(QComboBox* list, int32_t PortSettings::*field,
                                         int (SerialChannel::*apply)(uint8_t), int offset) {
    PortLogger* l = Shown();
    if (!l) return;
    const int p = list->currentIndex();
    l->Settings().*field = p;
    (l->*apply)(static_cast<uint8_t>(p + offset));
}

void DataLoggerDialog::OnDataBitsChange() {
    OnIndexListChange(m_dataBitsList, &PortSettings::dataBits, &SerialChannel::SetByteSize, 5);
}
void DataLoggerDialog::OnParityChange() {
    OnIndexListChange(m_parityList, &PortSettings::parity, &SerialChannel::SetParity, 0);
}
void DataLoggerDialog::OnStopBitsChange() {
    OnIndexListChange(m_stopBitsList, &PortSettings::stopBits, &SerialChannel::SetStopBits, 0);
}
void DataLoggerDialog::OnFlowControlChange() {
    OnIndexListChange(m_flowControlList, &PortSettings::flowControl, &SerialChannel::SetFlowControl,
                      0);
}

void DataLoggerDialog::OnAppendChange() {
    PortLogger* l = Shown();
    if (!l) return;
    DoDataExchange(false);
    l->SetAppend(m_appendCheck);
}

void DataLoggerDialog::BrowseOutputFile() {
    PortLogger* l = Shown();
    if (!l) return;
    const int index = m_selectedIndex;
    QFileDialog dialog(this);
    dialog.setObjectName("outputFileDialog");
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // "*.*" would hide names without a dot here; "*" is what shows all files.
    dialog.setNameFilters({kTextFilesFilter, kAllFilesFilter});
    dialog.selectNameFilter(kTextFilesFilter);
    dialog.setDefaultSuffix("txt");
    // Toolkit's own dialog: a desktop's native one keeps a history of its own
    // outside the program's settings.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setDirectory(QString::fromStdString(StartFolder(l->OutputFileName())));
    const bool confirmed = dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty();
    // The dialog ran its own loop: the window may have moved on meanwhile.
    if (Shown() != l || index != m_selectedIndex) return;
    if (confirmed) {
        m_fileNameText = dialog.selectedFiles().first();
        if (!m_fileNameText.isEmpty()) m_startStop->setEnabled(true);
        l->SetOutputFileName(m_fileNameText.toStdString());
    }
    SetFileNameField(m_fileNameText);
    DoDataExchange(true);
}

void DataLoggerDialog::ToggleLogging() {
    PortLogger* l = Shown();
    if (!l || l->IsClosing()) return;  // its stop is under way
    const int index = m_selectedIndex;
    if (l->Logging()) {
        ++m_stopsUnderWay;
        l->Stop();
        --m_stopsUnderWay;
        l->SetLogging(0);
        SetRowState(index, m_roster.Present(static_cast<size_t>(index)) ? kRowStopped : kRowAbsent);
        if (index == m_selectedIndex) {
            ShowLoggingState(false);
            TakeStatusOf(*l);
            DoDataExchange(true);
        }
    } else {
        if (QTreeWidgetItem* row = m_portList->topLevelItem(index);
            row && row->data(0, kConsoleRole).toBool()) {
            if (!MayStartConsole(QString::fromStdString(l->PortName()))) return;
            // The question ran its own loop: the window may have moved on.
            if (Shown() != l || index != m_selectedIndex || l->Logging() || l->IsClosing()) return;
        }
        const int baudIndex = m_baudList->currentIndex();
        const int dataBits = m_dataBitsList->currentIndex();
        const int parity = m_parityList->currentIndex();
        const int stopBits = m_stopBitsList->currentIndex();
        const int flow = m_flowControlList->currentIndex();
        DoDataExchange(false);
        l->SetOutputFileName(m_fileNameText.toStdString());
        // The list shows the stored rate's entry; a stored rate that the list
        // lacks is the one the field shows, and the port runs with it.
        const uint32_t baud =
            static_cast<uint32_t>(baudIndex >= 0 ? BaudFromText(m_baudList->itemText(baudIndex))
                                                 : l->Settings().baudRate);
        if (dataBits < 0 || parity < 0 || stopBits < 0) {
            SetRowState(index, kRowError);
        } else if (l->Start(baud, static_cast<uint8_t>(dataBits + 5), static_cast<uint8_t>(parity),
                            static_cast<uint8_t>(stopBits), static_cast<uint8_t>(flow)) == 1) {
            ShowLoggingState(true);
            SetRowState(index, kRowStarted);
            l->SetLogging(1);
            // Without append the file was emptied: its count reads 0 at once.
            ShowCounters(*l);
            DoDataExchange(true);
        } else {
            SetRowState(index, kRowError);
        }
    }
    RedrawRow(index);
}

// Logging the console takes it from the kernel's messages and the login on it;
// a first Enter at start must not do that unasked.
bool DataLoggerDialog::MayStartConsole(const QString& portName) {
    QMessageBox box(QMessageBox::Warning, kQuitCaption, QString(kConsoleQuestion).arg(portName),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setObjectName("consoleQuestion");
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

void DataLoggerDialog::UpdateEmptyListHint() {
    m_emptyListHint->setGeometry(QRect(QPoint(0, 0), m_portList->contentsRect().size()));
    m_emptyListHint->setVisible(m_portList->topLevelItemCount() == 0);
}

// While a port logs, its file, " ..." and "Append to file" are locked.
void DataLoggerDialog::ShowLoggingState(bool logging) {
    m_startStop->setText(logging ? kStopLogging : kStartLogging);
    m_fileName->setEnabled(!logging);
    m_browse->setEnabled(!logging);
    m_append->setEnabled(!logging);
}

void DataLoggerDialog::SetRowState(int row, const char* text) {
    if (QTreeWidgetItem* item = m_portList->topLevelItem(row)) item->setText(1, text);
}

void DataLoggerDialog::RedrawRow(int row) {
    if (QTreeWidgetItem* item = m_portList->topLevelItem(row))
        m_portList->viewport()->update(m_portList->visualItemRect(item));
    m_portList->viewport()->update();
}

void DataLoggerDialog::OpenHelp() {
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(HelpFilePath())));
}

void DataLoggerDialog::ConfirmQuit() {
    // A second quit, or one while a stop waits for its worker, is not taken.
    if (m_quitting || m_asking || m_stopsUnderWay > 0) return;
    QMessageBox box(QMessageBox::Question, kQuitCaption, kQuitQuestion,
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setObjectName("quitQuestion");
    box.setDefaultButton(QMessageBox::Yes);
    m_asking = true;
    const bool yes = box.exec() == QMessageBox::Yes;
    m_asking = false;
    if (yes && !m_quitting) Quit();
}

void DataLoggerDialog::QuitWithoutAsking() {
    if (m_quitting) return;
    if (m_stopsUnderWay > 0) {
        QTimer::singleShot(50, this, &DataLoggerDialog::QuitWithoutAsking);
        return;
    }
    Quit();
    // A question or file dialog left open would keep its own loop, and so the
    // program, running.
    for (QDialog* open : findChildren<QDialog*>())
        if (open->isVisible()) open->reject();
}

void DataLoggerDialog::Quit() {
    m_quitting = true;
    for (auto& logger : m_loggers) {
        logger->SaveSettings();
        logger.reset();  // stops it if it logs
    }
    QDialog::done(QDialog::Rejected);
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
        OnPortData();
        return true;
    }
    if (e->type() == static_cast<QEvent::Type>(WM_PORT_STATUS)) {
        auto* pe = static_cast<PortEvent*>(e);
        OnPortStatus(pe->wParam, pe->lParam);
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
            ToggleLogging();
        return;
    }
    QDialog::keyPressEvent(e);
}

void DataLoggerDialog::reject() {
    ConfirmQuit();
}

void DataLoggerDialog::closeEvent(QCloseEvent* e) {
    e->ignore();
    ConfirmQuit();
}

}  // namespace tarnwell
