#include "live_view_win32.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "resource.h"
#include "wide_text.h"

namespace tarnwell {

namespace {

constexpr const wchar_t* kViewClass = L"TarnwellLiveView";
constexpr UINT_PTR kRefreshTimer = 1;
constexpr int kStateId = 1, kTextId = 2, kModeId = 3, kPauseId = 4, kClearId = 5, kCopyId = 6,
              kRateId = 7, kTimesId = 8, kUtf8Id = 9, kNoticeId = 10, kFindLabelId = 11,
              kFindId = 12, kFindStateId = 13;
constexpr const char* kLedNames[4] = {"CTS", "DSR", "DCD", "RI"};
// A hex line: offset, two groups of eight bytes, the ASCII column.
constexpr int kHexColumns = 8 + 2 + 16 * 3 + 1 + 1 + 18;
constexpr int kMargin = 8, kLineHeight = 20, kButtonHeight = 26, kGraphHeight = 64;

COLORREF Colour(uint32_t rgb) {
    return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

void FillColour(HDC dc, const RECT& r, uint32_t rgb) {
    // One brush the DC keeps, rather than one made and deleted per rectangle.
    SetDCBrushColor(dc, Colour(rgb));
    FillRect(dc, &r, static_cast<HBRUSH>(GetStockObject(DC_BRUSH)));
}

std::string TextOf(HWND w) {
    const int n = GetWindowTextLengthW(w);
    std::wstring text(static_cast<size_t>(n) + 1, L'\0');
    text.resize(static_cast<size_t>(GetWindowTextW(w, text.data(), n + 1)));
    return Narrow(text);
}

bool KeyDown(int vk) {
    return GetKeyState(vk) < 0;
}

void RegisterViewClass(WNDPROC proc) {
    static const bool registered = [proc] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.style = CS_HREDRAW | CS_VREDRAW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        // The program's icon in the caption and the task bar, as the main window has it.
        wc.hIcon = static_cast<HICON>(LoadImageW(wc.hInstance, MAKEINTRESOURCEW(IDR_MAINFRAME),
                                                 IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                                                 GetSystemMetrics(SM_CYICON), 0));
        wc.hIconSm = static_cast<HICON>(LoadImageW(wc.hInstance, MAKEINTRESOURCEW(IDR_MAINFRAME),
                                                   IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                                   GetSystemMetrics(SM_CYSMICON), 0));
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        wc.lpszClassName = kViewClass;
        wc.lpfnWndProc = proc;
        return RegisterClassExW(&wc) != 0;
    }();
    (void)registered;
}

}  // namespace

LiveView::LiveView(std::function<PortLogger*()> shown, HWND owner)
    : m_shown(std::move(shown)), m_owner(owner) {
    const LiveViewState state = LoadLiveViewState();
    m_model.SetMode(state.mode);
    m_model.SetShowTimes(state.times);
    m_model.SetDecodeUtf8(state.utf8);
    m_storedPlace = state.place;
}

LiveView::~LiveView() {
    if (m_hwnd) DestroyWindow(m_hwnd);
    if (m_fixedFont) DeleteObject(m_fixedFont);
}

// The window is made when it first opens: a user who never opens it pays
// nothing for it.
void LiveView::CreateControls() {
    RegisterViewClass(&LiveView::WindowProc);
    m_uiFont = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    m_fixedFont = CreateFontW(-13, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                              OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                              FIXED_PITCH | FF_MODERN, L"Courier New");
    HFONT textFont =
        m_fixedFont ? m_fixedFont : static_cast<HFONT>(GetStockObject(ANSI_FIXED_FONT));
    // Wide enough for a whole hex line with its ASCII column, in the font the
    // system gave.
    HDC screen = GetDC(nullptr);
    HGDIOBJ old = SelectObject(screen, textFont);
    SIZE digit{8, 16};
    GetTextExtentPoint32W(screen, L"0", 1, &digit);
    SelectObject(screen, old);
    ReleaseDC(nullptr, screen);
    RECT frame{0, 0,
               digit.cx * (kHexColumns + int(LiveViewModel::kTimeColumn) + 3) + 2 * kMargin +
                   GetSystemMetrics(SM_CXVSCROLL) + 4 * GetSystemMetrics(SM_CXEDGE) + 8,
               480};
    AdjustWindowRectEx(&frame, WS_OVERLAPPEDWINDOW, FALSE, WS_EX_CONTROLPARENT);
    ViewRect place{CW_USEDEFAULT, CW_USEDEFAULT, frame.right - frame.left,
                   frame.bottom - frame.top};
    // Where the user left it, on a monitor where it still fits.
    if (m_storedPlace) {
        std::vector<ViewRect> screens;
        EnumDisplayMonitors(
            nullptr, nullptr,
            [](HMONITOR monitor, HDC, LPRECT, LPARAM out) -> BOOL {
                MONITORINFO info{};
                info.cbSize = sizeof info;
                if (GetMonitorInfoW(monitor, &info)) {
                    const RECT& a = info.rcWork;
                    reinterpret_cast<std::vector<ViewRect>*>(out)->push_back(
                        {a.left, a.top, a.right - a.left, a.bottom - a.top});
                }
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&screens));
        if (const auto on = PlaceOnScreens(*m_storedPlace, screens)) place = *on;
    }
    CreateWindowExW(WS_EX_CONTROLPARENT, kViewClass, L"Live view",
                    WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, place.left, place.top, place.width,
                    place.height, m_owner, nullptr, GetModuleHandleW(nullptr), this);
    if (!m_hwnd) return;
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    const auto child = [&](const wchar_t* cls, const wchar_t* text, DWORD style, int id) {
        HWND w =
            CreateWindowExW(0, cls, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 10, 10, m_hwnd,
                            reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
        SendMessageW(w, WM_SETFONT, reinterpret_cast<WPARAM>(m_uiFont), FALSE);
        return w;
    };
    m_state = child(L"STATIC", L"", SS_LEFTNOWORDWRAP, kStateId);
    m_text = m_lines.Create(m_hwnd, kTextId, textFont);
    m_mode = child(L"BUTTON", L"", WS_TABSTOP | BS_PUSHBUTTON, kModeId);
    m_pause = child(L"BUTTON", L"Pause view  Ctrl+P", WS_TABSTOP | BS_PUSHBUTTON, kPauseId);
    m_clear = child(L"BUTTON", L"Clear  Ctrl+L", WS_TABSTOP | BS_PUSHBUTTON, kClearId);
    m_copy = child(L"BUTTON", L"Copy lines  Ctrl+C", WS_TABSTOP | BS_PUSHBUTTON, kCopyId);
    m_rate = child(L"STATIC", L"", SS_RIGHT, kRateId);
    m_times = child(L"BUTTON", L"Times", WS_TABSTOP | BS_AUTOCHECKBOX, kTimesId);
    m_utf8 = child(L"BUTTON", L"UTF-8", WS_TABSTOP | BS_AUTOCHECKBOX, kUtf8Id);
    SendMessageW(m_times, BM_SETCHECK, m_model.ShowsTimes() ? BST_CHECKED : BST_UNCHECKED, 0);
    SendMessageW(m_utf8, BM_SETCHECK, m_model.DecodesUtf8() ? BST_CHECKED : BST_UNCHECKED, 0);
    m_notice = child(L"STATIC", L"", SS_LEFTNOWORDWRAP, kNoticeId);
    m_findLabel = child(L"STATIC", L"Find:", SS_LEFT, kFindLabelId);
    m_find = CreateWindowExW(
        WS_EX_CLIENTEDGE, L"EDIT", L"", WS_CHILD | WS_TABSTOP | ES_AUTOHSCROLL, 0, 0, 10, 10,
        m_hwnd, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kFindId)), instance, nullptr);
    SendMessageW(m_find, WM_SETFONT, reinterpret_cast<WPARAM>(m_uiFont), FALSE);
    m_findState = child(L"STATIC", L"", SS_LEFTNOWORDWRAP, kFindStateId);
    for (HWND w : {m_notice, m_findLabel, m_findState}) ShowWindow(w, SW_HIDE);
    m_lines.SetWantMore([this](LiveViewModel::More more) { Page(more); });
    SetWindowTextW(m_mode, m_model.Mode() == LiveViewMode::Hex ? L"Text  Ctrl+T" : L"Hex  Ctrl+T");
    Layout();
}

