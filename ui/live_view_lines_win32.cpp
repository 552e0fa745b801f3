#include "live_view_lines_win32.h"

#include <windowsx.h>

#include <algorithm>
#include <optional>

#include "wide_text.h"

namespace tarnwell {

namespace {

constexpr const wchar_t* kLinesClass = L"TarnwellLiveLines";
constexpr int kMargin = 4;

void RegisterLinesClass(WNDPROC proc) {
    static const bool registered = [proc] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.style = CS_DBLCLKS;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.hCursor = LoadCursorW(nullptr, IDC_IBEAM);
        wc.hbrBackground = nullptr;  // every pixel is painted, so nothing flickers
        wc.lpszClassName = kLinesClass;
        wc.lpfnWndProc = proc;
        return RegisterClassExW(&wc) != 0;
    }();
    (void)registered;
}

std::wstring Wide(const std::string& line) {
    // The model's lines are ASCII, control characters and bytes past 0x7E as
    // names, but for characters it decoded as UTF-8.
    for (const char c : line)
        if (c & 0x80) return Widen(line);
    return std::wstring(line.begin(), line.end());
}

bool KeyDown(int vk) {
    return GetKeyState(vk) < 0;
}

// Where a scroll bar's request takes a position `at`, in steps of `line` and
// `page`, between 0 and `end`; the thumb's own position while it is dragged.
// The vertical and horizontal codes have the same values (SB_LINEUP is
// SB_LINELEFT, SB_TOP is SB_LEFT). Nothing for a request that moves nothing.
std::optional<int64_t> ScrollRequest(WORD request, int64_t at, int64_t line, int64_t page,
                                     int64_t end, int64_t thumb) {
    switch (request) {
        case SB_LINEUP:
            return at - line;
        case SB_LINEDOWN:
            return at + line;
        case SB_PAGEUP:
            return at - page;
        case SB_PAGEDOWN:
            return at + page;
        case SB_TOP:
            return 0;
        case SB_BOTTOM:
            return end;
        case SB_THUMBTRACK:
        case SB_THUMBPOSITION:
            return thumb;
    }
    return std::nullopt;
}

}  // namespace

HWND LiveViewLines::Create(HWND parent, int id, HFONT font) {
    RegisterLinesClass(&LiveViewLines::WindowProc);
    m_font = font;
    HDC screen = GetDC(nullptr);
    HGDIOBJ old = SelectObject(screen, m_font);
    TEXTMETRICW tm{};
    if (GetTextMetricsW(screen, &tm))
        m_lineHeight = std::max<int>(1, tm.tmHeight + tm.tmExternalLeading);
    SIZE digit{};
    if (GetTextExtentPoint32W(screen, L"0", 1, &digit)) m_charWidth = std::max<int>(1, digit.cx);
    SelectObject(screen, old);
    ReleaseDC(nullptr, screen);
    CreateWindowExW(WS_EX_CLIENTEDGE, kLinesClass, L"",
                    WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | WS_HSCROLL, 0, 0, 10, 10,
                    parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                    GetModuleHandleW(nullptr), this);
    return m_hwnd;
}

LRESULT CALLBACK LiveViewLines::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* self =
            static_cast<LiveViewLines*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        self->m_hwnd = hwnd;
    }
    auto* self = reinterpret_cast<LiveViewLines*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return DefWindowProcW(hwnd, message, wParam, lParam);
    if (message == WM_NCDESTROY) {
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        self->m_hwnd = nullptr;
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
    return self->Handle(message, wParam, lParam);
}

int LiveViewLines::Rows() const {
    if (!m_hwnd) return 0;
    RECT c;
    GetClientRect(m_hwnd, &c);
    return (c.bottom + m_lineHeight - 1) / m_lineHeight;
}

int LiveViewLines::FullRows() const {
    if (!m_hwnd) return 1;
    RECT c;
    GetClientRect(m_hwnd, &c);
    return std::max(1, int(c.bottom / m_lineHeight));
}

int LiveViewLines::MaxTop() const {
    return static_cast<int>(std::max<int64_t>(0, int64_t(m_count) - FullRows()));
}

