#pragma once
// The program as a separate process, with an environment of the test's own
// (private settings, runtime folder and machine store, no display) and its
// standard output and error in files the test reads.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "random_bytes.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace tarnwell::test {

// 0 for a file that is not there (yet).
inline size_t FileSize(const std::string& path) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<size_t>(n);
}

// The environment every spawned copy gets: everything private to `dir`, and
// nothing that names a display.
// `root` is a folder of the test's, such as one of many copies' own.
inline std::map<std::string, std::string> PrivateEnvironment(const std::filesystem::path& root) {
    const auto in = [&](const char* name) { return (root / name).string(); };
    std::map<std::string, std::string> env = {
        {"HOME", in("home")},
        {"XDG_CONFIG_HOME", in("config")},
        {"XDG_DATA_HOME", in("data")},
        {"XDG_RUNTIME_DIR", in("runtime")},
        {"TARNWELL_MACHINE_REG", in("machine.reg")},
        {"LANG", "C.UTF-8"},
    };
    // Sanitizer builds keep their settings.
    for (const char* keep : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PATH"})
        if (const char* v = std::getenv(keep)) env[keep] = v;
    std::filesystem::create_directories(in("runtime"));
    std::filesystem::permissions(in("runtime"), std::filesystem::perms::owner_all);
    return env;
}
inline std::map<std::string, std::string> PrivateEnvironment(const TempDir& dir) {
    return PrivateEnvironment(dir.Path());
}

// A copy of `program` that a user other than the test's may run, in `dir`,
// which that user may then enter: a clone inside a folder only its owner may
// enter (0700, as mktemp -d and many homes are) keeps the build out of reach.
inline std::string ProgramForOthers(const TempDir& dir, const std::string& program) {
    namespace fs = std::filesystem;
    constexpr fs::perms open = fs::perms::owner_all | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read |
                               fs::perms::others_exec;
    const fs::path folder = dir.Path() / "program";
    fs::create_directories(folder);
    fs::permissions(dir.Path(), open);
    fs::permissions(folder, open);
    const fs::path copy = folder / fs::path(program).filename();
    fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, open);
    return copy.string();
}

// The arguments of /usr/bin/setpriv that run what follows as nobody.
inline std::vector<std::string> AsNobody() {
    return {"--reuid=nobody", "--regid=nogroup", "--clear-groups"};
}

class SpawnedProgram {
public:
    SpawnedProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env, const std::string& outputStem)
        : m_out(outputStem + ".out"), m_err(outputStem + ".err") {
        std::vector<std::string> argStrings = {program};
        argStrings.insert(argStrings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argStrings) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envStrings;
        for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : envStrings) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        if (posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~SpawnedProgram() {
        if (m_pid > 0 && !m_ended) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    SpawnedProgram(const SpawnedProgram&) = delete;
    SpawnedProgram& operator=(const SpawnedProgram&) = delete;

    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }
    void Signal(int sig) const { ::kill(m_pid, sig); }
    // True once the process has ended (within the deadline); its status then
    // is in Status().
    bool WaitForExit(std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
        if (m_ended) return true;
        m_ended =
            WaitUntil([&] { return ::waitpid(m_pid, &m_status, WNOHANG) == m_pid; }, deadline);
        return m_ended;
    }
    bool Exited(int code) const {
        return m_ended && WIFEXITED(m_status) && WEXITSTATUS(m_status) == code;
    }
    int Status() const { return m_status; }
    std::string Out() const { return ReadAll(m_out); }
    std::string Err() const { return ReadAll(m_err); }
    std::vector<std::string> ErrLines() const {
        std::vector<std::string> lines;
        std::istringstream in(Err());
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }

private:
    std::string m_out, m_err;
    pid_t m_pid = -1;
    bool m_ended = false;
    int m_status = 0;
};

}  // namespace tarnwell::test