LRESULT CALLBACK LiveView::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* self =
            static_cast<LiveView*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        self->m_hwnd = hwnd;
    }
    auto* self = reinterpret_cast<LiveView*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return DefWindowProcW(hwnd, message, wParam, lParam);
    if (message == WM_NCDESTROY) {
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        self->m_hwnd = nullptr;
        self->m_text = self->m_state = self->m_rate = nullptr;
        self->m_mode = self->m_pause = self->m_clear = self->m_copy = nullptr;
        self->m_times = self->m_utf8 = self->m_notice = nullptr;
        self->m_findLabel = self->m_find = self->m_findState = nullptr;
        self->m_lastFocus = nullptr;
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
    return self->Handle(message, wParam, lParam);
}

LRESULT LiveView::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_SIZE:
            Layout();
            return 0;
        case WM_PAINT:
            Paint();
            return 0;
        case WM_ACTIVATE:
            // A top-level window that is not a dialog keeps the keyboard for
            // itself when activated, and the view's keys would do nothing
            // until the lines were clicked: as a dialog does, the keyboard
            // goes back to the control that had it, the lines at first.
            if (LOWORD(wParam) == WA_INACTIVE) {
                HWND focus = GetFocus();
                if (focus && IsChild(m_hwnd, focus)) m_lastFocus = focus;
            } else {
                RestoreFocus();
            }
            return 0;
        case WM_SETFOCUS:
            RestoreFocus();
            return 0;
        case WM_CLOSE:  // the close box hides the view; the main window ends it
            Close();
            return 0;
        case WM_DESTROY:
            // With the main window, the program ends: where the view stands is kept.
            SaveState();
            break;
        case WM_TIMER:
            if (wParam != kRefreshTimer) break;
            KillTimer(m_hwnd, kRefreshTimer);
            m_timerArmed = false;
            Refresh();
            return 0;
        case WM_COMMAND:
            if (LOWORD(wParam) == kFindId && HIWORD(wParam) == EN_CHANGE) {
                SetWindowTextW(m_findState, L"");
                m_lines.SetMarked(TextOf(m_find));
                return 0;
            }
            if (HIWORD(wParam) != BN_CLICKED) break;
            switch (LOWORD(wParam)) {
                case kTimesId:
                    SetShowTimes(SendMessageW(m_times, BM_GETCHECK, 0, 0) == BST_CHECKED);
                    return 0;
                case kUtf8Id:
                    SetDecodeUtf8(SendMessageW(m_utf8, BM_GETCHECK, 0, 0) == BST_CHECKED);
                    return 0;
                case kModeId:
                    SetMode(m_model.Mode() == LiveViewMode::Hex ? LiveViewMode::Text
                                                                : LiveViewMode::Hex);
                    return 0;
                case kPauseId:
                    TogglePause();
                    return 0;
                case kClearId:
                    Clear();
                    return 0;
                case kCopyId:
                    CopySelection();
                    return 0;
            }
            break;
    }
    return DefWindowProcW(m_hwnd, message, wParam, lParam);
}

