#include "data_logger_dialog_win32.h"

#include <commdlg.h>
#include <dbt.h>
#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <vector>

#include "dialog_layout.h"
#include "live_view_win32.h"
#include "port_options_resource.h"
#include "port_options_win32.h"
#include "promotion_panel.h"
#include "resource.h"
#include "wide_text.h"

namespace tarnwell {

using namespace res;
namespace fs = std::filesystem;

namespace {

constexpr UINT_PTR kRetryQuitTimer = 1;
// Asks the quit question once the stop under way has ended.
constexpr UINT_PTR kQuitAfterStopTimer = 2;
// Opens the live view left open last time, once the window is on the screen.
constexpr UINT kOpenLiveView = WM_APP + 1;
constexpr UINT kLiveViewCommand = 1;

std::wstring DialogItemText(HWND item) {
    const int n = GetWindowTextLengthW(item);
    std::wstring text(static_cast<size_t>(n) + 1, L'\0');
    text.resize(static_cast<size_t>(GetWindowTextW(item, text.data(), n + 1)));
    return text;
}

// A key pressed without Shift, Ctrl or Alt.
bool IsPlainKey(const MSG& msg, WPARAM key) {
    return msg.message == WM_KEYDOWN && msg.wParam == key && GetKeyState(VK_SHIFT) >= 0 &&
           GetKeyState(VK_CONTROL) >= 0 && GetKeyState(VK_MENU) >= 0;
}

// The menu key, or Shift+F10 (a system key: F10 alone goes to the menu bar).
bool IsMenuKey(const MSG& msg) {
    if (msg.message != WM_KEYDOWN && msg.message != WM_SYSKEYDOWN) return false;
    return msg.wParam == VK_APPS || (msg.wParam == VK_F10 && GetKeyState(VK_SHIFT) < 0);
}

// `source` at `width` x `height`: each pixel the average of the source's over
// the area it covers, so that the artwork shrinks without losing its lines.
HBITMAP ScaledBitmap(HBITMAP source, int width, int height) {
    BITMAP from{};
    if (!GetObjectW(source, sizeof from, &from) || from.bmWidth <= 0 || from.bmHeight <= 0 ||
        width <= 0 || height <= 0)
        return nullptr;
    const int sw = from.bmWidth, sh = from.bmHeight;
    BITMAPINFO info{};
    info.bmiHeader = {sizeof info.bmiHeader, sw, -sh, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    std::vector<uint32_t> in(static_cast<size_t>(sw) * static_cast<size_t>(sh));
    HDC screen = GetDC(nullptr);
    const int rows =
        GetDIBits(screen, source, 0, static_cast<UINT>(sh), in.data(), &info, DIB_RGB_COLORS);
    ReleaseDC(nullptr, screen);
    if (rows != sh) return nullptr;
    // 24 bits, as the resource has them: a 32-bit bitmap would be read for its alpha.
    info.bmiHeader = {sizeof info.bmiHeader, width, -height, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
    uint8_t* out = nullptr;
    HBITMAP scaled = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS,
                                      reinterpret_cast<void**>(&out), nullptr, 0);
    if (!scaled) return nullptr;
    const size_t stride = (static_cast<size_t>(width) * 3 + 3) & ~size_t{3};
    const double fx = double(sw) / width, fy = double(sh) / height;
    for (int y = 0; y < height; ++y) {
        const double y0 = y * fy, y1 = (y + 1) * fy;
        for (int x = 0; x < width; ++x) {
            const double x0 = x * fx, x1 = (x + 1) * fx;
            double sum[3] = {0, 0, 0}, area = 0;
            for (int sy = int(y0); sy < std::min(sh, int(std::ceil(y1))); ++sy) {
                const double wy = std::min<double>(sy + 1, y1) - std::max<double>(sy, y0);
                for (int sx = int(x0); sx < std::min(sw, int(std::ceil(x1))); ++sx) {
                    const double w = wy * (std::min<double>(sx + 1, x1) - std::max<double>(sx, x0));
                    const uint32_t p = in[static_cast<size_t>(sy) * sw + sx];
                    for (int c = 0; c < 3; ++c) sum[c] += w * ((p >> (8 * c)) & 0xFF);
                    area += w;
                }
            }
            uint8_t* at = out + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 3;
            for (int c = 0; c < 3; ++c) at[c] = static_cast<uint8_t>(sum[c] / area + 0.5);
        }
    }
    GdiFlush();
    return scaled;
}

// F1 opens the manual, wherever the focus is.
bool IsHelpKey(const MSG& msg) {
    return IsPlainKey(msg, VK_F1);
}

}  // namespace

DataLoggerDialog::DataLoggerDialog(const DiscoveryRoots& roots) : m_logic(*this, *this, roots) {
    m_icon = static_cast<HICON>(
        LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON,
                   GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), 0));
    m_smallIcon = static_cast<HICON>(
        LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON,
                   GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
}

DataLoggerDialog::~DataLoggerDialog() {
    // Loggers still here (a window closed by other means, as in tests) are
    // stopped while the window they post to still exists.
    m_logic.ReleaseLoggers();
    m_liveView.reset();
    if (m_hwnd) DestroyWindow(m_hwnd);
    for (HBITMAP picture : m_pictures) DeleteObject(picture);
    if (m_rowImages) ImageList_Destroy(m_rowImages);
    if (m_icon) DestroyIcon(m_icon);
    if (m_smallIcon) DestroyIcon(m_smallIcon);
}

bool DataLoggerDialog::Create() {
    if (m_hwnd) return true;
    m_hwnd =
        CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_DATALOGGER_DIALOG),
                           nullptr, &DataLoggerDialog::DialogProc, reinterpret_cast<LPARAM>(this));
    return m_hwnd != nullptr;
}

