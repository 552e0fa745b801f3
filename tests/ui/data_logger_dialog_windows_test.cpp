// The real Win32 window under Wine, on a virtual display, driven through its
// controls with messages and keys, on COM ports that are pseudo-terminals of
// the test's own; the settings land in the prefix's real registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "byte_times.h"
#include "data_logger_dialog_win32.h"
#include "dialog_layout.h"
#include "host_pty.h"
#include "live_view_win32.h"
#include "random_bytes.h"
#include "resource.h"
#include "temp_dir.h"
#include "time_index.h"
#include "utf8_path.h"
#include "wide_text.h"

namespace tarnwell {
namespace {

using namespace test;
using namespace res;
namespace fs = std::filesystem;

constexpr const wchar_t* kStoreKey = L"Software\\Orvane\\Daxwell";
const std::wstring kViewKey = Widen(kLiveViewKey);

// The suite's two ports, shared by every test: the prefix lists exactly these.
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

std::string ClassOf(HWND w) {
    wchar_t name[64] = {};
    GetClassNameW(w, name, 64);
    return Narrow(name);
}

std::optional<DWORD> StoredNumber(const std::string& port, const wchar_t* value) {
    DWORD data = 0, size = sizeof data;
    const std::wstring key = std::wstring(kStoreKey) + L"\\" + Widen(port);
    if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), value, RRF_RT_REG_DWORD, nullptr, &data,
                     &size) != ERROR_SUCCESS)
        return std::nullopt;
    return data;
}

std::string StoredText(const std::string& port, const wchar_t* value) {
    wchar_t data[1024] = {};
    DWORD size = sizeof data;
    const std::wstring key = std::wstring(kStoreKey) + L"\\" + Widen(port);
    if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), value, RRF_RT_REG_SZ, nullptr, data, &size) !=
        ERROR_SUCCESS)
        return {};
    return Narrow(data);
}

void Store(const std::string& port, const wchar_t* value, DWORD number) {
    const std::wstring key = std::wstring(kStoreKey) + L"\\" + Widen(port);
    RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), value, REG_DWORD, &number, sizeof number);
}

void Store(const std::string& port, const wchar_t* value, const std::string& text) {
    const std::wstring key = std::wstring(kStoreKey) + L"\\" + Widen(port);
    const std::wstring wide = Widen(text);
    RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), value, REG_SZ, wide.c_str(),
                    static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
}

// Answers the next message box of this thread from inside its own loop.
struct Answer {
    int button = IDNO;
    std::string text;
    bool answered = false;
    std::function<void()> instead;  // runs instead of pressing a button
};
Answer* g_answer = nullptr;

BOOL CALLBACK CollectText(HWND child, LPARAM out) {
    if (ClassOf(child) == "Static") *reinterpret_cast<std::string*>(out) += WindowText(child);
    return TRUE;
}

void CALLBACK AnswerBox(HWND, UINT, UINT_PTR timer, DWORD) {
    HWND box = FindWindowW(L"#32770", Widen(kQuitCaption).c_str());
    if (!box || !g_answer || !IsWindowVisible(box)) return;
    KillTimer(nullptr, timer);
    g_answer->answered = true;
    g_answer->text = WindowText(box) + "|";
    EnumChildWindows(box, CollectText, reinterpret_cast<LPARAM>(&g_answer->text));
    if (g_answer->instead)
        g_answer->instead();
    else
        SendMessageW(GetDlgItem(box, g_answer->button), BM_CLICK, 0, 0);
}

struct Win32Window : ::testing::Test {
    TempDir dir;
    std::unique_ptr<DataLoggerDialog> dlg;
    Answer answer;

    void SetUp() override {
        INITCOMMONCONTROLSEX controls{sizeof controls, ICC_LISTVIEW_CLASSES | ICC_STANDARD_CLASSES};
        InitCommonControlsEx(&controls);
        RegDeleteTreeW(HKEY_CURRENT_USER, kStoreKey);
        RegDeleteTreeW(HKEY_CURRENT_USER, kViewKey.c_str());
        g_answer = &answer;
    }
    void TearDown() override {
        dlg.reset();
        g_answer = nullptr;
        RegDeleteTreeW(HKEY_CURRENT_USER, kStoreKey);
        RegDeleteTreeW(HKEY_CURRENT_USER, kViewKey.c_str());
    }

    // The prefix may list a port of the machine as well (Wine gives its own
    // serial device the first free COM name): the tests never start it, and
    // row 0, the shown port, must be one of the suite's.
    DataLoggerDialog& Open() {
        dlg = std::make_unique<DataLoggerDialog>();
        EXPECT_TRUE(dlg->Create());
        // On a loaded machine the rows may come a moment after the window.
        PumpUntil([&] { return !Cell(0, 0).empty(); }, 10000);
        const std::string first = Cell(0, 0);
        if (first != Pty(0).Name() && first != Pty(1).Name()) {
            ADD_FAILURE() << "row 0 is " << first << ", not a port of the test";
            std::abort();
        }
        return *dlg;
    }
    HostPty& PtyOf(int row) { return Cell(row, 0) == Pty(0).Name() ? Pty(0) : Pty(1); }
    HWND Item(int id) { return GetDlgItem(dlg->Window(), id); }
    std::string Text(int id) { return WindowText(Item(id)); }
    HWND List() { return Item(IDC_PORTLIST); }
    std::string Cell(int row, int column) {
        wchar_t text[512] = {};
        ListView_GetItemText(List(), row, column, text, 512);
        return Narrow(text);
    }
    std::string RowState(int row) { return Cell(row, 1); }
    int RowOf(const std::string& port) {
        for (int i = 0; i < ListView_GetItemCount(List()); ++i)
            if (Cell(i, 0) == port) return i;
        return -1;
    }
    PortLogger& Logger(int row) { return *dlg->Logic().Loggers()[static_cast<size_t>(row)]; }
    const PostingObserver& Row(int row) { return dlg->Logic().Row(static_cast<size_t>(row)); }

    // Everything queued for this thread, through the window's own run.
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
    // A key as the system queue delivers it to the focused control.
    void Key(UINT vk) {
        HWND focus = GetFocus();
        ::PostMessageW(focus ? focus : dlg->Window(), WM_KEYDOWN, vk, 1);
        ::PostMessageW(focus ? focus : dlg->Window(), WM_KEYUP, vk, 0xC0000001);
        Pump();
    }
    void Click(int id) { SendMessageW(Item(id), BM_CLICK, 0, 0); }
    // A key with Ctrl or Shift held, as the thread's keyboard state reports it.
    void KeyHolding(UINT modifier, UINT vk) {
        BYTE keys[256];
        GetKeyboardState(keys);
        keys[modifier] = 0x80;
        SetKeyboardState(keys);
        Key(vk);
        keys[modifier] = 0;
        SetKeyboardState(keys);
    }
    void CtrlKey(UINT vk) { KeyHolding(VK_CONTROL, vk); }
    void ShiftKey(UINT vk) { KeyHolding(VK_SHIFT, vk); }
    // Moves a list's selection with the keyboard, as a user would.
    void Choose(int id, int index) {
        SetFocus(Item(id));
        for (int guard = 0; guard < 20; ++guard) {
            const int at = static_cast<int>(SendMessageW(Item(id), CB_GETCURSEL, 0, 0));
            if (at == index) return;
            Key(at < index ? VK_DOWN : VK_UP);
        }
    }
    // Types the text into the file name field, as the user does.
    void SetFileName(const std::string& path) {
        SetFocus(Item(IDC_FILENAME));
        SendMessageW(Item(IDC_FILENAME), EM_SETSEL, 0, -1);
        SendMessageW(Item(IDC_FILENAME), EM_REPLACESEL, TRUE,
                     reinterpret_cast<LPARAM>(Widen(path).c_str()));
        Pump();
    }
    void SelectRow(int row) {
        ListView_SetItemState(List(), row, LVIS_SELECTED | LVIS_FOCUSED,
                              LVIS_SELECTED | LVIS_FOCUSED);
        Pump();
    }
    // Esc, answered from inside the question's loop.
    void Quit(int button) {
        answer = Answer{};
        answer.button = button;
        SetTimer(nullptr, 0, 20, AnswerBox);
        SetFocus(List());
        Key(VK_ESCAPE);
        EXPECT_TRUE(answer.answered);
    }
    // Where the dialog manager puts a control of the template: it converts the
    // position and the size, each on its own.
    RECT DluRect(int x, int y, int w, int h) {
        RECT r{x, y, w, h};
        MapDialogRect(dlg->Window(), &r);
        return RECT{r.left, r.top, r.left + r.right, r.top + r.bottom};
    }
    RECT ChildRect(HWND child) {
        RECT r;
        GetWindowRect(child, &r);
        MapWindowPoints(nullptr, dlg->Window(), reinterpret_cast<POINT*>(&r), 2);
        return r;
    }
};

std::string Describe(const RECT& r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + " " +
           std::to_string(r.right - r.left) + "x" + std::to_string(r.bottom - r.top);
}