void LiveViewLines::LinesChanged(bool reset) {
    if (reset) {
        m_choice.Clear();
        m_follow = true;
    }
    m_count = m_model.LineCount();
    if (m_count == 0)
        m_top = 0;
    else if (m_follow)
        m_top = size_t(MaxTop());
    else
        m_top = std::min(size_t(MaxTop()), m_model.LineOf(m_topSeq));
    m_topSeq = m_count > 0 ? m_model.LineStart(m_top) : 0;
    UpdateBars();
    if (m_hwnd) InvalidateRect(m_hwnd, nullptr, FALSE);
}

// The horizontal range covers the widest line on the screen: measuring every
// line would undo what drawing only the visible ones saves.
void LiveViewLines::UpdateBars() {
    if (!m_hwnd) return;
    SCROLLINFO v{sizeof v, SIF_RANGE | SIF_PAGE | SIF_POS | SIF_DISABLENOSCROLL, 0, 0, 0, 0, 0};
    v.nMax = m_count > 0 ? int(m_count) - 1 : 0;
    v.nPage = UINT(FullRows());
    v.nPos = int(m_top);
    SetScrollInfo(m_hwnd, SB_VERT, &v, TRUE);
    size_t widest = 0;
    for (const std::string& line : VisibleLines()) widest = std::max(widest, line.size());
    RECT c;
    GetClientRect(m_hwnd, &c);
    const int width = int(widest) * m_charWidth + 2 * kMargin;
    m_left = std::clamp(m_left, 0, std::max(0, width - int(c.right)));
    SCROLLINFO h{sizeof h, SIF_RANGE | SIF_PAGE | SIF_POS, 0, 0, 0, 0, 0};
    h.nMax = width - 1;
    h.nPage = UINT(std::max<LONG>(1, c.right));
    h.nPos = m_left;
    SetScrollInfo(m_hwnd, SB_HORZ, &h, TRUE);
}

void LiveViewLines::PagedIn(uint64_t topSeq) {
    m_follow = false;
    m_count = m_model.LineCount();
    m_top = m_count > 0 ? std::min(size_t(MaxTop()), m_model.LineOf(topSeq)) : 0;
    m_topSeq = m_count > 0 ? m_model.LineStart(m_top) : 0;
    UpdateBars();
    if (m_hwnd) InvalidateRect(m_hwnd, nullptr, FALSE);
}

void LiveViewLines::SetMarked(std::string text) {
    m_marked = std::move(text);
    if (m_hwnd) InvalidateRect(m_hwnd, nullptr, FALSE);
}

void LiveViewLines::ScrollTo(int64_t top) {
    const int maxTop = MaxTop();
    const size_t to = size_t(std::clamp<int64_t>(top, 0, maxTop));
    m_follow = int(to) == maxTop;
    if (to == m_top && m_count > 0) return;
    m_top = to;
    m_topSeq = m_count > 0 ? m_model.LineStart(m_top) : 0;
    UpdateBars();
    InvalidateRect(m_hwnd, nullptr, FALSE);
}

void LiveViewLines::ScrollLeftTo(int left) {
    SCROLLINFO h{sizeof h, SIF_RANGE | SIF_PAGE, 0, 0, 0, 0, 0};
    GetScrollInfo(m_hwnd, SB_HORZ, &h);
    m_left = std::clamp(left, 0, std::max(0, h.nMax - int(h.nPage) + 1));
    UpdateBars();
    InvalidateRect(m_hwnd, nullptr, FALSE);
}

std::vector<std::string> LiveViewLines::VisibleLines() const {
    std::vector<std::string> lines;
    const size_t count = std::min(m_count, m_model.LineCount());
    for (int row = 0; row < Rows() && m_top + size_t(row) < count; ++row)
        lines.push_back(m_model.Line(m_top + size_t(row)));
    return lines;
}

bool LiveViewLines::Selection(size_t& first, size_t& last) const {
    return m_choice.Range(m_model, m_count, first, last);
}

