#pragma once
// LiveView (Qt): a window beside the main dialog that shows the shown port's
// newest bytes (hex or text), its receive rate with a graph of the last
// minute, and its modem lines. Its content comes from LiveViewModel; it
// never reads a port. It redraws from the main window's WM_PORT_DATA through
// the model's RefreshGate, so a quiet line costs nothing and a flood at most
// ten redraws a second.

#include <QWidget>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "live_view_lines.h"
#include "live_view_model.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace tarnwell {

class PortLogger;

// The last minute's bytes per second as bars, oldest on the left, below a
// line that says the scale (ScaleOf): its top rate, and how high the seconds
// went that its top clips.
class RateGraph : public QWidget {
public:
    explicit RateGraph(QWidget* parent = nullptr);
    void SetRates(const RateSeconds& rates);
    const RateSeconds& Rates() const { return m_rates; }
    QSize sizeHint() const override { return {240, 64}; }
    // Where the bars stand: below the scale's line, inside the frame.
    QRect BarArea() const;

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    RateSeconds m_rates{};
};

class LiveView : public QWidget {
public:
    // `shown` gives the port the main window shows, or null.
    // It opens where it was left, on a screen where it still fits.
    LiveView(std::function<PortLogger*()> shown, QWidget* parent);
    ~LiveView() override;

    // Shows or hides the view and remembers which, for the next start.
    void Toggle();
    void Open();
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

    // The find bar (Ctrl+F): shown with its field focused. Find goes to the
    // next line that holds the field's text (or the previous), chooses it and
    // marks the text; the bar says when nothing holds it or the search went
    // round.
    void OpenFind();
    void CloseFind();
    bool Find(bool forward);
    QString FindStateText() const;
    // A page of the log before the view's lines (Back), after them (Forward),
    // or back to the newest bytes.
    void Page(LiveViewModel::More more);
    QString NoticeText() const;

    const LiveViewModel& Model() const { return m_model; }
    const LiveViewLines& Lines() const { return *m_text; }
    // The lines on the screen, top to bottom, one per line.
    QString ShownText() const;
    QString StateText() const;
    QString RateLabelText() const;
    QString ModemText() const;
    int RefreshCount() const { return m_refreshes; }
    // Milliseconds to the redraw that is due, or -1 when none is.
    int PendingRefreshMs() const;

protected:
    void closeEvent(QCloseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    void Refresh();
    void SaveState() const;
    void ShowNotice();

    std::function<PortLogger*()> m_shown;
    LiveViewModel m_model;
    RefreshGate m_gate;
    QTimer* m_deferred = nullptr;
    int m_refreshes = 0;
    bool m_placed = false;  // shown once: its geometry is where the user has it
    bool m_contentDirty = true;
    // Another port or a cleared view: the lines start over, with no selection.
    bool m_reset = true;

    QLabel* m_state = nullptr;
    LiveViewLines* m_text = nullptr;
    QPushButton* m_mode = nullptr;
    QPushButton* m_pause = nullptr;
    QPushButton* m_clear = nullptr;
    QPushButton* m_copy = nullptr;
    QCheckBox* m_times = nullptr;
    QCheckBox* m_utf8 = nullptr;
    QWidget* m_findBar = nullptr;
    QLineEdit* m_find = nullptr;
    QLabel* m_findState = nullptr;
    QLabel* m_notice = nullptr;
    QLabel* m_rate = nullptr;
    RateGraph* m_graph = nullptr;
    QLabel* m_modemUnavailable = nullptr;
    std::array<QLabel*, 4> m_leds{};
    QLabel* m_legend = nullptr;
    std::array<int, 4> m_ledOn{-1, -1, -1, -1};  // as last shown; -1 before the first
};

}  // namespace tarnwell
