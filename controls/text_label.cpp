#include "text_label.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMouseEvent>
#include <QPainter>
#include <QTimerEvent>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <cstring>

namespace tarnwell {
namespace {

Colour SystemButtonFace() {
    return FromQColor(QApplication::palette().color(QPalette::Window));
}
Colour SystemWindowText() {
    return FromQColor(QApplication::palette().color(QPalette::WindowText));
}

}  // namespace

QColor ToQColor(Colour c) {
    return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
}
Colour FromQColor(const QColor& c) {
    return Rgb(c.red(), c.green(), c.blue());
}

int QtTextFlags(unsigned format) {
    int flags = (format & DT_CENTER)  ? Qt::AlignHCenter
                : (format & DT_RIGHT) ? Qt::AlignRight
                                      : Qt::AlignLeft;
    flags |= ((format & DT_VCENTER) && (format & DT_SINGLELINE)) ? Qt::AlignVCenter : Qt::AlignTop;
    if (format & DT_WORDBREAK) flags |= Qt::TextWordWrap;
    if (format & DT_SINGLELINE) flags |= Qt::TextSingleLine;
    if (format & DT_EXPANDTABS) flags |= Qt::TextExpandTabs;
    return flags;
}

FontDescription DescribeFont(const QFont& font, int dpiY) {
    FontDescription d;
    d.height = font.pixelSize() > 0
                   ? -font.pixelSize()
                   : -static_cast<int>(std::lround(font.pointSizeF() * dpiY / 72.0));
    d.weight = font.weight();
    d.italic = font.italic();
    d.underline = font.underline();
    d.strikeOut = font.strikeOut();
    const QByteArray face = font.family().toLatin1().left(31);
    std::memcpy(d.faceName, face.constData(), static_cast<size_t>(face.size()));
    return d;
}

QFont BuildFont(const FontDescription& d) {
    QFont font(QString::fromLatin1(d.faceName, static_cast<int>(strnlen(d.faceName, 31))));
    if (d.height != 0) font.setPixelSize(std::abs(d.height));
    font.setWeight(static_cast<QFont::Weight>(d.weight > 0 ? std::clamp(d.weight, 1, 1000) : 400));
    font.setItalic(d.italic);
    font.setUnderline(d.underline);
    font.setStrikeOut(d.strikeOut);
    return font;
}

TextLabel::TextLabel(const QString& text, QWidget* parent)
    : QLabel(text, parent), TextLabelCore(SystemWindowText(), SystemButtonFace()) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    ApplyHoverCursor();
}

TextLabel::~TextLabel() = default;

void TextLabel::Attach() {
    AttachDescription(DescribeFont(font(), logicalDpiY()));
}

int TextLabel::ControlId() const {
    return objectName().toInt();
}

void TextLabel::Refresh() {
    setAttribute(Qt::WA_OpaquePaintEvent, !IsTransparent());
    repaint();
    // A transparent label shows its parent: the parent's background under it
    // must be current too.
    if (QWidget* parent = parentWidget()) parent->repaint(geometry());
}

void TextLabel::SetStyle(uint32_t style, bool) {
    m_style = style;
    ApplyHoverCursor();
}

void TextLabel::SetExStyle(uint32_t exStyle, bool) {
    m_exStyle = exStyle;
    ApplyHoverCursor();
}

void TextLabel::StopFlashTimer() {
    if (m_timerId) killTimer(m_timerId);
    m_timerId = 0;
}

// The emulated window styles, applied: a static control is transparent to the
// mouse unless it has the notify style, and only then takes presses and shows
// its own cursor; the edge and border styles are its frame.
void TextLabel::ApplyHoverCursor() {
    setAttribute(Qt::WA_TransparentForMouseEvents, !(m_style & SS_NOTIFY));
    if (HoverCursor())
        setCursor(*HoverCursor());
    else
        unsetCursor();
    if (m_exStyle & WS_EX_STATICEDGE)
        setFrameStyle(QFrame::Panel | QFrame::Sunken);
    else if (m_style & WS_BORDER)
        setFrameStyle(QFrame::Box | QFrame::Plain);
    else
        setFrameStyle(QFrame::NoFrame);
    setLineWidth(1);
    update();
}

// Handed over as stored or shown: opening it is the desktop's job.
void TextLabel::OpenWithShell(const char*, const QString& address) {
    QDesktopServices::openUrl(QUrl(address));
}

void TextLabel::paintEvent(QPaintEvent*) {
    QPainter screen(this);
    const QRect client = contentsRect();
    if (IsTransparent()) {
        screen.save();
        screen.translate(client.topLeft());
        Paint(screen, QRect(0, 0, client.width(), client.height()));
        screen.restore();
    } else if (!client.isEmpty()) {
        // Drawn off screen and copied in one piece, so flashing never flickers.
        QImage buffer(client.size(), QImage::Format_RGB32);
        QPainter off(&buffer);
        Paint(off, QRect(0, 0, client.width(), client.height()));
        off.end();
        screen.drawImage(client.topLeft(), buffer);
    }
    drawFrame(&screen);
}

void TextLabel::Paint(QPainter& p, const QRect& r) {
    const QString label = text();
    const LabelPaint plan = PlanPaint(r.width(), r.height(), label);
    if (plan.fillBackground && !plan.gradient) p.fillRect(r, ToQColor(plan.solid));
    if (plan.fillBackground && plan.gradient) {
        for (const GradientBand& b : plan.bands)
            p.fillRect(QRect(b.left, r.top(), b.right - b.left, r.height()), ToQColor(b.colour));
    }
    if (!plan.drawText) return;
    p.setFont(m_font);
    p.setPen(ToQColor(plan.textColour));
    if (plan.rotated) {
        // One line whose baseline starts at the centre and runs along the
        // escapement; wrapping, tabs and emboss do not apply.
        p.save();
        p.translate(plan.originX, plan.originY);
        p.rotate(-Description().escapement / 10.0);
        p.drawText(QPointF(0, 0), label);
        p.restore();
        return;
    }
    p.save();
    // Qt's fonts have no escapement: the painter turns instead.
    if (Description().escapement != 0) {
        p.translate(r.topLeft());
        p.rotate(-Description().escapement / 10.0);
        p.translate(-r.topLeft());
    }
    const int flags = QtTextFlags(plan.format);
    p.drawText(r, flags, label);
    if (plan.emboss) {
        p.setPen(ToQColor(plan.embossColour));
        p.drawText(r.translated(plan.embossDx, plan.embossDy), flags, label);
    }
    p.restore();
}

void TextLabel::timerEvent(QTimerEvent* event) {
    if (event->timerId() != m_timerId) {
        QLabel::timerEvent(event);
        return;
    }
    FlashTick();
}

void TextLabel::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) Click();
    QLabel::mousePressEvent(event);
}

void TextLabel::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        SystemColoursChanged(SystemButtonFace());
    QLabel::changeEvent(event);
}

}  // namespace tarnwell
