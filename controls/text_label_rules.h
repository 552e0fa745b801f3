#pragma once
// The text label's rules that depend on no toolkit: colours, the static styles
// it reads, the drawing format it derives from them, the gradient's bands, the
// screen height of a point size and the platform's logical-font record. Both
// the Qt label and the GDI label use them; tests call them directly.

#include <cstdint>
#include <vector>

#ifdef _WIN32
#include <windows.h>  // the style and format constants below, with the same values
#endif

namespace tarnwell {

using Colour = uint32_t;  // 0x00BBGGRR

inline constexpr Colour Rgb(int r, int g, int b) {
    return static_cast<Colour>((r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16));
}

#ifndef _WIN32
// Static-control styles the label reads, and the text-format flags it derives.
inline constexpr uint32_t SS_LEFT = 0x0, SS_CENTER = 0x1, SS_RIGHT = 0x2, SS_LEFTNOWORDWRAP = 0xC,
                          SS_TYPEMASK = 0x1F, SS_NOTIFY = 0x100, SS_CENTERIMAGE = 0x200;
inline constexpr uint32_t WS_BORDER = 0x800000;
inline constexpr uint32_t WS_EX_TRANSPARENT = 0x20, WS_EX_STATICEDGE = 0x20000;
inline constexpr unsigned DT_CENTER = 0x1, DT_RIGHT = 0x2, DT_VCENTER = 0x4, DT_WORDBREAK = 0x10,
                          DT_SINGLELINE = 0x20, DT_EXPANDTABS = 0x40;
#endif
// What a link that notifies its parent sends it.
inline constexpr int LN_CLICKED = 0x8200;

// The drawing format for a label of `style` whose text holds a tab and/or a
// carriage return followed by a line feed.
unsigned TextFormatFlags(uint32_t style, bool hasTab, bool hasCrLf);

// The same for the text itself, in any string of 8- or 16-bit characters.
template <class Text>
unsigned TextFormatFlags(uint32_t style, const Text& text) {
    bool tab = false, crLf = false, afterCr = false;
    for (const auto c : text) {
        tab = tab || c == u'\t';
        crLf = crLf || (afterCr && c == u'\n');
        afterCr = c == u'\r';
    }
    return TextFormatFlags(style, tab, crLf);
}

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

}  // namespace tarnwell
