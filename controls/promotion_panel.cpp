#include "promotion_panel.h"

namespace tarnwell {

QString PromotionDescription() {
    return QString(38, QChar(' ')) +
           "Quenrith is a monitor for RS232/422/485 ports that shows every byte on the line,  "
           "in hex or as text,  with time stamps.   It decodes common protocols and marks line "
           "errors.  Try it free for thirty days and see what your own devices say.";
}

void SetUpMakerLink(TextLabel& link) {
    link.SetWebLink(1, 0)
        .SetHoverCursor(QCursor(Qt::PointingHandCursor))
        .SetLinkTarget(kMakerProductsUrl)
        .SetBold(1)
        .SetTextColour(0xFF0000);
}

void SetUpPromotionPanel(TextLabel& title, QLabel& description, TextLabel& readMore) {
    title.SetBold(1);
    readMore.SetWebLink(1, 0)
        .SetUnderline(1)
        .SetHoverCursor(QCursor(Qt::PointingHandCursor))
        .SetLinkTarget(kProductPageUrl)
        .SetTextColour(0xFF0000);
    description.setText(PromotionDescription());
}

}  // namespace tarnwell