// From the top: the state line, the text, the buttons, the modem lines with
// the rate, the graph.
void LiveView::Layout() {
    if (!m_text) return;
    RECT c;
    GetClientRect(m_hwnd, &c);
    const int w = c.right - 2 * kMargin;
    const int graphTop = c.bottom - kMargin - kGraphHeight;
    const int linesTop = graphTop - 4 - kLineHeight;
    const int buttonsTop = linesTop - 4 - kButtonHeight;
    MoveWindow(m_state, kMargin, kMargin, w, kLineHeight, TRUE);
    int textTop = kMargin + kLineHeight + 4;
    // The notice and the find bar, each only while it is shown.
    const bool notice = !m_noticeText.empty();
    ShowWindow(m_notice, notice ? SW_SHOWNA : SW_HIDE);
    if (notice) {
        MoveWindow(m_notice, kMargin, textTop, w, kLineHeight, TRUE);
        textTop += kLineHeight + 4;
    }
    for (HWND f : {m_findLabel, m_find, m_findState})
        ShowWindow(f, m_findOpen ? SW_SHOWNA : SW_HIDE);
    if (m_findOpen) {
        MoveWindow(m_findLabel, kMargin, textTop + 3, 40, kLineHeight, TRUE);
        MoveWindow(m_find, kMargin + 44, textTop, std::max(60, w - 44 - 140), kButtonHeight - 2,
                   TRUE);
        MoveWindow(m_findState, c.right - kMargin - 130, textTop + 3, 130, kLineHeight, TRUE);
        textTop += kButtonHeight + 4;
    }
    MoveWindow(m_text, kMargin, textTop, w, std::max(20, buttonsTop - 4 - textTop), TRUE);
    int x = kMargin;
    for (HWND b : {m_mode, m_pause, m_clear, m_copy}) {
        MoveWindow(b, x, buttonsTop, 130, kButtonHeight, TRUE);
        x += 136;
    }
    MoveWindow(m_times, x + 4, buttonsTop, 64, kButtonHeight, TRUE);
    MoveWindow(m_utf8, x + 72, buttonsTop, 64, kButtonHeight, TRUE);
    MoveWindow(m_rate, c.right - kMargin - 220, linesTop + 2, 220, kLineHeight, TRUE);
    InvalidateRect(m_hwnd, nullptr, TRUE);
}

