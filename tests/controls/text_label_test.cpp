// The text label's rules as functions, and as pixels where only a rendering
// shows them.
#include "text_label.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QTest>
#include <QWidget>
#include <cstdio>
#include <string_view>

#include "url_catcher.h"

namespace tarnwell {
namespace {

TEST(TextFormat, FromTheLabelsStyle) {
    struct Case {
        uint32_t style;
        const char* text;
        unsigned format;
    };
    const Case cases[] = {
        {SS_CENTER, "a", 0x11},
        {SS_RIGHT, "a", 0x12},
        {SS_LEFTNOWORDWRAP, "a", 0x00},
        {SS_LEFT, "a", 0x10},
        {0x0B, "a", 0x10},  // any other type
        {SS_LEFT, "a\tb", 0x50},
        {SS_LEFTNOWORDWRAP, "a\tb", 0x40},
        {SS_CENTER | SS_NOTIFY, "", 0x11},
        {SS_CENTERIMAGE, "one line\tand a tab", 0x25},
        {SS_RIGHT | SS_CENTERIMAGE, "two\r\nlines", 0x01},
        {SS_CENTERIMAGE, "only\na line feed", 0x25},
        {SS_CENTERIMAGE, "", 0x25},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TextFormatFlags(c.style, std::string_view(c.text)), c.format)
            << c.style << " " << c.text;
}

TEST(Gradient, BandsColoursAndRemainder) {
    auto bands = GradientBands(0, 250, 0x000000, 0xFFFFFF);
    ASSERT_EQ(bands.size(), 100u);
    EXPECT_EQ(bands.front().colour, 0x000000u);
    EXPECT_EQ(bands[1].colour, Rgb(652 / 256, 652 / 256, 652 / 256));
    EXPECT_EQ(bands.back().colour, 0xFCFCFCu) << "one step short of white";
    EXPECT_EQ(bands.front().left, 0);
    EXPECT_EQ(bands.front().right, 2);
    EXPECT_EQ(bands[98].right, 198);
    EXPECT_EQ(bands.back().left, 198);
    EXPECT_EQ(bands.back().right, 250) << "the remainder goes to the last band";
    for (size_t i = 1; i < bands.size(); ++i) EXPECT_EQ(bands[i].left, bands[i - 1].right);

    // Falling channels truncate toward zero too; channels move independently.
    bands = GradientBands(10, 110, Rgb(255, 0, 10), Rgb(0, 100, 10));
    ASSERT_EQ(bands.size(), 100u);
    EXPECT_EQ(bands.back().colour, Rgb((255 * 256 - 99 * 652) / 256, (99 * 256) / 256, 10));

    EXPECT_EQ(GradientBands(0, 37, 0, 0xFFFFFF).size(), 37u) << "one band per column";
    EXPECT_TRUE(GradientBands(5, 5, 0, 0xFFFFFF).empty());
    EXPECT_TRUE(GradientBands(5, 4, 0, 0xFFFFFF).empty());
}

TEST(PointSize, ScreenHeight) {
    EXPECT_EQ(PointSizeToHeight(8, 96), -10);
    EXPECT_EQ(PointSizeToHeight(10, 120), -16);
    EXPECT_EQ(PointSizeToHeight(12, 72), -12);
}

// A label on a parent of its own, rendered to an image.
struct Label : ::testing::Test {
    QWidget parent;
    TextLabel* label = new TextLabel("HHHH", &parent);

