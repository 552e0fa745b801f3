#pragma once
// What a shell command prints, standard output and error together, and how
// it ended: for tests of the tools a program is checked with (dpkg, lintian,
// systemd-analyze, man).

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace tarnwell::test {

// `status`, when given, gets the exit status, or -1 for a command ended by a signal.
inline std::string CommandOutput(const std::string& command, int* status = nullptr) {
    std::string out;
    if (std::FILE* pipe = ::popen(("(" + command + ") 2>&1").c_str(), "r")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
        const int rc = ::pclose(pipe);
        if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    return out;
}

}  // namespace tarnwell::test
