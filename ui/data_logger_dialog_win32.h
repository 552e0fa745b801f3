#pragma once
// DataLoggerDialog (Windows): the program's only window, built from dialog
// template 102. It creates nothing of its own but the icons, the row images
// and the list's columns; it reads and writes its controls for the window
// logic, asks its questions with the system's message box and save dialog,
// and delivers every control notification and logger message to the logic.
//
// The modal run is the program's only message loop: the dialog is created
// modeless and the run pumps its messages until the dialog ends, so F1 can be
// taken before the focused control sees it. Loggers post WM_PORT_DATA and
// WM_PORT_STATUS with PostMessageW; a stop dispatches the window thread's
// messages while it waits.

#include <memory>
#include <optional>
#include <string>
#include <vector>

// clang-format off
// The engine's headers come before windows.h: its communication constants
// share their names with the system's macros. commctrl.h needs windows.h.
#include "data_logger_logic.h"
#include "port_discovery.h"
#include <windows.h>
#include <commctrl.h>
// The owner interface's PostMessage, not the Win32 macro.
#undef PostMessage
// clang-format on

#include "text_label_win32.h"

namespace tarnwell {

class LiveView;

class DataLoggerDialog : public DialogControls, public PortOwner {
public:
    explicit DataLoggerDialog(const DiscoveryRoots& roots = SystemDiscoveryRoots());
    ~DataLoggerDialog() override;
    DataLoggerDialog(const DataLoggerDialog&) = delete;
    DataLoggerDialog& operator=(const DataLoggerDialog&) = delete;

    // Creates the window from its template and shows it; false if it cannot.
    bool Create();
    // Runs the window until it ends (Create first if not yet created).
    void DoModal();
    // Handles one message as the modal run does; for the run and the stop's
    // dispatch.
    void Pump(MSG& msg);
    bool Ended() const { return m_ended; }
    HWND Window() const { return m_hwnd; }

    const DataLoggerLogic& Logic() const { return m_logic; }
    // The live view of the shown port's bytes (a window of its own; F2).
    LiveView* View() const { return m_liveView.get(); }

    // PortOwner
    void PostMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override;
    void DispatchMessages() override;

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

private:
    static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR Handle(UINT message, WPARAM wParam, LPARAM lParam);
    void OnInitDialog();
    void OnCommand(int id, int code);
    INT_PTR OnNotify(const NMHDR& header);
    void OnPaint();
    void OnHide();
    void ShowRowMenu(std::optional<POINT> at);
    void OpenPortOptions();
    HWND Item(int id) const { return GetDlgItem(m_hwnd, id); }
    INT_PTR Result(LRESULT result);
    void CreateTips();
    void CentreOnWorkArea();
    void FitPictures();
    void ShowStatusTip();

    HWND m_hwnd = nullptr;
    HICON m_icon = nullptr;
    HICON m_smallIcon = nullptr;
    HIMAGELIST m_rowImages = nullptr;
    // The template's bitmaps at their rectangles' size.
    std::vector<HBITMAP> m_pictures;
    TextLabel m_makerLink;     // 1034
    TextLabel m_productTitle;  // 1041
    TextLabel m_readMore;      // 1043
    HWND m_tips = nullptr;     // the status line's hover and the baud field's refusal
    std::wstring m_statusDetail;
    std::wstring m_tipText;  // the tooltip keeps a pointer to it
    DataLoggerLogic m_logic;
    std::unique_ptr<LiveView> m_liveView;
    bool m_ended = false;
    // Depth of DispatchMessages: above 0 while a stop waits for its worker.
    int m_stopDispatches = 0;
};

}  // namespace tarnwell
