#pragma once
// TextLabel (Qt): a static text that paints itself with its own font, colours
// and effects (solid or gradient background, transparency, emboss, rotation,
// flashing, a hover cursor) and can act as a web or mail link.
//
// What the label is and decides lives in TextLabelCore, shared with the GDI
// label of the Windows build; this class keeps the Qt side: the emulated window
// styles, the font, the timer, the mouse and drawing the core's paint plan in
// paintEvent, into an off-screen image unless the label is transparent.
// Window thread only.

#include <QCursor>
#include <QFont>
#include <QLabel>
#include <QString>
#include <cstdint>
#include <optional>
#include <string>

#include "text_label_core.h"

namespace tarnwell {

QColor ToQColor(Colour c);
Colour FromQColor(const QColor& c);
// The DT_ format flags as Qt alignment and text flags.
int QtTextFlags(unsigned format);

FontDescription DescribeFont(const QFont& font, int dpiY);
QFont BuildFont(const FontDescription& d);

// What a notifying link sends its parent.
struct NotifyHeader {
    QWidget* from;
    int idFrom;
    int code;
};

class TextLabel : public QLabel, public TextLabelCore<TextLabel, QString, std::optional<QCursor>> {
    Q_OBJECT
public:
    explicit TextLabel(const QString& text = QString(), QWidget* parent = nullptr);
    ~TextLabel() override;

    // Binds the label to its control: takes the font the control shows.
    void Attach();

    // The label's static-control styles (SS_*, WS_BORDER; WS_EX_*), as a Win32
    // static control keeps them in its window style.
    uint32_t Style() const { return m_style; }
    void SetStyle(uint32_t style, bool frameChanged = false);
    uint32_t ExStyle() const { return m_exStyle; }
    void SetExStyle(uint32_t exStyle, bool frameChanged = false);
    int ControlId() const;

    const QFont& LabelFont() const { return m_font; }
    static QString FromUtf8(const char* text) { return QString::fromUtf8(text); }

signals:
    // Sent at once, on the window thread, by a link that notifies its parent.
    void Notify(const tarnwell::NotifyHeader& header);

protected:
    void paintEvent(QPaintEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    friend class TextLabelCore<TextLabel, QString, std::optional<QCursor>>;
    QString WindowText() const { return text(); }
    bool HasWindow() const { return true; }
    void ReplaceText(const QString& text) { setText(text); }
    static std::string FaceBytes(const QString& face) { return face.toLatin1().toStdString(); }
    void RebuildFont() { m_font = BuildFont(Description()); }
    void Refresh();
    int ScreenDpiY() const { return logicalDpiY(); }
    void StartFlashTimer() { m_timerId = startTimer(500); }
    void StopFlashTimer();
    void ApplyHoverCursor();
    void NotifyParentOfClick() { emit Notify({this, ControlId(), LN_CLICKED}); }
    void OpenWithShell(const char* verb, const QString& address);
    void Paint(QPainter& p, const QRect& client);

    QFont m_font;
    int m_timerId = 0;  // nonzero while a flash timer runs
    uint32_t m_style = SS_LEFT;
    uint32_t m_exStyle = 0;
};

}  // namespace tarnwell
