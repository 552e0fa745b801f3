#pragma once
// DataLoggerDialog (Qt): the program's only window. The port list on the left,
// the shown port's file, append flag, line settings, counters and status on
// the right, the Start/Stop button below.
//
// What the window decides lives in DataLoggerLogic, shared with the Win32
// window; this class creates the controls at their template rectangles, reads
// and writes them for the logic, asks its questions with Qt's dialogs, and
// delivers every signal and logger message to the logic. Loggers post
// WM_PORT_DATA and WM_PORT_STATUS as Qt events of those types.

#include <QDialog>
#include <QEvent>
#include <QString>
#include <map>
#include <memory>
#include <vector>

#include "data_logger_logic.h"
#include "dialog_layout.h"
#include "port_discovery.h"
#include "port_logger.h"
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
class QUrl;

namespace tarnwell {

class ElidingLabel;
class LiveView;

// A logger's message as a Qt event.
class PortEvent : public QEvent {
public:
    PortEvent(uint32_t message, uintptr_t wParam, intptr_t lParam)
        : QEvent(static_cast<QEvent::Type>(message)), wParam(wParam), lParam(lParam) {}
    const uintptr_t wParam;
    const intptr_t lParam;
};

class DataLoggerDialog : public QDialog, public PortOwner, public DialogControls {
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
    void QuitWithoutAsking() { m_logic.QuitWithoutAsking(); }

    // For tests and the benchmark: the loggers in port-list order.
    const std::vector<std::unique_ptr<PortLogger>>& Loggers() const { return m_logic.Loggers(); }
    const PostingObserver& Row(size_t i) const { return m_logic.Row(i); }
    int SelectedIndex() const { return m_logic.SelectedIndex(); }
    // The live view of the shown port's bytes (a window of its own; F2).
    LiveView* View() const { return m_liveView; }
    void SetPortListener(DataLoggerLogic::PortListener listener) {
        m_logic.SetPortListener(std::move(listener));
    }
    // Dialog units to pixels, from the dialog font.
    QRect DluRect(int x, int y, int w, int h) const;

    // DialogControls
    std::string ControlText(int id) const override;
    void SetControlText(int id, const std::string& text) override;
    void EnableControl(int id, bool enabled) override;
    bool IsChecked(int id) const override;
    void SetChecked(int id, bool checked) override;
    void ShowTextEnd(int id) override;
    void AddListEntry(int id, const char* text) override;
    int ListEntryCount(int id) const override;
    int ListSelection(int id) const override;
    void SelectListEntry(int id, int index) override;
    std::string ListEntryText(int id, int index) const override;
    void SetListEditText(int id, const std::string& text) override;
    void MarkFieldInvalid(int id, const std::string& why) override;
    void SetStatusDetail(const std::string& detail) override;
    int AddRow(const std::string& portName, const std::string& hover, bool console) override;
    void SetRowPort(int row, const std::string& portName, const std::string& hover,
                    bool console) override;
    int RowCount() const override;
    void SetRowState(int row, const char* text) override;
    void RedrawRow(int row) override;
    bool AskToQuit() override;
    bool AskToStartConsole(const std::string& question) override;
    std::optional<std::string> AskForOutputFile(const std::string& folder,
                                                bool confirmOverwrite) override;
    void OpenDocument(const std::string& path) override;
    void EndDialog() override;
    void CloseOpenDialogs() override;
    void RetryQuitSoon() override;

    // The desktop's opener for local files, run so that its refusal is heard:
    // xdg-open says "no method available" only in its exit status, long after
    // it was started.
    Q_INVOKABLE void OpenWithDesktop(const QUrl& url);

protected:
    bool event(QEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;
    void reject() override;  // Esc
    void closeEvent(QCloseEvent* e) override;

private:
    void CreateControls();
    QWidget* CreateItem(const res::DialogItem& item);
    void CreateLiveView();
    void WireEvents();
    void OnInitDialog();
    void OnHide();
    void OnPortsChanged();
    void OnPortListMenu(const QPoint& at);
    void OpenPortOptions();
    void UpdateEmptyListHint();
    void TellManualUnavailable(const std::string& path, bool present);
    QComboBox* List(int id) const;
    // The template's control `id`, as the widget class it was made of.
    template <typename T>
    T* Control(int id) const {
        return static_cast<T*>(m_byId.at(id));
    }

    DiscoveryRoots m_roots;
    DataLoggerLogic m_logic;
    // Tells when the machine's ports may have changed.
    std::unique_ptr<PortWatcher> m_portWatcher;
    QSocketNotifier* m_portNotifier = nullptr;
    // Controls, by identifier; the template (dialog_layout.h) has them all.
    QTreeWidget* m_portList = nullptr;       // 1018
    QLineEdit* m_fileName = nullptr;         // 1010
    QPushButton* m_browse = nullptr;         // 1011
    QPushButton* m_startStop = nullptr;      // 1019
    QComboBox* m_baudList = nullptr;         // 1005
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
    LiveView* m_liveView = nullptr;

    std::map<int, QWidget*> m_byId;  // controls with an identifier
    int m_baseX = 6, m_baseY = 13;   // dialog base units in pixels
};

}  // namespace tarnwell