void DataLoggerDialog::DoModal() {
    if (!Create()) return;  // no template: the run ends at once
    MSG msg;
    while (!m_ended) {
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got <= 0) {
            if (got == 0) PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        Pump(msg);
    }
    DestroyWindow(m_hwnd);
    m_hwnd = nullptr;
}

void DataLoggerDialog::Pump(MSG& msg) {
    const bool inDialog = m_hwnd && (msg.hwnd == m_hwnd || IsChild(m_hwnd, msg.hwnd));
    if (inDialog && IsHelpKey(msg)) {
        SendMessageW(m_hwnd, WM_COMMAND, ID_HELP, 0);
        return;
    }
    if (m_liveView && m_liveView->PreTranslate(msg)) return;
    if (inDialog && m_liveView && IsPlainKey(msg, VK_F2)) {
        m_liveView->Toggle();
        return;
    }
    if (inDialog && IsPlainKey(msg, VK_F3)) {
        SendMessageW(m_hwnd, WM_COMMAND, IDM_PORT_OPTIONS, 0);
        return;
    }
    // The port list's menu comes from the key itself, and the release of the
    // menu key is kept from the list, whose default handling would open it again.
    if (m_hwnd && msg.hwnd == Item(IDC_PORTLIST)) {
        if (IsMenuKey(msg)) {
            ShowRowMenu(std::nullopt);
            return;
        }
        if (msg.message == WM_KEYUP && msg.wParam == VK_APPS) return;
    }
    if (m_hwnd && IsDialogMessageW(m_hwnd, &msg)) return;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
}

void DataLoggerDialog::PostMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    ::PostMessageW(m_hwnd, message, wParam, lParam);
}

// While a stop waits for its worker: everything queued for the window thread,
// as the modal run would handle it. A quit request is left for the run.
void DataLoggerDialog::DispatchMessages() {
    ++m_stopDispatches;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        Pump(msg);
    }
    --m_stopDispatches;
}

INT_PTR CALLBACK DataLoggerDialog::DialogProc(HWND hwnd, UINT message, WPARAM wParam,
                                              LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
        auto* self = reinterpret_cast<DataLoggerDialog*>(lParam);
        self->m_hwnd = hwnd;
        self->OnInitDialog();
        return TRUE;  // the first control in tab order, the port list, takes the focus
    }
    auto* self = reinterpret_cast<DataLoggerDialog*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    return self ? self->Handle(message, wParam, lParam) : FALSE;
}

INT_PTR DataLoggerDialog::Result(LRESULT result) {
    SetWindowLongPtrW(m_hwnd, DWLP_MSGRESULT, result);
    return TRUE;
}

