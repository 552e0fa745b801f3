// The port options dialog of the Win32 window under Wine, on a virtual
// display: opened by F3, by a right click on a row and by the menu key, driven
// with keys; what it changes reaches the port's logger at once and the
// prefix's registry at quit.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "data_logger_dialog_win32.h"
#include "host_pty.h"
#include "port_options_resource.h"
#include "resource.h"
#include "temp_dir.h"
#include "wide_text.h"

namespace tarnwell {
namespace {

using namespace test;
using namespace res;

constexpr const wchar_t* kStoreKey = L"Software\\Orvane\\Daxwell";

HostPty& Pty(int i) {
    static HostPty first, second;
    return i == 0 ? first : second;
}

std::string WindowText(HWND w) {
    const int n = GetWindowTextLengthW(w);
    std::wstring text(static_cast<size_t>(n) + 1, L'\0');
    text.resize(static_cast<size_t>(GetWindowTextW(w, text.data(), n + 1)));
    return Narrow(text);
}

std::optional<DWORD> StoredNumber(const std::string& port, const wchar_t* value) {
    DWORD data = 0, size = sizeof data;
    const std::wstring key = std::wstring(kStoreKey) + L"\\" + Widen(port);
    if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), value, RRF_RT_REG_DWORD, nullptr, &data,
                     &size) != ERROR_SUCCESS)
        return std::nullopt;
    return data;
}

std::optional<std::string> StoredText(const std::string& port, const wchar_t* value) {
    wchar_t data[256] = {};
    DWORD size = sizeof data;
    const std::wstring key = std::wstring(kStoreKey) + L"\\" + Widen(port);
    if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), value, RRF_RT_REG_SZ, nullptr, data, &size) !=
        ERROR_SUCCESS)
        return std::nullopt;
    return Narrow(data);
}

void StoreText(const std::string& port, const wchar_t* value, const wchar_t* text) {
    const std::wstring key = std::wstring(kStoreKey) + L"\\" + Widen(port);
    RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), value, REG_SZ, text,
                    static_cast<DWORD>((wcslen(text) + 1) * sizeof(wchar_t)));
}

void Store(const std::string& port, const wchar_t* value, DWORD number) {
    const std::wstring key = std::wstring(kStoreKey) + L"\\" + Widen(port);
    RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), value, REG_DWORD, &number, sizeof number);
}

// Alt and a letter, as the dialog manager sees it: to the control with that
// mnemonic, or the field after a caption with it.
void PostAlt(HWND to, char letter) {
    PostMessageW(to, WM_SYSCHAR, static_cast<WPARAM>(letter), 1 << 29);
}

void PostText(HWND to, const char* text) {
    for (const char* c = text; *c; ++c) PostMessageW(to, WM_CHAR, static_cast<WPARAM>(*c), 1);
}

void PostKey(HWND to, UINT vk) {
    PostMessageW(to, WM_KEYDOWN, vk, 1);
    PostMessageW(to, WM_KEYUP, vk, 0xC0000001);
}

// What runs inside the next modal loop (a menu, the options dialog, a
// question) once its window is there: found by a thread timer, which every
// modal loop dispatches.
struct Inside {
    std::function<HWND()> find;
    std::function<void(HWND)> then;
    bool done = false;
};
Inside* g_inside = nullptr;

void CALLBACK LookInside(HWND, UINT, UINT_PTR timer, DWORD) {
    if (!g_inside || g_inside->done) return;
    HWND w = g_inside->find();
    if (!w || !IsWindowVisible(w)) return;
    KillTimer(nullptr, timer);
    g_inside->done = true;
    g_inside->then(w);
}

struct Win32Options : ::testing::Test {
    std::unique_ptr<DataLoggerDialog> dlg;
    Inside inside[2];
    // What the options dialog showed when it opened.
    std::string caption, syncShown;
    bool indexShown = false;
    std::vector<int> tabOrder;