void LiveViewLines::SelectLines(size_t anchor, size_t cursor) {
    if (!m_choice.Choose(m_model, m_count, anchor, cursor)) return;
    const size_t full = size_t(FullRows());
    if (cursor < m_top)
        ScrollTo(int64_t(cursor));
    else if (cursor >= m_top + full)
        ScrollTo(int64_t(cursor + 1 - full));
    InvalidateRect(m_hwnd, nullptr, FALSE);
}

void LiveViewLines::MoveCursor(size_t line, bool extend) {
    SelectLines(m_choice.AnchorFor(m_model, line, extend), line);
}

size_t LiveViewLines::LineAtY(int y) const {
    if (y < 0) return m_top > 0 ? m_top - 1 : 0;
    return std::min(m_count - 1, m_top + size_t(y / m_lineHeight));
}

void LiveViewLines::OnKey(WPARAM vk) {
    if (m_count == 0) return;
    const bool ctrl = KeyDown(VK_CONTROL), shift = KeyDown(VK_SHIFT);
    if (ctrl && vk == 'A') {
        SelectLines(0, m_count - 1);
        return;
    }
    if (ctrl || KeyDown(VK_MENU)) return;
    const size_t full = size_t(FullRows());
    // Without a chosen line the keys start from the newest one on the screen.
    const size_t at =
        m_choice.Any() ? m_choice.CursorLine(m_model) : std::min(m_count - 1, m_top + full - 1);
    size_t to = at;
    // Past the first line, or the last of lines from the log: the log's next
    // piece. End from the log goes back to the newest bytes.
    const bool back = vk == VK_UP || vk == VK_PRIOR;
    const bool on = vk == VK_DOWN || vk == VK_NEXT;
    if (m_wantMore && ((back && at == 0) || (on && at + 1 >= m_count && m_model.FromLog()) ||
                       (vk == VK_END && m_model.FromLog()))) {
        m_wantMore(back ? More::Back : on ? More::Forward : More::Newest);
        return;
    }
    switch (vk) {
        case VK_UP:
            to = at > 0 ? at - 1 : 0;
            break;
        case VK_DOWN:
            to = at + 1;
            break;
        case VK_PRIOR:
            to = at > full ? at - full : 0;
            break;
        case VK_NEXT:
            to = at + full;
            break;
        case VK_HOME:
            to = 0;
            break;
        case VK_END:
            to = m_count - 1;
            break;
        default:
            return;
    }
    MoveCursor(std::min(to, m_count - 1), shift);
}

LRESULT LiveViewLines::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_ERASEBKGND:
            return 1;
        case WM_PAINT:
            Paint();
            return 0;
        case WM_SIZE:
            LinesChanged(false);
            return 0;
        case WM_GETDLGCODE:
            return DLGC_WANTARROWS;
        case WM_SETFOCUS:
        case WM_KILLFOCUS:
            InvalidateRect(m_hwnd, nullptr, FALSE);
            return 0;
        case WM_KEYDOWN:
            OnKey(wParam);
            return 0;
        case WM_LBUTTONDOWN:
            SetFocus(m_hwnd);
            if (m_count == 0) return 0;
            SetCapture(m_hwnd);
            MoveCursor(LineAtY(GET_Y_LPARAM(lParam)), (wParam & MK_SHIFT) != 0);
            return 0;
        case WM_MOUSEMOVE:
            if ((wParam & MK_LBUTTON) && GetCapture() == m_hwnd && m_count > 0 && m_choice.Any())
                MoveCursor(LineAtY(GET_Y_LPARAM(lParam)), true);
            return 0;
        case WM_LBUTTONUP:
            if (GetCapture() == m_hwnd) ReleaseCapture();
            return 0;
        case WM_MOUSEWHEEL: {
            const int delta = GET_WHEEL_DELTA_WPARAM(wParam);
            if (m_wantMore && delta > 0 && m_top == 0) {
                m_wantMore(More::Back);
                return 0;
            }
            if (m_wantMore && delta < 0 && int(m_top) >= MaxTop() && m_model.FromLog()) {
                m_wantMore(More::Forward);
                return 0;
            }
            ScrollTo(int64_t(m_top) - delta * 3 / WHEEL_DELTA);
            return 0;
        }
        case WM_VSCROLL: {
            SCROLLINFO v{sizeof v, SIF_ALL, 0, 0, 0, 0, 0};
            GetScrollInfo(m_hwnd, SB_VERT, &v);
            // Up against the top of the bar: the log's lines before.
            const WORD request = LOWORD(wParam);
            if (m_wantMore && m_top == 0 &&
                (request == SB_LINEUP || request == SB_PAGEUP || request == SB_TOP)) {
                m_wantMore(More::Back);
                return 0;
            }
            if (const auto to = ScrollRequest(LOWORD(wParam), int64_t(m_top), 1, FullRows(),
                                              MaxTop(), v.nTrackPos))
                ScrollTo(*to);
            return 0;
        }
        case WM_HSCROLL: {
            SCROLLINFO h{sizeof h, SIF_ALL, 0, 0, 0, 0, 0};
            GetScrollInfo(m_hwnd, SB_HORZ, &h);
            if (const auto to = ScrollRequest(LOWORD(wParam), m_left, m_charWidth, int(h.nPage),
                                              h.nMax, h.nTrackPos))
                ScrollLeftTo(int(*to));
            return 0;
        }
    }
    return DefWindowProcW(m_hwnd, message, wParam, lParam);
}

