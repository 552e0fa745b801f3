#pragma once
// LiveViewLines (Qt): the live view's lines, drawn straight from the
// LiveViewModel. Only the rows on the screen are fetched and painted, so a
// redraw costs the same whether the model holds ten lines or sixty thousand;
// a text document holding every line had to lay out each new 64 KiB again.
//
// Its scroll bar follows the newest line until the user scrolls away from the
// end; from then on the lines on the screen stay put as new ones arrive and
// old ones leave the ring, until the user scrolls back to the end (End, the
// bar, the wheel). Selection is by whole lines: a click chooses a line, Shift
// with a click, a drag or the cursor keys extends it; Ctrl+A chooses all.
// The selection and the top line are held as byte sequence numbers, so they
// stay on the same bytes while the model's line indices move.
// Scrolled to the top (Up, Page Up, the wheel, the bar) it asks the window
// for more lines from the log, and at the bottom of lines from the log for
// the next ones; what is searched for is marked wherever it shows.
//
// Threads: the window's thread only.

#include <QAbstractScrollArea>
#include <QPainter>
#include <QRawFont>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "live_view_model.h"

namespace tarnwell {

class LiveViewLines : public QAbstractScrollArea {
public:
    LiveViewLines(const LiveViewModel& model, QWidget* parent);

    // The model's lines changed. `reset`: another port or a cleared view, so
    // the selection goes and the view follows the end again.
    void LinesChanged(bool reset);

    // The chosen lines, first <= last; false when none are chosen.
    bool Selection(size_t& first, size_t& last) const;
    // Chooses lines anchor..cursor and brings the cursor line on screen.
    void SelectLines(size_t anchor, size_t cursor);

    // The index of the line shown in the top row.
    size_t TopLine() const;
    bool FollowsEnd() const { return m_follow; }
    // The first byte of the top row on the screen.
    uint64_t TopSeq() const { return m_topSeq; }
    // The lines on the screen now, top to bottom, as they are painted.
    QStringList VisibleLines() const;
    // How many rows the viewport shows, the last one possibly cut.
    int Rows() const;

    // Asked when the user goes past the first line (Back) or, in lines from
    // the log, past the last (Forward) or to the end (Newest).
    using More = LiveViewModel::More;
    void SetWantMore(std::function<void(More)> wantMore) { m_wantMore = std::move(wantMore); }
    // Lines came in from the log: the top row shows the byte `topSeq` again.
    void PagedIn(uint64_t topSeq);
    // The text marked wherever it shows; empty: none.
    void SetMarked(std::string text);

protected:
    void paintEvent(QPaintEvent* e) override;
    void changeEvent(QEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    void UpdateBars();
    void PrepareGlyphs();
    void MarkMatches(QPainter& p, size_t index, const std::string& line, int row, int x);
    int FullRows() const;
    size_t LineAtY(int y) const;
    void MoveCursor(size_t line, bool extend);
    int LineHeight() const;
    int CharWidth() const;

    const LiveViewModel& m_model;
    size_t m_count = 0;  // the model's lines as last taken
    bool m_follow = true;
    bool m_settingBars = false;  // scroll bar changes made here, not by the user
    uint64_t m_topSeq = 0;
    LineChoice m_choice;
    std::function<void(More)> m_wantMore;
    std::string m_marked;
    QRawFont m_rawFont;             // the font's glyphs, for painting
    std::vector<quint32> m_glyphs;  // by ASCII code; empty until painted
};

}  // namespace tarnwell
