// The GDI text label under Wine, on a virtual display: a static control of a
// window of the test's own, bound to the label, read back as pixels.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "text_label_win32.h"
#include "wide_text.h"

namespace tarnwell {
namespace {

using namespace test;
namespace fs = std::filesystem;

constexpr int kLabelId = 1043;
std::vector<NMHDR> g_notes;

LRESULT CALLBACK ParentProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NOTIFY) g_notes.push_back(*reinterpret_cast<const NMHDR*>(lParam));
    if (message == WM_ERASEBKGND) {
        RECT r;
        GetClientRect(hwnd, &r);
        HBRUSH green = CreateSolidBrush(RGB(0, 200, 0));
        FillRect(reinterpret_cast<HDC>(wParam), &r, green);
        DeleteObject(green);
        return 1;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

struct GdiLabel : ::testing::Test {
    HWND parent = nullptr;
    HWND control = nullptr;
    TextLabel label;

    void SetUp() override {
        WNDCLASSW wc{};
        wc.lpfnWndProc = ParentProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"TarnwellLabelParent";
        RegisterClassW(&wc);
        parent = CreateWindowExW(0, wc.lpszClassName, L"labels", WS_POPUP | WS_VISIBLE, 0, 0, 200,
                                 100, nullptr, nullptr, wc.hInstance, nullptr);
        control =
            CreateWindowExW(0, L"Static", L"HHHH", WS_CHILD | WS_VISIBLE | SS_LEFT, 20, 20, 120, 40,
                            parent, reinterpret_cast<HMENU>(kLabelId), wc.hInstance, nullptr);
        HFONT font =
            CreateFontW(-16, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, L"Tahoma");
        SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
        ASSERT_TRUE(label.Attach(parent, kLabelId));
        label.SetTextColour(0x000000);
        label.SetBackground(Rgb(200, 200, 200));
        g_notes.clear();
    }
    void TearDown() override { DestroyWindow(parent); }

    // The label as it shows on the screen now.
    std::vector<COLORREF> Pixels() {
        RedrawWindow(parent, nullptr, nullptr,
                     RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
        std::vector<COLORREF> pixels(120 * 40);
        HDC dc = GetDC(control);
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 120; ++x)
                pixels[static_cast<size_t>(y * 120 + x)] = GetPixel(dc, x, y);
        ReleaseDC(control, dc);
        return pixels;
    }
    static COLORREF At(const std::vector<COLORREF>& p, int x, int y) {
        return p[static_cast<size_t>(y * 120 + x)];
    }
    static bool Has(const std::vector<COLORREF>& p, COLORREF c) {
        for (COLORREF v : p)
            if (v == c) return true;
        return false;
    }
};

TEST_F(GdiLabel, SolidGradientAndTransparentBackgrounds) {
    auto p = Pixels();
    EXPECT_EQ(At(p, 0, 0), RGB(200, 200, 200));
    EXPECT_TRUE(Has(p, RGB(0, 0, 0))) << "the text";
    EXPECT_TRUE(label.HasCustomBrush());

    label.SetBackground(0x000000, 0xFFFFFF, 1);
    EXPECT_FALSE(label.HasCustomBrush()) << "no solid brush while the gradient is on";
    p = Pixels();
    EXPECT_EQ(At(p, 0, 39), RGB(0, 0, 0));
    EXPECT_EQ(At(p, 119, 39), GradientBands(0, 120, 0, 0xFFFFFF).back().colour);

    label.SetTransparentBackground(1);
    EXPECT_EQ(At(Pixels(), 0, 0), RGB(0, 200, 0)) << "the parent shows through";
    label.SetTransparentBackground(0);
    EXPECT_EQ(At(Pixels(), 0, 39), RGB(0, 0, 0)) << "painted again";
    EXPECT_TRUE(GetWindowLongW(control, GWL_EXSTYLE) & WS_EX_TRANSPARENT) << "the style stays on";
}

TEST_F(GdiLabel, TextFlashingHidesTheTextUntilTheFirstTick) {
    label.SetTextFlashing(1);
    EXPECT_FALSE(label.FlashPhase());
    EXPECT_FALSE(Has(Pixels(), RGB(0, 0, 0))) << "a paint before the first tick hides it";
    const ULONGLONG end = GetTickCount64() + 10000;
    MSG msg;
    while (!label.FlashPhase() && GetTickCount64() < end) {
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        Sleep(10);
    }
    ASSERT_TRUE(label.FlashPhase());
    EXPECT_TRUE(Has(Pixels(), RGB(0, 0, 0)));
    label.SetTextFlashing(0);
    EXPECT_EQ(label.Flash(), FlashMode::None);
}

TEST_F(GdiLabel, EmbossDrawsASecondCopyOnePixelAway) {
    label.SetEmbossColour(0xFFFFFF).SetEmboss(1, 1);
    const auto p = Pixels();
    // A white copy, shifted down and right: white right of or below some black.
    bool shifted = false;
    for (int y = 1; y < 40; ++y)
        for (int x = 1; x < 120; ++x)
            shifted = shifted ||
                      (At(p, x, y) == RGB(255, 255, 255) && At(p, x - 1, y - 1) == RGB(0, 0, 0));
    EXPECT_TRUE(shifted);
}

TEST_F(GdiLabel, FontAndFrameSetters) {
    label.SetBold(1);
    EXPECT_EQ(label.Description().weight, 700);
    LOGFONTW font{};
    GetObjectW(label.LabelFont(), sizeof font, &font);
    EXPECT_EQ(font.lfWeight, 700);
    label.SetFaceName(L"DejaVu Serif", 0).SetUnderline(1).SetItalic(1);
    GetObjectW(label.LabelFont(), sizeof font, &font);
    EXPECT_STREQ(font.lfFaceName, L"DejaVu Serif");
    EXPECT_TRUE(font.lfUnderline && font.lfItalic);
    label.SetFaceName(std::wstring(40, L'x'));
    EXPECT_EQ(std::string(label.Description().faceName), std::string(31, 'x'));
    HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    label.SetPointSize(8);
    EXPECT_EQ(label.Description().height, PointSizeToHeight(8, dpi));
    label.SetRotation(90, 0);
    GetObjectW(label.LabelFont(), sizeof font, &font);
    EXPECT_EQ(font.lfEscapement, 900);
    // A whole description at once replaces every field the setters above set.
    FontDescription whole;
    whole.height = -20;
    std::snprintf(whole.faceName, sizeof whole.faceName, "DejaVu Sans Mono");
    label.SetFontDescription(whole);
    GetObjectW(label.LabelFont(), sizeof font, &font);
    EXPECT_STREQ(font.lfFaceName, L"DejaVu Sans Mono");
    EXPECT_EQ(font.lfHeight, -20);
    EXPECT_EQ(font.lfWeight, 400);
    EXPECT_FALSE(font.lfUnderline || font.lfItalic || font.lfEscapement);

    label.SetSunkenEdge(1);
    EXPECT_TRUE(GetWindowLongW(control, GWL_EXSTYLE) & WS_EX_STATICEDGE);
    label.SetSunkenEdge(0).SetFrame(1);
    EXPECT_FALSE(GetWindowLongW(control, GWL_EXSTYLE) & WS_EX_STATICEDGE);
    EXPECT_TRUE(GetWindowLongW(control, GWL_STYLE) & WS_BORDER);
}

TEST_F(GdiLabel, NotifyingLinkTellsItsParentAndOpensNothing) {
    label.SetWebLink(1, 1);
    EXPECT_TRUE(GetWindowLongW(control, GWL_STYLE) & SS_NOTIFY);
    SendMessageW(control, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
    SendMessageW(control, WM_LBUTTONUP, 0, MAKELPARAM(5, 5));
    SendMessageW(control, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
    ASSERT_EQ(g_notes.size(), 2u);
    EXPECT_EQ(g_notes[0].hwndFrom, control);
    EXPECT_EQ(g_notes[0].idFrom, static_cast<UINT_PTR>(kLabelId));
    EXPECT_EQ(g_notes[0].code, static_cast<UINT>(LN_CLICKED));

    label.SetWebLink(0, 1);
    EXPECT_TRUE(label.NotifiesParent()) << "the flag is stored";
    EXPECT_FALSE(GetWindowLongW(control, GWL_STYLE) & SS_NOTIFY);
    label.SetMailLink(1).SetWebLink(0);
    EXPECT_EQ(label.Link(), LinkKind::None) << "turning web off ends a mail link";
}

TEST_F(GdiLabel, HoverCursorShowsOverALink) {
    HCURSOR hand = LoadCursorW(nullptr, IDC_HAND);
    label.SetWebLink(1).SetHoverCursor(hand);
    EXPECT_TRUE(SendMessageW(control, WM_SETCURSOR, reinterpret_cast<WPARAM>(control),
                             MAKELPARAM(HTCLIENT, WM_MOUSEMOVE)));
    EXPECT_EQ(GetCursor(), hand);
}

// The shell opens https addresses with a command of the test's own, which
// leaves a mark of the address it was given.
TEST_F(GdiLabel, WebLinkOpensItsTargetOrItsTextWithTheShell) {
    TempDir dir;
    const std::string mark = dir.File("opened.txt");
    const std::wstring command = L"cmd.exe /c echo %1>> \"" + Widen(mark) + L"\"";
    const wchar_t* key = L"Software\\Classes\\https";
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, L"URL Protocol", REG_SZ, L"", sizeof(wchar_t));
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Classes\\https\\shell\\open\\command", nullptr,
                    REG_SZ, command.c_str(),
                    static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
    const auto openedHolds = [&](const char* text) {
        const ULONGLONG end = GetTickCount64() + 20000;
        while (GetTickCount64() < end && ReadAll(mark).find(text) == std::string::npos) Sleep(20);
        return ReadAll(mark).find(text) != std::string::npos;
    };
    label.SetLabelText(L"https://text.example/");
    label.SetWebLink(1);
    SendMessageW(control, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
    EXPECT_TRUE(openedHolds("text.example"));
    label.SetLinkTarget(L"https://target.example/page/");
    SendMessageW(control, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
    EXPECT_TRUE(openedHolds("target.example"));
    const std::string opened = ReadAll(mark);
    EXPECT_NE(opened.find("https://text.example/"), std::string::npos) << opened;
    EXPECT_NE(opened.find("https://target.example/page/"), std::string::npos) << opened;
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, key);
}

}  // namespace
}  // namespace tarnwell
