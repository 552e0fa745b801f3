#include "text_label_rules.h"

#include <algorithm>
#include <cstdlib>

namespace tarnwell {

unsigned TextFormatFlags(uint32_t style, bool hasTab, bool hasCrLf) {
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
    if (hasTab) format |= DT_EXPANDTABS;
    if (style & SS_CENTERIMAGE)
        format = hasCrLf ? DT_CENTER : (DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    return format;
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

}  // namespace tarnwell
