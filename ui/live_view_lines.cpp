#include "live_view_lines.h"

#include <QFontDatabase>
#include <QGlyphRun>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QWheelEvent>
#include <algorithm>
#include <optional>

namespace tarnwell {

namespace {

constexpr int kMargin = 4;

// A scroll bar that repaints only when it would look different. The view
// sets its range and position at every refresh, and once there are more lines
// than the bar has pixels, new lines rarely move the thumb: the repaint, with
// the frames under it, would be most of what a refresh costs.
class ScrollBar : public QScrollBar {
public:
    using QScrollBar::QScrollBar;

    // Range, steps and position at once; a repaint only for a new look, not
    // for each step on the way.
    void Set(int maximum, int pageStep, int singleStep, int value) {
        m_setting = true;
        setRange(0, maximum);
        setPageStep(pageStep);
        setSingleStep(singleStep);
        setValue(value);
        m_setting = false;
        if (!m_shown || !(*m_shown == Current())) update();
    }

protected:
    void sliderChange(SliderChange change) override {
        if (m_setting) return;
        QScrollBar::sliderChange(change);
    }
    void paintEvent(QPaintEvent* e) override {
        m_shown = Current();
        QScrollBar::paintEvent(e);
    }

private:
    // What the bar's drawing depends on beyond its size and state.
    struct Look {
        QRect thumb;
        bool atMinimum, atMaximum;
        bool operator==(const Look&) const = default;
    };
    Look Current() const {
        QStyleOptionSlider option;
        initStyleOption(&option);
        return {style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider,
                                        this),
                value() == minimum(), value() == maximum()};
    }
    bool m_setting = false;
    std::optional<Look> m_shown;
};

ScrollBar* BarOf(QScrollBar* bar) {
    return static_cast<ScrollBar*>(bar);
}

}  // namespace

LiveViewLines::LiveViewLines(const LiveViewModel& model, QWidget* parent)
    : QAbstractScrollArea(parent), m_model(model) {
    setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    setFocusPolicy(Qt::StrongFocus);
    setVerticalScrollBar(new ScrollBar(Qt::Vertical, this));
    setHorizontalScrollBar(new ScrollBar(Qt::Horizontal, this));
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
}

int LiveViewLines::LineHeight() const {
    return std::max(1, fontMetrics().height());
}

int LiveViewLines::CharWidth() const {
    return std::max(1, fontMetrics().horizontalAdvance(QLatin1Char('0')));
}

int LiveViewLines::Rows() const {
    return (viewport()->height() + LineHeight() - 1) / LineHeight();
}

int LiveViewLines::FullRows() const {
    return std::max(1, viewport()->height() / LineHeight());
}

size_t LiveViewLines::TopLine() const {
    return static_cast<size_t>(std::max(0, verticalScrollBar()->value()));
}

void LiveViewLines::LinesChanged(bool reset) {
    if (reset) {
        m_choice.Clear();
        m_follow = true;
    }
    m_count = m_model.LineCount();
    UpdateBars();
    viewport()->update();
}

// The bars' ranges follow the model; the top row stays on the byte it showed
// unless the view follows the end. The horizontal range covers the widest
// line on the screen: measuring every line would undo what drawing only the
// visible ones saves.
void LiveViewLines::UpdateBars() {
    m_settingBars = true;
    const int full = FullRows();
    const int maxTop = static_cast<int>(std::max<int64_t>(0, int64_t(m_count) - full));
    int top = 0;
    if (m_count > 0) {
        top = m_follow ? maxTop : std::min(maxTop, static_cast<int>(m_model.LineOf(m_topSeq)));
        m_topSeq = m_model.LineStart(static_cast<size_t>(top));
    } else {
        m_topSeq = 0;
    }
    BarOf(verticalScrollBar())->Set(maxTop, full, 1, top);
    size_t widest = 0;
    for (const QString& line : VisibleLines()) widest = std::max(widest, size_t(line.size()));
    const int width = static_cast<int>(widest) * CharWidth() + 2 * kMargin;
    QScrollBar* h = horizontalScrollBar();
    BarOf(h)->Set(std::max(0, width - viewport()->width()), viewport()->width(), CharWidth(),
                  h->value());
    m_settingBars = false;
}

