#include "promotion_panel.h"

namespace tarnwell {

std::string PromotionDescription() {
    return std::string(38, ' ') +
           "Quenrith is a monitor for RS232/422/485 ports that shows every byte on the line,  "
           "in hex or as text,  with time stamps.   It decodes common protocols and marks line "
           "errors.  Try it free for thirty days and see what your own devices say.";
}

}  // namespace tarnwell