RECT LiveView::GraphRect() const {
    RECT c;
    GetClientRect(m_hwnd, &c);
    return RECT{kMargin, c.bottom - kMargin - kGraphHeight, c.right - kMargin, c.bottom - kMargin};
}

RECT LiveView::LedsRect() const {
    const RECT g = GraphRect();
    return RECT{kMargin, g.top - 4 - kLineHeight, g.right - 230, g.top - 4};
}

void PaintRateGraph(HDC dc, const RECT& g, const RateSeconds& rates, HFONT font) {
    FillRect(dc, &g, GetSysColorBrush(COLOR_WINDOW));
    FrameRect(dc, &g, GetSysColorBrush(COLOR_BTNSHADOW));
    const RateScale scale = ScaleOf(rates);
    if (scale.top == 0) return;
    HGDIOBJ oldFont = SelectObject(dc, font);
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc, &metrics);
    const RECT bars{g.left + 1, g.top + 1 + metrics.tmHeight, g.right - 1, g.bottom - 1};
    // The scale's line above the bars, and its half.
    HPEN dotted = CreatePen(PS_DOT, 1, GetSysColor(COLOR_BTNSHADOW));
    HGDIOBJ oldPen = SelectObject(dc, dotted);
    SetBkMode(dc, TRANSPARENT);
    const int half = bars.top + (bars.bottom - bars.top) / 2;
    for (const int y : {static_cast<int>(bars.top), half}) {
        MoveToEx(dc, bars.left, y, nullptr);
        LineTo(dc, bars.right, y);
    }
    SelectObject(dc, oldPen);
    DeleteObject(dotted);
    RECT labels{g.left + 4, g.top + 1, g.right - 4, bars.top};
    SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
    const std::wstring top = Widen(ScaleText(scale));
    DrawTextW(dc, top.c_str(), -1, &labels, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    if (scale.Clips()) {
        SetTextColor(dc, Colour(kClippedBarColour));
        const std::wstring peak = Widen(PeakText(scale));
        DrawTextW(dc, peak.c_str(), -1, &labels,
                  DT_RIGHT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    }
    SelectObject(dc, oldFont);
    const int height = static_cast<int>(bars.bottom - bars.top);
    const double barWidth = double(bars.right - bars.left) / double(rates.size());
    for (size_t i = 0; i < rates.size(); ++i) {
        const int h = scale.BarHeight(rates[i], height);
        if (h == 0) continue;
        const int x0 = bars.left + int(double(i) * barWidth);
        const int x1 = bars.left + int(double(i + 1) * barWidth);
        const RECT bar{x0, bars.bottom - h, std::max(x0 + 1, x1 - 1), bars.bottom};
        if (rates[i] > scale.top)
            FillColour(dc, bar, kClippedBarColour);
        else
            FillRect(dc, &bar, GetSysColorBrush(COLOR_HIGHLIGHT));
    }
}

// A lamp for each line, then what the two colours mean.
void PaintModemLines(HDC dc, const RECT& leds, const ModemLines& modem, HFONT font) {
    HGDIOBJ oldFont = SelectObject(dc, font);
    SetBkMode(dc, TRANSPARENT);
    RECT text = leds;
    if (!modem.available) {
        SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
        const std::wstring unavailable = Widen(kModemLinesUnavailable);
        DrawTextW(dc, unavailable.c_str(), -1, &text, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
        SelectObject(dc, oldFont);
        return;
    }
    const bool on[4] = {modem.cts, modem.dsr, modem.dcd, modem.ri};
    for (int i = 0; i < 4; ++i) {
        RECT lamp{leds.left + i * 48, leds.top + 1, leds.left + i * 48 + 42, leds.bottom - 1};
        FillColour(dc, lamp, on[i] ? kLampOnColour : kLampOffColour);
        SetTextColor(dc, on[i] ? RGB(0, 0, 0) : RGB(0xFF, 0xFF, 0xFF));
        const std::wstring name = Widen(kLedNames[i]);
        DrawTextW(dc, name.c_str(), -1, &lamp, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    }
    SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
    int x = leds.left + 4 * 48 + 8;
    const int swatch = std::max<int>(6, (leds.bottom - leds.top) / 2);
    const int swatchTop = leds.top + (leds.bottom - leds.top - swatch) / 2;
    for (const auto& [colour, meaning] :
         {std::pair{kLampOnColour, kLampOnText}, std::pair{kLampOffColour, kLampOffText}}) {
        FillColour(dc, RECT{x, swatchTop, x + swatch, swatchTop + swatch}, colour);
        x += swatch + 4;
        const std::wstring word = Widen(meaning);
        RECT label{x, leds.top, leds.right, leds.bottom};
        DrawTextW(dc, word.c_str(), -1, &label, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
        SIZE extent{};
        GetTextExtentPoint32W(dc, word.c_str(), static_cast<int>(word.size()), &extent);
        x += extent.cx + 10;
    }
    SelectObject(dc, oldFont);
}

// The graph and the modem lines are drawn here, from what the last refresh took.
void LiveView::Paint() {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(m_hwnd, &ps);
    PaintRateGraph(dc, GraphRect(), m_rates, m_uiFont);
    PaintModemLines(dc, LedsRect(), m_modem, m_uiFont);
    EndPaint(m_hwnd, &ps);
}

void LiveView::Toggle() {
    if (IsOpen())
        Close();
    else
        Open();
}

void LiveView::RestoreFocus() {
    HWND to = m_lastFocus && IsWindow(m_lastFocus) && IsChild(m_hwnd, m_lastFocus) &&
                      IsWindowEnabled(m_lastFocus)
                  ? m_lastFocus
                  : m_text;
    if (to) SetFocus(to);
}

void LiveView::Open() {
    if (!m_hwnd) CreateControls();
    if (!m_hwnd) return;
    ShowWindow(m_hwnd, SW_SHOW);
    m_open = true;
    SetForegroundWindow(m_hwnd);
    SetFocus(m_text);
    m_contentDirty = true;
    m_reset = true;
    Refresh();
    SaveState();
}

void LiveView::Close() {
    if (!IsOpen()) return;
    KillTimer(m_hwnd, kRefreshTimer);
    m_timerArmed = false;
    ShowWindow(m_hwnd, SW_HIDE);
    m_open = false;
    // The keyboard goes back to the main window, as closing a dialog gives it.
    if (m_owner) SetForegroundWindow(m_owner);
    SaveState();
}

// Maximised or minimised, the place stored stays the one it had as a window.
void LiveView::SaveState() const {
    std::optional<ViewRect> place;
    RECT r;
    if (m_hwnd && !IsIconic(m_hwnd) && !IsZoomed(m_hwnd) && GetWindowRect(m_hwnd, &r))
        place = ViewRect{r.left, r.top, r.right - r.left, r.bottom - r.top};
    SaveLiveViewState({m_open, m_model.Mode(), place, m_model.ShowsTimes(), m_model.DecodesUtf8()});
}

void LiveView::SetShowTimes(bool on) {
    if (m_times) SendMessageW(m_times, BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
    if (m_model.ShowsTimes() == on) return;
    m_model.SetShowTimes(on);
    m_contentDirty = true;
    if (IsOpen()) Refresh();
    SaveState();
}

void LiveView::SetDecodeUtf8(bool on) {
    if (m_utf8) SendMessageW(m_utf8, BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
    if (m_model.DecodesUtf8() == on) return;
    m_model.SetDecodeUtf8(on);
    m_contentDirty = true;
    if (IsOpen()) Refresh();
    SaveState();
}

void LiveView::OpenFind() {
    if (!m_find) return;
    m_findOpen = true;
    Layout();
    SetFocus(m_find);
    SendMessageW(m_find, EM_SETSEL, 0, -1);
    m_lines.SetMarked(TextOf(m_find));
}

void LiveView::CloseFind() {
    if (!m_find) return;
    m_findOpen = false;
    SetWindowTextW(m_findState, L"");
    m_lines.SetMarked({});
    Layout();
    SetFocus(m_text);
}

void LiveView::SetFindText(const std::string& text) {
    if (m_find) SetWindowTextW(m_find, Widen(text).c_str());
}

bool LiveView::Find(bool forward) {
    if (!m_find) return false;
    if (!m_findOpen) {
        OpenFind();
        if (GetWindowTextLengthW(m_find) == 0) return false;
    }
    const std::string needle = TextOf(m_find);
    if (needle.empty()) return false;
    size_t first = 0, last = 0;
    const bool chosen = m_lines.Selection(first, last);
    const auto from = m_model.SearchFrom(chosen, first, last, m_lines.TopLine(), forward);
    bool wrapped = false;
    const auto found = m_model.Find(needle, from, forward, &wrapped);
    m_lines.SetMarked(needle);
    if (!found) {
        SetWindowTextW(m_findState, L"Not found");
        return false;
    }
    SetWindowTextW(m_findState, wrapped ? (forward ? L"From the top" : L"From the bottom") : L"");
    m_lines.SelectLines(*found, *found);
    return true;
}

std::string LiveView::FindStateText() const {
    return m_findState ? TextOf(m_findState) : std::string();
}

void LiveView::Page(LiveViewModel::More more) {
    bool reset = false;
    const LiveViewModel::Paged paged = m_model.Page(more, m_lines.TopSeq(), reset);
    ShowNotice();
    if (paged == LiveViewModel::Paged::Added) {
        m_lines.PagedIn(m_model.KeptSeq());
    } else if (reset) {
        m_reset = true;
        m_contentDirty = true;
    }
    Refresh();
}

void LiveView::ShowNotice() {
    std::string notice = m_model.TakeNotice();
    if (notice.empty() || !m_notice) return;
    m_noticeText = std::move(notice);
    SetWindowTextW(m_notice, Widen(m_noticeText).c_str());
    Layout();
}

void LiveView::ArmTimer(std::chrono::milliseconds after) {
    if (after.count() < 0) {
        if (m_timerArmed) KillTimer(m_hwnd, kRefreshTimer);
        m_timerArmed = false;
        return;
    }
    // The same timer again replaces the pending one.
    SetTimer(m_hwnd, kRefreshTimer,
             static_cast<UINT>(std::max<int64_t>(USER_TIMER_MINIMUM, after.count())), nullptr);
    m_timerArmed = true;
}

void LiveView::OnPortData() {
    if (!IsOpen()) return;
    const auto wait = m_gate.DataArrived(std::chrono::steady_clock::now());
    if (wait.count() == 0)
        Refresh();
    else
        ArmTimer(wait);
}

void LiveView::OnShownPortChanged() {
    if (IsOpen()) Refresh();
}

void LiveView::SetMode(LiveViewMode mode) {
    m_model.SetMode(mode);
    if (m_mode)
        SetWindowTextW(m_mode, mode == LiveViewMode::Hex ? L"Text  Ctrl+T" : L"Hex  Ctrl+T");
    m_contentDirty = true;
    if (IsOpen()) Refresh();
    SaveState();
}

void LiveView::TogglePause() {
    m_model.SetPaused(!m_model.Paused());
    if (m_pause)
        SetWindowTextW(m_pause, m_model.Paused() ? L"Resume view  Ctrl+P" : L"Pause view  Ctrl+P");
    m_contentDirty = true;
    if (IsOpen()) Refresh();
}

void LiveView::Clear() {
    m_model.Clear();
    m_reset = true;
    m_contentDirty = true;
    if (IsOpen()) Refresh();
}

void LiveView::CopySelection() {
    if (!m_text) return;
    size_t first = 0, last = m_model.LineCount();
    m_lines.Selection(first, last);
    const std::wstring wide = Widen(m_model.CopyLines(first, last, "\r\n"));
    if (!OpenClipboard(m_hwnd)) return;
    EmptyClipboard();
    const size_t bytes = (wide.size() + 1) * sizeof(wchar_t);
    if (HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes)) {
        if (void* p = GlobalLock(memory)) {
            std::memcpy(p, wide.c_str(), bytes);
            GlobalUnlock(memory);
            if (!SetClipboardData(CF_UNICODETEXT, memory)) GlobalFree(memory);
        } else {
            GlobalFree(memory);
        }
    }
    CloseClipboard();
}

bool LiveView::PreTranslate(MSG& msg) {
    if (!m_hwnd || !(msg.hwnd == m_hwnd || IsChild(m_hwnd, msg.hwnd))) return false;
    if (msg.message != WM_KEYDOWN) return false;
    const bool ctrl = KeyDown(VK_CONTROL), shift = KeyDown(VK_SHIFT), alt = KeyDown(VK_MENU);
    const auto vk = static_cast<int>(msg.wParam);
    const bool inFind = m_find && msg.hwnd == m_find;
    if (inFind && !ctrl && !alt && vk == VK_ESCAPE) {
        CloseFind();
        return true;
    }
    if (inFind && !ctrl && !alt && vk == VK_RETURN) {
        Find(!shift);
        return true;
    }
    if (vk == VK_F3 && !ctrl && !alt) {
        Find(!shift);
        return true;
    }
    if (ctrl && !shift && !alt && vk == 'F') {
        OpenFind();
        return true;
    }
    if (!ctrl && !shift && !alt && (vk == VK_ESCAPE || vk == VK_F2)) {
        Close();
        return true;
    }
    if (ctrl && !shift && !alt) {
        switch (vk) {
            case 'T':
                SetMode(m_model.Mode() == LiveViewMode::Hex ? LiveViewMode::Text
                                                            : LiveViewMode::Hex);
                return true;
            case 'P':
                TogglePause();
                return true;
            case 'L':
                Clear();
                return true;
            case 'C':  // whole lines from the model; in the find field, its text
                if (inFind) return false;
                CopySelection();
                return true;
        }
    }
    // No dialog manager runs this window: Tab moves between the controls here.
    if (vk == VK_TAB && !ctrl && !alt) {
        if (HWND next = GetNextDlgTabItem(m_hwnd, GetFocus(), shift)) SetFocus(next);
        return true;
    }
    if ((vk == VK_RETURN || vk == VK_SPACE) && !ctrl && !alt) {
        HWND focus = GetFocus();
        for (HWND b : {m_mode, m_pause, m_clear, m_copy, m_times, m_utf8}) {
            if (focus == b) {
                SendMessageW(b, BM_CLICK, 0, 0);
                return true;
            }
        }
    }
    return false;
}

void LiveView::Refresh() {
    if (!m_hwnd) return;
    const auto now = std::chrono::steady_clock::now();
    // Lines scrolled back to stay on the screen, whatever arrives meanwhile.
    m_model.HoldFrom(m_lines.FollowsEnd() ? std::nullopt : std::optional(m_lines.TopSeq()));
    const PortLook look = LookAt(m_model, m_shown ? m_shown() : nullptr, now);
    m_reset = m_reset || look.changes.reset;
    m_contentDirty = m_contentDirty || look.changes.lines;
    ++m_refreshes;

    SetWindowTextW(m_state, Widen(m_model.StateText()).c_str());
    ShowNotice();
    SetWindowTextW(m_rate, Widen("Receiving " + RateText(look.rates.back())).c_str());
    if (look.rates != m_rates || look.modem != m_modem) {
        m_rates = look.rates;
        m_modem = look.modem;
        RECT g = GraphRect();
        RECT leds = LedsRect();
        InvalidateRect(m_hwnd, &g, FALSE);
        InvalidateRect(m_hwnd, &leds, TRUE);
    }

    if (m_contentDirty) {
        m_contentDirty = false;
        m_lines.LinesChanged(m_reset);
        m_reset = false;
    }
    m_gate.Refreshed(now);
    ArmTimer(m_gate.Deferred(now, look.graphBusy));
}

std::string LiveView::ShownText() const {
    const std::vector<std::string> lines = m_lines.VisibleLines();
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\r\n" : "") + lines[i];
    return text;
}

std::string LiveView::StateText() const {
    return m_state ? TextOf(m_state) : std::string();
}

std::string LiveView::RateLabelText() const {
    return m_rate ? TextOf(m_rate) : std::string();
}

std::string LiveView::ModemText() const {
    if (!m_modem.available) return kModemLinesUnavailable;
    const bool on[4] = {m_modem.cts, m_modem.dsr, m_modem.dcd, m_modem.ri};
    std::string text;
    for (int i = 0; i < 4; ++i)
        text += std::string(i ? " " : "") + kLedNames[i] + (on[i] ? " on" : " off");
    return text;
}

}  // namespace tarnwell