// The event table: each message and notification to its handler, in one place.
INT_PTR DataLoggerDialog::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_PAINT:
            if (!IsIconic(m_hwnd)) return FALSE;
            OnPaint();
            return TRUE;
        case WM_QUERYDRAGICON:
            return reinterpret_cast<INT_PTR>(m_icon);
        case WM_COMMAND:
            OnCommand(LOWORD(wParam), HIWORD(wParam));
            return TRUE;
        case WM_NOTIFY:
            return OnNotify(*reinterpret_cast<const NMHDR*>(lParam));
        case WM_CONTEXTMENU:
            // A click on the list that NM_RCLICK did not take; the keys have
            // opened the menu already (Pump).
            if (reinterpret_cast<HWND>(wParam) != Item(IDC_PORTLIST) || lParam == -1) return FALSE;
            ShowRowMenu(POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
            return TRUE;
        case WM_PORT_DATA:
            m_logic.OnPortData();
            if (m_liveView) m_liveView->OnPortData();
            return Result(0);
        case kOpenLiveView:
            if (m_liveView) m_liveView->Open();
            return Result(0);
        case WM_PORT_STATUS:
            m_logic.OnPortStatus(static_cast<uintptr_t>(wParam), static_cast<intptr_t>(lParam));
            return Result(0);
        case WM_TIMER:
            if (wParam == kQuitAfterStopTimer) {
                if (m_stopDispatches > 0) return TRUE;  // the stop still waits
                KillTimer(m_hwnd, kQuitAfterStopTimer);
                m_logic.ConfirmQuit();
                return TRUE;
            }
            if (wParam != kRetryQuitTimer) return FALSE;
            KillTimer(m_hwnd, kRetryQuitTimer);
            m_logic.QuitWithoutAsking();
            return TRUE;
        case WM_DEVICECHANGE:
            // A port arrived or went: the system tells every top-level window.
            if (wParam == DBT_DEVNODES_CHANGED || wParam == DBT_DEVICEARRIVAL ||
                wParam == DBT_DEVICEREMOVECOMPLETE)
                m_logic.OnPortsChanged();
            return TRUE;
        case WM_SYSCOMMAND:
            // After another program renamed the logs, as SIGUSR1 does on Linux.
            if ((wParam & 0xFFF0) != IDM_REOPENLOGS) return FALSE;
            for (const auto& logger : m_logic.Loggers())
                if (logger) logger->RequestReopen();
            return TRUE;
        case WM_QUERYENDSESSION:
            return Result(TRUE);  // nothing to ask: the end saves everything
        case WM_ENDSESSION:
            // The session ends when this returns: save and stop now, as "Yes" does.
            if (wParam) m_logic.EndSession();
            return Result(0);
    }
    return FALSE;
}

void DataLoggerDialog::OnCommand(int id, int code) {
    switch (id) {
        case IDOK: {  // Enter while no push button has the focus
            // Enter in the baud field confirms a typed rate; it never starts or
            // stops logging there.
            HWND focus = GetFocus();
            const bool inBaud =
                focus && (focus == Item(IDC_BAUDRATE) || IsChild(Item(IDC_BAUDRATE), focus));
            m_logic.OnEnter(inBaud ? IDC_BAUDRATE : (focus ? GetDlgCtrlID(focus) : 0));
            break;
        }
        case IDCANCEL:  // Esc, the close box, the system menu's Close, Alt+F4
            // Asked during a stop, the question waits for the stop's end (at
            // most a second) instead of being dropped.
            if (m_stopDispatches > 0)
                SetTimer(m_hwnd, kQuitAfterStopTimer, 50, nullptr);
            else
                m_logic.ConfirmQuit();
            break;
        case IDC_BROWSE:
            if (code == BN_CLICKED) m_logic.BrowseOutputFile();
            break;
        case IDC_STARTSTOP:
            if (code == BN_CLICKED) m_logic.ToggleLogging();
            break;
        case IDM_PORT_OPTIONS:
            OpenPortOptions();
            break;
        case IDC_HELPBUTTON:
        case ID_HELP:
            m_logic.OpenHelp();
            break;
        case IDC_APPEND:
            if (code == BN_CLICKED) m_logic.OnAppendChange();
            break;
        case IDC_BAUDRATE:
            if (code == CBN_SELCHANGE) m_logic.OnBaudRateChange();
            if (code == CBN_KILLFOCUS) m_logic.OnBaudFieldLeft();
            break;
        case IDC_DATABITS:
            if (code == CBN_SELCHANGE) m_logic.OnDataBitsChange();
            break;
        case IDC_PARITY:
            if (code == CBN_SELCHANGE) m_logic.OnParityChange();
            break;
        case IDC_STOPBITS:
            if (code == CBN_SELCHANGE) m_logic.OnStopBitsChange();
            break;
        case IDC_FLOWCONTROL:
            if (code == CBN_SELCHANGE) m_logic.OnFlowControlChange();
            break;
        case IDC_FILENAME:
            if (code == EN_CHANGE) m_logic.OnFileNameChange();
            break;
        case IDC_HIDE:
            if (code == BN_CLICKED) OnHide();
            break;
    }
}