    void SetUp() override {
        parent.resize(200, 100);
        parent.setAutoFillBackground(true);
        QPalette pal = parent.palette();
        pal.setColor(QPalette::Window, QColor(0, 200, 0));
        parent.setPalette(pal);
        label->setGeometry(20, 20, 120, 40);
        QFont f = label->font();
        f.setPixelSize(16);
        label->setFont(f);
        label->Attach();
        label->SetTextColour(0x000000);
        label->SetBackground(Rgb(200, 200, 200));
    }
    QImage Render() {
        QImage img(parent.size(), QImage::Format_RGB32);
        parent.render(&img);
        return img.copy(label->geometry());
    }
    // The bounding box of pixels of one colour.
    static QRect Box(const QImage& img, QColor colour) {
        QRect box;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                if (img.pixelColor(x, y) == colour) box |= QRect(x, y, 1, 1);
        return box;
    }
    static bool Has(const QImage& img, QColor colour) { return !Box(img, colour).isNull(); }
};

TEST_F(Label, SolidGradientAndTransparentBackgrounds) {
    EXPECT_EQ(Render().pixelColor(0, 0), QColor(200, 200, 200));
    EXPECT_TRUE(label->HasCustomBrush());

    label->SetBackground(0x000000, 0xFFFFFF, 1);
    EXPECT_FALSE(label->HasCustomBrush()) << "no solid brush while the gradient is on";
    QImage img = Render();
    EXPECT_EQ(img.pixelColor(0, 0), QColor(0, 0, 0));
    const auto last = GradientBands(0, 120, 0, 0xFFFFFF).back().colour;
    EXPECT_EQ(img.pixelColor(119, 0), ToQColor(last));

    label->SetTransparentBackground(1);
    EXPECT_EQ(Render().pixelColor(0, 0), QColor(0, 200, 0)) << "the parent shows through";
    label->SetTransparentBackground(0);
    EXPECT_EQ(Render().pixelColor(0, 0), QColor(0, 0, 0)) << "painted again";
    EXPECT_TRUE(label->ExStyle() & WS_EX_TRANSPARENT) << "the style stays on";
}

TEST_F(Label, EmbossIsTheTextShiftedByOnePixel) {
    const QRect text = Box(Render(), Qt::black);
    ASSERT_FALSE(text.isNull());
    label->SetEmbossColour(0xFFFFFF);
    label->SetEmboss(1, 0);
    EXPECT_EQ(Box(Render(), Qt::white), text.translated(-1, -1));
    label->SetEmboss(1, 1);
    EXPECT_EQ(Box(Render(), Qt::white), text.translated(1, 1));
}

TEST_F(Label, TextFlashingHidesThenShowsEvery500Milliseconds) {
    parent.show();
    ASSERT_TRUE(Has(Render(), Qt::black));
    label->SetTextFlashing(1);
    EXPECT_FALSE(label->FlashPhase());
    EXPECT_FALSE(Has(Render(), Qt::black)) << "a paint before the first tick hides it";
    EXPECT_TRUE(QTest::qWaitFor([&] { return label->FlashPhase(); }, 5000));
    EXPECT_TRUE(Has(Render(), Qt::black));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !label->FlashPhase(); }, 5000));
    EXPECT_FALSE(Has(Render(), Qt::black));
    label->SetTextFlashing(0);
    EXPECT_EQ(label->Flash(), TextLabel::FlashMode::None);
    EXPECT_TRUE(Has(Render(), Qt::black)) << "shown again at the next paint";

    // Over a gradient the hidden phase draws no text at all.
    label->SetBackground(Rgb(250, 250, 250), Rgb(255, 255, 255), 1);
    label->SetTextFlashing(1);
    EXPECT_FALSE(Has(Render(), Qt::black));
}

TEST_F(Label, BackgroundFlashingBlinksTheBackground) {
    label->SetBackgroundFlashing(1);
    EXPECT_EQ(Render().pixelColor(0, 0), QColor(55, 55, 55)) << "the complement in one phase";
    label->SetBackgroundFlashing(0);
    EXPECT_EQ(label->Flash(), TextLabel::FlashMode::Background) << "the mode is left as it was";
}

TEST_F(Label, RotatedLayoutStartsAtTheCentre) {
    label->SetRotation(0, 1);
    QRect box = Box(Render(), Qt::black);
    ASSERT_FALSE(box.isNull());
    EXPECT_GE(box.left(), 60 - 1);
    EXPECT_LE(box.bottom(), 20) << "glyphs sit on a baseline through the centre";
    label->SetRotation(90, 1);
    box = Box(Render(), Qt::black);
    ASSERT_FALSE(box.isNull());
    EXPECT_LE(box.right(), 60 + 1);
    EXPECT_LE(box.bottom(), 20 + 1) << "the line rises from the centre";
    EXPECT_LT(box.top(), 20);
    EXPECT_EQ(label->Description().escapement, 900);
    EXPECT_EQ(label->Description().orientation, 900);
}

