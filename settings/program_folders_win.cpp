// The program's folders on Windows.

#include <string_view>
#include <vector>

#include "program_folders.h"
#include "resource.h"
#include "wide_text.h"

// Last: <windows.h> defines names our headers use (EV_RXCHAR, REG_SZ,
// PostMessage, ...) as macros.
// clang-format off
#include <windows.h>
// clang-format on

namespace tarnwell {
namespace {

// What the installer puts beside the program, and only the installer.
constexpr const wchar_t* kUninstaller = L"uninstall.exe";

bool IsFolder(const std::wstring& path) {
    const DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Whether the user may create files in `folder`: a file that deletes itself is
// the only sure test (the folder's attributes say nothing about its rights).
bool MayWriteIn(const std::wstring& folder) {
    for (unsigned i = 0; i < 16; ++i) {
        const std::wstring probe = folder + L"\\.tarnwell-write-test-" +
                                   std::to_wstring(GetCurrentProcessId()) + L"-" +
                                   std::to_wstring(i);
        HANDLE h = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
            return true;
        }
        if (GetLastError() != ERROR_FILE_EXISTS) return false;
    }
    return false;
}

std::string LocalAppData() {
    std::vector<wchar_t> buf(32768);
    const DWORD n =
        GetEnvironmentVariableW(L"LOCALAPPDATA", buf.data(), static_cast<DWORD>(buf.size()));
    if (n > 0 && n < buf.size()) return Narrow({buf.data(), n});
    // Without the variable: the profile's usual place.
    const DWORD m =
        GetEnvironmentVariableW(L"USERPROFILE", buf.data(), static_cast<DWORD>(buf.size()));
    if (m > 0 && m < buf.size()) return Narrow({buf.data(), m}) + "\\AppData\\Local";
    return ProgramFolder();
}

}  // namespace

std::string ProgramFolder() {
    // The path may be longer than MAX_PATH; grow the buffer until it fits.
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return ".";
        if (n < buf.size()) {
            std::wstring_view path(buf.data(), n);
            const size_t slash = path.find_last_of(L"\\/");
            return Narrow(slash == std::wstring_view::npos ? L"." : path.substr(0, slash));
        }
        buf.resize(buf.size() * 2);
    }
}

std::string LogFolder(const std::string& programFolder, std::string*) {
    // A copy the user may write beside (a portable copy) keeps its logs there;
    // an installed one keeps them with the user. An installed copy is known by
    // its uninstaller beside it: an administrator may write into Program
    // Files, and the logs must not follow whoever started the program.
    const std::wstring folder = Widen(programFolder);
    const std::wstring beside = folder + L"\\Logs";
    const DWORD uninstaller = GetFileAttributesW((folder + L"\\" + kUninstaller).c_str());
    const bool installed =
        uninstaller != INVALID_FILE_ATTRIBUTES && !(uninstaller & FILE_ATTRIBUTE_DIRECTORY);
    if (!installed && (IsFolder(beside) ? MayWriteIn(beside) : MayWriteIn(folder)))
        return programFolder + "\\Logs";
    return LocalAppData() + "\\Tarnwell DataLogger\\Logs";
}

std::string DefaultOutputFile(const std::string& logFolder, const std::string& portName) {
    std::string last = portName;
    if (auto slash = last.find_last_of("\\/"); slash != std::string::npos) last.erase(0, slash + 1);
    return logFolder + "\\" + last + "port.txt";
}

std::string HelpFilePath(const std::string& programFolder) {
    return programFolder + "\\" + res::kHelpFile;
}

}  // namespace tarnwell