TEST_F(Win32Window, TemplateMatchesTheLayout) {
    Open();
    HWND w = dlg->Window();
    EXPECT_EQ(WindowText(w), kCaption);
    const LONG style = GetWindowLongW(w, GWL_STYLE);
    EXPECT_TRUE(style & WS_CAPTION);
    EXPECT_TRUE(style & WS_SYSMENU);
    EXPECT_FALSE(style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME));
    EXPECT_TRUE(GetWindowLongW(w, GWL_EXSTYLE) & WS_EX_APPWINDOW);
    RECT client;
    GetClientRect(w, &client);
    const RECT whole = DluRect(0, 0, kDialogWidth, kDialogHeight);
    EXPECT_EQ(client.right, whole.right);
    EXPECT_EQ(client.bottom, whole.bottom);
    EXPECT_NE(SendMessageW(w, WM_GETICON, ICON_BIG, 0), 0);
    EXPECT_NE(SendMessageW(w, WM_GETICON, ICON_SMALL, 0), 0);

    // Every control of the layout, as the template written from it made it.
    for (const DialogItem& c : kDialogItems) {
        if (c.id == IDC_STATIC) continue;
        HWND item = Item(c.id);
        ASSERT_NE(item, nullptr) << c.id;
        EXPECT_EQ(ClassOf(item), res::ClassOf(c.kind).windowClass) << c.id;
        // Texts that the window does not write itself ("Static" it always does).
        const bool ownText = c.kind == ItemKind::Label || c.kind == ItemKind::PushButton ||
                             c.kind == ItemKind::CheckBox;
        if (ownText && std::string(c.text) != "Static") {
            EXPECT_EQ(WindowText(item), c.text) << c.id;
        }
        EXPECT_EQ(IsWindowVisible(item) != 0, !(c.flags & kHidden)) << c.id;
        RECT expected = DluRect(c.x, c.y, c.cx, c.cy), got = ChildRect(item);
        if (c.kind == ItemKind::ComboBox || c.kind == ItemKind::DropDownList) {
            // A combo box's height is its closed field's.
            EXPECT_EQ(got.left, expected.left) << c.id;
            EXPECT_EQ(got.top, expected.top) << c.id;
            EXPECT_EQ(got.right, expected.right) << c.id;
        } else {
            EXPECT_EQ(Describe(got), Describe(expected)) << c.id;
        }
    }
    EXPECT_EQ(WindowText(Item(IDC_BYTESRECEIVED)), "0 bytes");
    // The default file lies beside the suite, where earlier runs may have logged.
    std::error_code ec;
    const auto kept = fs::file_size(fs::path(Widen(Text(IDC_FILENAME))), ec);
    EXPECT_EQ(WindowText(Item(IDC_BYTESINFILE)), BytesText(ec ? 0 : int64_t(kept)));
    // Style bits the generator must carry into the template.
    const std::pair<int, LONG> styles[] = {
        {IDC_PRODUCTTEXT, WS_GROUP},
        {IDC_PORTLIST,
         LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_NOCOLUMNHEADER | WS_TABSTOP},
        {IDC_FILENAME, ES_AUTOHSCROLL | WS_TABSTOP},
        {IDC_BAUDRATE, CBS_DROPDOWN | WS_TABSTOP},
        {IDC_DATABITS, CBS_DROPDOWNLIST | WS_TABSTOP},
        {IDC_APPEND, BS_AUTOCHECKBOX | WS_TABSTOP},
        {IDC_HIDE, WS_TABSTOP},
    };
    for (const auto& [id, style] : styles)
        EXPECT_EQ(GetWindowLongW(Item(id), GWL_STYLE) & style, style) << id;
    EXPECT_TRUE(GetWindowLongW(Item(IDC_PRODUCTTITLE), GWL_EXSTYLE) & WS_EX_TRANSPARENT);
    // The dialog manager draws a thin border of the template as the 3-D client
    // edge; a combo box keeps its scroll bar on its drop-down list.
    for (int id : {IDC_PORTLIST, IDC_FILENAME})
        EXPECT_TRUE((GetWindowLongW(Item(id), GWL_STYLE) & WS_BORDER) ||
                    (GetWindowLongW(Item(id), GWL_EXSTYLE) & WS_EX_CLIENTEDGE))
            << id;

    // The pictures: header 132 shown, promotion 134 hidden, as bitmaps, each
    // at its rectangle in this window's font; the header reaches the right edge.
    std::vector<std::string> pictures, places;
    int hiddenPictures = 0;
    for (HWND child = GetWindow(w, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        if (ClassOf(child) != "Static" ||
            (GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) != SS_BITMAP)
            continue;
        pictures.push_back(Describe(ChildRect(child)));
        if (!IsWindowVisible(child)) ++hiddenPictures;
        EXPECT_NE(SendMessageW(child, STM_GETIMAGE, IMAGE_BITMAP, 0), 0);
    }
    for (const DialogItem& c : kDialogItems) {
        if (c.kind != ItemKind::Picture) continue;
        places.push_back(Describe(DluRect(c.x, c.y, c.cx, c.cy)));
        if (c.image == IDB_HEADER) {
            EXPECT_EQ(DluRect(c.x, c.y, c.cx, c.cy).right, client.right);
        }
    }
    std::sort(pictures.begin(), pictures.end());
    std::sort(places.begin(), places.end());
    EXPECT_EQ(pictures, places);
    EXPECT_EQ(hiddenPictures, 1);

    // The lists hold the entries of the window's logic (their texts are
    // checked there), each at its start entry.
    for (const ChoiceList& c : ChoiceLists()) {
        std::vector<std::string> got, want(c.entries.begin(), c.entries.end());
        const int n = static_cast<int>(SendMessageW(Item(c.id), CB_GETCOUNT, 0, 0));
        for (int i = 0; i < n; ++i) {
            wchar_t entry[64] = {};
            SendMessageW(Item(c.id), CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(entry));
            got.push_back(Narrow(entry));
        }
        EXPECT_EQ(got, want) << c.id;
        EXPECT_EQ(SendMessageW(Item(c.id), CB_GETCURSEL, 0, 0), c.start) << c.id;
    }

    RECT listClient;
    GetClientRect(List(), &listClient);
    // Two equal columns that fill nine tenths of the list: no scroll bar.
    const int column = ListView_GetColumnWidth(List(), 0);
    EXPECT_EQ(ListView_GetColumnWidth(List(), 1), column);
    EXPECT_LE(2 * column, listClient.right);
    EXPECT_GE(2 * column, listClient.right * 88 / 100) << listClient.right;
    EXPECT_EQ(ListView_GetExtendedListViewStyle(List()), static_cast<DWORD>(LVS_EX_FULLROWSELECT));
    EXPECT_NE(ListView_GetImageList(List(), LVSIL_SMALL), nullptr);

    EXPECT_EQ(GetFocus(), List()) << "the port list has the focus at first";
    // Tab walks the visible controls in the template's order.
    const int order[] = {IDC_FILENAME, IDC_BROWSE,   IDC_STARTSTOP,   IDC_BAUDRATE, IDC_DATABITS,
                         IDC_PARITY,   IDC_STOPBITS, IDC_FLOWCONTROL, IDC_APPEND,   IDC_PORTLIST};
    HWND at = List();
    for (int id : order) {
        at = GetNextDlgTabItem(w, at, FALSE);
        EXPECT_EQ(GetDlgCtrlID(at), id);
    }
}

TEST_F(Win32Window, RowsAndTheFirstPortShown) {
    Open();
    ASSERT_GE(RowOf(Pty(0).Name()), 0);
    ASSERT_GE(RowOf(Pty(1).Name()), 0);
    for (int row = 0; row < ListView_GetItemCount(List()); ++row)
        EXPECT_EQ(RowState(row), "[Stopped]") << Cell(row, 0);
    EXPECT_EQ(ListView_GetSelectedCount(List()), 0u) << "no row is highlighted at first";
    EXPECT_TRUE(Row(0).IsShown());
    EXPECT_FALSE(Row(1).IsShown());
    const std::string file = Text(IDC_FILENAME);
    EXPECT_NE(file.find("\\Logs\\" + Cell(0, 0) + "port.txt"), std::string::npos) << file;
    EXPECT_TRUE(fs::is_directory(fs::path(Widen(file)).parent_path()));
    EXPECT_EQ(Text(IDC_STATUS), "Ready to start");
    EXPECT_EQ(Text(IDC_STARTSTOP), "Start logging");
    EXPECT_TRUE(IsWindowEnabled(Item(IDC_STARTSTOP)));
    EXPECT_EQ(IsDlgButtonChecked(dlg->Window(), IDC_APPEND), BST_UNCHECKED);
}

TEST_F(Win32Window, SelectingARowShowsThatPort) {
    const std::string second = Pty(1).Name();
    Store(second, L"databits", 7);
    Store(second, L"append", 1);
    Store(second, L"file", dir.File("second.txt"));
    WriteAll(dir.File("second.txt"), std::string(68000, 's'));
    Open();
    const int row = RowOf(second);
    ASSERT_GE(row, 0);
    SelectRow(row);
    EXPECT_EQ(Text(IDC_BYTESINFILE), "68 000 bytes") << "what the stopped port's file holds";
    EXPECT_EQ(Text(IDC_BYTESRECEIVED), "0 bytes");
    EXPECT_EQ(dlg->Logic().SelectedIndex(), row);
    EXPECT_TRUE(Row(row).IsShown());
    EXPECT_FALSE(Row(1 - row).IsShown());
    EXPECT_EQ(Text(IDC_FILENAME), dir.File("second.txt"));
    DWORD start = 0, end = 0;
    SendMessageW(Item(IDC_FILENAME), EM_GETSEL, reinterpret_cast<WPARAM>(&start),
                 reinterpret_cast<LPARAM>(&end));
    EXPECT_EQ(end, static_cast<DWORD>(GetWindowTextLengthW(Item(IDC_FILENAME))))
        << "the end of the path is in view";
    EXPECT_EQ(IsDlgButtonChecked(dlg->Window(), IDC_APPEND), BST_CHECKED);
    EXPECT_EQ(SendMessageW(Item(IDC_DATABITS), CB_GETCURSEL, 0, 0), 3) << "index 7: the default, 8";
    // The start takes the default that the list shows.
    SetFocus(List());
    Key(VK_RETURN);
    EXPECT_EQ(RowState(row), "[Started]");
    EXPECT_TRUE(Logger(row).IsOpen());
    Key(VK_RETURN);
    EXPECT_FALSE(Logger(row).IsOpen());
    // Clearing the file name disables Start at once.
    SetFileName("");
    EXPECT_FALSE(IsWindowEnabled(Item(IDC_STARTSTOP)));
    EXPECT_EQ(Logger(row).OutputFileName(), "");
}

