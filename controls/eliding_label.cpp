#include "eliding_label.h"

#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>

namespace tarnwell {

void ElidingLabel::SetDetail(const QString& detail) {
    m_detail = detail;
}

bool ElidingLabel::IsElided() const {
    return fontMetrics().horizontalAdvance(text()) > contentsRect().width();
}

QString ElidingLabel::HoverText() const {
    if (m_detail.isEmpty()) return IsElided() ? text() : QString();
    return text().isEmpty() ? m_detail : text() + "\n\n" + m_detail;
}

bool ElidingLabel::event(QEvent* e) {
    if (e->type() == QEvent::ToolTip) {
        // Asked at hover time, so it follows every change of the text.
        const QString hover = HoverText();
        if (hover.isEmpty()) {
            QToolTip::hideText();
            e->ignore();
        } else {
            QToolTip::showText(static_cast<QHelpEvent*>(e)->globalPos(), hover, this);
        }
        return true;
    }
    return QLabel::event(e);
}

void ElidingLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRect r = contentsRect();
    p.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
    p.drawText(r, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
               fontMetrics().elidedText(text(), Qt::ElideRight, r.width()));
}

}  // namespace tarnwell