    void SetUp() override {
        INITCOMMONCONTROLSEX controls{sizeof controls, ICC_LISTVIEW_CLASSES | ICC_STANDARD_CLASSES};
        InitCommonControlsEx(&controls);
        RegDeleteTreeW(HKEY_CURRENT_USER, kStoreKey);
    }
    void TearDown() override {
        dlg.reset();
        g_inside = nullptr;
        RegDeleteTreeW(HKEY_CURRENT_USER, kStoreKey);
    }
    void Open() {
        dlg = std::make_unique<DataLoggerDialog>();
        ASSERT_TRUE(dlg->Create());
        Pump();
    }
    HWND Item(int id) { return GetDlgItem(dlg->Window(), id); }
    HWND List() { return Item(IDC_PORTLIST); }
    int RowOf(const std::string& port) {
        for (int i = 0; i < ListView_GetItemCount(List()); ++i) {
            wchar_t text[256] = {};
            ListView_GetItemText(List(), i, 0, text, 256);
            if (Narrow(text) == port) return i;
        }
        return -1;
    }
    PortLogger& Logger(int row) { return *dlg->Logic().Loggers()[static_cast<size_t>(row)]; }
    void Pump() {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) dlg->Pump(msg);
    }
    bool PumpUntil(const std::function<bool()>& done, DWORD ms = 30000) {
        const ULONGLONG end = GetTickCount64() + ms;
        while (!done()) {
            if (GetTickCount64() > end) return done();
            Pump();
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
        }
        return true;
    }
    void SelectRow(int row) {
        SetFocus(List());
        ListView_SetItemState(List(), row, LVIS_SELECTED | LVIS_FOCUSED,
                              LVIS_SELECTED | LVIS_FOCUSED);
        Pump();
    }
    // Runs `then` on the next window that `find` finds, from inside its loop;
    // a second step may follow (a menu, then the dialog it opens).
    void WhenShown(int step, std::function<HWND()> find, std::function<void(HWND)> then) {
        inside[step] = Inside{std::move(find), std::move(then)};
        g_inside = &inside[step];
        SetTimer(nullptr, 0, 20, LookInside);
    }
    static HWND FindOptions() {
        HWND found = nullptr;
        EnumThreadWindows(
            GetCurrentThreadId(),
            [](HWND w, LPARAM out) -> BOOL {
                if (WindowText(w).rfind("Port options - ", 0) == 0 && IsWindowVisible(w)) {
                    *reinterpret_cast<HWND*>(out) = w;
                    return FALSE;
                }
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&found));
        return found;
    }
    // Esc on the list and Yes to the question: the window ends, and saves.
    void QuitAnsweringYes() {
        WhenShown(
            0, [] { return FindWindowW(L"#32770", Widen(kQuitCaption).c_str()); },
            [](HWND box) { SendMessageW(GetDlgItem(box, IDYES), BM_CLICK, 0, 0); });
        SetFocus(List());
        PostKey(List(), VK_ESCAPE);
        ASSERT_TRUE(PumpUntil([&] { return dlg->Ended(); }));
    }
    // What a refused OK left: the field's text as the dialog opened, the
    // refusal, and the control that has the focus.
    struct Refusal {
        std::string shown, text;
        int focused = 0;
        COLORREF colour = 0;  // the text's, as the control paints it
    };
    // F3; in the dialog Alt+`key` (which selects the field's text, so typing
    // replaces it), `typed` into `field`, Tab and Enter; once OK has been
    // refused, what it says, then Esc.
    Refusal TypeAndBeRefused(int field, char key, const char* typed) {
        Refusal seen;
        WhenShown(0, &FindOptions, [&, field, key, typed](HWND options) {
            seen.shown = WindowText(GetDlgItem(options, field));
            HWND index = GetDlgItem(options, IDC_OPT_TIMEINDEX);
            PostAlt(index, key);
            PostText(GetDlgItem(options, field), typed);
            PostKey(index, VK_TAB);
            PostKey(index, VK_RETURN);
            WhenShown(
                1,
                [] {
                    HWND w = FindOptions();
                    return w && !WindowText(GetDlgItem(w, IDC_OPT_REFUSAL)).empty() ? w : nullptr;
                },
                [&](HWND w) {
                    HWND said = GetDlgItem(w, IDC_OPT_REFUSAL);
                    seen.text = WindowText(said);
                    HDC dc = GetDC(said);
                    SendMessageW(w, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc),
                                 reinterpret_cast<LPARAM>(said));
                    seen.colour = GetTextColor(dc);
                    ReleaseDC(said, dc);
                    seen.focused = GetDlgCtrlID(GetFocus());
                    PostKey(GetFocus(), VK_ESCAPE);
                });
        });
        SetFocus(List());
        PostKey(List(), VK_F3);
        EXPECT_TRUE(PumpUntil([&] { return inside[1].done && !FindOptions(); }));
        return seen;
    }
    // Answers the options dialog with keys: Space on the time index (it has
    // the focus), Alt+P to the interval list, arrows in it, then `close`.
    void AnswerOptions(int step, bool toggleIndex, int syncSteps, UINT close) {
        WhenShown(step, &FindOptions, [=, this](HWND options) {
            caption = WindowText(options);
            HWND index = GetDlgItem(options, IDC_OPT_TIMEINDEX);
            HWND sync = GetDlgItem(options, IDC_OPT_SYNC);
            indexShown = IsDlgButtonChecked(options, IDC_OPT_TIMEINDEX) == BST_CHECKED;
            wchar_t text[128] = {};
            SendMessageW(sync, CB_GETLBTEXT, SendMessageW(sync, CB_GETCURSEL, 0, 0),
                         reinterpret_cast<LPARAM>(text));
            syncShown = Narrow(text);
            EXPECT_EQ(GetFocus(), index);
            tabOrder.clear();
            HWND at = index;
            for (int i = 0; i < 9; ++i) {
                at = GetNextDlgTabItem(options, at, FALSE);
                tabOrder.push_back(GetDlgCtrlID(at));
            }
            if (toggleIndex) PostKey(index, VK_SPACE);
            PostMessageW(index, WM_SYSCHAR, 'p', 1 << 29);
            for (int i = 0; i < std::abs(syncSteps); ++i)
                PostKey(sync, syncSteps > 0 ? VK_DOWN : VK_UP);
            PostKey(sync, close);
        });
    }
};

