// The Windows release as a user meets it, in a fresh Wine prefix on a virtual
// display: the installer run silently, the installed program and the portable
// copy each logging a COM port of the test's own, and the silent uninstall.
// The cases run in the order written: they share the one installation, which
// the first case makes and the last one removes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host_pty.h"
#include "resource.h"
#include "temp_dir.h"
#include "wait_until.h"
#include "wide_text.h"

// Last: <windows.h> defines names our headers use as macros.
// clang-format off
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>
// clang-format on

namespace tarnwell {
namespace {

using namespace test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const wchar_t* kStoreKey = L"Software\\Orvane\\Daxwell";
constexpr const wchar_t* kUninstallKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TarnwellDataLogger";
constexpr const wchar_t* kProduct = L"Tarnwell RS232 DataLogger";

HostPty& Port() {
    static HostPty port;
    return port;
}

// The build names its files with Unix paths; Wine shows them on drive Z:.
fs::path FromBuild(const char* unixPath) {
    std::wstring path = L"Z:" + Widen(unixPath);
    for (wchar_t& c : path)
        if (c == L'/') c = L'\\';
    return path;
}

fs::path KnownFolder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    fs::path result;
    if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path))) result = path;
    CoTaskMemFree(path);
    return result;
}

fs::path InstallFolder() {
    return KnownFolder(FOLDERID_ProgramFiles) / L"Tarnwell DataLogger";
}
fs::path MenuFolder() {
    return KnownFolder(FOLDERID_CommonPrograms) / L"Tarnwell DataLogger";
}
fs::path UserLogFolder() {
    return KnownFolder(FOLDERID_LocalAppData) / L"Tarnwell DataLogger" / L"Logs";
}

std::optional<std::wstring> RegText(HKEY root, const std::wstring& key, const wchar_t* value) {
    std::vector<wchar_t> data(4096);
    DWORD size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    if (RegGetValueW(root, key.c_str(), value, RRF_RT_REG_SZ, nullptr, data.data(), &size) !=
        ERROR_SUCCESS)
        return std::nullopt;
    return std::wstring(data.data());
}

std::optional<DWORD> RegNumber(HKEY root, const std::wstring& key, const wchar_t* value) {
    DWORD data = 0, size = sizeof data;
    if (RegGetValueW(root, key.c_str(), value, RRF_RT_REG_DWORD, nullptr, &data, &size) !=
        ERROR_SUCCESS)
        return std::nullopt;
    return data;
}

std::wstring PortKey() {
    return std::wstring(kStoreKey) + L"\\" + Widen(Port().Name());
}

// The port's stored settings as a first start leaves them, but logging: the
// program resumes it as soon as its window is up.
void StoreLoggingOnly() {
    RegDeleteTreeW(HKEY_CURRENT_USER, kStoreKey);
    const DWORD on = 1;
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, PortKey().c_str(), L"logging", REG_DWORD, &on,
                              sizeof on),
              ERROR_SUCCESS);
}

std::wstring ProductVersion(const fs::path& file) {
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &handle);
    if (size == 0) return {};
    std::vector<char> info(size);
    if (!GetFileVersionInfoW(file.c_str(), 0, size, info.data())) return {};
    wchar_t* version = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(info.data(), L"\\StringFileInfo\\040904b0\\ProductVersion",
                        reinterpret_cast<void**>(&version), &length))
        return {};
    return version;
}

// The program's manifest, as the system reads it from the .exe.
std::string Manifest(const fs::path& file) {
    HMODULE module = LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!module) return {};
    std::string text;
    if (HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
        if (HGLOBAL data = LoadResource(module, found))
            text.assign(static_cast<const char*>(LockResource(data)),
                        SizeofResource(module, found));
    }
    FreeLibrary(module);
    return text;
}

struct Shortcut {
    fs::path target, icon;
    int iconIndex = -1;
};

std::optional<Shortcut> ReadShortcut(const fs::path& lnk) {
    IShellLinkW* link = nullptr;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&link))))
        return std::nullopt;
    std::optional<Shortcut> result;
    IPersistFile* file = nullptr;
    if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
        if (SUCCEEDED(file->Load(lnk.c_str(), STGM_READ))) {
            wchar_t target[MAX_PATH] = {}, icon[MAX_PATH] = {};
            Shortcut s;
            if (SUCCEEDED(link->GetPath(target, MAX_PATH, nullptr, 0))) s.target = target;
            if (SUCCEEDED(link->GetIconLocation(icon, MAX_PATH, &s.iconIndex))) s.icon = icon;
            result = s;
        }
        file->Release();
    }
    link->Release();
    return result;
}

