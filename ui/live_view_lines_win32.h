#pragma once
// LiveViewLines (Windows): the live view's lines in a window class of our
// own, drawn straight from the LiveViewModel with ExtTextOutW in a fixed-pitch
// font. Only the rows on the screen are fetched and painted; an edit control
// holding every line had to take in the whole 64 KiB, some 330 000 characters
// as hex, at each redraw.
//
// Its scroll bar follows the newest line until the user scrolls away from the
// end; from then on the lines on the screen stay put as new ones arrive and
// old ones leave the ring, until the user scrolls back to the end. Selection
// is by whole lines: a click chooses a line, Shift with a click, a drag or the
// cursor keys extends it; Ctrl+A chooses all. The selection and the top line
// are held as byte sequence numbers, so they stay on the same bytes while the
// model's line indices move. Scrolled to the top (Up, Page Up, the wheel,
// the bar) it asks the window for more lines from the log, and at the bottom
// of lines from the log for the next ones; what is searched for is marked
// wherever it shows.
//
// Threads: the window's thread only.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// clang-format off
// The engine's headers come before windows.h: its communication constants
// share their names with the system's macros.
#include "live_view_model.h"
#include <windows.h>
// clang-format on

namespace tarnwell {

class LiveViewLines {
public:
    explicit LiveViewLines(const LiveViewModel& model) : m_model(model) {}
    LiveViewLines(const LiveViewLines&) = delete;
    LiveViewLines& operator=(const LiveViewLines&) = delete;

    // Makes the child window; it draws in `font`, which the caller keeps.
    HWND Create(HWND parent, int id, HFONT font);
    HWND Window() const { return m_hwnd; }

    // The model's lines changed. `reset`: another port or a cleared view, so
    // the selection goes and the view follows the end again.
    void LinesChanged(bool reset);

    // The chosen lines, first <= last; false when none are chosen.
    bool Selection(size_t& first, size_t& last) const;
    // Chooses lines anchor..cursor and brings the cursor line on screen.
    void SelectLines(size_t anchor, size_t cursor);

    // The index of the line shown in the top row.
    size_t TopLine() const { return m_top; }
    bool FollowsEnd() const { return m_follow; }
    // The first byte of the top row on the screen.
    uint64_t TopSeq() const { return m_topSeq; }
    // The lines on the screen now, top to bottom, as they are painted.
    std::vector<std::string> VisibleLines() const;
    // How many rows the window shows, the last one possibly cut.
    int Rows() const;

    // Asked when the user goes past the first line (Back) or, in lines from
    // the log, past the last (Forward) or to the end (Newest).
    using More = LiveViewModel::More;
    void SetWantMore(std::function<void(More)> wantMore) { m_wantMore = std::move(wantMore); }
    // Lines came in from the log: the top row shows the byte `topSeq` again.
    void PagedIn(uint64_t topSeq);
    // The text marked wherever it shows; empty: none.
    void SetMarked(std::string text);

private:
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
    void Paint();
    void UpdateBars();
    // A scroll the user asked for: following resumes only at the end.
    void ScrollTo(int64_t top);
    void ScrollLeftTo(int left);
    int FullRows() const;
    int MaxTop() const;
    size_t LineAtY(int y) const;
    void MoveCursor(size_t line, bool extend);
    void OnKey(WPARAM vk);

    const LiveViewModel& m_model;
    HWND m_hwnd = nullptr;
    HFONT m_font = nullptr;
    int m_lineHeight = 16, m_charWidth = 8;
    size_t m_count = 0;  // the model's lines as last taken
    size_t m_top = 0;
    int m_left = 0;  // pixels scrolled to the right
    bool m_follow = true;
    uint64_t m_topSeq = 0;
    LineChoice m_choice;
    std::function<void(More)> m_wantMore;
    std::string m_marked;
};

}  // namespace tarnwell