TEST_F(Win32Options, F3ShowsTheStoredOptionsAndOkAppliesThemToTheLoggingPort) {
    const std::string port = Pty(0).Name();
    Store(port, L"timeindex", 0);
    Store(port, L"syncms", 250);
    TempDir dir;
    Open();
    const int row = RowOf(port);
    ASSERT_GE(row, 0);
    SelectRow(row);
    SetDlgItemTextW(dlg->Window(), IDC_FILENAME, Widen(dir.File("run.txt")).c_str());
    Pump();
    SendMessageW(Item(IDC_STARTSTOP), BM_CLICK, 0, 0);
    Pump();
    ASSERT_TRUE(Logger(row).IsOpen());
    ASSERT_EQ(Logger(row).SyncIntervalMs(), 250u);

    // The unusual stored interval is the list's last entry; four up is the
    // first, "At every block".
    AnswerOptions(0, true, -4, VK_RETURN);
    SetFocus(List());
    PostKey(List(), VK_F3);
    ASSERT_TRUE(PumpUntil([&] { return inside[0].done && !FindOptions(); }));
    Pump();
    EXPECT_EQ(caption, "Port options - " + port);
    EXPECT_FALSE(indexShown);
    EXPECT_EQ(syncShown, "Within 250 ms");
    EXPECT_EQ(tabOrder, (std::vector<int>{IDC_OPT_SYNC, IDC_OPT_FRAMEGAP, IDC_OPT_ROTATESIZE,
                                          IDC_OPT_DAILY, IDC_OPT_KEEPPARTS, IDC_OPT_KEEPSIZE, IDOK,
                                          IDCANCEL, IDC_OPT_TIMEINDEX}));
    EXPECT_EQ(Logger(row).SyncIntervalMs(), 0u) << "the running port takes it at once";
    EXPECT_TRUE(Logger(row).TimeIndexOn());
    EXPECT_TRUE(Logger(row).IsOpen());
    // Stored at once: a crash or a power cut before the quit keeps it.
    EXPECT_EQ(StoredNumber(port, L"syncms"), 0u);
    EXPECT_EQ(StoredNumber(port, L"timeindex"), 1u);

    // Esc leaves everything as it was.
    AnswerOptions(0, true, 2, VK_ESCAPE);
    PostKey(List(), VK_F3);
    ASSERT_TRUE(PumpUntil([&] { return inside[0].done && !FindOptions(); }));
    EXPECT_TRUE(indexShown);
    EXPECT_EQ(syncShown, "At every block");
    EXPECT_EQ(Logger(row).SyncIntervalMs(), 0u);
    EXPECT_TRUE(Logger(row).TimeIndexOn());

    // Quit, Yes: the store holds the choice.
    QuitAnsweringYes();
    EXPECT_EQ(StoredNumber(port, L"syncms"), 0u);
    EXPECT_EQ(StoredNumber(port, L"timeindex"), 1u);
}

