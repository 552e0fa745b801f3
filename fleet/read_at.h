#pragma once
// Bytes of an open file at an offset, without moving its position: a log, its
// index or a state file that another thread or program may be writing.

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace tarnwell {

// [offset, offset + size) of `fd`; shorter when the file is.
inline std::string ReadAt(int fd, uint64_t offset, size_t size) {
    std::string out(size, '\0');
    size_t got = 0;
    while (got < size) {
        const ssize_t n =
            ::pread(fd, out.data() + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
}

}  // namespace tarnwell
