#pragma once
// Writes that fail as on a full disk, for tests that run as root, whom no
// permission stops. FileSizeLimit sets the process's own limit for the length
// of a test (a write past it fails with EFBIG, SIGXFSZ ignored, and the limit
// before is back when the test ends); WithFileSizeLimit runs `body` in a child
// process whose files may not grow past `limit` bytes, so a write past it
// comes back short or fails with EFBIG. The child must not need the test's
// threads: only the forking thread goes on in it.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>

namespace tarnwell::test {

class FileSizeLimit {
public:
    FileSizeLimit() {
        ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &m_old);
    }
    ~FileSizeLimit() { Lift(); }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    bool Set(rlim_t bytes) {
        rlimit l = m_old;
        l.rlim_cur = bytes;
        return ::setrlimit(RLIMIT_FSIZE, &l) == 0;
    }
    bool Lift() { return ::setrlimit(RLIMIT_FSIZE, &m_old) == 0; }

private:
    rlimit m_old{};
};

// What `body` returned; nothing when the child did not end by itself.
inline std::optional<bool> WithFileSizeLimit(rlim_t limit, const std::function<bool()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit r{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &r);
        ::_exit(body() ? 0 : 1);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status) == 0;
}

}  // namespace tarnwell::test
