#pragma once
// DataLoggerDialog: the program's only window. The port list on the left, the
// shown port's file, append flag, line settings, counters and status on the
// right, the Start/Stop button below. It owns one PortLogger per listed port;
// row i, logger i and list index i are one port.
//
// Every handler runs on the window thread. Loggers post WM_PORT_DATA and
// WM_PORT_STATUS as Qt events of those types. A stop or the quit waits for
// workers while it dispatches events, so handlers run inside them: once the quit
// has begun, loggers' messages, per-port commands and a second quit are ignored,
// and a port whose stop is under way is neither started nor stopped again.

#include <QDialog>
#include <QEvent>
#include <QString>
#include <memory>
#include <vector>

#include "port_discovery.h"
#include "port_logger.h"
#include "port_roster.h"
#include "port_watcher.h"
#include "text_label.h"

class QCheckBox;
class QKeyEvent;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSocketNotifier;
class QTreeWidget;
class QTreeWidgetItem;

namespace tarnwell {

class ElidingLabel;

// The column width of the port list for a client area `w` pixels wide.
int PortListColumnWidth(int w);

// A logger's message as a Qt event.
class PortEvent : public QEvent {
public:
    PortEvent(uint32_t message, uintptr_t wParam, intptr_t lParam)
        : QEvent(static_cast<QEvent::Type>(message)), wParam(wParam), lParam(lParam) {}
    const uintptr_t wParam;
    const intptr_t lParam;
};

class DataLoggerDialog : public QDialog, public PortOwner {
    Q_OBJECT
public:
    explicit DataLoggerDialog(const DiscoveryRoots& roots = SystemDiscoveryRoots(),
                              QWidget* parent = nullptr);
    ~DataLoggerDialog() override;

    // PortOwner
    void PostMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override;
    void DispatchMessages() override;

    // What "Yes" to the quit question does, without asking: for the end of the
    // desktop session and SIGTERM.
    void QuitWithoutAsking();

    // For tests and the benchmark: the loggers in port-list order.
    const std::vector<std::unique_ptr<PortLogger>>& Loggers() const { return m_loggers; }
    int SelectedIndex() const { return m_selectedIndex; }
    // Dialog units to pixels, from the dialog font.
    QRect DluRect(int x, int y, int w, int h) const;

    void ToggleLogging();
    void ConfirmQuit();
    void OpenHelp();
    void BrowseOutputFile();

protected:
    bool event(QEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;
    void reject() override;  // Esc
    void closeEvent(QCloseEvent* e) override;

private:
    void CreateControls();
    void WireEvents();
    void OnInitDialog();
    void DoDataExchange(bool toControls);
    void BuildPortList();
    void AddPortRow(size_t index, bool appeared);
    void ShowPortInRow(QTreeWidgetItem& row, const DiscoveredPort& port);
    void OnPortsChanged();
    void ShowSelectedPort();
    void OnPortListItemChanged(int row);
    void OnFileNameChange();
    void OnPortData();
    void OnPortStatus(uintptr_t index, intptr_t code);
    void OnBaudRateChange();
    void OnDataBitsChange();
    void OnParityChange();
    void OnStopBitsChange();
    void OnFlowControlChange();
    void OnAppendChange();
    void OnIndexListChange(QComboBox* list, int32_t PortSettings::*field,
                           int (SerialChannel::*apply)(uint8_t), int offset);
    void OnHide();
    void SetFileNameField(const QString& text);
    void ShowLoggingState(bool logging);
    void SetRowState(int row, const char* text);
    void RedrawRow(int row);
    void Quit();
    // The logger at the selected index, or null when there is none or it must
    // not be touched now.
    PortLogger* Shown();
    static int BaudFromText(const QString& text);
    void ShowBaudRate(const PortLogger& l);
    void ConfirmTypedBaudRate();
    void MarkBaudFieldInvalid(bool invalid);
    void TakeStatusOf(const PortLogger& l);
    void ShowCounters(const PortLogger& l);
    void UpdateEmptyListHint();
    bool MayStartConsole(const QString& portName);

    DiscoveryRoots m_roots;
    // Controls, by identifier.
    QTreeWidget* m_portList = nullptr;       // 1018
    QLineEdit* m_fileName = nullptr;         // 1010
    QPushButton* m_browse = nullptr;         // 1011
    QPushButton* m_startStop = nullptr;      // 1019
    QComboBox* m_baudList = nullptr;         // 1005
    QComboBox* m_dataBitsList = nullptr;     // 1006
    QComboBox* m_parityList = nullptr;       // 1007
    QComboBox* m_stopBitsList = nullptr;     // 1008
    QComboBox* m_flowControlList = nullptr;  // 1009
    QCheckBox* m_append = nullptr;           // 1015
    ElidingLabel* m_status = nullptr;        // 1037
    QLabel* m_bytesReceived = nullptr;       // 1038
    QLabel* m_bytesInFile = nullptr;         // 1039
    QPushButton* m_help = nullptr;           // 1033
    QPushButton* m_hide = nullptr;           // 1040
    TextLabel* m_makerLink = nullptr;        // 1034
    TextLabel* m_productTitle = nullptr;     // 1041
    QLabel* m_productText = nullptr;         // 1042
    TextLabel* m_readMore = nullptr;         // 1043
    QLabel* m_emptyListHint = nullptr;       // in the port list while it has no rows

    // Fields bound to controls by the data exchange.
    QString m_statusText;
    QString m_fileNameText;
    QString m_bytesReceivedText = "0 bytes";
    QString m_bytesInFileText = "0 bytes";
    int m_appendCheck = 0;
    int m_selectedIndex = 0;
    std::vector<std::unique_ptr<PortLogger>> m_loggers;
    // Ports come and go while the program runs: entry i is row i.
    PortRoster m_roster;
    std::unique_ptr<PortWatcher> m_portWatcher;
    QSocketNotifier* m_portNotifier = nullptr;

    int m_baseX = 6, m_baseY = 13;  // dialog base units in pixels
    bool m_inDataExchange = false;
    bool m_quitting = false;
    bool m_asking = false;  // the quit question is open
    int m_stopsUnderWay = 0;
};

}  // namespace tarnwell