// What the save dialog shows when it opens, read from inside its loop, which
// it then leaves with Cancel.
struct SaveDialog {
    bool seen = false;
    std::string name;
};
SaveDialog g_saveDialog;

void CALLBACK ReadSaveDialog(HWND, UINT, UINT_PTR timer, DWORD) {
    HWND found = nullptr;
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND w, LPARAM out) -> BOOL {
            if (ClassOf(w) != "#32770" || !IsWindowVisible(w) ||
                !FindWindowExW(w, nullptr, L"ComboBox", nullptr) ||
                WindowText(w).find("Tarnwell") != std::string::npos)
                return TRUE;
            *reinterpret_cast<HWND*>(out) = w;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&found));
    if (!found) return;
    KillTimer(nullptr, timer);
    g_saveDialog.seen = true;
    // The name field: the dialog's one edit field that takes the keyboard.
    EnumChildWindows(
        found,
        [](HWND child, LPARAM) -> BOOL {
            if (ClassOf(child) == "Edit" && IsWindowVisible(child) && g_saveDialog.name.empty())
                g_saveDialog.name = WindowText(child);
            return TRUE;
        },
        0);
    PostMessageW(found, WM_COMMAND, IDCANCEL, 0);
}

// The save dialog opens with the current file's name, ready to be kept or
// typed over; Cancel leaves the file as it was.
TEST_F(Win32Window, TheFileDialogOpensWithTheFilesName) {
    Open();
    fs::create_directories(dir.File("some"));
    const std::string file = dir.File("some\\gps.log");
    SetFileName(file);
    g_saveDialog = SaveDialog{};
    SetTimer(nullptr, 0, 20, ReadSaveDialog);
    Click(IDC_BROWSE);
    ASSERT_TRUE(PumpUntil([] { return g_saveDialog.seen; }));
    EXPECT_EQ(g_saveDialog.name, "gps.log");
    EXPECT_EQ(Text(IDC_FILENAME), file);
    EXPECT_EQ(Logger(0).OutputFileName(), file);
}

TEST_F(Win32Window, StartLogsAndStopReturnsTheRow) {
    Open();
    const std::string file = dir.File("log.txt");
    SetFileName(file);
    Click(IDC_STARTSTOP);
    EXPECT_EQ(RowState(0), "[Started]");
    EXPECT_EQ(Text(IDC_STARTSTOP), "Stop logging");
    for (int id : {IDC_FILENAME, IDC_BROWSE, IDC_APPEND}) EXPECT_FALSE(IsWindowEnabled(Item(id)));
    EXPECT_TRUE(PumpUntil([&] { return Text(IDC_STATUS) == "Logging started"; }));
    HostPty& pty = PtyOf(0);
    ASSERT_TRUE(pty.Send("hello, window"));
    EXPECT_TRUE(PumpUntil([&] { return Text(IDC_BYTESINFILE) == "13 bytes"; }));
    EXPECT_EQ(Text(IDC_BYTESRECEIVED), "13 bytes");
    EXPECT_TRUE(dlg->Logic().RowLogging(0));
    EXPECT_FALSE(dlg->Logic().RowLogging(1));

    Click(IDC_STARTSTOP);
    EXPECT_EQ(RowState(0), "[Stopped]");
    EXPECT_EQ(Text(IDC_STARTSTOP), "Start logging");
    EXPECT_EQ(Text(IDC_STATUS), "Logging stopped");
    EXPECT_EQ(Text(IDC_BYTESINFILE), "13 bytes") << "the statistics keep their last values";
    for (int id : {IDC_FILENAME, IDC_BROWSE, IDC_APPEND}) EXPECT_TRUE(IsWindowEnabled(Item(id)));
    EXPECT_FALSE(Logger(0).IsOpen());
    EXPECT_EQ(ReadAll(file), "hello, window");
}

// What a rotating tool does to a log it does not own: it renames the file, then
// asks through the system menu for a file of the configured name again.
TEST_F(Win32Window, ReopenFromTheSystemMenuAfterTheLogWasRenamedWhileStreaming) {
    Open();
    HMENU system = GetSystemMenu(dlg->Window(), FALSE);
    wchar_t entry[64] = {};
    ASSERT_GT(GetMenuStringW(system, IDM_REOPENLOGS, entry, 64, MF_BYCOMMAND), 0);
    EXPECT_EQ(Narrow(entry), kReopenLogsItem);

    const std::string file = dir.File("log.txt"), renamed = dir.File("log.txt.1");
    SetFileName(file);
    Click(IDC_STARTSTOP);
    ASSERT_TRUE(PumpUntil([&] { return Text(IDC_STATUS) == "Logging started"; }));
    // The second half is sent after the command, so some block follows it.
    const std::string first = RandomBytes(256 * 1024, 6), second = RandomBytes(256 * 1024, 7);
    HostPty& pty = PtyOf(0);
    const auto send = [&pty](const std::string& data) {
        return std::thread([&pty, &data] {
            for (size_t at = 0; at < data.size(); at += 4096) pty.Send(data.substr(at, 4096));
        });
    };
    std::thread sender = send(first);
    const bool streaming = PumpUntil([&] { return Logger(0).BytesInFile() >= 64 * 1024; });
    const bool moved = MoveFileExW(Widen(file).c_str(), Widen(renamed).c_str(), 0);
    const DWORD moveError = GetLastError();
    SendMessageW(dlg->Window(), WM_SYSCOMMAND, IDM_REOPENLOGS, 0);
    sender.join();
    sender = send(second);
    const bool reopened = PumpUntil([&] { return fs::exists(Widen(file)); });
    sender.join();
    ASSERT_TRUE(streaming);
    ASSERT_TRUE(moved) << "a log open for writing can be renamed: error " << moveError;
    ASSERT_TRUE(reopened) << "a new file of the configured name";
    const auto total = static_cast<int64_t>(first.size() + second.size());
    ASSERT_TRUE(PumpUntil([&] { return Logger(0).BytesReceived() >= total; }));
    Click(IDC_STARTSTOP);
    const std::string before = ReadAll(renamed), after = ReadAll(file);
    EXPECT_GE(before.size(), 64u * 1024);
    EXPECT_FALSE(after.empty());
    EXPECT_TRUE(before + after == first + second) << before.size() << " + " << after.size();
}

TEST_F(Win32Window, StartIntoAMissingFolderOrOntoADeviceName) {
    Open();
    struct Case {
        std::string file;
        std::string status;
    };
    const Case cases[] = {
        {dir.File("missing\\folder\\log.txt"), std::string(kStatusUnableFile) + ": no such folder"},
        {dir.File("nul.txt"), kStatusReservedName},
    };
    for (const Case& c : cases) {
        SetFileName(c.file);
        Click(IDC_STARTSTOP);
        EXPECT_EQ(RowState(0), "[Error]") << c.file;
        EXPECT_TRUE(PumpUntil([&] { return Text(IDC_STATUS) == c.status; })) << Text(IDC_STATUS);
        EXPECT_EQ(Text(IDC_STARTSTOP), "Start logging");
        EXPECT_EQ(Logger(0).LoggingWanted(), 0);
    }
}

TEST_F(Win32Window, ASettingChangedOnTheOpenPortReachesTheLine) {
    Open();
    HostPty& pty = PtyOf(0);
    SetFileName(dir.File("log.txt"));
    SetFocus(List());
    Key(VK_RETURN);
    ASSERT_TRUE(Logger(0).IsOpen());
    EXPECT_EQ(pty.State().baud, 9600u);
    EXPECT_TRUE(pty.State().crtscts);

    Choose(IDC_BAUDRATE, 12);
    EXPECT_EQ(pty.State().baud, 115200u);
    Choose(IDC_STOPBITS, 2);
    EXPECT_TRUE(pty.State().cstopb);
    Choose(IDC_FLOWCONTROL, 1);
    EXPECT_TRUE(pty.State().ixon);
    EXPECT_FALSE(pty.State().crtscts);
    EXPECT_EQ(pty.State().baud, 115200u) << "each change touched its own setting only";
    // A pseudo-terminal keeps 8 data bits and drops the parity bit, so these
    // two are read back from what the port logger keeps; the engine's suite
    // shows the parity reaching a port.
    Choose(IDC_DATABITS, 2);
    Choose(IDC_PARITY, 3);
    EXPECT_EQ(RowState(0), "[Started]");
    const PortSettings& s = Logger(0).Settings();
    EXPECT_EQ(std::vector<int>({s.bitsPerSecond, s.dataBits, s.parity, s.stopBits, s.flowControl}),
              std::vector<int>({115200, 2, 3, 2, 1}));
    Click(IDC_STARTSTOP);
}