// The names in a folder, sorted.
std::vector<std::wstring> FilesIn(const fs::path& folder) {
    std::vector<std::wstring> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        names.push_back(entry.path().filename().wstring());
    std::sort(names.begin(), names.end());
    return names;
}

bool SamePath(const fs::path& a, const fs::path& b) {
    return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

// Runs a command line to its end; the exit code, or -1.
long RunToEnd(std::wstring command, DWORD timeoutMs = 120000) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        return -1;
    DWORD code = static_cast<DWORD>(-1);
    if (WaitForSingleObject(process.hProcess, timeoutMs) == WAIT_OBJECT_0)
        GetExitCodeProcess(process.hProcess, &code);
    else
        TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<long>(code);
}

HWND WindowOf(DWORD pid, const std::string& caption) {
    for (HWND w = FindWindowW(L"#32770", Widen(caption).c_str()); w;
         w = FindWindowExW(nullptr, w, L"#32770", Widen(caption).c_str())) {
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        if (owner == pid && IsWindowVisible(w)) return w;
    }
    return nullptr;
}

// A copy of the program started as a user starts it, and quit as a user quits
// it: the close box, then "Yes" to the quit question.
class Program {
public:
    explicit Program(const fs::path& exe) {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        std::wstring command = L"\"" + exe.wstring() + L"\"";
        m_started = CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &startup, &m_process);
        if (m_started)
            WaitUntil([&] { return (m_window = WindowOf(m_process.dwProcessId, res::kCaption)); },
                      60s);
    }
    ~Program() {
        if (!m_started) return;
        if (WaitForSingleObject(m_process.hProcess, 0) == WAIT_TIMEOUT)
            TerminateProcess(m_process.hProcess, 1);
        CloseHandle(m_process.hThread);
        CloseHandle(m_process.hProcess);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool Shown() const { return m_window != nullptr; }

    bool Quit() {
        PostMessageW(m_window, WM_CLOSE, 0, 0);
        HWND box = nullptr;
        if (!WaitUntil([&] { return (box = WindowOf(m_process.dwProcessId, res::kQuitCaption)); },
                       30s))
            return false;
        PostMessageW(box, WM_COMMAND, IDYES, 0);
        return WaitForSingleObject(m_process.hProcess, 30000) == WAIT_OBJECT_0;
    }

private:
    PROCESS_INFORMATION m_process{};
    bool m_started = false;
    HWND m_window = nullptr;
};

