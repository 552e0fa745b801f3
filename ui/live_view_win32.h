#pragma once
// LiveView (Windows): a top-level window owned by the main dialog that shows
// the shown port's newest bytes (hex or text) in LiveViewLines, its receive rate with a painted
// graph of the last minute, and its modem lines. Its content comes from LiveViewModel; it never
// reads a port. It redraws from the dialog's WM_PORT_DATA through the model's RefreshGate, with a
// window timer for the refresh the gate defers.
//
// Keys reach it through PreTranslate, called by the dialog's message run
// before the dialog manager sees a message: Ctrl+T (hex/text), Ctrl+P (pause),
// Ctrl+L (clear), Ctrl+C (copy whole lines), Ctrl+F (the find bar; Enter and
// F3 the next, Shift+Enter and Shift+F3 the previous, Esc closes the bar), Esc
// and F2 (close), Tab between its controls.

#include <array>
#include <functional>
#include <optional>
#include <string>

// clang-format off
// The engine's headers come before windows.h: its communication constants
// share their names with the system's macros.
#include "live_view_model.h"
#include "port_logger.h"
#include "live_view_lines_win32.h"
#include <windows.h>
// clang-format on

namespace tarnwell {

// The graph of the last minute (ScaleOf) and the modem lines' lamps with
// their legend, as the view paints them into `area`; apart, so that a test
// can read the pixels back.
void PaintRateGraph(HDC dc, const RECT& area, const RateSeconds& rates, HFONT font);
void PaintModemLines(HDC dc, const RECT& area, const ModemLines& modem, HFONT font);

class LiveView {
public:
    // `shown` gives the port the main window shows, or null; `owner` is the
    // main window, which the view stays above. It opens where it was left, on
    // a monitor where it still fits.
    LiveView(std::function<PortLogger*()> shown, HWND owner);
    ~LiveView();
    LiveView(const LiveView&) = delete;
    LiveView& operator=(const LiveView&) = delete;

    // Shows or hides the view and remembers which, for the next start.
    void Toggle();
    void Open();
    void Close();
    bool IsOpen() const { return m_hwnd && IsWindowVisible(m_hwnd); }
    // The main window's WM_PORT_DATA: redraws now or once the gate allows.
    void OnPortData();
    // Another row was chosen: that port's bytes at once.
    void OnShownPortChanged();

    void SetMode(LiveViewMode mode);
    void TogglePause();
    void Clear();
    // The chosen lines (all, when none are chosen) onto the clipboard.
    void CopySelection();
    void SetShowTimes(bool on);
    void SetDecodeUtf8(bool on);

    // The find bar: shown with its field focused. Find goes to the next line
    // that holds the field's text (or the previous), chooses it and marks the
    // text; the bar says when nothing holds it or the search went round.
    void OpenFind();
    void CloseFind();
    bool FindOpen() const { return m_findOpen; }
    void SetFindText(const std::string& text);
    bool Find(bool forward);
    std::string FindStateText() const;
    // A page of the log before the view's lines, after them, or the newest bytes.
    void Page(LiveViewModel::More more);
    std::string NoticeText() const { return m_noticeText; }

    // The view's keys, for a message of its window or its controls; true
    // when the message was taken.
    bool PreTranslate(MSG& msg);

    HWND Window() const { return m_hwnd; }
    HWND TextControl() const { return m_text; }
    const LiveViewModel& Model() const { return m_model; }
    const LiveViewLines& Lines() const { return m_lines; }
    // The lines on the screen, top to bottom, each but the last ended by CR LF.
    std::string ShownText() const;
    std::string StateText() const;
    std::string RateLabelText() const;
    std::string ModemText() const;
    int RefreshCount() const { return m_refreshes; }

private:
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
    void CreateControls();
    void Layout();
    void RestoreFocus();
    void Paint();
    void Refresh();
    void SaveState() const;
    void ArmTimer(std::chrono::milliseconds after);
    void ShowNotice();
    RECT GraphRect() const;
    RECT LedsRect() const;

    std::function<PortLogger*()> m_shown;
    HWND m_owner = nullptr;
    HWND m_hwnd = nullptr;
    HWND m_state = nullptr;
    HWND m_text = nullptr;
    HWND m_mode = nullptr;
    HWND m_pause = nullptr;
    HWND m_clear = nullptr;
    HWND m_copy = nullptr;
    HWND m_rate = nullptr;
    HWND m_times = nullptr;
    HWND m_utf8 = nullptr;
    HWND m_notice = nullptr;
    HWND m_findLabel = nullptr;
    HWND m_find = nullptr;
    HWND m_findState = nullptr;
    bool m_findOpen = false;
    std::string m_noticeText;
    // The control that had the keyboard when the view was last deactivated.
    HWND m_lastFocus = nullptr;
    HFONT m_fixedFont = nullptr;
    HFONT m_uiFont = nullptr;
    LiveViewModel m_model;
    LiveViewLines m_lines{m_model};
    RefreshGate m_gate;
    bool m_timerArmed = false;
    // Opened and not closed since: the window is hidden before it is
    // destroyed, and is remembered open all the same.
    bool m_open = false;
    std::optional<ViewRect> m_storedPlace;  // where it was left, as loaded
    bool m_contentDirty = true;
    // Another port or a cleared view: the lines start over, with no selection.
    bool m_reset = true;
    int m_refreshes = 0;
    RateSeconds m_rates{};
    ModemLines m_modem;
};

}  // namespace tarnwell