INT_PTR DataLoggerDialog::OnNotify(const NMHDR& header) {
    if (header.hwndFrom == m_tips && header.code == TTN_GETDISPINFOW) {
        reinterpret_cast<NMTTDISPINFOW&>(const_cast<NMHDR&>(header)).lpszText = m_tipText.data();
        return TRUE;
    }
    if (header.idFrom != IDC_PORTLIST) return FALSE;
    if (header.code == NM_RCLICK) {
        // The list has already made the clicked row the shown one.
        POINT at;
        GetCursorPos(&at);
        ShowRowMenu(at);
        return Result(TRUE);  // handled: no WM_CONTEXTMENU as well
    }
    if (header.code == LVN_ITEMCHANGED) {
        m_logic.OnPortListItemChanged(reinterpret_cast<const NMLISTVIEW&>(header).iItem);
        if (m_liveView) m_liveView->OnShownPortChanged();
        return FALSE;
    }
    if (header.code == NM_CUSTOMDRAW) {
        // Rows of ports that are not logging are grey; the colour follows the
        // logging flag at every repaint, not the row's state text.
        auto& draw = const_cast<NMLVCUSTOMDRAW&>(reinterpret_cast<const NMLVCUSTOMDRAW&>(header));
        if (draw.nmcd.dwDrawStage == CDDS_PREPAINT) return Result(CDRF_NOTIFYITEMDRAW);
        if (draw.nmcd.dwDrawStage == CDDS_ITEMPREPAINT) {
            if (!m_logic.RowLogging(static_cast<int>(draw.nmcd.dwItemSpec)))
                draw.clrText = RGB(0x80, 0x80, 0x80);
            return Result(CDRF_DODEFAULT);
        }
    }
    return FALSE;
}

// The row's menu, at `at` (screen), or below the shown row when the keyboard
// asked for it.
void DataLoggerDialog::ShowRowMenu(std::optional<POINT> at) {
    HWND list = Item(IDC_PORTLIST);
    if (ListView_GetItemCount(list) == 0) return;
    if (!at) {
        RECT row{};
        const int shown = m_logic.SelectedIndex();
        if (!ListView_GetItemRect(list, shown, &row, LVIR_LABEL)) GetClientRect(list, &row);
        POINT below{row.left, row.bottom};
        ClientToScreen(list, &below);
        at = below;
    }
    HMENU menu = CreatePopupMenu();
    // What the button does for the port now shown, as Enter does it; its
    // command is the button's click.
    const std::wstring toggle =
        L"&" + DialogItemText(Item(IDC_STARTSTOP)) + L"\t" + Widen(kStartStopKey);
    AppendMenuW(menu, MF_STRING | (IsWindowEnabled(Item(IDC_STARTSTOP)) ? 0 : MF_GRAYED),
                IDC_STARTSTOP, toggle.c_str());
    if (m_liveView)
        AppendMenuW(menu, MF_STRING, kLiveViewCommand,
                    m_liveView->IsOpen() ? L"Close live &view\tF2" : L"Live &view\tF2");
    const std::wstring entry = Widen(std::string(kPortOptionsCommand) + "\t" + kPortOptionsKey);
    AppendMenuW(menu, MF_STRING, IDM_PORT_OPTIONS, entry.c_str());
    const UINT chosen = static_cast<UINT>(TrackPopupMenu(
        menu, TPM_LEFTALIGN | TPM_TOPALIGN | TPM_RIGHTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY, at->x,
        at->y, 0, m_hwnd, nullptr));
    DestroyMenu(menu);
    // The live view's entry is no dialog command (its id is IDOK's), so it is
    // acted on here rather than sent on.
    if (chosen == kLiveViewCommand)
        m_liveView->Toggle();
    else if (chosen)
        SendMessageW(m_hwnd, WM_COMMAND, chosen, 0);
}

