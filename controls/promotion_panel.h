#pragma once
// The promotion panel of the main window: its texts and its labels' set-up,
// for the label of either toolkit. The panel's controls are created hidden and
// stay hidden; they are configured all the same.

#include <string>

namespace tarnwell {

inline constexpr const char* kMakerProductsUrl = "https://orvane.example/products/";
inline constexpr const char* kProductPageUrl = "https://orvane.example/products/quenrith/";
inline constexpr int kHidePixels = 133;
inline constexpr unsigned kLinkBlue = 0xFF0000;  // 0x00BBGGRR

// 38 spaces (the title sits over them), then what the product does.
std::string PromotionDescription();

// Label 1034: a bold blue link to the maker's products, with the hand cursor.
template <class Label, class Cursor>
void SetUpMakerLink(Label& link, const Cursor& hand) {
    link.SetWebLink(1, 0)
        .SetHoverCursor(hand)
        .SetLinkTarget(Label::FromUtf8(kMakerProductsUrl))
        .SetBold(1)
        .SetTextColour(kLinkBlue);
}

// Labels 1041 and 1043, and the description 1042 through `describe`.
template <class Label, class Cursor, class Describe>
void SetUpPromotionPanel(Label& title, Describe&& describe, Label& readMore, const Cursor& hand) {
    title.SetBold(1);
    readMore.SetWebLink(1, 0)
        .SetUnderline(1)
        .SetHoverCursor(hand)
        .SetLinkTarget(Label::FromUtf8(kProductPageUrl))
        .SetTextColour(kLinkBlue);
    describe(PromotionDescription());
}

}  // namespace tarnwell