void LiveViewLines::Paint() {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(m_hwnd, &ps);
    RECT c;
    GetClientRect(m_hwnd, &c);
    HGDIOBJ old = SelectObject(dc, m_font);
    size_t first = 0, last = 0;
    const bool chosen = Selection(first, last);
    const std::vector<std::string> lines = VisibleLines();
    const size_t cursor = m_choice.Any() ? m_choice.CursorLine(m_model) : m_count;
    // Every character one digit wide, so the columns and the scroll range agree
    // with what is drawn; a font's own advance need not be a whole pixel.
    std::vector<INT> advances;
    int y = 0;
    for (size_t row = 0; row < lines.size(); ++row, y += m_lineHeight) {
        const size_t index = m_top + row;
        const bool on = chosen && index >= first && index <= last;
        SetBkColor(dc, GetSysColor(on ? COLOR_HIGHLIGHT : COLOR_WINDOW));
        SetTextColor(dc, GetSysColor(on ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT));
        RECT band{0, y, c.right, y + m_lineHeight};
        const std::wstring text = Wide(lines[row]);
        if (advances.size() < text.size()) advances.resize(text.size(), m_charWidth);
        ExtTextOutW(dc, kMargin - m_left, y, ETO_OPAQUE | ETO_CLIPPED, &band, text.c_str(),
                    UINT(text.size()), advances.data());
        if (!m_marked.empty()) {
            // Each occurrence of the text searched for, again on its own colour.
            SetBkColor(dc, RGB((kMatchColour >> 16) & 0xFF, (kMatchColour >> 8) & 0xFF,
                               kMatchColour & 0xFF));
            SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
            for (const size_t at : m_model.Matches(index, m_marked)) {
                const std::wstring before = Wide(lines[row].substr(0, at));
                const std::wstring match = Wide(lines[row].substr(at, m_marked.size()));
                const int x = kMargin - m_left + int(before.size()) * m_charWidth;
                RECT box{x, y, x + int(match.size()) * m_charWidth, y + m_lineHeight};
                ExtTextOutW(dc, x, y, ETO_OPAQUE | ETO_CLIPPED, &box, match.c_str(),
                            UINT(match.size()), advances.data());
            }
        }
        if (index == cursor && GetFocus() == m_hwnd) DrawFocusRect(dc, &band);
    }
    if (y < c.bottom) {
        RECT rest{0, y, c.right, c.bottom};
        FillRect(dc, &rest, GetSysColorBrush(COLOR_WINDOW));
    }
    // With the keyboard and no line chosen, the pane itself shows that it has it.
    if (GetFocus() == m_hwnd && cursor >= m_top + lines.size()) {
        RECT mark = c;
        InflateRect(&mark, -1, -1);
        DrawFocusRect(dc, &mark);
    }
    SelectObject(dc, old);
    EndPaint(m_hwnd, &ps);
}

}  // namespace tarnwell
