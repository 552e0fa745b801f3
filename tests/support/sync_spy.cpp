#include "sync_spy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>

#include "descriptor_path.h"

extern "C" int __real_fdatasync(int fd);
extern "C" int __real_syncfs(int fd);

namespace tarnwell::test {
namespace {

struct Spy {
    std::mutex mutex;
    std::map<std::string, std::vector<SyncSpy::Clock::time_point>> files;
    std::map<dev_t, std::vector<SyncSpy::Clock::time_point>> volumes;
    size_t calls = 0;
    std::vector<std::thread::id> threads;
    std::string failing;
    dev_t failingVolume = 0;
    int error = 0;

    void Note() {
        ++calls;
        const auto self = std::this_thread::get_id();
        if (std::find(threads.begin(), threads.end(), self) == threads.end())
            threads.push_back(self);
    }
};

Spy& TheSpy() {
    static Spy spy;
    return spy;
}

}  // namespace

std::vector<SyncSpy::Clock::time_point> SyncSpy::Syncs(const std::string& path) {
    struct stat st {};
    const bool known = ::stat(path.c_str(), &st) == 0;
    Spy& spy = TheSpy();
    std::lock_guard lock(spy.mutex);
    std::vector<Clock::time_point> all;
    if (auto it = spy.files.find(path); it != spy.files.end()) all = it->second;
    if (auto it = spy.volumes.find(st.st_dev); known && it != spy.volumes.end())
        all.insert(all.end(), it->second.begin(), it->second.end());
    std::sort(all.begin(), all.end());
    return all;
}

size_t SyncSpy::Calls() {
    Spy& spy = TheSpy();
    std::lock_guard lock(spy.mutex);
    return spy.calls;
}

size_t SyncSpy::VolumeCalls() {
    Spy& spy = TheSpy();
    std::lock_guard lock(spy.mutex);
    size_t n = 0;
    for (const auto& [dev, calls] : spy.volumes) n += calls.size();
    return n;
}

std::vector<std::thread::id> SyncSpy::Threads() {
    Spy& spy = TheSpy();
    std::lock_guard lock(spy.mutex);
    return spy.threads;
}

void SyncSpy::FailFor(const std::string& path, int error) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    Spy& spy = TheSpy();
    std::lock_guard lock(spy.mutex);
    spy.failing = path;
    spy.failingVolume = st.st_dev;
    spy.error = error;
}

void SyncSpy::Reset() {
    Spy& spy = TheSpy();
    std::lock_guard lock(spy.mutex);
    spy.failing.clear();
    spy.error = 0;
    spy.files.clear();
    spy.volumes.clear();
    spy.calls = 0;
    spy.threads.clear();
}

}  // namespace tarnwell::test

extern "C" int __wrap_fdatasync(int fd) {
    using tarnwell::test::TheSpy;
    const auto now = tarnwell::test::SyncSpy::Clock::now();
    const std::string path = tarnwell::test::PathOf(fd);
    int error = 0;
    {
        auto& spy = TheSpy();
        std::lock_guard lock(spy.mutex);
        spy.files[path].push_back(now);
        spy.Note();
        if (spy.error != 0 && path == spy.failing) error = spy.error;
    }
    const int rc = __real_fdatasync(fd);
    if (error == 0) return rc;
    errno = error;
    return -1;
}

extern "C" int __wrap_syncfs(int fd) {
    using tarnwell::test::TheSpy;
    const auto now = tarnwell::test::SyncSpy::Clock::now();
    struct stat st {};
    int error = 0;
    if (::fstat(fd, &st) == 0) {
        auto& spy = TheSpy();
        std::lock_guard lock(spy.mutex);
        spy.volumes[st.st_dev].push_back(now);
        spy.Note();
        if (spy.error != 0 && !spy.failing.empty() && st.st_dev == spy.failingVolume)
            error = spy.error;
    }
    const int rc = __real_syncfs(fd);
    if (error == 0) return rc;
    errno = error;
    return -1;
}