// The baud field takes any typed rate when Enter confirms it; what is no
// rate is refused with a reason below the field, and Enter there never
// starts or stops the port.
TEST_F(Win32Window, ATypedBaudRateIsConfirmedOrRefused) {
    Open();
    HostPty& pty = PtyOf(0);
    SetFileName(dir.File("log.txt"));
    Click(IDC_STARTSTOP);
    ASSERT_TRUE(Logger(0).IsOpen());
    HWND field = FindWindowExW(Item(IDC_BAUDRATE), nullptr, L"Edit", nullptr);
    ASSERT_NE(field, nullptr);
    const auto type = [&](const char* text) {
        SetFocus(field);
        SetWindowTextW(field, Widen(text).c_str());
        Key(VK_RETURN);
    };
    const auto tipShown = [&] {
        for (HWND w = FindWindowW(TOOLTIPS_CLASSW, nullptr); w;
             w = FindWindowExW(nullptr, w, TOOLTIPS_CLASSW, nullptr))
            if (GetWindow(w, GW_OWNER) == dlg->Window() && IsWindowVisible(w)) return true;
        return false;
    };

    type("fast");
    EXPECT_TRUE(Logger(0).IsOpen()) << "Enter in the field does not stop the port";
    EXPECT_EQ(pty.State().baud, 9600u);
    EXPECT_EQ(Logger(0).Settings().bitsPerSecond, 9600);
    EXPECT_TRUE(tipShown()) << "the refusal says why";

    // A rate the list lacks: the device runs it (the driver may round it).
    type("12345");
    EXPECT_EQ(Logger(0).Settings().bitsPerSecond, 12345);
    EXPECT_NEAR(static_cast<double>(pty.State().baud), 12345.0, 125.0);
    EXPECT_EQ(SendMessageW(Item(IDC_BAUDRATE), CB_GETCURSEL, 0, 0), CB_ERR);
    EXPECT_FALSE(tipShown());
    EXPECT_EQ(StoredNumber(Cell(0, 0), L"baudrate"), 12345u) << "stored when confirmed";

    type("19200");
    EXPECT_EQ(pty.State().baud, 19200u);
    EXPECT_EQ(Logger(0).Settings().bitsPerSecond, 19200);
    EXPECT_EQ(SendMessageW(Item(IDC_BAUDRATE), CB_GETCURSEL, 0, 0), 8);
    EXPECT_FALSE(tipShown());

    // Typed but not confirmed: leaving the field shows the port's rate again.
    SetWindowTextW(field, L"300");
    SetFocus(List());
    Pump();
    EXPECT_EQ(Text(IDC_BAUDRATE), "19200");
    EXPECT_EQ(pty.State().baud, 19200u);
    Click(IDC_STARTSTOP);
}

// The one choice that changes what reaches the log says so on hover.
TEST_F(Win32Window, TheFlowListSaysWhatXonXoffTakesOutOfTheLog) {
    Open();
    wchar_t text[1024] = {};
    TOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    tool.hwnd = dlg->Window();
    tool.uId = reinterpret_cast<UINT_PTR>(Item(IDC_FLOWCONTROL));
    tool.lpszText = text;
    for (HWND w = FindWindowW(TOOLTIPS_CLASSW, nullptr); w;
         w = FindWindowExW(nullptr, w, TOOLTIPS_CLASSW, nullptr))
        if (GetWindow(w, GW_OWNER) == dlg->Window())
            SendMessageW(w, TTM_GETTEXTW, std::size(text), reinterpret_cast<LPARAM>(&tool));
    EXPECT_EQ(Narrow(text), kFlowControlHover);
}

TEST_F(Win32Window, EnterTogglesAndNeverCloses) {
    Open();
    SetFileName(dir.File("log.txt"));
    SetFocus(List());
    Key(VK_RETURN);
    EXPECT_EQ(Logger(0).LoggingWanted(), 1);
    Key(VK_RETURN);
    EXPECT_EQ(Logger(0).LoggingWanted(), 0);
    EXPECT_FALSE(dlg->Ended());
    EXPECT_TRUE(IsWindowVisible(dlg->Window()));
}

TEST_F(Win32Window, QuitNoKeepsLoggingYesSavesAndARestartResumes) {
    Open();
    const std::string port = Cell(0, 0);
    HostPty& pty = PtyOf(0);
    const std::string file = dir.File("resumed.txt");
    SetFileName(file);
    Click(IDC_APPEND);
    Click(IDC_STARTSTOP);
    ASSERT_TRUE(Logger(0).IsOpen());

    Quit(IDNO);
    EXPECT_EQ(answer.text,
              "Data Logger|Do you really want to quit? All logging tasks will be halted.");
    EXPECT_FALSE(dlg->Ended());
    EXPECT_TRUE(Logger(0).IsOpen());
    EXPECT_EQ(StoredNumber(port, L"logging"), 1u) << "stored at the start, not at the quit";
    ASSERT_TRUE(pty.Send("first run;"));
    ASSERT_TRUE(PumpUntil([&] { return Logger(0).BytesInFile() == 10; }));

    Quit(IDYES);
    EXPECT_TRUE(dlg->Ended());
    for (auto& l : dlg->Logic().Loggers()) EXPECT_EQ(l, nullptr) << "every logger destroyed";
    EXPECT_EQ(StoredNumber(port, L"logging"), 1u);
    EXPECT_EQ(StoredNumber(port, L"append"), 1u);
    EXPECT_EQ(StoredText(port, L"file"), file);
    EXPECT_EQ(StoredNumber(Cell(1, 0), L"logging"), 0u) << "every port is saved";

    dlg.reset();
    Open();
    EXPECT_EQ(RowState(0), "[Started]");
    EXPECT_EQ(RowState(1), "[Stopped]");
    EXPECT_EQ(Text(IDC_STARTSTOP), "Stop logging");
    EXPECT_TRUE(PumpUntil([&] { return Text(IDC_STATUS) == "Logging started"; }));
    ASSERT_TRUE(pty.Send("second run"));
    EXPECT_TRUE(PumpUntil([&] { return Logger(0).BytesInFile() == 20; }));
    EXPECT_EQ(ReadAll(file), "first run;second run");
    Click(IDC_STARTSTOP);
}

TEST_F(Win32Window, EndOfTheSessionSavesAndStopsWithoutAsking) {
    Open();
    const std::string port = Cell(0, 0);
    SetFileName(dir.File("log.txt"));
    Click(IDC_STARTSTOP);
    ASSERT_TRUE(Logger(0).IsOpen());
    EXPECT_TRUE(SendMessageW(dlg->Window(), WM_QUERYENDSESSION, 0, 0));
    EXPECT_FALSE(dlg->Ended()) << "asking is not ending";
    SendMessageW(dlg->Window(), WM_ENDSESSION, TRUE, 0);
    EXPECT_TRUE(dlg->Ended());
    EXPECT_EQ(dlg->Logic().Loggers()[0], nullptr);
    EXPECT_EQ(StoredNumber(port, L"logging"), 1u);
}

TEST_F(Win32Window, EndOfTheSessionWhileTheQuestionIsOpen) {
    Open();
    const std::string port = Cell(0, 0);
    SetFileName(dir.File("log.txt"));
    Click(IDC_STARTSTOP);
    answer = Answer{};
    answer.instead = [this] { SendMessageW(dlg->Window(), WM_ENDSESSION, TRUE, 0); };
    SetTimer(nullptr, 0, 20, AnswerBox);
    SetFocus(List());
    Key(VK_ESCAPE);  // returns once the question has closed
    EXPECT_TRUE(answer.answered);
    EXPECT_EQ(FindWindowW(L"#32770", Widen(kQuitCaption).c_str()), nullptr);
    EXPECT_TRUE(dlg->Ended());
    EXPECT_EQ(StoredNumber(port, L"logging"), 1u);
}

TEST_F(Win32Window, F1OpensTheManualBesideTheProgram) {
    // The shell opens .html files with a command of the test's own, which
    // leaves a mark of the file it was given.
    const std::string mark = dir.File("opened.txt");
    const std::wstring command = L"cmd.exe /c echo %1> \"" + Widen(mark) + L"\"";
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Classes\\.html", nullptr, REG_SZ,
                    L"TarnwellTestHtml", 34);
    RegSetKeyValueW(HKEY_LOCAL_MACHINE,
                    L"Software\\Classes\\TarnwellTestHtml\\shell\\open\\command", nullptr, REG_SZ,
                    command.c_str(), static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
    Open();
    SetFocus(List());
    Key(VK_F1);
    EXPECT_TRUE(PumpUntil([&] { return fs::exists(Widen(mark)) && !ReadAll(mark).empty(); }));
    EXPECT_NE(ReadAll(mark).find("data_logger.html"), std::string::npos) << ReadAll(mark);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Classes\\TarnwellTestHtml");
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Classes\\.html");
}

// With no program to show .html files, F1 says where the manual is.
TEST_F(Win32Window, F1WithNoWayToShowTheManualSaysWhereItIs) {
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Classes\\.html", nullptr, REG_SZ,
                    L"TarnwellNoSuchClass", 40);
    Open();
    answer = Answer{};
    answer.button = IDOK;
    SetTimer(nullptr, 0, 20, AnswerBox);
    SetFocus(List());
    Key(VK_F1);
    EXPECT_TRUE(PumpUntil([&] { return answer.answered; }));
    EXPECT_NE(answer.text.find("could not be shown"), std::string::npos) << answer.text;
    EXPECT_NE(answer.text.find("data_logger.html"), std::string::npos) << answer.text;
    EXPECT_FALSE(dlg->Ended());
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Classes\\.html");
}