void DataLoggerDialog::OpenPortOptions() {
    m_logic.EditPortOptions([this](const std::string& portName, PortOptions& options) {
        return AskPortOptions(m_hwnd, portName, options);
    });
}

void DataLoggerDialog::OnInitDialog() {
    m_logic.DoDataExchange(true);
    SendMessageW(m_hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_icon));
    SendMessageW(m_hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_smallIcon));

    HWND list = Item(IDC_PORTLIST);
    m_rowImages = ImageList_Create(16, 16, ILC_COLOR24 | ILC_MASK, 1, 1);
    ImageList_ReplaceIcon(m_rowImages, -1, m_smallIcon);
    ListView_SetExtendedListViewStyleEx(list, 0, LVS_EX_FULLROWSELECT);
    ListView_SetImageList(list, m_rowImages, LVSIL_SMALL);

    m_makerLink.Attach(m_hwnd, IDC_MAKERLINK);
    m_productTitle.Attach(m_hwnd, IDC_PRODUCTTITLE);
    m_readMore.Attach(m_hwnd, IDC_READMORE);
    HCURSOR hand = LoadCursorW(nullptr, IDC_HAND);
    SetUpMakerLink(m_makerLink, hand);

    RECT client;
    GetClientRect(list, &client);
    LVCOLUMNW column{};
    column.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT;
    column.fmt = LVCFMT_LEFT;
    column.cx = PortListColumnWidth(client.right);
    wchar_t heading[] = L"";
    column.pszText = heading;
    ListView_InsertColumn(list, 0, &column);
    ListView_InsertColumn(list, 1, &column);

    HMENU system = GetSystemMenu(m_hwnd, FALSE);
    AppendMenuW(system, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(system, MF_STRING, IDM_REOPENLOGS, Widen(kReopenLogsItem).c_str());

    FitPictures();
    CreateTips();
    CentreOnWorkArea();
    m_logic.FillChoiceLists();
    m_logic.BuildPortList();
    SetUpPromotionPanel(
        m_productTitle,
        [this](const std::string& text) {
            SetDlgItemTextW(m_hwnd, IDC_PRODUCTTEXT, Widen(text).c_str());
        },
        m_readMore, hand);
    m_liveView = std::make_unique<LiveView>(
        [this]() -> PortLogger* {
            const int i = m_logic.SelectedIndex();
            const auto& loggers = m_logic.Loggers();
            return i >= 0 && size_t(i) < loggers.size() ? loggers[size_t(i)].get() : nullptr;
        },
        m_hwnd);
    if (LoadLiveViewState().open) ::PostMessageW(m_hwnd, kOpenLiveView, 0, 0);
}

