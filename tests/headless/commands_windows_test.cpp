// The Windows program's command-line modes as a user meets them in cmd.exe:
// --set, --enable, --disable and --list --json, their output and exit status,
// both through the files or pipes the program was started with and through
// the console of the program that started it. Runs under Wine with a COM port
// of the test's own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "host_pty.h"
#include "wide_text.h"

// Last: <windows.h> defines names our headers use as macros.
#include <windows.h>

namespace tarnwell {
namespace {

using namespace test;

constexpr const wchar_t* kStoreKey = L"Software\\Orvane\\Daxwell";

HostPty& Port() {
    static HostPty port;
    return port;
}

std::wstring Program() {
    // A Unix path, as the build names it, is drive Z: under Wine.
    std::wstring program = L"Z:" + Widen(TARNWELL_PROGRAM);
    for (wchar_t& c : program)
        if (c == L'/') c = L'\\';
    return program;
}

std::wstring PortKey() {
    return std::wstring(kStoreKey) + L"\\" + Widen(Port().Name());
}

std::optional<DWORD> Stored(const wchar_t* value) {
    DWORD data = 0, size = sizeof data;
    if (RegGetValueW(HKEY_CURRENT_USER, PortKey().c_str(), value, RRF_RT_REG_DWORD, nullptr, &data,
                     &size) != ERROR_SUCCESS)
        return std::nullopt;
    return data;
}

struct Outcome {
    DWORD status = 0xFFFFFFFF;
    std::string out, err;
};

std::string Drain(HANDLE pipe) {
    std::string text;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) text.append(buffer, n);
    return text;
}

// Runs the program with its output into pipes, as a script or a harness does.
Outcome RunProgram(const std::vector<std::string>& args) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE outRead, outWrite, errRead, errWrite;
    EXPECT_TRUE(CreatePipe(&outRead, &outWrite, &inherit, 0));
    EXPECT_TRUE(CreatePipe(&errRead, &errWrite, &inherit, 0));
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    std::wstring command = L"\"" + Program() + L"\"";
    for (const std::string& a : args) command += L" \"" + Widen(a) + L"\"";
    PROCESS_INFORMATION process{};
    Outcome o;
    const bool started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &process);
    EXPECT_TRUE(started) << GetLastError();
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    if (started) {
        // Small outputs: each fits its pipe, so reading one after the other is safe.
        o.out = Drain(outRead);
        o.err = Drain(errRead);
        EXPECT_EQ(WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
        GetExitCodeProcess(process.hProcess, &o.status);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(outRead);
    CloseHandle(errRead);
    return o;
}

TEST(Commands, SetEnableDisableAndRefusalsWithTheirExitStatus) {
    RegDeleteTreeW(HKEY_CURRENT_USER, kStoreKey);
    const std::string port = Port().Name();
    // A value the command does not touch stays.
    const DWORD on = 1;
    ASSERT_EQ(
        RegSetKeyValueW(HKEY_CURRENT_USER, PortKey().c_str(), L"append", REG_DWORD, &on, sizeof on),
        ERROR_SUCCESS);
    const struct {
        std::vector<std::string> args;
        DWORD status;
        const char* text;  // on standard output for 0, on standard error otherwise
    } cases[] = {
        {{"--set", port, "baud=115200", "parity=even", "stopbits=2"},
         0,
         "baud 115200, parity even, stopbits 2"},
        {{"--set", port, "baud=0"}, 2, "\"0\" is no baud rate"},
        {{"--set", port, "stopbits=1.5"}, 2, "do not go with 8 data bits"},
        {{"--set", port, "colour=red"}, 2, "unknown setting 'colour'"},
        {{"--enable", "COM99"}, 2, "unknown port 'COM99'"},
        {{"--enable", port}, 0, "logging on"},
        {{"--bogus"}, 2, "unknown option '--bogus'"},
        {{"--headless"}, 2, "this mode is for Linux"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += " " + a;
        SCOPED_TRACE(shown);
        const Outcome o = RunProgram(c.args);
        EXPECT_EQ(o.status, c.status) << o.out << o.err;
        EXPECT_NE((c.status == 0 ? o.out : o.err).find(c.text), std::string::npos)
            << o.out << o.err;
        EXPECT_TRUE((c.status == 0 ? o.err : o.out).empty()) << o.out << o.err;
    }
    EXPECT_EQ(Stored(L"baudrate"), 115200u);
    EXPECT_EQ(Stored(L"parity"), 2u);
    EXPECT_EQ(Stored(L"stopbits"), 2u);
    EXPECT_EQ(Stored(L"logging"), 1u);
    EXPECT_EQ(Stored(L"append"), 1u) << "kept";
    EXPECT_FALSE(Stored(L"databits")) << "nothing stored that was not asked for";

    const Outcome off = RunProgram({"--disable", port});
    EXPECT_EQ(off.status, 0u) << off.err;
    EXPECT_EQ(Stored(L"logging"), 0u);

    const Outcome listing = RunProgram({"--list", "--json"});
    ASSERT_EQ(listing.status, 0u) << listing.err;
    const auto doc = nlohmann::json::parse(listing.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << listing.out;
    const auto settingsOf = [&](const nlohmann::json& listed) {
        for (const auto& p : listed["ports"])
            if (p["port"] == port) return p["settings"];
        return nlohmann::json();
    };
    const nlohmann::json settings = settingsOf(doc);
    ASSERT_TRUE(settings.is_object()) << listing.out;
    EXPECT_EQ(settings["baud"], 115200);
    EXPECT_EQ(settings["parity"], "even");
    EXPECT_EQ(settings["logging"], false);
    EXPECT_EQ(settings["append"], true);
    // Fed back as listed, a Windows path and all, it changes nothing.
    std::vector<std::string> args = {"--set", port};
    for (const auto& [key, value] : settings.items())
        args.push_back(key + "=" + (value.is_string() ? value.get<std::string>() : value.dump()));
    const Outcome fed = RunProgram(args);
    EXPECT_EQ(fed.status, 0u) << fed.err;
    const Outcome again = RunProgram({"--list", "--json"});
    EXPECT_EQ(settingsOf(nlohmann::json::parse(again.out, nullptr, false)), settings) << again.out;
    RegDeleteTreeW(HKEY_CURRENT_USER, kStoreKey);
}

// Typed in a console, the window program writes into that console: the text
// the user sees is there, and the exit status reaches the caller.
TEST(Commands, WriteIntoTheConsoleTheyWereTypedIn) {
    RegDeleteTreeW(HKEY_CURRENT_USER, kStoreKey);
    FreeConsole();
    ASSERT_TRUE(AllocConsole()) << GetLastError();
    const HANDLE screen =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(screen, INVALID_HANDLE_VALUE);
    const auto run = [&](const std::string& args) {
        // No handles handed over: a window program started from cmd.exe has none.
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        std::wstring command = L"\"" + Program() + L"\" " + Widen(args);
        PROCESS_INFORMATION process{};
        DWORD status = 0xFFFFFFFF;
        EXPECT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &startup, &process));
        EXPECT_EQ(WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
        GetExitCodeProcess(process.hProcess, &status);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        return status;
    };
    const auto shown = [&] {
        CONSOLE_SCREEN_BUFFER_INFO info{};
        GetConsoleScreenBufferInfo(screen, &info);
        const DWORD cells = static_cast<DWORD>(info.dwSize.X) * (info.dwCursorPosition.Y + 1);
        std::wstring text(cells, L' ');
        DWORD read = 0;
        ReadConsoleOutputCharacterW(screen, text.data(), cells, {0, 0}, &read);
        text.resize(read);
        return Narrow(text);
    };
    EXPECT_EQ(run("--enable " + Port().Name()), 0u);
    EXPECT_EQ(run("--set " + Port().Name() + " baud=fast"), 2u);
    const std::string text = shown();
    EXPECT_NE(text.find(Port().Name() + ": logging on"), std::string::npos) << text;
    EXPECT_NE(text.find("\"fast\" is no baud rate"), std::string::npos) << text;
    EXPECT_EQ(Stored(L"logging"), 1u);
    CloseHandle(screen);
    RegDeleteTreeW(HKEY_CURRENT_USER, kStoreKey);
}

}  // namespace
}  // namespace tarnwell
