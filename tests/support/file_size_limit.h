#pragma once
// The process's file-size limit for the length of a test: a write past it
// fails as one to a full disk does (EFBIG, SIGXFSZ ignored), and the limit in
// force before is back when the test ends.

#include <signal.h>
#include <sys/resource.h>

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

}  // namespace tarnwell::test