// The template has no position of its own: the window opens in the middle of
// the desktop's free area, on the monitor it was created on.
void DataLoggerDialog::CentreOnWorkArea() {
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    RECT r;
    if (!GetMonitorInfoW(MonitorFromWindow(m_hwnd, MONITOR_DEFAULTTOPRIMARY), &monitor) ||
        !GetWindowRect(m_hwnd, &r))
        return;
    const RECT& area = monitor.rcWork;
    const LONG x = area.left + std::max(0L, (area.right - area.left - (r.right - r.left)) / 2);
    const LONG y = area.top + std::max(0L, (area.bottom - area.top - (r.bottom - r.top)) / 2);
    SetWindowPos(m_hwnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// The dialog manager shows a picture's bitmap at the bitmap's own size, which
// is the template's rectangle at one font and resolution only: each is drawn
// again at its rectangle's size in this window. A picture is known by where
// the template puts it.
void DataLoggerDialog::FitPictures() {
    for (HWND child = GetWindow(m_hwnd, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        if ((GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) != SS_BITMAP) continue;
        RECT at;
        GetWindowRect(child, &at);
        MapWindowPoints(nullptr, m_hwnd, reinterpret_cast<POINT*>(&at), 2);
        for (const DialogItem& item : kDialogItems) {
            // The position and the size, each converted on its own, as the
            // dialog manager converts them.
            RECT place{item.x, item.y, item.cx, item.cy};
            MapDialogRect(m_hwnd, &place);
            if (item.kind != ItemKind::Picture || place.left != at.left || place.top != at.top)
                continue;
            auto* shown =
                reinterpret_cast<HBITMAP>(SendMessageW(child, STM_GETIMAGE, IMAGE_BITMAP, 0));
            if (HBITMAP fitted = shown ? ScaledBitmap(shown, place.right, place.bottom) : nullptr) {
                m_pictures.push_back(fitted);
                if (auto* old = reinterpret_cast<HBITMAP>(SendMessageW(
                        child, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(fitted))))
                    DeleteObject(old);
            }
            break;
        }
    }
}

// Minimised: the icon, centred.
void DataLoggerDialog::OnPaint() {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(m_hwnd, &ps);
    SendMessageW(m_hwnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    RECT r;
    GetClientRect(m_hwnd, &r);
    DrawIcon(dc, (r.right - GetSystemMetrics(SM_CXICON) + 1) / 2,
             (r.bottom - GetSystemMetrics(SM_CYICON) + 1) / 2, m_icon);
    EndPaint(m_hwnd, &ps);
}

// Every press takes another strip off the bottom; nothing gives it back.
void DataLoggerDialog::OnHide() {
    RECT r;
    GetWindowRect(m_hwnd, &r);
    SetWindowPos(m_hwnd, HWND_TOP, 0, 0, r.right - r.left,
                 std::max(0L, r.bottom - r.top - kHidePixels), SWP_NOMOVE);
}

std::string DataLoggerDialog::ControlText(int id) const {
    return Narrow(DialogItemText(Item(id)));
}

void DataLoggerDialog::SetControlText(int id, const std::string& text) {
    SetDlgItemTextW(m_hwnd, id, Widen(text).c_str());
    if (id == IDC_STATUS) ShowStatusTip();
}

// One tooltip control: the status line shows its whole text and what to do on
// hover (the line itself ends in "..." where it is cut), the baud field
// says why a typed rate was refused, below the field, and the flow list what
// software flow control takes out of the data.
void DataLoggerDialog::CreateTips() {
    m_tips = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                             WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP, CW_USEDEFAULT, CW_USEDEFAULT,
                             CW_USEDEFAULT, CW_USEDEFAULT, m_hwnd, nullptr,
                             GetModuleHandleW(nullptr), nullptr);
    SendMessageW(m_tips, TTM_SETMAXTIPWIDTH, 0, 400);
    HWND status = Item(IDC_STATUS);
    // A static takes the mouse only with the notify style.
    SetWindowLongPtrW(status, GWL_STYLE,
                      GetWindowLongPtrW(status, GWL_STYLE) | SS_NOTIFY | SS_ENDELLIPSIS);
    TOOLINFOW hover{};
    hover.cbSize = sizeof hover;
    hover.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    hover.hwnd = m_hwnd;
    hover.uId = reinterpret_cast<UINT_PTR>(status);
    hover.lpszText = LPSTR_TEXTCALLBACKW;
    SendMessageW(m_tips, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&hover));
    TOOLINFOW refusal{};
    refusal.cbSize = sizeof refusal;
    refusal.uFlags = TTF_IDISHWND | TTF_TRACK | TTF_ABSOLUTE;
    refusal.hwnd = m_hwnd;
    refusal.uId = reinterpret_cast<UINT_PTR>(Item(IDC_BAUDRATE));
    refusal.lpszText = const_cast<wchar_t*>(L"");
    SendMessageW(m_tips, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&refusal));
    std::wstring flowHover = Widen(kFlowControlHover);  // the tooltip keeps a copy
    TOOLINFOW flow{};
    flow.cbSize = sizeof flow;
    flow.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    flow.hwnd = m_hwnd;
    flow.uId = reinterpret_cast<UINT_PTR>(Item(IDC_FLOWCONTROL));
    flow.lpszText = flowHover.data();
    SendMessageW(m_tips, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&flow));
}

void DataLoggerDialog::ShowStatusTip() {
    m_tipText = DialogItemText(Item(IDC_STATUS));
    if (!m_statusDetail.empty()) m_tipText += L"\n\n" + m_statusDetail;
}

void DataLoggerDialog::SetStatusDetail(const std::string& detail) {
    m_statusDetail = Widen(detail);
    ShowStatusTip();
}

