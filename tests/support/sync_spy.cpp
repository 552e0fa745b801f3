#include "sync_spy.h"

#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>

extern "C" int __real_fdatasync(int fd);

namespace tarnwell::test {
namespace {

struct Spy {
    std::mutex mutex;
    std::map<std::string, std::vector<SyncSpy::Clock::time_point>> calls;
};

Spy& TheSpy() {
    static Spy spy;
    return spy;
}

std::string PathOf(int fd) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

}  // namespace

std::vector<SyncSpy::Clock::time_point> SyncSpy::Syncs(const std::string& path) {
    Spy& spy = TheSpy();
    std::lock_guard lock(spy.mutex);
    auto it = spy.calls.find(path);
    return it == spy.calls.end() ? std::vector<Clock::time_point>{} : it->second;
}

void SyncSpy::Reset() {
    Spy& spy = TheSpy();
    std::lock_guard lock(spy.mutex);
    spy.calls.clear();
}

}  // namespace tarnwell::test

extern "C" int __wrap_fdatasync(int fd) {
    using tarnwell::test::TheSpy;
    const auto now = tarnwell::test::SyncSpy::Clock::now();
    const std::string path = tarnwell::test::PathOf(fd);
    {
        auto& spy = TheSpy();
        std::lock_guard lock(spy.mutex);
        spy.calls[path].push_back(now);
    }
    return __real_fdatasync(fd);
}
