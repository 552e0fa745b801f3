#include "text_label_win32.h"

#include <commctrl.h>
#include <shellapi.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "wide_text.h"

namespace tarnwell {
namespace {

constexpr UINT_PTR kSubclassId = 0x54'4C;  // "TL"

FontDescription Describe(const LOGFONTW& f) {
    FontDescription d;
    d.height = f.lfHeight;
    d.width = f.lfWidth;
    d.escapement = f.lfEscapement;
    d.orientation = f.lfOrientation;
    d.weight = f.lfWeight;
    d.italic = f.lfItalic;
    d.underline = f.lfUnderline;
    d.strikeOut = f.lfStrikeOut;
    d.charSet = f.lfCharSet;
    d.outPrecision = f.lfOutPrecision;
    d.clipPrecision = f.lfClipPrecision;
    d.quality = f.lfQuality;
    d.pitchAndFamily = f.lfPitchAndFamily;
    const std::string face = Narrow(f.lfFaceName).substr(0, 31);
    face.copy(d.faceName, face.size());
    return d;
}

LOGFONTW Logical(const FontDescription& d) {
    LOGFONTW f{};
    f.lfHeight = d.height;
    f.lfWidth = d.width;
    f.lfEscapement = d.escapement;
    f.lfOrientation = d.orientation;
    f.lfWeight = d.weight;
    f.lfItalic = d.italic;
    f.lfUnderline = d.underline;
    f.lfStrikeOut = d.strikeOut;
    f.lfCharSet = d.charSet;
    f.lfOutPrecision = d.outPrecision;
    f.lfClipPrecision = d.clipPrecision;
    f.lfQuality = d.quality;
    f.lfPitchAndFamily = d.pitchAndFamily;
    const std::wstring face = Widen(std::string_view(d.faceName, strnlen(d.faceName, 31)));
    face.copy(f.lfFaceName, std::min<size_t>(face.size(), LF_FACESIZE - 1));
    return f;
}

}  // namespace

TextLabel::TextLabel() : TextLabelCore(GetSysColor(COLOR_WINDOWTEXT), GetSysColor(COLOR_BTNFACE)) {}

TextLabel::~TextLabel() {
    if (HasWindow()) RemoveWindowSubclass(m_hwnd, &TextLabel::Subclass, kSubclassId);
    if (m_font) DeleteObject(m_font);
}

std::wstring TextLabel::FromUtf8(const char* text) {
    return Widen(text);
}

std::string TextLabel::FaceBytes(const std::wstring& face) {
    return Narrow(face);
}

bool TextLabel::Attach(HWND dialog, int id) {
    m_hwnd = GetDlgItem(dialog, id);
    if (!m_hwnd) return false;
    SetWindowSubclass(m_hwnd, &TextLabel::Subclass, kSubclassId, reinterpret_cast<DWORD_PTR>(this));
    // The font the control shows, or the system's when it has none of its own.
    HGDIOBJ shown = reinterpret_cast<HGDIOBJ>(SendMessageW(m_hwnd, WM_GETFONT, 0, 0));
    if (!shown) shown = GetStockObject(SYSTEM_FONT);
    LOGFONTW logical{};
    GetObjectW(shown, sizeof logical, &logical);
    AttachDescription(Describe(logical));
    return true;
}

std::wstring TextLabel::WindowText() const {
    const int n = GetWindowTextLengthW(m_hwnd);
    std::wstring text(static_cast<size_t>(n) + 1, L'\0');
    text.resize(static_cast<size_t>(GetWindowTextW(m_hwnd, text.data(), n + 1)));
    return text;
}

void TextLabel::RebuildFont() {
    const LOGFONTW logical = Logical(Description());
    HFONT font = CreateFontIndirectW(&logical);
    if (m_font) DeleteObject(m_font);
    m_font = font;
}

// The label at once, then the parent's area under it, so that the ground
// under a transparent label is current.
void TextLabel::Refresh() {
    if (!HasWindow()) return;
    RedrawWindow(m_hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
    HWND parent = GetParent(m_hwnd);
    RECT r;
    GetWindowRect(m_hwnd, &r);
    MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&r), 2);
    InvalidateRect(parent, &r, TRUE);
    UpdateWindow(parent);
}

int TextLabel::ScreenDpiY() const {
    HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    return dpi;
}

uint32_t TextLabel::Style() const {
    return static_cast<uint32_t>(GetWindowLongPtrW(m_hwnd, GWL_STYLE));
}

uint32_t TextLabel::ExStyle() const {
    return static_cast<uint32_t>(GetWindowLongPtrW(m_hwnd, GWL_EXSTYLE));
}