// A right click on a row and the menu key both open the row's menu; its entry
// opens the options of that row's port.
TEST_F(Win32Options, TheRowMenuOpensTheOptionsOfItsPort) {
    Open();
    const int first = RowOf(Pty(0).Name()), second = RowOf(Pty(1).Name());
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    SelectRow(first);
    const auto chooseEntry = [this] {
        inside[1] = Inside{};
        WhenShown(
            0, [] { return FindWindowW(L"#32768", nullptr); },
            [this](HWND menu) {
                AnswerOptions(1, false, 2, VK_RETURN);
                PostMessageW(menu, WM_CHAR, 'p', 1);  // the entry's key
            });
    };

    chooseEntry();
    RECT r{};
    ListView_GetItemRect(List(), second, &r, LVIR_LABEL);
    const LPARAM at = MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    PostMessageW(List(), WM_RBUTTONDOWN, MK_RBUTTON, at);
    PostMessageW(List(), WM_RBUTTONUP, 0, at);
    ASSERT_TRUE(PumpUntil([&] { return inside[1].done && !FindOptions(); }));
    Pump();
    EXPECT_EQ(caption, "Port options - " + Pty(1).Name());
    EXPECT_EQ(dlg->Logic().SelectedIndex(), second);
    EXPECT_EQ(Logger(second).SyncIntervalMs(), kSyncOff) << "two down from within a second";
    EXPECT_EQ(Logger(first).SyncIntervalMs(), kDefaultSyncMs);

    // The menu key on the list, with the first port's row shown.
    SelectRow(first);
    ASSERT_EQ(dlg->Logic().SelectedIndex(), first);
    chooseEntry();
    PostKey(List(), VK_APPS);
    ASSERT_TRUE(PumpUntil([&] { return inside[1].done && !FindOptions(); }));
    EXPECT_EQ(caption, "Port options - " + Pty(0).Name());
    EXPECT_EQ(Logger(first).SyncIntervalMs(), kSyncOff);
}

// The rotation fields, reached by their keys: what is typed reaches the
// logger at OK; a field that is no amount keeps the dialog open on it and
// says why, and Esc then keeps what the port had. The registry has it at quit.
TEST_F(Win32Options, RotationTypedWithTheKeyboardReachesTheLoggerAndARefusalKeepsTheDialog) {
    const std::string port = Pty(0).Name();
    Open();
    const int row = RowOf(port);
    ASSERT_GE(row, 0);
    SelectRow(row);

    WhenShown(0, &FindOptions, [](HWND options) {
        HWND index = GetDlgItem(options, IDC_OPT_TIMEINDEX);
        PostAlt(index, 's');
        PostText(GetDlgItem(options, IDC_OPT_ROTATESIZE), "100");
        PostAlt(index, 'm');  // clicks "at midnight"
        PostAlt(index, 'k');
        PostText(GetDlgItem(options, IDC_OPT_KEEPPARTS), "30");
        PostAlt(index, 'o');
        PostText(GetDlgItem(options, IDC_OPT_KEEPSIZE), "1G");
        PostKey(GetDlgItem(options, IDC_OPT_KEEPSIZE), VK_RETURN);
    });
    SetFocus(List());
    PostKey(List(), VK_F3);
    ASSERT_TRUE(PumpUntil([&] { return inside[0].done && !FindOptions(); }));
    constexpr uint64_t M = uint64_t{1} << 20;
    EXPECT_EQ(Logger(row).Rotation(), (RotationPolicy{100 * M, true, 30, 1024 * M}));

    const Refusal refused = TypeAndBeRefused(IDC_OPT_ROTATESIZE, 's', "lots");
    EXPECT_EQ(refused.shown, "100");
    EXPECT_EQ(refused.text,
              "\"lots\" is no size: give megabytes (100), or 512k or 2G; leave it empty for no "
              "limit.");
    EXPECT_EQ(refused.colour, RGB(0x90, 0, 0)) << "red, as in the other window";
    EXPECT_EQ(refused.focused, IDC_OPT_ROTATESIZE);
    EXPECT_EQ(Logger(row).Rotation(), (RotationPolicy{100 * M, true, 30, 1024 * M}));

    QuitAnsweringYes();
    EXPECT_EQ(StoredNumber(port, L"rotatekb"), 102400u);
    EXPECT_EQ(StoredNumber(port, L"rotatedaily"), 1u);
    EXPECT_EQ(StoredNumber(port, L"keepparts"), 30u);
    EXPECT_EQ(StoredNumber(port, L"keepkb"), 1048576u);
}

