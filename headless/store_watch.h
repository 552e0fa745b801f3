#pragma once
// StoreWatch: tells a running headless copy that the user store was written,
// by the command line, the window's quit or an editor, so it can apply the
// change without a restart. inotify on the store's folder sees a store that
// is replaced (the registry layer renames a new file over it) and one edited
// in place. Where no watch can be had (inotify_add_watch fails with ENOSPC
// when the user's watches are used up) it compares the file's identity, size
// and time every few seconds instead, at the tick of a timer of its own: the
// owner's loop wakes for other things too (a port watcher without watches
// ticks every second), so a time-out of the owner's poll may never come.
//
// Owner thread only; Fd() is for the owner's poll.

#include <sys/stat.h>

#include <string>

#include "folder_watch.h"

namespace tarnwell {

class StoreWatch {
public:
    explicit StoreWatch(std::string storePath, WatchCalls calls = SystemWatchCalls());
    ~StoreWatch();
    StoreWatch(const StoreWatch&) = delete;
    StoreWatch& operator=(const StoreWatch&) = delete;

    // Readable when the store may have changed (the watch's events, or the
    // timer's tick without one); -1 with neither: then the owner calls
    // Changed every TimeoutMs().
    int Fd() const { return m_fd >= 0 ? m_fd : m_timerFd; }
    // How long the owner may wait before calling Changed: -1 with a descriptor.
    int TimeoutMs() const { return Fd() >= 0 ? -1 : kLookMs; }
    // Never blocks. True when the store may differ from the last time.
    bool Changed();

private:
    struct Identity {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = -1;
        timespec mtime{};
        bool operator==(const Identity&) const;
    };
    Identity Now() const;
    static constexpr int kLookMs = 2000;

    std::string m_path;
    std::string m_name;  // the store's file name in its folder
    int m_fd = -1;       // inotify
    int m_timerFd = -1;  // without a watch
    Identity m_last;
};

}  // namespace tarnwell