// Enter in a control that a start disables: the focus moves on first, so the
// keyboard still works (Enter again stops, Esc asks).
TEST_F(Win32Window, EnterInAControlThatAStartDisablesLeavesTheKeyboardAlive) {
    Open();
    SetFileName(dir.File("log.txt"));
    for (int id : {IDC_FILENAME, IDC_APPEND}) {
        SCOPED_TRACE(id);
        SetFocus(Item(id));
        Key(VK_RETURN);
        ASSERT_EQ(Logger(0).LoggingWanted(), 1);
        EXPECT_FALSE(IsWindowEnabled(Item(id)));
        EXPECT_EQ(GetFocus(), Item(IDC_STARTSTOP));
        Key(VK_RETURN);
        EXPECT_EQ(Logger(0).LoggingWanted(), 0) << "Enter reaches the window again";
        Key(VK_TAB);
        EXPECT_NE(GetFocus(), Item(IDC_STARTSTOP)) << "and Tab moves on";
    }
    answer = Answer{};
    answer.button = IDNO;
    SetTimer(nullptr, 0, 20, AnswerBox);
    Key(VK_ESCAPE);
    EXPECT_TRUE(answer.answered);
}

// Esc while a stop waits for its worker is answered once the stop has ended;
// Yes with a port that keeps receiving ends the window.
TEST_F(Win32Window, QuitDuringAStopIsAskedAndYesEndsTheWindow) {
    Open();
    HostPty& pty = PtyOf(0);
    SetFileName(dir.File("log.txt"));
    Click(IDC_STARTSTOP);
    ASSERT_TRUE(pty.Trickle(576, 50));
    ASSERT_TRUE(PumpUntil([&] { return Logger(0).BytesInFile() > 2000; }));
    // The key is queued before the stop begins: when the stop waits, its own
    // dispatch takes it. Whether a stop waits depends on where the worker is,
    // so a few rounds.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        if (round > 0) {
            Click(IDC_STARTSTOP);
            const int64_t at = Logger(0).BytesInFile();
            ASSERT_TRUE(PumpUntil([&] { return Logger(0).BytesInFile() > at + 1000; }));
        }
        answer = Answer{};
        answer.button = IDNO;
        SetTimer(nullptr, 0, 20, AnswerBox);
        SetFocus(Item(IDC_STARTSTOP));
        ::PostMessageW(GetFocus(), WM_KEYDOWN, VK_ESCAPE, 1);
        ::PostMessageW(GetFocus(), WM_KEYUP, VK_ESCAPE, 0xC0000001);
        Click(IDC_STARTSTOP);
        EXPECT_EQ(Logger(0).LoggingWanted(), 0);
        EXPECT_TRUE(PumpUntil([&] { return answer.answered; }, 5000)) << "the quit was swallowed";
        EXPECT_FALSE(dlg->Ended());
    }

    Click(IDC_STARTSTOP);
    ASSERT_TRUE(Logger(0).IsOpen());
    const int64_t before = Logger(0).BytesInFile();
    ASSERT_TRUE(PumpUntil([&] { return Logger(0).BytesInFile() > before + 2000; }));
    const ULONGLONG t0 = GetTickCount64();
    Quit(IDYES);
    EXPECT_TRUE(PumpUntil([&] { return dlg->Ended(); }, 5000));
    EXPECT_LT(GetTickCount64() - t0, 2000u);
    pty.Stream(false);
}

TEST_F(Win32Window, OpensInTheMiddleOfTheDesktop) {
    Open();
    RECT area, r;
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0));
    GetWindowRect(dlg->Window(), &r);
    EXPECT_LE(std::abs((r.left + r.right) - (area.left + area.right)), 2) << Describe(r);
    EXPECT_LE(std::abs((r.top + r.bottom) - (area.top + area.bottom)), 2) << Describe(r);
}

TEST_F(Win32Window, PromotionPanelIsConfiguredAndHideShortensTheWindow) {
    Open();
    EXPECT_EQ(Text(IDC_PRODUCTTEXT).substr(0, 38), std::string(38, ' '));
    EXPECT_EQ(Text(IDC_PRODUCTTEXT).size(), 274u);
    for (int id : {IDC_MAKERLINK, IDC_READMORE})
        EXPECT_TRUE(GetWindowLongW(Item(id), GWL_STYLE) & SS_NOTIFY) << id << " is a link";
    RECT before;
    GetWindowRect(dlg->Window(), &before);
    Click(IDC_HIDE);
    Click(IDC_HIDE);
    RECT after;
    GetWindowRect(dlg->Window(), &after);
    EXPECT_EQ(after.bottom - after.top, before.bottom - before.top - 266);
    EXPECT_EQ(after.right - after.left, before.right - before.left);
    EXPECT_EQ(after.left, before.left);
    EXPECT_EQ(after.top, before.top);
}

// The window as a user sees it, frame and all, saved beside the suite as a
// bitmap (the README's picture of the Windows build comes from it).
void SaveScreen(HWND window, const fs::path& file) {
    RECT r;
    GetWindowRect(window, &r);
    const int w = r.right - r.left, h = r.bottom - r.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, w, h);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
    SelectObject(memory, old);
    BITMAPINFOHEADER info{sizeof info, w, h, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
    const DWORD stride = (static_cast<DWORD>(w) * 3 + 3) & ~3u;
    std::string pixels(stride * static_cast<DWORD>(h), '\0');
    GetDIBits(memory, bitmap, 0, static_cast<UINT>(h), pixels.data(),
              reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    BITMAPFILEHEADER head{0x4D42, static_cast<DWORD>(sizeof head + sizeof info + pixels.size()), 0,
                          0, static_cast<DWORD>(sizeof head + sizeof info)};
    std::string out(reinterpret_cast<const char*>(&head), sizeof head);
    out.append(reinterpret_cast<const char*>(&info), sizeof info);
    out += pixels;
    WriteAll(file.string(), out);
}

TEST_F(Win32Window, TwoPortsOneLoggingAsTheUserSeesThem) {
    Open();
    SetFileName(dir.File("COM1port.txt"));
    Click(IDC_STARTSTOP);
    ASSERT_TRUE(PtyOf(0).Send(std::string(1234, 'x')));
    ASSERT_TRUE(PumpUntil([&] { return Text(IDC_BYTESINFILE) == "1 234 bytes"; }));
    SetFocus(List());
    RedrawWindow(dlg->Window(), nullptr, nullptr,
                 RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW | RDW_FRAME);
    Pump();
    wchar_t exe[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    const fs::path shot = fs::path(exe).parent_path() / "window-windows.bmp";
    SaveScreen(dlg->Window(), shot);
    EXPECT_GT(fs::file_size(shot), 100000u);
    Click(IDC_STARTSTOP);
}

// The live view: a window of its own over the shown port's logged bytes.
// The entries of the row's menu once it is on the screen, read from inside its
// loop, which then chooses the live view by its key letter.
struct RowMenu {
    std::vector<std::string> entries;
    wchar_t key = 'v';  // the entry's key letter
};
RowMenu g_rowMenu;

void CALLBACK ReadRowMenu(HWND, UINT, UINT_PTR timer, DWORD) {
    HWND window = FindWindowW(L"#32768", nullptr);
    if (!window || !IsWindowVisible(window)) return;
    KillTimer(nullptr, timer);
    auto* menu = reinterpret_cast<HMENU>(SendMessageW(window, MN_GETHMENU, 0, 0));
    for (int i = 0; i < GetMenuItemCount(menu); ++i) {
        wchar_t text[128] = {};
        GetMenuStringW(menu, static_cast<UINT>(i), text, 128, MF_BYPOSITION);
        g_rowMenu.entries.push_back(Narrow(text));
    }
    ::PostMessageW(window, WM_CHAR, g_rowMenu.key, 1);
}

// The row's menu starts and stops the port of the row it was opened on, as
// the Start/Stop button does, and says which of the two it does.
TEST_F(Win32Window, TheRowMenuStartsAndStopsItsPort) {
    Store(Pty(1).Name(), L"file", dir.File("menu.txt"));
    Open();
    const int row = RowOf(Pty(1).Name());
    ASSERT_GE(row, 0);
    const auto rightClick = [&] {
        g_rowMenu = RowMenu{{}, 's'};
        SetTimer(nullptr, 0, 20, ReadRowMenu);
        RECT r{};
        ListView_GetItemRect(List(), row, &r, LVIR_LABEL);
        const LPARAM at = MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2);
        ::PostMessageW(List(), WM_RBUTTONDOWN, MK_RBUTTON, at);
        ::PostMessageW(List(), WM_RBUTTONUP, 0, at);
    };
    rightClick();
    ASSERT_TRUE(PumpUntil([&] { return Logger(row).IsOpen(); }));
    ASSERT_FALSE(g_rowMenu.entries.empty());
    EXPECT_EQ(g_rowMenu.entries.front(), "&Start logging\tEnter");
    EXPECT_EQ(dlg->Logic().SelectedIndex(), row);
    EXPECT_EQ(RowState(row), "[Started]");
    EXPECT_EQ(Text(IDC_STARTSTOP), "Stop logging");
    rightClick();
    ASSERT_TRUE(PumpUntil([&] { return !Logger(row).IsOpen(); }));
    EXPECT_EQ(g_rowMenu.entries.front(), "&Stop logging\tEnter");
    EXPECT_EQ(RowState(row), "[Stopped]");
}

struct Win32LiveView : Win32Window {
    LiveView& View() { return *dlg->View(); }
    std::string Shown() { return View().ShownText(); }
    bool Showing(const std::string& text) {
        return PumpUntil([&] { return Shown().find(text) != std::string::npos; });
    }
    bool FocusInView() {
        HWND focus = GetFocus();
        return focus && (focus == View().Window() || IsChild(View().Window(), focus));
    }
    void StartRow(int row, const std::string& file) {
        SelectRow(row);
        SetFileName(dir.File(file));
        Click(IDC_STARTSTOP);
        ASSERT_TRUE(Logger(row).IsOpen());
    }
    // F2 in the main window's list.
    void OpenView() {
        SetFocus(List());
        Key(VK_F2);
        ASSERT_TRUE(View().IsOpen());
        ASSERT_TRUE(FocusInView()) << "the view takes the keyboard";
    }
    // Most tests read the bytes alone; the time column has tests of its own.
    void OpenViewWithoutTimes() {
        ASSERT_NO_FATAL_FAILURE(OpenView());
        View().SetShowTimes(false);
    }
    HWND ViewButton(const wchar_t* text) {
        return FindWindowExW(View().Window(), nullptr, L"Button", text);
    }
    int Chosen() {
        size_t first = 0, last = 0;
        return View().Lines().Selection(first, last) ? int(first) : -1;
    }
    std::vector<std::string> ModelLines(size_t first, size_t count) {
        std::vector<std::string> lines;
        for (size_t i = first; i < first + count && i < View().Model().LineCount(); ++i)
            lines.push_back(View().Model().Line(i));
        return lines;
    }
    // The screen is full of the model's newest lines, the last at the bottom.
    void ExpectTheNewestLines() {
        const std::vector<std::string> shown = View().Lines().VisibleLines();
        const size_t count = View().Model().LineCount();
        EXPECT_GE(shown.size(), std::min<size_t>(count, 8)) << "a screen full of lines";
        EXPECT_EQ(shown, ModelLines(count - shown.size(), shown.size()));
    }
    std::string Clipboard() {
        std::string text;
        if (!OpenClipboard(nullptr)) return text;
        if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
            if (auto* p = static_cast<const wchar_t*>(GlobalLock(data))) {
                text = Narrow(p);
                GlobalUnlock(data);
            }
        }
        CloseClipboard();
        return text;
    }
};

