// The eliding label: what it paints when its text does not fit, and what its
// hover shows.
#include "eliding_label.h"

#include <gtest/gtest.h>

#include <QPainter>

namespace tarnwell {
namespace {

// The label's own rendering next to the elided text drawn by hand.
QImage Rendered(ElidingLabel& label) {
    return label.grab().toImage().convertToFormat(QImage::Format_RGB32);
}
QImage Expected(ElidingLabel& label, const QString& shown) {
    QImage img(label.size() * label.devicePixelRatioF(), QImage::Format_RGB32);
    img.setDevicePixelRatio(label.devicePixelRatioF());
    img.fill(label.palette().color(QPalette::Window));
    QPainter p(&img);
    p.setFont(label.font());
    p.setPen(label.palette().color(QPalette::WindowText));
    p.drawText(label.contentsRect(), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, shown);
    return img;
}

TEST(ElidingLabel, ShowsAnEllipsisWhereTheTextIsCutAndAllOnHover) {
    ElidingLabel label;
    label.resize(120, 16);
    const QString longText = "Disk full while accessing /tmp/a/rather/long/path/to/the/log.txt.";
    label.setText(longText);
    EXPECT_EQ(label.text(), longText) << "the text itself stays whole";
    EXPECT_TRUE(label.IsElided());
    EXPECT_EQ(label.HoverText(), longText);
    const QString shown = label.fontMetrics().elidedText(longText, Qt::ElideRight, 120);
    ASSERT_TRUE(shown.endsWith(QChar(0x2026)));
    EXPECT_EQ(Rendered(label), Expected(label, shown));

    label.setText("Ready");
    EXPECT_FALSE(label.IsElided());
    EXPECT_TRUE(label.HoverText().isEmpty()) << "nothing hidden, nothing to hover";
    EXPECT_EQ(Rendered(label), Expected(label, "Ready"));
}

TEST(ElidingLabel, ADetailIsAddedBelowTheText) {
    ElidingLabel label;
    label.resize(300, 16);
    label.setText("Unable open port: permission denied");
    label.SetDetail("Join the group dialout.");
    EXPECT_EQ(label.HoverText(), "Unable open port: permission denied\n\nJoin the group dialout.");
    label.SetDetail(QString());
    EXPECT_TRUE(label.HoverText().isEmpty());
}

}  // namespace
}  // namespace tarnwell
