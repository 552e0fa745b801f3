#include "live_view_lines.h"

#include <QFontDatabase>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <algorithm>

namespace tarnwell {

namespace {

constexpr int kMargin = 4;

}  // namespace

LiveViewLines::LiveViewLines(const LiveViewModel& model, QWidget* parent)
    : QAbstractScrollArea(parent), m_model(model) {
    setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    setFocusPolicy(Qt::StrongFocus);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    verticalScrollBar()->setSingleStep(1);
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
    QScrollBar* v = verticalScrollBar();
    const int full = FullRows();
    const int maxTop = static_cast<int>(std::max<int64_t>(0, int64_t(m_count) - full));
    v->setRange(0, maxTop);
    v->setPageStep(full);
    int top = 0;
    if (m_count > 0) {
        top = m_follow ? maxTop : std::min(maxTop, static_cast<int>(m_model.LineOf(m_topSeq)));
        v->setValue(top);
        m_topSeq = m_model.LineStart(static_cast<size_t>(top));
    } else {
        v->setValue(0);
        m_topSeq = 0;
    }
    size_t widest = 0;
    for (const QString& line : VisibleLines()) widest = std::max(widest, size_t(line.size()));
    QScrollBar* h = horizontalScrollBar();
    const int width = static_cast<int>(widest) * CharWidth() + 2 * kMargin;
    h->setRange(0, std::max(0, width - viewport()->width()));
    h->setPageStep(viewport()->width());
    h->setSingleStep(CharWidth());
    m_settingBars = false;
}

void LiveViewLines::scrollContentsBy(int, int dy) {
    if (!m_settingBars) {
        // The user moved the bar: following resumes only at the end.
        m_follow = verticalScrollBar()->value() == verticalScrollBar()->maximum();
        if (m_count > 0) m_topSeq = m_model.LineStart(TopLine());
        if (dy != 0) UpdateBars();
    }
    viewport()->update();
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
        lines << QString::fromLatin1(m_model.Line(top + size_t(row)));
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

void LiveViewLines::paintEvent(QPaintEvent*) {
    QPainter p(viewport());
    size_t first = 0, last = 0;
    const bool chosen = Selection(first, last);
    const int height = LineHeight(), ascent = fontMetrics().ascent(), width = viewport()->width();
    const int x = kMargin - horizontalScrollBar()->value();
    const size_t top = TopLine();
    const QStringList lines = VisibleLines();
    for (int row = 0; row < lines.size(); ++row) {
        const size_t index = top + size_t(row);
        const bool on = chosen && index >= first && index <= last;
        if (on) p.fillRect(0, row * height, width, height, palette().color(QPalette::Highlight));
        p.setPen(palette().color(on ? QPalette::HighlightedText : QPalette::Text));
        p.drawText(x, row * height + ascent, lines[row]);
    }
}

}  // namespace tarnwell
