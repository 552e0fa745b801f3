#pragma once
// What a test can see from outside of the resources that a port holds, and
// of those this process holds.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>

namespace tarnwell::test {

// Whether the terminal is held exclusively (TIOCEXCL), as the test that
// created it sees it: an ordinary user cannot open it at all then (EBUSY);
// root can, and reads the flag back.
inline bool HeldExclusively(const std::string& ttyPath) {
    const int fd = ::open(ttyPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == EBUSY;
    int flag = 0;
    ::ioctl(fd, TIOCGEXCL, &flag);
    ::close(fd);
    return flag != 0;
}

// Bytes waiting in a terminal's input queue, through a descriptor of the
// test's own; -1 when it cannot be opened.
inline int QueuedInput(const std::string& ttyPath) {
    const int fd = ::open(ttyPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    int n = -1;
    ::ioctl(fd, FIONREAD, &n);
    ::close(fd);
    return n;
}

// Whether this process holds a descriptor for the file at `path`.
inline bool DescriptorOpenFor(const std::string& path) {
    std::error_code ec;
    const auto wanted = std::filesystem::canonical(path, ec);
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code e2;
        const auto target = std::filesystem::read_symlink(entry.path(), e2);
        if (!e2 && target == wanted) return true;
    }
    return false;
}

// How many entries a folder holds.
inline size_t Entries(const char* folder) {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                             std::filesystem::directory_iterator()));
}

// The descriptors this process has open.
inline size_t Descriptors() {
    return Entries("/proc/self/fd");
}

// The threads of this process. A sanitizer's runtime starts a thread of its
// own with the process's first thread (ThreadSanitizer's background thread):
// one thread started and ended before the first count makes it part of every
// count, the one before a test's threads as the one after them.
inline size_t Threads() {
    [[maybe_unused]] static const bool runtimeStarted = [] {
        std::thread([] {}).join();
        return true;
    }();
    return Entries("/proc/self/task");
}

}  // namespace tarnwell::test
