#include "termios_spy.h"

#include "descriptor_path.h"

// Only the kernel's own headers here: <sys/ioctl.h> would declare ioctl, which
// this file defines the wrapper of.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

extern "C" int __real_ioctl(int fd, unsigned long request, ...);

namespace tarnwell::test {
namespace {

struct Spy {
    std::mutex mutex;
    std::condition_variable released;
    std::map<std::string, std::vector<uint32_t>> requests;
    std::map<std::string, uint32_t> dropped;
    std::map<std::string, uint32_t> droppedIflags;
    std::map<std::string, std::pair<uint32_t, uint32_t>> rates;  // asked, made
    std::map<std::string, int> refused;                          // TCSETS2 fails with this errno
    std::set<std::pair<std::string, unsigned long>> holds;
    std::atomic<bool> holding{false};
    int held = 0;
};

Spy& TheSpy() {
    static Spy spy;
    return spy;
}

}  // namespace

std::vector<uint32_t> TermiosSpy::RequestedCflags(const std::string& devicePath) {
    Spy& spy = TheSpy();
    std::lock_guard lock(spy.mutex);
    auto it = spy.requests.find(devicePath);
    return it == spy.requests.end() ? std::vector<uint32_t>{} : it->second;
}

void TermiosSpy::DropCflag(const std::string& devicePath, uint32_t bits) {
    Spy& spy = TheSpy();
    std::lock_guard lock(spy.mutex);
    spy.dropped[devicePath] |= bits;
}

void TermiosSpy::DropIflag(const std::string& devicePath, uint32_t bits) {
    Spy& spy = TheSpy();
    std::lock_guard lock(spy.mutex);
    spy.droppedIflags[devicePath] |= bits;
}

void TermiosSpy::MakeRate(const std::string& devicePath, uint32_t asked, uint32_t made) {
    Spy& spy = TheSpy();
    std::lock_guard lock(spy.mutex);
    spy.rates[devicePath] = {asked, made};
}

void TermiosSpy::RefuseSettings(const std::string& devicePath, int error) {
    Spy& spy = TheSpy();
    std::lock_guard lock(spy.mutex);
    spy.refused[devicePath] = error;
}

void TermiosSpy::Hold(const std::string& devicePath, unsigned long request) {
    Spy& spy = TheSpy();
    std::lock_guard lock(spy.mutex);
    spy.holds.insert({devicePath, request});
    spy.holding = true;
}

void TermiosSpy::Release() {
    Spy& spy = TheSpy();
    std::lock_guard lock(spy.mutex);
    spy.holds.clear();
    spy.holding = false;
    spy.released.notify_all();
}

int TermiosSpy::Held() {
    Spy& spy = TheSpy();
    std::lock_guard lock(spy.mutex);
    return spy.held;
}

void TermiosSpy::Reset() {
    Release();
    Spy& spy = TheSpy();
    std::lock_guard lock(spy.mutex);
    spy.requests.clear();
    spy.dropped.clear();
    spy.droppedIflags.clear();
    spy.rates.clear();
    spy.refused.clear();
}

unsigned DataBitsOf(uint32_t cflag) {
    switch (cflag & CSIZE) {
        case CS5:
            return 5;
        case CS6:
            return 6;
        case CS7:
            return 7;
        default:
            return 8;
    }
}

}  // namespace tarnwell::test

// As the C library itself does, the third argument is taken as a pointer
// whatever it is; it is handed on unchanged but for the flags a playing
// driver drops and the rate it rounds.
extern "C" int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    auto& spy = tarnwell::test::TheSpy();
    if (spy.holding) {
        const std::string path = tarnwell::test::PathOf(fd);
        std::unique_lock lock(spy.mutex);
        if (spy.holds.count({path, request})) {
            ++spy.held;
            spy.released.wait(lock, [&] { return !spy.holds.count({path, request}); });
            --spy.held;
        }
    }
    if ((request == TCSETS2 || request == TCSETSW2 || request == TCSETSF2) && arg) {
        termios2 asked = *static_cast<const termios2*>(arg);
        const std::string path = tarnwell::test::PathOf(fd);
        {
            std::lock_guard lock(spy.mutex);
            spy.requests[path].push_back(asked.c_cflag);
            auto it = spy.dropped.find(path);
            if (it != spy.dropped.end()) asked.c_cflag &= ~it->second;
            auto iflags = spy.droppedIflags.find(path);
            if (iflags != spy.droppedIflags.end()) asked.c_iflag &= ~iflags->second;
            auto rate = spy.rates.find(path);
            if (rate != spy.rates.end() && (asked.c_cflag & CBAUD) == BOTHER &&
                asked.c_ospeed == rate->second.first)
                asked.c_ospeed = asked.c_ispeed = rate->second.second;
            auto refusal = spy.refused.find(path);
            if (refusal != spy.refused.end()) {
                errno = refusal->second;
                return -1;
            }
        }
        return __real_ioctl(fd, request, &asked);
    }
    return __real_ioctl(fd, request, arg);
}
