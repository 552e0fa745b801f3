#pragma once
// TextLabel: a static text that paints itself with its own font, colours and
// effects (solid or gradient background, transparency, emboss, rotation,
// flashing, a hover cursor) and can act as a web or mail link.
//
// Setters store their value and refresh; all drawing happens in paintEvent, into
// an off-screen image unless the label is transparent. The text format and the
// gradient bands are free functions so that their rules can be checked alone.
// Window thread only.

#include <QCursor>
#include <QFont>
#include <QLabel>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

namespace tarnwell {

using Colour = uint32_t;  // 0x00BBGGRR

inline constexpr Colour Rgb(int r, int g, int b) {
    return static_cast<Colour>((r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16));
}
QColor ToQColor(Colour c);
Colour FromQColor(const QColor& c);

// Static-control styles the label reads, and the text-format flags it derives.
inline constexpr uint32_t SS_LEFT = 0x0, SS_CENTER = 0x1, SS_RIGHT = 0x2, SS_LEFTNOWORDWRAP = 0xC,
                          SS_TYPEMASK = 0x1F, SS_NOTIFY = 0x100, SS_CENTERIMAGE = 0x200;
inline constexpr uint32_t WS_BORDER = 0x800000;
inline constexpr uint32_t WS_EX_TRANSPARENT = 0x20, WS_EX_STATICEDGE = 0x20000;
inline constexpr unsigned DT_CENTER = 0x1, DT_RIGHT = 0x2, DT_VCENTER = 0x4, DT_WORDBREAK = 0x10,
                          DT_SINGLELINE = 0x20, DT_EXPANDTABS = 0x40;
inline constexpr int LN_CLICKED = 0x8200;

// The drawing format for a label of `style` showing `text`.
unsigned TextFormatFlags(uint32_t style, const QString& text);
// The same as Qt alignment and text flags.
int QtTextFlags(unsigned format);

struct GradientBand {
    int left, right;  // the band covers [left, right), one past its right edge
    Colour colour;
};
// Left-to-right bands from `start` to `end` over [left, right), at most `limit`.
std::vector<GradientBand> GradientBands(int left, int right, Colour start, Colour end,
                                        int limit = 100);

// The font height for `points` on a screen of `dpiY` pixels per inch.
int PointSizeToHeight(int points, int dpiY);

// The platform's logical-font record.
struct FontDescription {
    int height = 0, width = 0, escapement = 0, orientation = 0, weight = 400;
    uint8_t italic = 0, underline = 0, strikeOut = 0, charSet = 1, outPrecision = 0,
            clipPrecision = 0, quality = 0, pitchAndFamily = 0;
    char faceName[32] = {};
};
FontDescription DescribeFont(const QFont& font, int dpiY);
QFont BuildFont(const FontDescription& d);

// What a notifying link sends its parent.
struct NotifyHeader {
    QWidget* from;
    int idFrom;
    int code;
};

class TextLabel : public QLabel {
    Q_OBJECT
public:
    enum class LinkKind { None = 0, Web = 1, Mail = 2 };
    enum class FlashMode { None = 0, Text = 1, Background = 2 };

    explicit TextLabel(const QString& text = QString(), QWidget* parent = nullptr);
    ~TextLabel() override;

    // Binds the label to its control: takes the font the control shows.
    void Attach();

    virtual TextLabel& SetBackground(Colour colour, Colour end = 0, int gradient = 0);
    virtual TextLabel& SetTextColour(Colour colour);
    virtual TextLabel& SetLabelText(const QString& text);
    virtual TextLabel& SetBold(int on);
    virtual TextLabel& SetFaceName(const QString& faceName, uint8_t charSet = 1);
    virtual TextLabel& SetUnderline(uint8_t on);
    virtual TextLabel& SetItalic(uint8_t on);
    virtual TextLabel& SetPointSize(int points);
    virtual TextLabel& SetSunkenEdge(int on);
    virtual TextLabel& SetFrame(int on);
    virtual TextLabel& SetTransparentBackground(int on);
    virtual TextLabel& SetTextFlashing(int on);
    virtual TextLabel& SetBackgroundFlashing(int on);
    virtual TextLabel& SetWebLink(int on, int notifyParent = 0);
    virtual TextLabel& SetHoverCursor(std::optional<QCursor> cursor);
    virtual TextLabel& SetEmboss(int on, int direction = 0);
    virtual TextLabel& SetRotation(int degrees, int rotatedLayout = 0);
    virtual TextLabel& SetEmbossColour(Colour colour);
    virtual TextLabel& SetFontDescription(FontDescription description);
    virtual TextLabel& SetMailLink(int on, int notifyParent = 0);
    virtual TextLabel& SetLinkTarget(const QString& target);

    // The static styles, as the original control's window style.
    uint32_t Style() const { return m_style; }
    void SetStyle(uint32_t style);
    uint32_t ExStyle() const { return m_exStyle; }
    void SetExStyle(uint32_t exStyle);
    int ControlId() const;

    Colour TextColour() const { return m_textColour; }
    Colour EmbossColour() const { return m_embossColour; }
    const FontDescription& Description() const { return m_description; }
    const QFont& LabelFont() const { return m_font; }
    bool HasCustomBrush() const { return m_customBrush.has_value(); }
    bool FlashPhase() const { return m_flashPhase; }
    FlashMode Flash() const { return m_flashMode; }
    LinkKind Link() const { return m_linkKind; }
    bool NotifiesParent() const { return m_notifyParent; }
    const QString& LinkTarget() const { return m_linkTarget; }
    bool IsTransparent() const { return m_transparent; }
    const std::optional<QCursor>& HoverCursor() const { return m_hoverCursor; }

signals:
    // Sent at once, on the window thread, by a link that notifies its parent.
    void Notify(const tarnwell::NotifyHeader& header);

protected:
    void paintEvent(QPaintEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void Refresh();
    void RebuildFont();
    void ApplyMouseStyle();
    void ApplyFrame();
    void RestartFlashing(bool on, FlashMode mode);
    TextLabel& SetLink(LinkKind kind, int notifyParent);
    void Paint(QPainter& p, const QRect& client);

    Colour m_textColour;
    Colour m_embossColour = 0xFFFFFF;
    Colour m_systemBackground;
    std::optional<Colour> m_customBrush;
    FontDescription m_description;
    QFont m_font;
    bool m_flashPhase = false;
    int m_timerId = 0;  // nonzero while a flash timer runs
    LinkKind m_linkKind = LinkKind::None;
    bool m_transparent = false;
    bool m_emboss = false;
    bool m_notifyParent = false;
    bool m_rotatedLayout = false;
    FlashMode m_flashMode = FlashMode::None;
    std::optional<QCursor> m_hoverCursor;
    bool m_embossDirection = false;
    bool m_gradient = false;
    Colour m_gradientEnd = 0;
    Colour m_backgroundColour = 0;
    QString m_linkTarget;
    uint32_t m_style = SS_LEFT;
    uint32_t m_exStyle = 0;
    bool m_border = false;
};

}  // namespace tarnwell