struct WindowsRelease : ::testing::Test {
    static void SetUpTestSuite() { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
    static void TearDownTestSuite() { CoUninitialize(); }
};

TEST_F(WindowsRelease, SilentInstallPutsProgramManualAndShortcutsInPlace) {
    const fs::path setup = FromBuild(TARNWELL_INSTALLER);
    EXPECT_EQ(ProductVersion(setup), Widen(TARNWELL_VERSION_TEXT)) << "the installer's version";
    ASSERT_EQ(RunToEnd(L"\"" + setup.wstring() + L"\" /S"), 0);

    const fs::path exe = InstallFolder() / L"tarnwell-datalogger.exe";
    const fs::path manual = InstallFolder() / Widen(res::kHelpFile);
    ASSERT_TRUE(fs::exists(exe)) << exe;
    EXPECT_EQ(ProductVersion(exe), Widen(TARNWELL_VERSION_TEXT));
    EXPECT_NE(
        Manifest(exe).find("name=\"Tarnwell.DataLogger\" version=\"" TARNWELL_VERSION_TEXT ".0\""),
        std::string::npos)
        << Manifest(exe);
    ASSERT_TRUE(fs::exists(manual));
    EXPECT_EQ(ReadAll(manual.string()), ReadAll(FromBuild(TARNWELL_MANUAL).string()));
    // The Windows manual speaks of Windows only, and of hot-plug as it works here.
    const std::string text = ReadAll(manual.string());
    for (const char* word :
         {"dialout", "--headless", "machine.reg", "~/.config", "QtProject.conf", "/dev/", "Linux",
          "systemctl", "only linux", "end only", "appears at the next start"})
        EXPECT_EQ(text.find(word), std::string::npos) << word;
    EXPECT_NE(text.find("id=\"windows\""), std::string::npos);
    EXPECT_TRUE(fs::exists(InstallFolder() / L"uninstall.exe"));

    const auto program = ReadShortcut(MenuFolder() / (std::wstring(kProduct) + L".lnk"));
    ASSERT_TRUE(program) << "a Start-menu shortcut for every user";
    EXPECT_TRUE(SamePath(program->target, exe)) << program->target;
    EXPECT_TRUE(SamePath(program->icon, exe)) << "the program's own icon: " << program->icon;
    EXPECT_EQ(program->iconIndex, 0);
    const auto help = ReadShortcut(MenuFolder() / (std::wstring(kProduct) + L" Manual.lnk"));
    ASSERT_TRUE(help);
    EXPECT_TRUE(SamePath(help->target, manual)) << help->target;
}

TEST_F(WindowsRelease, InstallationIsListedAmongInstalledPrograms) {
    const fs::path folder = InstallFolder();
    const std::wstring uninstaller = L"\"" + (folder / L"uninstall.exe").wstring() + L"\"";
    EXPECT_EQ(RegText(HKEY_LOCAL_MACHINE, kUninstallKey, L"DisplayName"), kProduct);
    EXPECT_EQ(RegText(HKEY_LOCAL_MACHINE, kUninstallKey, L"DisplayVersion"),
              Widen(TARNWELL_VERSION_TEXT));
    EXPECT_EQ(RegText(HKEY_LOCAL_MACHINE, kUninstallKey, L"Publisher"), L"Tarnwell");
    EXPECT_EQ(RegText(HKEY_LOCAL_MACHINE, kUninstallKey, L"DisplayIcon"),
              (folder / L"tarnwell-datalogger.exe").wstring() + L",0");
    EXPECT_EQ(RegText(HKEY_LOCAL_MACHINE, kUninstallKey, L"UninstallString"), uninstaller);
    EXPECT_EQ(RegText(HKEY_LOCAL_MACHINE, kUninstallKey, L"QuietUninstallString"),
              uninstaller + L" /S");
    EXPECT_EQ(RegText(HKEY_LOCAL_MACHINE, kUninstallKey, L"InstallLocation"), folder.wstring());
    const auto size = RegNumber(HKEY_LOCAL_MACHINE, kUninstallKey, L"EstimatedSize");
    ASSERT_TRUE(size);
    EXPECT_GE(*size, fs::file_size(folder / L"tarnwell-datalogger.exe") / 1024) << "in KiB";
    EXPECT_EQ(RegNumber(HKEY_LOCAL_MACHINE, kUninstallKey, L"NoModify"), 1u);
}

// The zip, unpacked by the build into a folder the user owns, logs beside
// itself.
TEST_F(WindowsRelease, PortableCopyLogsIntoLogsBesideIt) {
    const fs::path folder = FromBuild(TARNWELL_PORTABLE_DIR);
    const fs::path log = folder / L"Logs" / (Widen(Port().Name()) + L"port.txt");
    std::error_code ec;
    fs::remove_all(folder / L"Logs", ec);
    StoreLoggingOnly();
    Program program(folder / L"tarnwell-datalogger.exe");
    ASSERT_TRUE(program.Shown());
    const std::string data("portable\r\n\0\xff", 12);
    ASSERT_TRUE(Port().Send(data));
    EXPECT_TRUE(WaitUntil([&] { return ReadAll(log.string()) == data; }, 30s))
        << ReadAll(log.string());
    EXPECT_TRUE(program.Quit());
    fs::remove_all(folder / L"Logs", ec);
}

// Wine lets root write into Program Files, which Windows denies a user: the
// installed copy goes by its installation, not by what it may write.
TEST_F(WindowsRelease, InstalledProgramLogsIntoTheUsersDataFolder) {
    const fs::path log = UserLogFolder() / (Widen(Port().Name()) + L"port.txt");
    StoreLoggingOnly();
    Program program(InstallFolder() / L"tarnwell-datalogger.exe");
    ASSERT_TRUE(program.Shown());
    const std::string data("installed\r\n\0\xff", 13);
    ASSERT_TRUE(Port().Send(data));
    EXPECT_TRUE(WaitUntil([&] { return ReadAll(log.string()) == data; }, 30s))
        << ReadAll(log.string());
    EXPECT_FALSE(fs::exists(InstallFolder() / L"Logs"));
    // An update while it runs stops before it touches anything (NSIS's exit
    // code 2: cancelled), and the running copy goes on.
    const auto before = fs::last_write_time(InstallFolder() / L"tarnwell-datalogger.exe");
    EXPECT_EQ(RunToEnd(L"\"" + FromBuild(TARNWELL_INSTALLER).wstring() + L"\" /S"), 2);
    EXPECT_EQ(fs::last_write_time(InstallFolder() / L"tarnwell-datalogger.exe"), before);
    // So does an uninstall, as a user types it, and says so in its exit code.
    const auto installed = FilesIn(InstallFolder());
    const auto menu = FilesIn(MenuFolder());
    EXPECT_EQ(RunToEnd(L"\"" + (InstallFolder() / L"uninstall.exe").wstring() + L"\" /S"), 2);
    EXPECT_EQ(FilesIn(InstallFolder()), installed);
    EXPECT_EQ(FilesIn(MenuFolder()), menu);
    EXPECT_TRUE(RegText(HKEY_LOCAL_MACHINE, kUninstallKey, L"DisplayName"));
    EXPECT_TRUE(RegText(HKEY_LOCAL_MACHINE, kUninstallKey, L"UninstallString"));
    ASSERT_TRUE(Port().Send("more"));
    EXPECT_TRUE(WaitUntil([&] { return ReadAll(log.string()) == data + "more"; }, 30s));
    ASSERT_TRUE(program.Quit());
    EXPECT_EQ(RegNumber(HKEY_CURRENT_USER, PortKey(), L"logging"), 1u) << "saved at quit";
    EXPECT_EQ(RegText(HKEY_CURRENT_USER, PortKey(), L"file"), log.wstring());
}

// An update is the installer run again: the same folder, the same one entry.
TEST_F(WindowsRelease, InstallingAgainUpdatesInPlace) {
    const fs::path exe = InstallFolder() / L"tarnwell-datalogger.exe";
    fs::remove(exe);
    ASSERT_EQ(RunToEnd(L"\"" + FromBuild(TARNWELL_INSTALLER).wstring() + L"\" /S"), 0);
    EXPECT_TRUE(fs::exists(exe));
    EXPECT_EQ(RegText(HKEY_LOCAL_MACHINE, kUninstallKey, L"InstallLocation"),
              InstallFolder().wstring());
    EXPECT_FALSE(fs::exists(InstallFolder() / L"Logs"));
}

TEST_F(WindowsRelease, SilentUninstallRemovesTheInstallationAndKeepsLogsAndSettings) {
    const auto quiet = RegText(HKEY_LOCAL_MACHINE, kUninstallKey, L"QuietUninstallString");
    ASSERT_TRUE(quiet);
    ASSERT_EQ(RunToEnd(*quiet), 0);
    // The exit code is the uninstall's own: it has ended by then. Only the
    // uninstaller's own file and its folder go a moment after it.
    EXPECT_FALSE(fs::exists(InstallFolder() / L"tarnwell-datalogger.exe"));
    EXPECT_FALSE(fs::exists(InstallFolder() / Widen(res::kHelpFile)));
    EXPECT_FALSE(fs::exists(MenuFolder()));
    EXPECT_FALSE(RegText(HKEY_LOCAL_MACHINE, kUninstallKey, L"DisplayName"));
    EXPECT_TRUE(WaitUntil([] { return !fs::exists(InstallFolder()); }, 60s))
        << "left in place: " << ::testing::PrintToString(FilesIn(InstallFolder()));

    const fs::path log = UserLogFolder() / (Widen(Port().Name()) + L"port.txt");
    EXPECT_EQ(ReadAll(log.string()), std::string("installed\r\n\0\xffmore", 17))
        << "the user's log";
    EXPECT_EQ(RegNumber(HKEY_CURRENT_USER, PortKey(), L"logging"), 1u) << "the user's settings";
    EXPECT_EQ(RegText(HKEY_CURRENT_USER, PortKey(), L"file"), log.wstring());
}

}  // namespace
}  // namespace tarnwell
