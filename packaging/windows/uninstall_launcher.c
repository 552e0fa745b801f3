/* uninstall.exe of an installation: what its entry among the installed
 * programs runs, and what a user types for a silent uninstall (/S).
 *
 * NSIS's uninstaller, started from the folder it is to remove, copies itself
 * elsewhere, starts the copy and ends at once with 0, before any of its script
 * has run: its caller never learns that it refused (a running copy of the
 * program) or was cancelled. This launcher starts it the way that reports: a
 * copy outside the folder, told the folder with "_?=", waited for, and its
 * exit code is the launcher's.
 *
 * The launcher's own file is in the folder and cannot go while it waits. Once
 * the uninstall succeeded, a copy of the launcher outside the folder waits for
 * this process to end, then removes the launcher and the folder (only if
 * nothing else is left in it, as the uninstaller leaves what it did not
 * install). That copy goes at the next restart, as NSIS's own copies do. */
#include <wchar.h>

/* <windows.h> first: the other system headers need its definitions. */
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

/* The uninstaller that NSIS writes, beside the launcher. */
static const wchar_t kSteps[] = L"uninstall.dat";
static const wchar_t kTitle[] = L"Tarnwell RS232 DataLogger Uninstall";
/* The argument that starts the copy which removes the launcher. */
static const wchar_t kRemoveAfter[] = L"--remove-after";

/* NSIS's exit code for an uninstall that its script stopped. */
enum { kAborted = 2 };

/* Long enough for any path the system hands out. */
#define PATH_CHARS 32768

static wchar_t g_self[PATH_CHARS];
static wchar_t g_folder[PATH_CHARS];
static wchar_t g_temp[PATH_CHARS];
static wchar_t g_steps[PATH_CHARS];
static wchar_t g_command[PATH_CHARS];

static int Silent(int argc, wchar_t** argv) {
    /* NSIS reads /S as it is written: upper case, an argument of its own. */
    for (int i = 1; i < argc; ++i)
        if (wcscmp(argv[i], L"/S") == 0) return 1;
    return 0;
}

static int Refuse(int silent, const wchar_t* what) {
    if (!silent) MessageBoxW(NULL, what, kTitle, MB_OK | MB_ICONERROR);
    return kAborted;
}

/* path = folder "\" name, within PATH_CHARS. */
static int Join(wchar_t* path, const wchar_t* folder, const wchar_t* name) {
    return _snwprintf(path, PATH_CHARS, L"%ls\\%ls", folder, name) > 0 && path[PATH_CHARS - 1] == 0;
}

static void Parent(wchar_t* path) {
    wchar_t* slash = wcsrchr(path, L'\\');
    if (slash) *slash = 0;
}

/* A folder of our own under the user's temporary folder. */
static int MakeTempFolder(void) {
    wchar_t base[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, base);
    if (n == 0 || n > MAX_PATH) return 0;
    if (base[n - 1] == L'\\') base[n - 1] = 0;
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        _snwprintf(g_temp, PATH_CHARS, L"%ls\\tarnwell-uninstall-%lx-%x", base,
                   (unsigned long)GetCurrentProcessId(), attempt);
        if (CreateDirectoryW(g_temp, NULL)) return 1;
        if (GetLastError() != ERROR_ALREADY_EXISTS) return 0;
    }
    return 0;
}

/* A file whose process has just ended: the system may take a moment to let
 * go of its image. What still cannot go now goes at the next restart. */
static void RemoveFile(const wchar_t* path) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (DeleteFileW(path) || GetLastError() == ERROR_FILE_NOT_FOUND) return;
        Sleep(100);
    }
    MoveFileExW(path, NULL, MOVEFILE_DELAY_UNTIL_REBOOT);
}