// A 32-bit canvas whose pixels the test reads back.
struct Canvas {
    int w, h;
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP bitmap = nullptr;
    uint32_t* bits = nullptr;
    Canvas(int width, int height) : w(width), h(height) {
        BITMAPINFO info{};
        info.bmiHeader = {sizeof info.bmiHeader, w, -h, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
        bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, reinterpret_cast<void**>(&bits),
                                  nullptr, 0);
        SelectObject(dc, bitmap);
        const RECT all{0, 0, w, h};
        FillRect(dc, &all, GetSysColorBrush(COLOR_BTNFACE));
    }
    ~Canvas() {
        DeleteDC(dc);
        DeleteObject(bitmap);
    }
    uint32_t At(int x, int y) const { return bits[y * w + x] & 0xFFFFFF; }
    // Pixels of column x, rows [top, bottom), of colour 0xRRGGBB.
    int Count(int x, int top, int bottom, uint32_t rgb) const {
        GdiFlush();
        int n = 0;
        for (int y = top; y < bottom; ++y) n += At(x, y) == rgb ? 1 : 0;
        return n;
    }
};

uint32_t Rgb(COLORREF c) {
    return (uint32_t{GetRValue(c)} << 16) | (uint32_t{GetGValue(c)} << 8) | GetBValue(c);
}

// The graph as painted: a minute of steady bars keeps its height beside a
// flood's second, which is clipped in a colour of its own; the line above the
// bars says the scale's top and the peak.
TEST(Win32Painting, SteadyBarsKeepTheirHeightBesideAClippedBurst) {
    Canvas canvas(300, 64);
    RateSeconds rates{};
    rates.fill(139);
    rates.back() = 20512768;
    const RECT area{0, 0, canvas.w, canvas.h};
    HFONT font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    PaintRateGraph(canvas.dc, area, rates, font);
    const double width = (canvas.w - 2) / double(rates.size());
    const auto inside = [&](size_t bar) { return 1 + int(double(bar) * width) + 1; };
    const int clipped = canvas.Count(inside(rates.size() - 1), 1, canvas.h - 1, kClippedBarColour);
    const int steady = canvas.Count(inside(10), 1, canvas.h - 1, Rgb(GetSysColor(COLOR_HIGHLIGHT)));
    ASSERT_GT(clipped, 30) << "the clipped second stands the bars' whole height";
    EXPECT_EQ(steady, ScaleOf(rates).BarHeight(139, clipped));
    EXPECT_GT(steady, clipped * 2 / 3) << "not flattened by the burst";
    // Above the bars: the scale's top on the left, the peak on the right.
    int written = 0, peak = 0;
    const int barsTop = canvas.h - 1 - clipped;
    for (int x = 2; x < canvas.w / 3; ++x)
        written += barsTop - 1 - canvas.Count(x, 1, barsTop, Rgb(GetSysColor(COLOR_WINDOW)));
    for (int x = 2 * canvas.w / 3; x < canvas.w - 2; ++x)
        for (int y = 1; y < barsTop; ++y) {
            const uint32_t c = canvas.At(x, y);
            const int r = (c >> 16) & 0xFF, g = (c >> 8) & 0xFF, b = c & 0xFF;
            peak += r > g && g > b && r - b > 60 ? 1 : 0;
        }
    EXPECT_GT(written, 20);
    EXPECT_GT(peak, 20);
}

// Every lamp off, and the legend says which colour is on: its swatch is the
// only lit one.
TEST(Win32Painting, TheLampsHaveALegend) {
    Canvas canvas(400, 20);
    ModemLines quiet;
    quiet.available = true;
    PaintModemLines(canvas.dc, RECT{0, 0, canvas.w, canvas.h}, quiet,
                    static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)));
    int on = 0, off = 0, words = 0;
    for (int x = 0; x < canvas.w; ++x) {
        on += canvas.Count(x, 0, canvas.h, kLampOnColour);
        off += canvas.Count(x, 0, canvas.h, kLampOffColour);
        if (x > 4 * 48 + 8) words += canvas.Count(x, 0, canvas.h, Rgb(GetSysColor(COLOR_BTNTEXT)));
    }
    EXPECT_GE(on, 36) << "the legend's lamp that is on";
    EXPECT_GE(off, 4 * 40 * 10) << "four lamps and the legend's that is off";
    EXPECT_GT(words, 10) << "\"on\" and \"off\" beside them";
}

TEST_F(Win32LiveView, F2ShowsTheLoggedBytesInHexAndTextAndCopiesWholeLines) {
    Open();
    ASSERT_NE(dlg->View(), nullptr);
    EXPECT_FALSE(View().IsOpen()) << "closed, the window opens as it always did";
    ASSERT_NO_FATAL_FAILURE(StartRow(0, "view.txt"));
    const std::string port = Cell(0, 0);
    ASSERT_NO_FATAL_FAILURE(OpenViewWithoutTimes());
    EXPECT_EQ(View().StateText(), port + ", hex");
    EXPECT_NE(GetClassLongPtrW(View().Window(), GCLP_HICON), 0) << "the program's icon";
    EXPECT_NE(GetClassLongPtrW(View().Window(), GCLP_HICONSM), 0);

    ASSERT_TRUE(PtyOf(0).Send("$GPGGA,1*5A\r\nline two\n\x1b!"));
    ASSERT_TRUE(Showing("00000010  65 20 74 77 6F 0A 1B 21"));
    EXPECT_EQ(Shown().find("00000000  24 47 50 47 47 41 2C 31  2A 35 41 0D 0A 6C 69 6E  "
                           "|$GPGGA,1*5A..lin|\r\n"),
              0u);
    CtrlKey('T');
    EXPECT_EQ(Shown(), "$GPGGA,1*5A\r\nline two\r\n<ESC>!");
    EXPECT_EQ(View().StateText(), port + ", text");
    EXPECT_TRUE(PumpUntil([&] { return View().RateLabelText() == "Receiving 0 B/s"; }));

    // Copy: the chosen lines, whole; the first line, Shift+Down for the next.
    ASSERT_EQ(GetFocus(), View().TextControl());
    Key(VK_HOME);
    ShiftKey(VK_DOWN);
    CtrlKey('C');
    EXPECT_EQ(Clipboard(), "$GPGGA,1*5A\r\nline two\r\n");

    // Clear: later bytes only.
    CtrlKey('L');
    EXPECT_EQ(Shown(), "");
    ASSERT_TRUE(PtyOf(0).Send("after\n"));
    ASSERT_TRUE(Showing("after"));
    EXPECT_EQ(Shown(), "after");

    Key(VK_ESCAPE);
    EXPECT_FALSE(View().IsOpen());
    EXPECT_TRUE(IsWindowVisible(dlg->Window())) << "Esc in the view closes the view only";
    EXPECT_FALSE(dlg->Ended());
    Click(IDC_STARTSTOP);
}

