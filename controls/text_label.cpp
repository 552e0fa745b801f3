#include "text_label.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMouseEvent>
#include <QPainter>
#include <QTimerEvent>
#include <QUrl>
#include <algorithm>
#include <cstring>

namespace tarnwell {
namespace {

Colour SystemButtonFace() {
    return FromQColor(QApplication::palette().color(QPalette::Window));
}
Colour SystemWindowText() {
    return FromQColor(QApplication::palette().color(QPalette::WindowText));
}
Colour Inverted(Colour c) {
    return ~c & 0xFFFFFF;
}

}  // namespace

QColor ToQColor(Colour c) {
    return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
}
Colour FromQColor(const QColor& c) {
    return Rgb(c.red(), c.green(), c.blue());
}

unsigned TextFormatFlags(uint32_t style, const QString& text) {
    unsigned format;
    switch (style & SS_TYPEMASK) {
        case SS_CENTER:
            format = DT_CENTER | DT_WORDBREAK;
            break;
        case SS_RIGHT:
            format = DT_RIGHT | DT_WORDBREAK;
            break;
        case SS_LEFTNOWORDWRAP:
            format = 0;
            break;
        default:
            format = DT_WORDBREAK;
            break;
    }
    if (!text.isEmpty() && text.contains(QChar('\t'))) format |= DT_EXPANDTABS;
    if (style & SS_CENTERIMAGE)
        format = text.contains("\r\n") ? DT_CENTER : (DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    return format;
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

std::vector<GradientBand> GradientBands(int left, int right, Colour start, Colour end, int limit) {
    std::vector<GradientBand> bands;
    const int width = right - left;
    const int n = std::min(limit, width);
    if (n <= 0) return bands;
    // Per channel, 8 fractional bits; the division truncates toward zero, so
    // the last band ends one step short of the end colour.
    int step[3], acc[3];
    for (int c = 0; c < 3; ++c) {
        const int s = (start >> (8 * c)) & 0xFF, e = (end >> (8 * c)) & 0xFF;
        step[c] = ((e - s) * 256) / n;
        acc[c] = s * 256;
    }
    const int bandWidth = width / n;
    int x = left;
    bands.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const int edge = i == n - 1 ? right : x + bandWidth;  // the remainder goes last
        bands.push_back({x, edge, Rgb(acc[0] / 256, acc[1] / 256, acc[2] / 256)});
        x = edge;
        for (int c = 0; c < 3; ++c) acc[c] += step[c];
    }
    return bands;
}

int PointSizeToHeight(int points, int dpiY) {
    return -std::abs((dpiY * points * 10) / 720);
}

FontDescription DescribeFont(const QFont& font, int dpiY) {
    FontDescription d;
    d.height = font.pixelSize() > 0 ? -font.pixelSize()
                                    : -static_cast<int>(font.pointSizeF() * dpiY / 72.0 + 0.5);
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
    : QLabel(text, parent),
      m_textColour(SystemWindowText()),
      m_systemBackground(SystemButtonFace()) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    ApplyMouseStyle();
}

TextLabel::~TextLabel() = default;

void TextLabel::Attach() {
    m_description = DescribeFont(font(), logicalDpiY());
    RebuildFont();
}

int TextLabel::ControlId() const {
    return objectName().toInt();
}

void TextLabel::RebuildFont() {
    m_font = BuildFont(m_description);
}

void TextLabel::Refresh() {
    repaint();
    // A transparent label shows its parent: the parent's background under it
    // must be current too.
    if (QWidget* parent = parentWidget()) parent->repaint(geometry());
}

TextLabel& TextLabel::SetBackground(Colour colour, Colour end, int gradient) {
    m_backgroundColour = colour;
    m_gradientEnd = end;
    m_gradient = gradient != 0;
    m_customBrush.reset();
    if (!m_gradient) m_customBrush = colour;
    Refresh();
    return *this;
}

TextLabel& TextLabel::SetTextColour(Colour colour) {
    m_textColour = colour;
    Refresh();
    return *this;
}

TextLabel& TextLabel::SetLabelText(const QString& text) {
    setText(text);
    Refresh();
    return *this;
}

TextLabel& TextLabel::SetBold(int on) {
    m_description.weight = on ? 700 : 400;
    RebuildFont();
    Refresh();
    return *this;
}

TextLabel& TextLabel::SetFaceName(const QString& faceName, uint8_t charSet) {
    // The record holds 31 characters and the zero; a longer name is cut there.
    const QByteArray face = faceName.toLatin1().left(31);
    std::memset(m_description.faceName, 0, sizeof m_description.faceName);
    std::memcpy(m_description.faceName, face.constData(), static_cast<size_t>(face.size()));
    m_description.charSet = charSet;
    RebuildFont();
    Refresh();
    return *this;
}

TextLabel& TextLabel::SetUnderline(uint8_t on) {
    m_description.underline = on;
    RebuildFont();
    Refresh();
    return *this;
}

TextLabel& TextLabel::SetItalic(uint8_t on) {
    m_description.italic = on;
    RebuildFont();
    Refresh();
    return *this;
}

TextLabel& TextLabel::SetPointSize(int points) {
    m_description.height = PointSizeToHeight(points, logicalDpiY());
    m_description.width = 0;
    RebuildFont();
    Refresh();
    return *this;
}

TextLabel& TextLabel::SetSunkenEdge(int on) {
    m_exStyle = on ? (m_exStyle | WS_EX_STATICEDGE) : (m_exStyle & ~WS_EX_STATICEDGE);
    ApplyFrame();
    return *this;
}

TextLabel& TextLabel::SetFrame(int on) {
    m_border = on != 0;
    ApplyFrame();
    return *this;
}

void TextLabel::ApplyFrame() {
    if (m_exStyle & WS_EX_STATICEDGE)
        setFrameStyle(QFrame::Panel | QFrame::Sunken);
    else if (m_border)
        setFrameStyle(QFrame::Box | QFrame::Plain);
    else
        setFrameStyle(QFrame::NoFrame);
    setLineWidth(1);
    update();
}

TextLabel& TextLabel::SetTransparentBackground(int on) {
    m_transparent = on != 0;
    m_exStyle |= WS_EX_TRANSPARENT;  // added on every call, never removed
    setAttribute(Qt::WA_OpaquePaintEvent, !m_transparent);
    Refresh();
    return *this;
}

// Either flash setter first stops a running timer; with 1 it starts again,
// phase and all.
void TextLabel::RestartFlashing(bool on, FlashMode mode) {
    if (m_timerId) killTimer(m_timerId);
    m_timerId = 0;
    if (!on) return;
    m_flashPhase = false;
    m_timerId = startTimer(500);
    m_flashMode = mode;
}

TextLabel& TextLabel::SetTextFlashing(int on) {
    RestartFlashing(on, FlashMode::Text);
    if (!on) m_flashMode = FlashMode::None;
    return *this;
}

TextLabel& TextLabel::SetBackgroundFlashing(int on) {
    RestartFlashing(on, FlashMode::Background);  // off leaves the mode as it is
    return *this;
}

TextLabel& TextLabel::SetWebLink(int on, int notifyParent) {
    return SetLink(on ? LinkKind::Web : LinkKind::None, notifyParent);
}

TextLabel& TextLabel::SetMailLink(int on, int notifyParent) {
    return SetLink(on ? LinkKind::Mail : LinkKind::None, notifyParent);
}

// Only a link takes the mouse: the notify style follows the link kind.
TextLabel& TextLabel::SetLink(LinkKind kind, int notifyParent) {
    m_linkKind = kind;
    m_notifyParent = notifyParent != 0;
    SetStyle(kind != LinkKind::None ? (m_style | SS_NOTIFY) : (m_style & ~SS_NOTIFY));
    return *this;
}

TextLabel& TextLabel::SetHoverCursor(std::optional<QCursor> cursor) {
    m_hoverCursor = std::move(cursor);
    ApplyMouseStyle();
    return *this;
}

TextLabel& TextLabel::SetEmboss(int on, int direction) {
    m_emboss = on != 0;
    m_embossDirection = direction != 0;
    Refresh();
    return *this;
}

TextLabel& TextLabel::SetRotation(int degrees, int rotatedLayout) {
    m_description.escapement = m_description.orientation = degrees * 10;
    m_rotatedLayout = rotatedLayout != 0;
    RebuildFont();
    Refresh();
    return *this;
}

TextLabel& TextLabel::SetEmbossColour(Colour colour) {
    m_embossColour = colour;
    Refresh();
    return *this;
}

TextLabel& TextLabel::SetFontDescription(FontDescription description) {
    m_description = description;
    RebuildFont();
    Refresh();
    return *this;
}

TextLabel& TextLabel::SetLinkTarget(const QString& target) {
    m_linkTarget = target;
    return *this;
}

void TextLabel::SetStyle(uint32_t style) {
    m_style = style;
    ApplyMouseStyle();
    update();
}

void TextLabel::SetExStyle(uint32_t exStyle) {
    m_exStyle = exStyle;
    ApplyFrame();
}

// A static control is transparent to the mouse unless it has the notify style;
// only then does it take presses and show its own cursor.
void TextLabel::ApplyMouseStyle() {
    setAttribute(Qt::WA_TransparentForMouseEvents, !(m_style & SS_NOTIFY));
    if (m_hoverCursor)
        setCursor(*m_hoverCursor);
    else
        unsetCursor();
}

void TextLabel::paintEvent(QPaintEvent*) {
    QPainter screen(this);
    const QRect client = contentsRect();
    if (m_transparent) {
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
    // Background flashing: the chosen background in one phase, its complement
    // in the other, so the label blinks while its text stays readable.
    const bool invert = m_flashMode == FlashMode::Background && !m_flashPhase;
    const auto bg = [invert](Colour c) { return ToQColor(invert ? Inverted(c) : c); };

    std::optional<Colour> solid;
    if (!m_transparent) {
        if (m_gradient) {
            for (const GradientBand& b :
                 GradientBands(r.left(), r.right() + 1, m_backgroundColour, m_gradientEnd))
                p.fillRect(QRect(b.left, r.top(), b.right - b.left, r.height()), bg(b.colour));
        } else {
            solid = m_customBrush.value_or(m_systemBackground);
            p.fillRect(r, bg(*solid));
        }
    }

    QColor textColour = ToQColor(m_textColour);
    if (m_flashMode == FlashMode::Text && !m_flashPhase) {
        // The hidden phase: the text takes the solid background's colour; over a
        // gradient or the parent's background it is simply not drawn.
        textColour = solid ? ToQColor(*solid) : QColor(Qt::transparent);
    }
    p.setFont(m_font);
    p.setPen(textColour);

    const unsigned format = TextFormatFlags(m_style, label);
    if (m_rotatedLayout) {
        // One line whose baseline starts at the centre and runs along the
        // escapement; wrapping, tabs and emboss do not apply.
        p.save();
        p.translate(r.width() / 2, r.height() / 2);
        p.rotate(-m_description.escapement / 10.0);
        p.drawText(QPointF(0, 0), label);
        p.restore();
        return;
    }
    p.save();
    if (m_description.escapement != 0) {
        p.translate(r.topLeft());
        p.rotate(-m_description.escapement / 10.0);
        p.translate(-r.topLeft());
    }
    const int flags = QtTextFlags(format);
    p.drawText(r, flags, label);
    if (m_emboss) {
        p.setPen(ToQColor(m_embossColour));
        p.drawText(r.translated(m_embossDirection ? QPoint(1, 1) : QPoint(-1, -1)), flags, label);
    }
    p.restore();
}

void TextLabel::timerEvent(QTimerEvent* event) {
    if (event->timerId() != m_timerId) {
        QLabel::timerEvent(event);
        return;
    }
    m_flashPhase = !m_flashPhase;
    Refresh();
}

void TextLabel::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        if (m_notifyParent) {
            emit Notify({this, ControlId(), LN_CLICKED});
        } else if (m_linkKind == LinkKind::Web) {
            // Handed over as stored or shown: opening it is the link's job.
            QDesktopServices::openUrl(QUrl(m_linkTarget.isEmpty() ? text() : m_linkTarget));
        } else if (m_linkKind == LinkKind::Mail) {
            QDesktopServices::openUrl(QUrl("mailto:" + text()));
        }
    }
    QLabel::mousePressEvent(event);
}

void TextLabel::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange ||
        event->type() == QEvent::ApplicationPaletteChange) {
        // The text colour keeps the value read at construction.
        m_systemBackground = SystemButtonFace();
        Refresh();
    }
    QLabel::changeEvent(event);
}

}  // namespace tarnwell