void DataLoggerDialog::MarkFieldInvalid(int id, const std::string& why) {
    if (!m_tips) return;
    TOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    tool.hwnd = m_hwnd;
    tool.uId = reinterpret_cast<UINT_PTR>(Item(id));
    if (why.empty()) {
        SendMessageW(m_tips, TTM_TRACKACTIVATE, FALSE, reinterpret_cast<LPARAM>(&tool));
        return;
    }
    std::wstring text = Widen(why);
    tool.lpszText = text.data();
    SendMessageW(m_tips, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
    RECT field;
    GetWindowRect(Item(id), &field);
    SendMessageW(m_tips, TTM_TRACKPOSITION, 0, MAKELPARAM(field.left, field.bottom));
    SendMessageW(m_tips, TTM_TRACKACTIVATE, TRUE, reinterpret_cast<LPARAM>(&tool));
    // The refused text is selected, ready to be typed over.
    SendDlgItemMessageW(m_hwnd, id, CB_SETEDITSEL, 0, MAKELPARAM(0, -1));
    MessageBeep(MB_ICONWARNING);
}

void DataLoggerDialog::EnableControl(int id, bool enabled) {
    HWND item = Item(id);
    HWND focus = GetFocus();
    // A disabled control that keeps the focus takes every key with it (Esc,
    // Tab and Enter do nothing until a click): the focus moves on first, to
    // Start/Stop, or to the port list when that is the one disabled.
    if (!enabled && focus && (focus == item || IsChild(item, focus))) {
        HWND next = Item(IDC_STARTSTOP);
        if (next == item || !IsWindowEnabled(next)) next = Item(IDC_PORTLIST);
        SendMessageW(m_hwnd, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(next), TRUE);
    }
    EnableWindow(item, enabled);
}

bool DataLoggerDialog::IsChecked(int id) const {
    return IsDlgButtonChecked(m_hwnd, id) == BST_CHECKED;
}

void DataLoggerDialog::SetChecked(int id, bool checked) {
    CheckDlgButton(m_hwnd, id, checked ? BST_CHECKED : BST_UNCHECKED);
}

void DataLoggerDialog::ShowTextEnd(int id) {
    const WPARAM end = static_cast<WPARAM>(GetWindowTextLengthW(Item(id)));
    SendDlgItemMessageW(m_hwnd, id, EM_SETSEL, end, static_cast<LPARAM>(end));
    SendDlgItemMessageW(m_hwnd, id, EM_SCROLLCARET, 0, 0);
}

void DataLoggerDialog::AddListEntry(int id, const char* text) {
    SendDlgItemMessageW(m_hwnd, id, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Widen(text).c_str()));
}

int DataLoggerDialog::ListEntryCount(int id) const {
    return static_cast<int>(SendDlgItemMessageW(m_hwnd, id, CB_GETCOUNT, 0, 0));
}

int DataLoggerDialog::ListSelection(int id) const {
    const LRESULT p = SendDlgItemMessageW(m_hwnd, id, CB_GETCURSEL, 0, 0);
    return p == CB_ERR ? -1 : static_cast<int>(p);
}