// Back from the main window (a click on the view's caption, Alt+Tab), the
// view's keys work at once: the lines have the keyboard, as they had it when
// the view was left.
TEST_F(Win32LiveView, ActivatingTheViewGivesTheKeyboardBackToItsLines) {
    Open();
    ASSERT_NO_FATAL_FAILURE(StartRow(0, "focus.txt"));
    ASSERT_NO_FATAL_FAILURE(OpenViewWithoutTimes());
    ASSERT_EQ(GetFocus(), View().TextControl());
    SetActiveWindow(dlg->Window());
    Pump();
    ASSERT_FALSE(FocusInView());
    SetActiveWindow(View().Window());
    Pump();
    EXPECT_EQ(GetFocus(), View().TextControl());
    CtrlKey('T');
    EXPECT_EQ(View().Model().Mode(), LiveViewMode::Text) << "Ctrl+T reached the view";
    // The same after the keyboard was on one of the view's buttons.
    SetFocus(GetNextDlgTabItem(View().Window(), View().TextControl(), FALSE));
    HWND button = GetFocus();
    ASSERT_TRUE(button && button != View().TextControl());
    SetActiveWindow(dlg->Window());
    Pump();
    SetActiveWindow(View().Window());
    Pump();
    EXPECT_EQ(GetFocus(), button);
    Click(IDC_STARTSTOP);
}

TEST_F(Win32LiveView, PauseFreezesTheViewWhileLoggingGoesOnAndAnotherRowIsShownAtOnce) {
    Open();
    ASSERT_NO_FATAL_FAILURE(StartRow(0, "first.txt"));
    ASSERT_NO_FATAL_FAILURE(OpenViewWithoutTimes());
    CtrlKey('T');
    ASSERT_TRUE(PtyOf(0).Send("one\n"));
    ASSERT_TRUE(Showing("one"));
    CtrlKey('P');
    EXPECT_EQ(View().StateText(), Cell(0, 0) + ", text: view paused, logging goes on");
    ASSERT_TRUE(PtyOf(0).Send("two\n"));
    ASSERT_TRUE(PumpUntil([&] { return Logger(0).BytesInFile() == 8; }));
    const ULONGLONG end = GetTickCount64() + 300;  // longer than the refresh gate
    PumpUntil([&] { return GetTickCount64() > end; });
    EXPECT_EQ(Shown(), "one");
    CtrlKey('P');
    EXPECT_EQ(Shown(), "one\r\ntwo");

    // The second port logs unseen; choosing its row shows its bytes at once.
    ASSERT_NO_FATAL_FAILURE(StartRow(1, "second.txt"));
    SelectRow(0);
    ASSERT_TRUE(PtyOf(1).Send("from the other port\n"));
    ASSERT_TRUE(PumpUntil([&] { return Logger(1).BytesInFile() == 20; }));
    EXPECT_EQ(Shown(), "one\r\ntwo");
    SelectRow(1);
    EXPECT_EQ(Shown(), "from the other port");
    EXPECT_EQ(View().StateText(), Cell(1, 0) + ", text");
    for (int row : {0, 1}) {
        SelectRow(row);
        Click(IDC_STARTSTOP);
    }
}

// A user who scrolls up to read keeps those lines on the screen while more
// arrive and the oldest leave the ring; the lines chosen stay the same bytes;
// End follows the newest lines again.
TEST_F(Win32LiveView, LinesScrolledBackToStayPutWhileMoreArrive) {
    Open();
    ASSERT_NO_FATAL_FAILURE(StartRow(0, "back.txt"));
    ASSERT_NO_FATAL_FAILURE(OpenViewWithoutTimes());
    CtrlKey('T');
    const auto batch = [](int from, int to) {
        std::string text;
        for (int i = from; i < to; ++i) text += "$GPRMC," + std::to_string(i) + ",A*00\r\n";
        return text;
    };
    ASSERT_TRUE(PtyOf(0).Send(batch(0, 2000)));
    ASSERT_TRUE(Showing("$GPRMC,1999,A*00"));
    ExpectTheNewestLines();
    EXPECT_TRUE(View().Lines().FollowsEnd());

    // The keyboard chooses the line above the newest on the screen and two
    // more above it; then the scroll bar goes three pages back.
    Key(VK_UP);
    ShiftKey(VK_UP);
    ShiftKey(VK_UP);
    size_t first = 0, last = 0;
    ASSERT_TRUE(View().Lines().Selection(first, last));
    const std::vector<std::string> chosen = ModelLines(first, last - first + 1);
    ASSERT_EQ(chosen.size(), 3u);
    EXPECT_EQ(chosen.back(), "$GPRMC,1998,A*00");
    for (int i = 0; i < 3; ++i) SendMessageW(View().TextControl(), WM_VSCROLL, SB_PAGEUP, 0);
    EXPECT_FALSE(View().Lines().FollowsEnd());
    const std::vector<std::string> read = View().Lines().VisibleLines();
    ASSERT_EQ(read, ModelLines(View().Lines().TopLine(), read.size()));
    ASSERT_LT(View().Lines().TopLine() + read.size(), first) << "scrolled away from the end";

    // The oldest lines leave the ring: the lines read stay on the screen, and
    // the chosen ones are still the ones copied.
    ASSERT_TRUE(PtyOf(0).Send(batch(2000, 4500)));
    ASSERT_TRUE(PumpUntil(
        [&] { return View().Model().Line(View().Model().LineCount() - 1) == "$GPRMC,4499,A*00"; }));
    Pump();
    ASSERT_NE(View().Model().Line(0).substr(0, 9), "$GPRMC,0,") << "the ring overflowed";
    EXPECT_EQ(View().Lines().VisibleLines(), read);
    CtrlKey('C');
    std::string copied;
    for (const std::string& line : chosen) copied += line + "\r\n";
    EXPECT_EQ(Clipboard(), copied);

    Key(VK_END);
    EXPECT_TRUE(View().Lines().FollowsEnd());
    ExpectTheNewestLines();
    ASSERT_TRUE(PtyOf(0).Send(batch(4500, 4600)));
    ASSERT_TRUE(Showing("$GPRMC,4599,A*00"));
    ExpectTheNewestLines();
    Click(IDC_STARTSTOP);
}

TEST_F(Win32LiveView, OpenAndModeAreRememberedAndTheRowMenuOpensTheView) {
    Open();
    ASSERT_NO_FATAL_FAILURE(OpenViewWithoutTimes());
    CtrlKey('T');
    dlg.reset();
    Open();
    ASSERT_TRUE(PumpUntil([&] { return View().IsOpen(); })) << "left open, it opens again";
    EXPECT_EQ(View().Model().Mode(), LiveViewMode::Text);
    EXPECT_TRUE(FocusInView());
    Key(VK_F2);
    EXPECT_FALSE(View().IsOpen()) << "F2 in the view closes it";
    dlg.reset();
    Open();
    Pump();
    EXPECT_FALSE(View().IsOpen());
    // The row's context menu, as the menu key asks for it: it holds the port
    // options as well, and the live view's key letter chooses its entry.
    SetFocus(List());
    g_rowMenu = RowMenu{};
    SetTimer(nullptr, 0, 20, ReadRowMenu);
    Key(VK_APPS);
    ASSERT_TRUE(PumpUntil([&] { return View().IsOpen(); }));
    EXPECT_EQ(g_rowMenu.entries,
              (std::vector<std::string>{"&Start logging\tEnter", "Live &view\tF2",
                                        "&Port options...\tF3"}));
}

// The view opens where the user left it, as large as it was; a place that is
// on no monitor now gives the view its first size and place again.
TEST_F(Win32LiveView, TheViewsSizeAndPlaceAreRemembered) {
    Open();
    ASSERT_NO_FATAL_FAILURE(OpenViewWithoutTimes());
    MoveWindow(View().Window(), 120, 90, 700, 520, TRUE);
    Pump();
    const auto rectOf = [&] {
        RECT r{};
        GetWindowRect(View().Window(), &r);
        return Describe(r);
    };
    const std::string chosen = rectOf();
    dlg.reset();  // the program ends with the view open
    Open();
    ASSERT_TRUE(PumpUntil([&] { return View().IsOpen(); }));
    EXPECT_EQ(rectOf(), chosen);
    SendMessageW(View().Window(), WM_CLOSE, 0, 0);  // its close box
    EXPECT_FALSE(View().IsOpen());
    dlg.reset();
    Open();
    Pump();
    EXPECT_FALSE(View().IsOpen()) << "closed by its close box, it stays closed";

    dlg.reset();
    SaveLiveViewState({true, LiveViewMode::Hex, ViewRect{5000, 90, 700, 520}});
    Open();
    ASSERT_TRUE(PumpUntil([&] { return View().IsOpen(); }));
    RECT r{};
    GetWindowRect(View().Window(), &r);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    ASSERT_TRUE(
        GetMonitorInfoW(MonitorFromWindow(View().Window(), MONITOR_DEFAULTTONULL), &monitor))
        << "on a monitor: " << Describe(r);
    EXPECT_NE(r.left, 5000);
}