TEST_F(Label, FontSetters) {
    label->SetBold(1);
    EXPECT_EQ(label->Description().weight, 700);
    EXPECT_TRUE(label->LabelFont().bold());
    label->SetBold(0).SetItalic(1).SetUnderline(1);
    EXPECT_EQ(label->Description().weight, 400);
    EXPECT_TRUE(label->LabelFont().italic() && label->LabelFont().underline());
    label->SetFaceName("DejaVu Serif", 0);
    EXPECT_STREQ(label->Description().faceName, "DejaVu Serif");
    EXPECT_EQ(label->LabelFont().family(), "DejaVu Serif");
    label->SetFaceName(QString(40, 'x'));
    EXPECT_EQ(std::string(label->Description().faceName), std::string(31, 'x'));
    label->SetPointSize(8);
    EXPECT_EQ(label->Description().height, PointSizeToHeight(8, label->logicalDpiY()));
    EXPECT_EQ(label->Description().width, 0);
    EXPECT_EQ(label->LabelFont().pixelSize(), -label->Description().height);

    // A whole description at once replaces every field the setters above set.
    FontDescription whole;
    whole.weight = 700;
    whole.height = -20;
    std::snprintf(whole.faceName, sizeof whole.faceName, "DejaVu Sans Mono");
    label->SetFontDescription(whole);
    EXPECT_EQ(label->Description().weight, 700);
    EXPECT_EQ(label->Description().italic, 0);
    EXPECT_TRUE(label->LabelFont().bold());
    EXPECT_FALSE(label->LabelFont().italic() || label->LabelFont().underline());
    EXPECT_EQ(label->LabelFont().family(), "DejaVu Sans Mono");
    EXPECT_EQ(label->LabelFont().pixelSize(), 20);
}

struct Link : Label {
    UrlCatcher catcher;
    void SetUp() override {
        Label::SetUp();
        for (const char* scheme : {"http", "https", "mailto"})
            QDesktopServices::setUrlHandler(scheme, &catcher, "open");
        parent.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
    }
    void TearDown() override {
        for (const char* scheme : {"http", "https", "mailto"})
            QDesktopServices::unsetUrlHandler(scheme);
    }
    // A press where the user would press: through the window, onto whatever
    // takes the mouse there.
    void Press(Qt::MouseButton button = Qt::LeftButton) {
        QTest::mousePress(parent.windowHandle(), button, {}, label->geometry().center());
        QTest::mouseRelease(parent.windowHandle(), button, {}, label->geometry().center());
    }
    QStringList Opened() {
        QStringList list;
        for (const QUrl& u : catcher.urls) list << u.toString();
        return list;
    }
};

TEST_F(Link, WebLinkOpensItsTargetOrItsText) {
    label->SetLabelText("https://text.example/");
    label->SetWebLink(1);
    EXPECT_TRUE(label->Style() & SS_NOTIFY);
    Press();
    label->SetLinkTarget("https://target.example/page/");
    Press();
    Press(Qt::RightButton);
    EXPECT_EQ(Opened(), QStringList({"https://text.example/", "https://target.example/page/"}));
}

TEST_F(Link, MailLinkOpensMailtoWithItsText) {
    label->SetLabelText("someone@lab.example");
    label->SetLinkTarget("https://ignored.example/");
    label->SetMailLink(1);
    Press();
    label->SetLabelText("");
    Press();
    EXPECT_EQ(Opened(), QStringList({"mailto:someone@lab.example", "mailto:"}));
}

TEST_F(Link, NotifyParentOpensNothing) {
    label->setObjectName("1043");
    std::vector<std::pair<int, int>> notes;
    QObject::connect(label, &TextLabel::Notify, [&](const NotifyHeader& h) {
        EXPECT_EQ(h.from, label);
        notes.emplace_back(h.idFrom, h.code);
    });
    label->SetWebLink(1, 1);
    Press();
    Press();
    EXPECT_EQ(notes, (std::vector<std::pair<int, int>>{{1043, 0x8200}, {1043, 0x8200}}));
    EXPECT_TRUE(catcher.urls.empty());
}

TEST_F(Link, LinkOffLetsPressesPassThrough) {
    label->SetLabelText("https://text.example/");
    label->SetWebLink(1, 0);
    label->SetWebLink(0, 1);
    EXPECT_TRUE(label->NotifiesParent()) << "the flag is stored";
    EXPECT_FALSE(label->Style() & SS_NOTIFY);
    bool notified = false;
    QObject::connect(label, &TextLabel::Notify, [&](const NotifyHeader&) { notified = true; });
    Press();
    EXPECT_FALSE(notified);
    EXPECT_TRUE(catcher.urls.empty());
    label->SetMailLink(1);
    label->SetWebLink(0);
    EXPECT_EQ(label->Link(), TextLabel::LinkKind::None) << "turning web off ends a mail link";
}

TEST_F(Link, HoverCursorShowsOverLinks) {
    label->SetHoverCursor(QCursor(Qt::PointingHandCursor));
    label->SetWebLink(1);
    EXPECT_EQ(label->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_FALSE(label->testAttribute(Qt::WA_TransparentForMouseEvents));
    label->SetWebLink(0);
    EXPECT_TRUE(label->testAttribute(Qt::WA_TransparentForMouseEvents));
}

}  // namespace
}  // namespace tarnwell
