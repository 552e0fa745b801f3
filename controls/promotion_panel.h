#pragma once
// The promotion panel of the main window: its labels' set-up. The panel's
// controls are created hidden and stay hidden; they are configured all the same.

#include <QLabel>

#include "text_label.h"

namespace tarnwell {

inline constexpr const char* kMakerProductsUrl = "https://orvane.example/products/";
inline constexpr const char* kProductPageUrl = "https://orvane.example/products/quenrith/";
inline constexpr int kHidePixels = 133;

// 38 spaces (the title sits over them), then what the product does.
QString PromotionDescription();

// Label 1034: a bold blue link to the maker's products.
void SetUpMakerLink(TextLabel& link);
// Labels 1041 and 1043 and the description 1042.
void SetUpPromotionPanel(TextLabel& title, QLabel& description, TextLabel& readMore);

}  // namespace tarnwell