// The times beside the lines are the index's for their first bytes; UTF-8
// is shown as its characters once chosen; both choices are kept.
TEST_F(Win32LiveView, TimesAreTheIndexsAndUtf8IsDecodedAsAChoice) {
    Open();
    ASSERT_NO_FATAL_FAILURE(StartRow(0, "times.txt"));
    ASSERT_NO_FATAL_FAILURE(OpenView());
    CtrlKey('T');
    ASSERT_NE(ViewButton(L"Times"), nullptr);
    ASSERT_NE(ViewButton(L"UTF-8"), nullptr);
    EXPECT_EQ(SendMessageW(ViewButton(L"Times"), BM_GETCHECK, 0, 0), BST_CHECKED);
    ASSERT_TRUE(PtyOf(0).Send("caf\xc3\xa9\n"));
    ASSERT_TRUE(Showing("caf<C3><A9>"));
    Sleep(150);  // a quiet line: the next burst is a record of its own
    ASSERT_TRUE(PtyOf(0).Send("second\n"));
    ASSERT_TRUE(Showing("second"));
    Click(IDC_STARTSTOP);  // the index has every record once the port stops
    ASSERT_FALSE(Logger(0).IsOpen());
    ByteTimes index;
    ASSERT_EQ(index.Open(dir.File("times.txt")), "");
    const std::string shown = Shown();
    for (const auto& [offset, text] :
         {std::pair<uint64_t, std::string>{0, "caf<C3><A9>"}, {6, "second"}}) {
        UtcMicros t = 0;
        ASSERT_EQ(index.TimeOf(offset, t), ByteTimes::Answer::Known);
        EXPECT_NE(shown.find(FormatLocal(t).substr(11, 12) + "  " + text), std::string::npos)
            << shown;
    }
    SendMessageW(ViewButton(L"UTF-8"), BM_CLICK, 0, 0);
    EXPECT_TRUE(Showing("caf\xc3\xa9"));
    SendMessageW(ViewButton(L"Times"), BM_CLICK, 0, 0);
    EXPECT_EQ(Shown(), "caf\xc3\xa9\r\nsecond");
    const LiveViewState state = LoadLiveViewState();
    EXPECT_FALSE(state.times);
    EXPECT_TRUE(state.utf8);
}

// Ctrl+F opens the find bar; Enter and F3 go to the next line holding the
// text, Shift+F3 to the previous, round the end; "Not found" when none does;
// Esc closes the bar, not the view.
TEST_F(Win32LiveView, FindGoesToNextAndPreviousRoundTheEndAndSaysNotFound) {
    Open();
    ASSERT_NO_FATAL_FAILURE(StartRow(0, "find.txt"));
    ASSERT_NO_FATAL_FAILURE(OpenViewWithoutTimes());
    CtrlKey('T');
    ASSERT_TRUE(PtyOf(0).Send("$GPGGA,1\nnoise\n$GPGGA,2\nmore\n"));
    ASSERT_TRUE(Showing("more"));
    CtrlKey('F');
    ASSERT_TRUE(View().FindOpen());
    HWND field = GetFocus();
    ASSERT_TRUE(field && IsChild(View().Window(), field) && field != View().TextControl());
    View().SetFindText("gpgga");
    Key(VK_RETURN);
    EXPECT_EQ(Chosen(), 0);
    Key(VK_F3);
    EXPECT_EQ(Chosen(), 2);
    Key(VK_F3);
    EXPECT_EQ(Chosen(), 0);
    EXPECT_EQ(View().FindStateText(), "From the top");
    ShiftKey(VK_F3);
    EXPECT_EQ(Chosen(), 2);
    EXPECT_EQ(View().FindStateText(), "From the bottom");
    View().SetFindText("absent");
    Key(VK_RETURN);
    EXPECT_EQ(View().FindStateText(), "Not found");
    EXPECT_EQ(Chosen(), 2) << "the chosen line stays";
    Key(VK_ESCAPE);
    EXPECT_FALSE(View().FindOpen());
    EXPECT_TRUE(View().IsOpen());
    Click(IDC_STARTSTOP);
}

// Past the first line the view reads the log, with its times; End comes
// back; a log emptied under the view sends it back with a word of why.
TEST_F(Win32LiveView, UpPastTheFirstLinePagesIntoTheLogAndEndComesBack) {
    Open();
    ASSERT_NO_FATAL_FAILURE(StartRow(0, "pages.txt"));
    ASSERT_NO_FATAL_FAILURE(OpenView());
    CtrlKey('T');
    std::string block;
    for (int i = 0; i < 12000; ++i) block += "sample " + std::to_string(i) + "\n";
    ASSERT_TRUE(PtyOf(0).Send(block));
    ASSERT_TRUE(PumpUntil([&] { return Logger(0).BytesInFile() == int64_t(block.size()); }));
    ASSERT_TRUE(Showing("sample 11999"));
    EXPECT_EQ(Shown().find("  sample 0\r\n"), std::string::npos);
    // The index follows the log: its records are written once each is whole.
    ASSERT_TRUE(PumpUntil(
        [&] {
            const TimeIndex index = ReadTimeIndex(TimeIndexPath(dir.File("pages.txt")));
            return !index.records.empty() && index.records.back().End() >= block.size();
        },
        20000));
    Key(VK_HOME);
    for (int i = 0; i < 10 && !View().Model().FromLog(); ++i) Key(VK_UP);
    ASSERT_TRUE(View().Model().FromLog()) << View().NoticeText();
    for (int i = 0; i < 20 && Shown().find("  sample 0\r\n") == std::string::npos; ++i) {
        Key(VK_HOME);
        Key(VK_UP);
    }
    EXPECT_NE(Shown().find("  sample 0\r\n"), std::string::npos) << Shown();
    EXPECT_NE(Shown().substr(0, 1), " ") << "with times from the index";
    EXPECT_NE(View().StateText().find("from the log, pages.txt"), std::string::npos);
    Key(VK_END);
    EXPECT_FALSE(View().Model().FromLog());
    EXPECT_TRUE(Showing("sample 11999"));

    Key(VK_HOME);
    for (int i = 0; i < 10 && !View().Model().FromLog(); ++i) Key(VK_UP);
    ASSERT_TRUE(View().Model().FromLog());
    Click(IDC_STARTSTOP);
    fs::resize_file(Utf8Path(dir.File("pages.txt")), 10);
    ASSERT_TRUE(PumpUntil([&] {
        View().OnPortData();
        return !View().Model().FromLog();
    }));
    EXPECT_NE(View().NoticeText().find("changed under the view"), std::string::npos);
}

TEST_F(Win32LiveView, TheViewAsTheUserSeesIt) {
    Open();
    ASSERT_NO_FATAL_FAILURE(StartRow(0, "shown.txt"));
    ASSERT_NO_FATAL_FAILURE(OpenView());
    std::string sentences;
    for (int i = 0; i < 12; ++i)
        sentences +=
            "$GPGGA,12352" + std::to_string(i % 10) + ",4807.038,N,01131.000,E,1,08*47\r\n";
    ASSERT_TRUE(PtyOf(0).Send(sentences));
    ASSERT_TRUE(PumpUntil([&] { return Logger(0).BytesInFile() == int64_t(sentences.size()); }));
    ASSERT_TRUE(
        PumpUntil([&] { return View().Model().LineCount() == (sentences.size() + 15) / 16; }));
    RedrawWindow(View().Window(), nullptr, nullptr,
                 RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW | RDW_FRAME);
    Pump();
    wchar_t exe[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    const fs::path shot = fs::path(exe).parent_path() / "view-windows.bmp";
    SaveScreen(View().Window(), shot);
    EXPECT_GT(fs::file_size(shot), 100000u);
    Click(IDC_STARTSTOP);
}

// The program itself, started as a user starts it: its window, its version,
// a port that resumes logging, and the end of the session, which saves and
// stops without asking.
TEST(Program, ResumesLoggingAndSavesWhenTheSessionEnds) {
    RegDeleteTreeW(HKEY_CURRENT_USER, kStoreKey);
    TempDir dir;
    const std::string port = Pty(0).Name(), file = dir.File("program.txt");
    Store(port, L"logging", 1);
    Store(port, L"file", file);
    // A Unix path, as the build names it, is drive Z: under Wine.
    std::wstring program = L"Z:" + Widen(TARNWELL_PROGRAM);
    for (wchar_t& c : program)
        if (c == L'/') c = L'\\';

    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(program.c_str(), &handle);
    ASSERT_GT(size, 0u) << "a version resource";
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(program.c_str(), 0, size, info.data()));
    wchar_t* version = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\StringFileInfo\\040904b0\\ProductVersion",
                               reinterpret_cast<void**>(&version), &length));
    EXPECT_EQ(Narrow(version), TARNWELL_VERSION_TEXT);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    std::wstring command = L"\"" + program + L"\"";
    ASSERT_TRUE(CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &process));
    HWND window = nullptr;
    // Shown once its initialisation has run.
    for (int i = 0; i < 3000 && !(window && IsWindowVisible(window)); ++i, Sleep(10))
        window = FindWindowW(L"#32770", Widen(kCaption).c_str());
    ASSERT_NE(window, nullptr) << "the window shows";
    ASSERT_TRUE(Pty(0).Send("from the program"));
    for (int i = 0; i < 3000 && ReadAll(file) != "from the program"; ++i) Sleep(10);
    EXPECT_EQ(ReadAll(file), "from the program") << "the stored logging flag resumed the port";

    EXPECT_TRUE(SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF));
    SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 30000), WAIT_OBJECT_0) << "the program ended";
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    EXPECT_EQ(StoredNumber(port, L"logging"), 1u) << "saved as it was: it resumes next time";
    EXPECT_EQ(StoredText(port, L"file"), file);
    RegDeleteTreeW(HKEY_CURRENT_USER, kStoreKey);
}

}  // namespace
}  // namespace tarnwell