void LiveViewLines::scrollContentsBy(int, int dy) {
    if (!m_settingBars) {
        // The user moved the bar: following resumes only at the end.
        m_follow = verticalScrollBar()->value() == verticalScrollBar()->maximum();
        if (m_count > 0) m_topSeq = m_model.LineStart(TopLine());
        if (dy != 0) UpdateBars();
        // Dragged to the top: the log's lines before, a page at a time.
        if (dy > 0 && verticalScrollBar()->value() == 0 && m_wantMore) m_wantMore(More::Back);
    }
    viewport()->update();
}

void LiveViewLines::PagedIn(uint64_t topSeq) {
    m_follow = false;
    m_topSeq = topSeq;
    m_count = m_model.LineCount();
    UpdateBars();
    viewport()->update();
}

void LiveViewLines::SetMarked(std::string text) {
    m_marked = std::move(text);
    viewport()->update();
}

void LiveViewLines::wheelEvent(QWheelEvent* e) {
    const int dy = e->angleDelta().y();
    QScrollBar* bar = verticalScrollBar();
    if (m_wantMore && dy > 0 && bar->value() == 0) {
        m_wantMore(More::Back);
        e->accept();
        return;
    }
    if (m_wantMore && dy < 0 && bar->value() == bar->maximum() && m_model.FromLog()) {
        m_wantMore(More::Forward);
        e->accept();
        return;
    }
    QAbstractScrollArea::wheelEvent(e);
}

void LiveViewLines::resizeEvent(QResizeEvent* e) {
    QAbstractScrollArea::resizeEvent(e);
    UpdateBars();
}

QStringList LiveViewLines::VisibleLines() const {
    QStringList lines;
    const size_t count = std::min(m_count, m_model.LineCount());
    const size_t top = TopLine();
    for (int row = 0; row < Rows() && top + size_t(row) < count; ++row)
        lines << QString::fromStdString(m_model.Line(top + size_t(row)));
    return lines;
}

bool LiveViewLines::Selection(size_t& first, size_t& last) const {
    return m_choice.Range(m_model, m_count, first, last);
}

void LiveViewLines::SelectLines(size_t anchor, size_t cursor) {
    if (!m_choice.Choose(m_model, m_count, anchor, cursor)) return;
    const size_t top = TopLine(), full = size_t(FullRows());
    if (cursor < top)
        verticalScrollBar()->setValue(static_cast<int>(cursor));
    else if (cursor >= top + full)
        verticalScrollBar()->setValue(static_cast<int>(cursor + 1 - full));
    viewport()->update();
}

void LiveViewLines::MoveCursor(size_t line, bool extend) {
    SelectLines(m_choice.AnchorFor(m_model, line, extend), line);
}

size_t LiveViewLines::LineAtY(int y) const {
    const size_t top = TopLine();
    if (y < 0) return top > 0 ? top - 1 : 0;
    return std::min(m_count - 1, top + size_t(y / LineHeight()));
}

void LiveViewLines::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton || m_count == 0)
        return QAbstractScrollArea::mousePressEvent(e);
    setFocus(Qt::MouseFocusReason);
    MoveCursor(LineAtY(e->position().toPoint().y()), e->modifiers() & Qt::ShiftModifier);
}

void LiveViewLines::mouseMoveEvent(QMouseEvent* e) {
    if (!(e->buttons() & Qt::LeftButton) || m_count == 0 || !m_choice.Any())
        return QAbstractScrollArea::mouseMoveEvent(e);
    MoveCursor(LineAtY(e->position().toPoint().y()), true);
}

void LiveViewLines::keyPressEvent(QKeyEvent* e) {
    if (m_count == 0) {
        e->ignore();
        return;
    }
    if (e->matches(QKeySequence::SelectAll)) {
        SelectLines(0, m_count - 1);
        return;
    }
    const bool extend = e->modifiers() & Qt::ShiftModifier;
    if ((e->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier)) != Qt::NoModifier) {
        e->ignore();  // Ctrl+C and the view's other keys are the window's
        return;
    }
    const size_t top = TopLine(), full = size_t(FullRows());
    // Without a chosen line the keys start from the newest one on the screen.
    const size_t at =
        m_choice.Any() ? m_choice.CursorLine(m_model) : std::min(m_count - 1, top + full - 1);
    size_t to = at;
    // Past the first line, or the last of lines from the log: the log's next
    // piece. End from the log goes back to the newest bytes.
    const bool back = e->key() == Qt::Key_Up || e->key() == Qt::Key_PageUp;
    const bool on = e->key() == Qt::Key_Down || e->key() == Qt::Key_PageDown;
    if (m_wantMore && ((back && at == 0) || (on && at + 1 >= m_count && m_model.FromLog()) ||
                       (e->key() == Qt::Key_End && m_model.FromLog()))) {
        m_wantMore(back ? More::Back : on ? More::Forward : More::Newest);
        return;
    }
    switch (e->key()) {
        case Qt::Key_Up:
            to = at > 0 ? at - 1 : 0;
            break;
        case Qt::Key_Down:
            to = at + 1;
            break;
        case Qt::Key_PageUp:
            to = at > full ? at - full : 0;
            break;
        case Qt::Key_PageDown:
            to = at + full;
            break;
        case Qt::Key_Home:
            to = 0;
            break;
        case Qt::Key_End:
            to = m_count - 1;
            break;
        default:
            e->ignore();
            return;
    }
    MoveCursor(std::min(to, m_count - 1), extend);
}