/* The copy's part: argv = self, --remove-after, handle, launcher. */
static int RemoveLauncher(wchar_t** argv) {
    HANDLE launcher = (HANDLE)(ULONG_PTR)_wcstoui64(argv[2], NULL, 10);
    if (launcher) {
        WaitForSingleObject(launcher, 60000);
        CloseHandle(launcher);
    }
    RemoveFile(argv[3]);
    wcsncpy(g_folder, argv[3], PATH_CHARS - 1);
    Parent(g_folder);
    RemoveDirectoryW(g_folder);
    /* Nothing can remove a running program's own file; its folder goes with it
     * at the next restart (entries are carried out in order). */
    GetModuleFileNameW(NULL, g_self, PATH_CHARS);
    MoveFileExW(g_self, NULL, MOVEFILE_DELAY_UNTIL_REBOOT);
    Parent(g_self);
    MoveFileExW(g_self, NULL, MOVEFILE_DELAY_UNTIL_REBOOT);
    return 0;
}

/* Starts the copy of the launcher that removes it once this process ended. */
static int StartRemover(void) {
    wchar_t remover[PATH_CHARS];
    if (!Join(remover, g_temp, L"uninstall-end.exe") || !CopyFileW(g_self, remover, FALSE))
        return 0;
    HANDLE self = NULL;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self,
                         SYNCHRONIZE, TRUE, 0)) {
        DeleteFileW(remover);
        return 0;
    }
    _snwprintf(g_command, PATH_CHARS, L"\"%ls\" %ls %llu \"%ls\"", remover, kRemoveAfter,
               (unsigned long long)(ULONG_PTR)self, g_self);
    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    const BOOL started =
        CreateProcessW(remover, g_command, NULL, NULL, TRUE, 0, NULL, g_temp, &startup, &process);
    CloseHandle(self);
    if (started) {
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        return 1;
    }
    DeleteFileW(remover);
    return 0;
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR arguments, int show) {
    (void)instance;
    (void)previous;
    (void)show;
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv) return kAborted;
    if (argc == 4 && wcscmp(argv[1], kRemoveAfter) == 0) return RemoveLauncher(argv);
    const int silent = Silent(argc, argv);

    const DWORD n = GetModuleFileNameW(NULL, g_self, PATH_CHARS);
    if (n == 0 || n >= PATH_CHARS) return Refuse(silent, L"The uninstaller cannot find itself.");
    wcscpy(g_folder, g_self);
    Parent(g_folder);
    wchar_t steps[PATH_CHARS];
    if (!Join(steps, g_folder, kSteps) || GetFileAttributesW(steps) == INVALID_FILE_ATTRIBUTES)
        return Refuse(silent,
                      L"This installation has lost its uninstaller (uninstall.dat). "
                      L"Install the program again, then uninstall it.");
    if (!MakeTempFolder() || !Join(g_steps, g_temp, L"uninstall.exe") ||
        !CopyFileW(steps, g_steps, FALSE)) {
        RemoveDirectoryW(g_temp);
        return Refuse(silent, L"The uninstaller cannot write to the temporary folder.");
    }

    /* "_?=" comes last and unquoted, as NSIS reads it. */
    _snwprintf(g_command, PATH_CHARS, L"\"%ls\" %ls _?=%ls", g_steps, arguments, g_folder);
    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    DWORD code = kAborted;
    /* Started in the temporary folder: a process whose current folder is the
     * installation's keeps that folder from being removed. */
    if (CreateProcessW(g_steps, g_command, NULL, NULL, FALSE, 0, NULL, g_temp, &startup,
                       &process)) {
        WaitForSingleObject(process.hProcess, INFINITE);
        if (!GetExitCodeProcess(process.hProcess, &code)) code = kAborted;
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    } else if (!silent) {
        MessageBoxW(NULL, L"The uninstaller cannot start.", kTitle, MB_OK | MB_ICONERROR);
    }
    RemoveFile(g_steps);
    const int removing = code == 0 && StartRemover();
    if (!removing) RemoveDirectoryW(g_temp);
    if (code == 0 && !removing) {
        /* No copy to remove the launcher: it and its folder go at the next
         * restart instead. */
        MoveFileExW(g_self, NULL, MOVEFILE_DELAY_UNTIL_REBOOT);
        MoveFileExW(g_folder, NULL, MOVEFILE_DELAY_UNTIL_REBOOT);
    }
    LocalFree(argv);
    return (int)code;
}
