#pragma once
// TextLabelCore: what a TextLabel is and does, written once for every toolkit.
// It holds the label's members, implements its 21 setters in their slot order,
// flashing, the link click and every decision of painting. A toolkit's label
// derives from TextLabelCore<itself, its text type, its cursor type> and supplies
// only what touches its window (the core reaches them through the derived class,
// which names the core a friend):
//
//   Text WindowText() const;            bool HasWindow() const;
//   void ReplaceText(const Text&);      static Text FromUtf8(const char*);
//   static std::string FaceBytes(const Text&);
//   void RebuildFont();                 void Refresh();
//   int ScreenDpiY() const;
//   uint32_t Style() const;             void SetStyle(uint32_t, bool frameChanged);
//   uint32_t ExStyle() const;           void SetExStyle(uint32_t, bool frameChanged);
//   void StartFlashTimer();             void StopFlashTimer();
//   void ApplyHoverCursor();
//   void NotifyParentOfClick();         void OpenWithShell(const char* verb, const Text&);
//
// Window thread only.

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "text_label_rules.h"

namespace tarnwell {

enum class LinkKind { None = 0, Web = 1, Mail = 2 };
enum class FlashMode { None = 0, Text = 1, Background = 2 };

// What one paint of the label draws, in the order it is drawn.
struct LabelPaint {
    bool fillBackground = false;      // false: transparent, nothing under the text
    bool gradient = false;            // the bands, else the solid colour
    std::vector<GradientBand> bands;  // a gradient background, left to right
    Colour solid = 0;
    bool drawText = true;  // false in the hidden phase over no solid colour
    Colour textColour = 0;
    unsigned format = 0;   // DT_ flags for the rectangle layout
    bool rotated = false;  // one line from the centre (originX, originY)
    int originX = 0, originY = 0;
    bool emboss = false;  // a second copy, shifted by (embossDx, embossDy)
    Colour embossColour = 0;
    int embossDx = 0, embossDy = 0;
};

template <class Derived, class Text, class Cursor>
class TextLabelCore {
public:
    using LinkKind = tarnwell::LinkKind;
    using FlashMode = tarnwell::FlashMode;

    virtual ~TextLabelCore() = default;

    virtual Derived& SetBackground(Colour colour, Colour end = 0, int gradient = 0) {
        m_backgroundColour = colour;
        m_gradientEnd = end;
        m_gradient = gradient != 0;
        m_customBrush.reset();
        if (!m_gradient) m_customBrush = colour;
        return Refreshed();
    }
    virtual Derived& SetTextColour(Colour colour) {
        m_textColour = colour;
        return Refreshed();
    }
    virtual Derived& SetLabelText(const Text& text) {
        if (!Self().HasWindow()) return Self();
        Self().ReplaceText(text);
        return Refreshed();
    }
    virtual Derived& SetBold(int on) {
        m_description.weight = on ? 700 : 400;
        return FontChanged();
    }
    virtual Derived& SetFaceName(const Text& faceName, uint8_t charSet = 1) {
        // The record holds 31 bytes and the zero; a longer name is cut there.
        const std::string face = Derived::FaceBytes(faceName).substr(0, 31);
        std::memset(m_description.faceName, 0, sizeof m_description.faceName);
        std::memcpy(m_description.faceName, face.data(), face.size());
        m_description.charSet = charSet;
        return FontChanged();
    }
    virtual Derived& SetUnderline(uint8_t on) {
        m_description.underline = on;
        return FontChanged();
    }
    virtual Derived& SetItalic(uint8_t on) {
        m_description.italic = on;
        return FontChanged();
    }
    virtual Derived& SetPointSize(int points) {
        m_description.height = PointSizeToHeight(points, Self().ScreenDpiY());
        m_description.width = 0;
        return FontChanged();
    }
    virtual Derived& SetSunkenEdge(int on) {
        const uint32_t ex = Self().ExStyle();
        Self().SetExStyle(on ? (ex | WS_EX_STATICEDGE) : (ex & ~uint32_t(WS_EX_STATICEDGE)), true);
        return Self();
    }
    virtual Derived& SetFrame(int on) {
        const uint32_t style = Self().Style();
        Self().SetStyle(on ? (style | WS_BORDER) : (style & ~uint32_t(WS_BORDER)), true);
        return Self();
    }
    virtual Derived& SetTransparentBackground(int on) {
        m_transparent = on != 0;
        Self().SetExStyle(Self().ExStyle() | WS_EX_TRANSPARENT, false);  // never removed
        return Refreshed();
    }
    virtual Derived& SetTextFlashing(int on) {
        RestartFlashing(on != 0, FlashMode::Text);
        if (!on) m_flashMode = FlashMode::None;
        return Self();
    }
    virtual Derived& SetBackgroundFlashing(int on) {
        RestartFlashing(on != 0, FlashMode::Background);  // off leaves the mode as it is
        return Self();
    }
    virtual Derived& SetWebLink(int on, int notifyParent = 0) {
        return SetLink(on ? LinkKind::Web : LinkKind::None, notifyParent);
    }
    virtual Derived& SetHoverCursor(Cursor cursor) {
        m_hoverCursor = std::move(cursor);
        Self().ApplyHoverCursor();
        return Self();
    }
    virtual Derived& SetEmboss(int on, int direction = 0) {
        m_emboss = on != 0;
        m_embossDirection = direction != 0;
        return Refreshed();
    }
    virtual Derived& SetRotation(int degrees, int rotatedLayout = 0) {
        m_description.escapement = m_description.orientation = degrees * 10;
        m_rotatedLayout = rotatedLayout != 0;
        return FontChanged();
    }
    virtual Derived& SetEmbossColour(Colour colour) {
        m_embossColour = colour;
        return Refreshed();
    }
    virtual Derived& SetFontDescription(FontDescription description) {
        m_description = description;
        return FontChanged();
    }
    virtual Derived& SetMailLink(int on, int notifyParent = 0) {
        return SetLink(on ? LinkKind::Mail : LinkKind::None, notifyParent);
    }
    virtual Derived& SetLinkTarget(const Text& target) {
        m_linkTarget = target;
        return Self();
    }