void LiveViewLines::changeEvent(QEvent* e) {
    if (e->type() == QEvent::FontChange) m_glyphs.clear();
    QAbstractScrollArea::changeEvent(e);
}

// The view's lines are printable ASCII in a fixed-width font: each character's
// glyph is looked up once, and a line is drawn as a run of them at fixed
// steps, without shaping it as text each time.
void LiveViewLines::PrepareGlyphs() {
    m_rawFont = QRawFont::fromFont(font());
    m_glyphs.assign(128, 0);
    for (int c = 0x20; c < 0x7f; ++c) {
        const auto index = m_rawFont.glyphIndexesForString(QString(QChar(c)));
        m_glyphs[size_t(c)] = index.isEmpty() ? 0 : index.front();
    }
}

void LiveViewLines::paintEvent(QPaintEvent*) {
    QPainter p(viewport());
    if (m_glyphs.empty()) PrepareGlyphs();
    size_t first = 0, last = 0;
    const bool chosen = Selection(first, last);
    const int height = LineHeight(), ascent = fontMetrics().ascent(), width = viewport()->width();
    const qreal step = CharWidth();
    const int x = kMargin - horizontalScrollBar()->value();
    const size_t top = TopLine();
    const size_t count = std::min(m_count, m_model.LineCount());
    QList<quint32> indexes;
    QList<QPointF> positions;
    QGlyphRun run;
    run.setRawFont(m_rawFont);
    for (int row = 0; row < Rows() && top + size_t(row) < count; ++row) {
        const size_t index = top + size_t(row);
        const bool on = chosen && index >= first && index <= last;
        if (on) p.fillRect(0, row * height, width, height, palette().color(QPalette::Highlight));
        p.setPen(palette().color(on ? QPalette::HighlightedText : QPalette::Text));
        const std::string line = m_model.Line(index);
        if (std::any_of(line.begin(), line.end(), [](char c) { return c & 0x80; })) {
            // Decoded characters: shaped as text, which finds them a font.
            p.drawText(QPointF(x, row * height + ascent), QString::fromStdString(line));
            MarkMatches(p, index, line, row, x);
            continue;
        }
        indexes.resize(qsizetype(line.size()));
        positions.resize(qsizetype(line.size()));
        for (size_t i = 0; i < line.size(); ++i) {
            const auto c = static_cast<unsigned char>(line[i]);
            indexes[qsizetype(i)] = c < m_glyphs.size() ? m_glyphs[c] : 0;
            positions[qsizetype(i)] = QPointF(qreal(i) * step, 0);
        }
        run.setGlyphIndexes(indexes);
        run.setPositions(positions);
        p.drawGlyphRun(QPointF(x, row * height + ascent), run);
        MarkMatches(p, index, line, row, x);
    }
}

// Each occurrence of the text searched for, drawn again over its own colour,
// in the text's colour on a chosen line too.
void LiveViewLines::MarkMatches(QPainter& p, size_t index, const std::string& line, int row,
                                int x) {
    if (m_marked.empty()) return;
    const int height = LineHeight(), ascent = fontMetrics().ascent();
    const qreal step = CharWidth();
    const QColor mark = QColor::fromRgb(kMatchColour);
    p.setPen(palette().color(QPalette::Text));
    for (const size_t at : m_model.Matches(index, m_marked)) {
        const auto column = QString::fromStdString(line.substr(0, at)).size();
        const QString match = QString::fromStdString(line.substr(at, m_marked.size()));
        p.fillRect(
            QRectF(x + qreal(column) * step, row * height, qreal(match.size()) * step, height),
            mark);
        p.drawText(QPointF(x + qreal(column) * step, row * height + ascent), match);
    }
}

}  // namespace tarnwell