void TextLabel::SetStyle(uint32_t style, bool frameChanged) {
    SetWindowLongPtrW(m_hwnd, GWL_STYLE, static_cast<LONG_PTR>(style));
    if (frameChanged)
        SetWindowPos(m_hwnd, nullptr, 0, 0, 0, 0,
                     SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void TextLabel::SetExStyle(uint32_t exStyle, bool frameChanged) {
    SetWindowLongPtrW(m_hwnd, GWL_EXSTYLE, static_cast<LONG_PTR>(exStyle));
    if (frameChanged)
        SetWindowPos(m_hwnd, nullptr, 0, 0, 0, 0,
                     SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void TextLabel::NotifyParentOfClick() {
    NMHDR header{m_hwnd, static_cast<UINT_PTR>(GetDlgCtrlID(m_hwnd)),
                 static_cast<UINT>(LN_CLICKED)};
    SendMessageW(GetParent(m_hwnd), WM_NOTIFY, header.idFrom, reinterpret_cast<LPARAM>(&header));
}

// Handed to the shell as stored or shown; what it cannot open it reports itself.
void TextLabel::OpenWithShell(const char* verb, const std::wstring& address) {
    const std::wstring wideVerb = verb ? Widen(verb) : std::wstring();
    ShellExecuteW(nullptr, verb ? wideVerb.c_str() : nullptr, address.c_str(), nullptr, nullptr,
                  SW_SHOWNORMAL);
}

LRESULT CALLBACK TextLabel::Subclass(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                                     UINT_PTR, DWORD_PTR self) {
    auto* label = reinterpret_cast<TextLabel*>(self);
    if (message == WM_NCDESTROY) {
        RemoveWindowSubclass(hwnd, &TextLabel::Subclass, kSubclassId);
        label->m_hwnd = nullptr;
        return DefSubclassProc(hwnd, message, wParam, lParam);
    }
    return label->Handle(message, wParam, lParam);
}

LRESULT TextLabel::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_TIMER:
            FlashTick();
            break;
        case WM_LBUTTONDOWN:
            Click();
            break;
        case WM_SETCURSOR:
            if (HoverCursor()) {
                SetCursor(HoverCursor());
                return TRUE;
            }
            break;
        case WM_SYSCOLORCHANGE:
            SystemColoursChanged(GetSysColor(COLOR_BTNFACE));
            break;
        case WM_PAINT:
            Paint();
            return 0;
        case WM_ERASEBKGND:
            return TRUE;  // the paint covers everything
    }
    return DefSubclassProc(m_hwnd, message, wParam, lParam);
}

void TextLabel::Paint() {
    PAINTSTRUCT ps;
    HDC screen = BeginPaint(m_hwnd, &ps);
    RECT client;
    GetClientRect(m_hwnd, &client);
    const int width = client.right, height = client.bottom;
    std::wstring text = WindowText();
    const LabelPaint plan = PlanPaint(width, height, text);

    // Unless the label is transparent, everything is drawn off screen and
    // copied in one piece, so refreshes and flashing never flicker.
    HDC dc = screen;
    HDC memory = nullptr;
    HBITMAP bitmap = nullptr;
    HGDIOBJ oldBitmap = nullptr;
    if (!IsTransparent() && width > 0 && height > 0) {
        memory = CreateCompatibleDC(screen);
        bitmap = CreateCompatibleBitmap(screen, width, height);
        oldBitmap = SelectObject(memory, bitmap);
        dc = memory;
    }
    const int oldMode = SetBkMode(dc, TRANSPARENT);
    const COLORREF oldColour = SetTextColor(dc, plan.textColour);
    HGDIOBJ oldFont = SelectObject(dc, m_font);

    if (plan.fillBackground && plan.gradient) {
        HGDIOBJ oldPen = SelectObject(dc, GetStockObject(NULL_PEN));
        for (const GradientBand& band : plan.bands) {
            HBRUSH brush = CreateSolidBrush(band.colour);
            HGDIOBJ oldBrush = SelectObject(dc, brush);
            // Without an outline a rectangle leaves its right and bottom edge.
            Rectangle(dc, band.left, 0, band.right + 1, height + 1);
            SelectObject(dc, oldBrush);
            DeleteObject(brush);
        }
        SelectObject(dc, oldPen);
    } else if (plan.fillBackground) {
        HBRUSH brush = CreateSolidBrush(plan.solid);
        FillRect(dc, &client, brush);
        DeleteObject(brush);
    }

    if (plan.drawText && plan.rotated) {
        const UINT oldAlign = SetTextAlign(dc, TA_BASELINE);
        POINT origin;
        GetViewportOrgEx(dc, &origin);
        SetViewportOrgEx(dc, origin.x + plan.originX, origin.y + plan.originY, nullptr);
        TextOutW(dc, 0, 0, text.c_str(), static_cast<int>(text.size()));
        SetViewportOrgEx(dc, origin.x, origin.y, nullptr);
        SetTextAlign(dc, oldAlign);
    } else if (plan.drawText) {
        RECT r = client;
        DrawTextW(dc, text.data(), static_cast<int>(text.size()), &r, plan.format);
        if (plan.emboss) {
            SetTextColor(dc, plan.embossColour);
            OffsetRect(&r, plan.embossDx, plan.embossDy);
            DrawTextW(dc, text.data(), static_cast<int>(text.size()), &r, plan.format);
        }
    }

    SelectObject(dc, oldFont);
    SetTextColor(dc, oldColour);
    SetBkMode(dc, oldMode);
    if (memory) {
        BitBlt(screen, 0, 0, width, height, memory, 0, 0, SRCCOPY);
        SelectObject(memory, oldBitmap);
        DeleteObject(bitmap);
        DeleteDC(memory);
    }
    EndPaint(m_hwnd, &ps);
}

}  // namespace tarnwell