    Colour TextColour() const { return m_textColour; }
    const FontDescription& Description() const { return m_description; }
    bool HasCustomBrush() const { return m_customBrush.has_value(); }
    bool FlashPhase() const { return m_flashPhase; }
    FlashMode Flash() const { return m_flashMode; }
    LinkKind Link() const { return m_linkKind; }
    bool NotifiesParent() const { return m_notifyParent; }
    const Text& LinkTarget() const { return m_linkTarget; }
    bool IsTransparent() const { return m_transparent; }
    const Cursor& HoverCursor() const { return m_hoverCursor; }

protected:
    TextLabelCore(Colour windowText, Colour buttonFace)
        : m_textColour(windowText), m_systemBackground(buttonFace) {}

    // The description the label's control showed when it was bound.
    void AttachDescription(const FontDescription& description) {
        m_description = description;
        Self().RebuildFont();
    }

    // A left press on the label: notify the parent, or open the link.
    void Click() {
        if (m_notifyParent) {
            Self().NotifyParentOfClick();
            return;
        }
        const Text text = Self().WindowText();
        if (m_linkKind == LinkKind::Web)
            Self().OpenWithShell("open", m_linkTarget == Text{} ? text : m_linkTarget);
        else if (m_linkKind == LinkKind::Mail)
            Self().OpenWithShell(nullptr, Derived::FromUtf8("mailto:") + text);
    }

    void FlashTick() {
        m_flashPhase = !m_flashPhase;
        Self().Refresh();
    }

    // The text colour keeps the value read at construction; only the ground moves.
    void SystemColoursChanged(Colour buttonFace) {
        m_systemBackground = buttonFace;
        Self().Refresh();
    }

    LabelPaint PlanPaint(int width, int height, const Text& text) const {
        LabelPaint p;
        // Background flashing: the chosen background in one phase, its
        // complement in the other, so the label blinks while its text stays
        // readable.
        const bool invert = m_flashMode == FlashMode::Background && !m_flashPhase;
        const auto ground = [invert](Colour c) { return invert ? (~c & 0xFFFFFF) : c; };
        std::optional<Colour> solid;
        if (!m_transparent) {
            p.fillBackground = true;
            p.gradient = m_gradient;
            if (m_gradient) {
                p.bands = GradientBands(0, width, m_backgroundColour, m_gradientEnd);
                for (GradientBand& b : p.bands) b.colour = ground(b.colour);
            } else {
                solid = m_customBrush.value_or(m_systemBackground);
                p.solid = ground(*solid);
            }
        }
        p.textColour = m_textColour;
        if (m_flashMode == FlashMode::Text && !m_flashPhase) {
            // The hidden phase: the text takes the solid background's colour; over
            // a gradient or the parent's background it is simply not drawn.
            if (solid)
                p.textColour = *solid;
            else
                p.drawText = false;
        }
        p.format = TextFormatFlags(Self().Style(), text);
        p.rotated = m_rotatedLayout;
        p.originX = width / 2;
        p.originY = height / 2;
        p.emboss = m_emboss && !m_rotatedLayout && p.drawText;
        p.embossColour = m_embossColour;
        p.embossDx = p.embossDy = m_embossDirection ? 1 : -1;
        return p;
    }

private:
    Derived& Self() { return static_cast<Derived&>(*this); }
    const Derived& Self() const { return static_cast<const Derived&>(*this); }
    Derived& Refreshed() {
        Self().Refresh();
        return Self();
    }
    Derived& FontChanged() {
        Self().RebuildFont();
        return Refreshed();
    }

    // Either flash setter first stops a running timer; with on it starts
    // again, phase and all. The first tick comes a period later.
    void RestartFlashing(bool on, FlashMode mode) {
        if (m_flashTimerStarted) Self().StopFlashTimer();
        if (!on) return;
        m_flashPhase = false;
        m_flashTimerStarted = true;
        Self().StartFlashTimer();
        m_flashMode = mode;
    }

    // Only a link takes the mouse: the notify style follows the link kind.
    Derived& SetLink(LinkKind kind, int notifyParent) {
        m_linkKind = kind;
        m_notifyParent = notifyParent != 0;
        const uint32_t style = Self().Style();
        Self().SetStyle(
            kind != LinkKind::None ? (style | SS_NOTIFY) : (style & ~uint32_t(SS_NOTIFY)), false);
        return Self();
    }

    Colour m_textColour;
    Colour m_embossColour = 0xFFFFFF;
    Colour m_systemBackground;
    std::optional<Colour> m_customBrush;
    FontDescription m_description;
    bool m_flashPhase = false;
    bool m_flashTimerStarted = false;
    LinkKind m_linkKind = LinkKind::None;
    bool m_transparent = false;
    bool m_emboss = false;
    bool m_notifyParent = false;
    bool m_rotatedLayout = false;
    FlashMode m_flashMode = FlashMode::None;
    Cursor m_hoverCursor{};
    bool m_embossDirection = false;
    bool m_gradient = false;
    Colour m_gradientEnd = 0;
    Colour m_backgroundColour = 0;
    Text m_linkTarget;
};

}  // namespace tarnwell
