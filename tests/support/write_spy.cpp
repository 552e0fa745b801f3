#include "write_spy.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "descriptor_path.h"

extern "C" ssize_t __real_write(int fd, const void* buffer, size_t count);

namespace tarnwell::test {
namespace {

struct Spy {
    std::atomic<bool> watching{false};
    std::mutex mutex;
    std::string path;
    std::vector<size_t> sizes;
};

Spy& TheSpy() {
    static Spy spy;
    return spy;
}

}  // namespace

void WriteSpy::Watch(const std::string& path) {
    Spy& spy = TheSpy();
    // The descriptor's link names the file without symbolic links.
    char* real = path.empty() ? nullptr : ::realpath(path.c_str(), nullptr);
    std::lock_guard lock(spy.mutex);
    spy.path = real ? real : path;
    std::free(real);
    spy.sizes.clear();
    spy.watching.store(!path.empty());
}

std::vector<size_t> WriteSpy::Sizes() {
    Spy& spy = TheSpy();
    std::lock_guard lock(spy.mutex);
    return spy.sizes;
}

}  // namespace tarnwell::test

extern "C" ssize_t __wrap_write(int fd, const void* buffer, size_t count) {
    auto& spy = tarnwell::test::TheSpy();
    if (spy.watching.load()) {
        // Resolved before the write, so errno is the write's own.
        const std::string path = tarnwell::test::PathOf(fd);
        std::lock_guard lock(spy.mutex);
        if (path == spy.path) spy.sizes.push_back(count);
    }
    return __real_write(fd, buffer, count);
}
