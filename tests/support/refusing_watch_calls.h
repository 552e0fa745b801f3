#pragma once
// Watch calls in which the system refuses every watch with `error`, as a
// machine whose inotify watches other programs have used up does; with
// `noInstance` it refuses the instance itself.

#include <cerrno>

#include "folder_watch.h"

namespace tarnwell::test {

inline WatchCalls RefusingWatchCalls(int error, bool noInstance = false) {
    WatchCalls calls = SystemWatchCalls();
    calls.addWatch = [error](int, const char*, uint32_t) {
        errno = error;
        return -1;
    };
    if (noInstance)
        calls.init = [](int) {
            errno = EMFILE;
            return -1;
        };
    return calls;
}

}  // namespace tarnwell::test