void DataLoggerDialog::SelectListEntry(int id, int index) {
    SendDlgItemMessageW(m_hwnd, id, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

std::string DataLoggerDialog::ListEntryText(int id, int index) const {
    const LRESULT n =
        SendDlgItemMessageW(m_hwnd, id, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0);
    if (n == CB_ERR) return {};
    std::wstring text(static_cast<size_t>(n) + 1, L'\0');
    SendDlgItemMessageW(m_hwnd, id, CB_GETLBTEXT, static_cast<WPARAM>(index),
                        reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<size_t>(n));
    return Narrow(text);
}

void DataLoggerDialog::SetListEditText(int id, const std::string& text) {
    SetControlText(id, text);
}

// Windows port names are short and whole in the list; the system has no console
// among its serial ports.
int DataLoggerDialog::AddRow(const std::string& portName, const std::string&, bool) {
    HWND list = Item(IDC_PORTLIST);
    std::wstring name = Widen(portName);
    LVITEMW item{};
    item.mask = LVIF_TEXT | LVIF_IMAGE;
    item.iItem = ListView_GetItemCount(list);
    item.pszText = name.data();
    item.iImage = 0;
    return ListView_InsertItem(list, &item);
}

void DataLoggerDialog::SetRowPort(int row, const std::string& portName, const std::string&, bool) {
    std::wstring name = Widen(portName);
    ListView_SetItemText(Item(IDC_PORTLIST), row, 0, name.data());
}

int DataLoggerDialog::RowCount() const {
    return ListView_GetItemCount(Item(IDC_PORTLIST));
}

void DataLoggerDialog::SetRowState(int row, const char* text) {
    std::wstring state = Widen(text);
    ListView_SetItemText(Item(IDC_PORTLIST), row, 1, state.data());
}

void DataLoggerDialog::RedrawRow(int row) {
    HWND list = Item(IDC_PORTLIST);
    ListView_RedrawItems(list, row, row);
    InvalidateRect(list, nullptr, TRUE);
    UpdateWindow(list);
}

bool DataLoggerDialog::AskToQuit() {
    return MessageBoxW(m_hwnd, Widen(kQuitQuestion).c_str(), Widen(kQuitCaption).c_str(),
                       MB_YESNO | MB_ICONQUESTION) == IDYES;
}

bool DataLoggerDialog::AskToStartConsole(const std::string& question) {
    return MessageBoxW(m_hwnd, Widen(question).c_str(), Widen(kQuitCaption).c_str(),
                       MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES;
}

std::optional<std::string> DataLoggerDialog::AskForOutputFile(const std::string& start,
                                                              bool confirmOverwrite) {
    // Long paths fit. The dialog opens with the current file's name, ready to
    // be kept, changed or typed over.
    std::vector<wchar_t> path(32768, L'\0');
    const std::wstring name = fs::path(DialogItemText(Item(IDC_FILENAME))).filename().wstring();
    std::copy_n(name.begin(), std::min(name.size(), path.size() - 1), path.begin());
    const std::wstring folder = Widen(start);
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = m_hwnd;
    // Pairs of a name and its pattern, each ended by a null, and a null after them.
    std::wstring filters;
    for (const FileFilter& f : OutputFileFilters()) {
        filters += Widen(std::string(f.name) + " (" + f.pattern + ")");
        filters += L'\0';
        filters += Widen(f.pattern);
        filters += L'\0';
    }
    filters += L'\0';
    const std::wstring extension = Widen(kOutputFileExtension);
    ofn.lpstrFilter = filters.c_str();
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = path.data();
    ofn.nMaxFile = static_cast<DWORD>(path.size());
    ofn.lpstrInitialDir = folder.empty() ? nullptr : folder.c_str();
    ofn.lpstrDefExt = extension.c_str();
    ofn.Flags = OFN_HIDEREADONLY | OFN_EXPLORER | OFN_ENABLESIZING | OFN_NOCHANGEDIR |
                (confirmOverwrite ? OFN_OVERWRITEPROMPT : 0);
    if (!GetSaveFileNameW(&ofn)) return std::nullopt;
    return Narrow(path.data());
}

void DataLoggerDialog::OpenDocument(const std::string& path) {
    const std::wstring file = Widen(path);
    const DWORD attributes = GetFileAttributesW(file.c_str());
    const bool present =
        attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
    // Above 32 is success; anything else, no handler included, shows nothing.
    if (present && reinterpret_cast<INT_PTR>(ShellExecuteW(m_hwnd, L"open", file.c_str(), nullptr,
                                                           nullptr, SW_SHOWNORMAL)) > 32)
        return;
    MessageBoxW(m_hwnd, Widen(ManualUnavailableText(path, present)).c_str(),
                Widen(kQuitCaption).c_str(), MB_OK | MB_ICONINFORMATION);
}

void DataLoggerDialog::EndDialog() {
    m_ended = true;
    ShowWindow(m_hwnd, SW_HIDE);
    ::PostMessageW(m_hwnd, WM_NULL, 0, 0);  // wakes the run
}

// The question and the save dialog are dialogs of this thread: ending them
// ends their own loops.
void DataLoggerDialog::CloseOpenDialogs() {
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND window, LPARAM self) -> BOOL {
            if (window != reinterpret_cast<DataLoggerDialog*>(self)->m_hwnd &&
                IsWindowVisible(window))
                ::EndDialog(window, IDCANCEL);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(this));
}

void DataLoggerDialog::RetryQuitSoon() {
    SetTimer(m_hwnd, kRetryQuitTimer, 50, nullptr);
}

}  // namespace tarnwell
