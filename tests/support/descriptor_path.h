#pragma once
// The path that a descriptor of this process names, as /proc shows it (with
// no symbolic links); empty when it names none. The link-time spies use it to
// tell the file a call was made on.

#include <unistd.h>

#include <cstdio>
#include <string>

namespace tarnwell::test {

inline std::string PathOf(int fd) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

}  // namespace tarnwell::test