// The frame gap, reached by its key: the stored one is shown in words, what
// is typed reaches the logging port at once, a text that is no gap keeps the
// dialog open on the field and says why. The registry has it at quit.
TEST_F(Win32Options, TheFrameGapTypedWithTheKeyboardReachesTheLoggingPort) {
    const std::string port = Pty(0).Name();
    StoreText(port, L"framegap", L"3.5chars");
    TempDir dir;
    Open();
    const int row = RowOf(port);
    ASSERT_GE(row, 0);
    SelectRow(row);
    SetDlgItemTextW(dlg->Window(), IDC_FILENAME, Widen(dir.File("frames.bin")).c_str());
    Pump();
    SendMessageW(Item(IDC_STARTSTOP), BM_CLICK, 0, 0);
    Pump();
    ASSERT_TRUE(Logger(row).IsOpen());
    ASSERT_EQ(Logger(row).Framing(), (FrameGap{FrameGap::Unit::Characters, 3500}));

    std::string shown;
    WhenShown(0, &FindOptions, [&](HWND options) {
        shown = WindowText(GetDlgItem(options, IDC_OPT_FRAMEGAP));
        HWND index = GetDlgItem(options, IDC_OPT_TIMEINDEX);
        PostAlt(index, 'g');  // selects the field's text, so typing replaces it
        PostText(GetDlgItem(options, IDC_OPT_FRAMEGAP), "20 ms");
        PostKey(GetDlgItem(options, IDC_OPT_FRAMEGAP), VK_RETURN);
    });
    SetFocus(List());
    PostKey(List(), VK_F3);
    ASSERT_TRUE(PumpUntil([&] { return inside[0].done && !FindOptions(); }));
    EXPECT_EQ(shown, "3.5 chars");
    EXPECT_EQ(Logger(row).Framing(), (FrameGap{FrameGap::Unit::Milliseconds, 20000}))
        << "the running port takes it at once";
    EXPECT_TRUE(Logger(row).IsOpen());

    const Refusal refused = TypeAndBeRefused(IDC_OPT_FRAMEGAP, 'g', "soon");
    EXPECT_EQ(refused.shown, "20 ms");
    EXPECT_EQ(refused.text,
              "\"soon\" is no gap: give character times (3.5 chars) or milliseconds (20 ms), or "
              "leave it empty for none.");
    EXPECT_EQ(refused.focused, IDC_OPT_FRAMEGAP);
    EXPECT_EQ(Logger(row).Framing(), (FrameGap{FrameGap::Unit::Milliseconds, 20000}));

    QuitAnsweringYes();
    EXPECT_EQ(StoredText(port, L"framegap"), "20ms");
}

// The template's Help button sits beside the options' command in the command
// table: each keeps its own. With no program for .html files, help says where
// the manual is.
TEST_F(Win32Options, TheHelpCommandStillOpensHelp) {
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Classes\\.html", nullptr, REG_SZ,
                    L"TarnwellNoSuchClass", 40);
    Open();
    bool optionsOpened = false;
    std::string said;
    WhenShown(
        0,
        [] {
            HWND w = FindOptions();
            return w ? w : FindWindowW(L"#32770", Widen(kQuitCaption).c_str());
        },
        [&](HWND w) {
            if (w == FindOptions()) {
                optionsOpened = true;
                PostKey(GetDlgItem(w, IDC_OPT_TIMEINDEX), VK_ESCAPE);
                return;
            }
            EnumChildWindows(
                w,
                [](HWND child, LPARAM out) -> BOOL {
                    *reinterpret_cast<std::string*>(out) += WindowText(child);
                    return TRUE;
                },
                reinterpret_cast<LPARAM>(&said));
            SendMessageW(GetDlgItem(w, IDOK), BM_CLICK, 0, 0);
        });
    SendMessageW(dlg->Window(), WM_COMMAND, MAKEWPARAM(IDC_HELPBUTTON, BN_CLICKED),
                 reinterpret_cast<LPARAM>(Item(IDC_HELPBUTTON)));
    EXPECT_TRUE(PumpUntil([&] { return inside[0].done; }));
    EXPECT_FALSE(optionsOpened);
    EXPECT_NE(said.find("data_logger.html"), std::string::npos) << said;
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Classes\\.html");
}

}  // namespace
}  // namespace tarnwell
