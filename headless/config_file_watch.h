#pragma once
// ConfigFileWatch: tells a running headless copy that one of its configuration
// files was written, so it can apply the change without a restart: the user
// store (by the command line, the window's quit or an editor) and mqtt.conf
// (by --mqtt or an editor), one watch each. inotify on the file's folder sees a
// file that is replaced (a new file renamed over it, as the registry layer and
// --mqtt save) and one edited in place; a file that is a symbolic link has the
// folder it points into watched too. Where no watch can be had
// (inotify_add_watch fails with ENOSPC when the user's watches are used up) it
// compares the file's identity, size and time every few seconds instead, at
// the tick of a timer of its own: the owner's loop wakes for other things too
// (a port watcher without watches ticks every second), so a time-out of the
// owner's poll may never come.
//
// Owner thread only; Fd() is for the owner's poll.

#include <sys/stat.h>

#include <string>

#include "folder_watch.h"

namespace tarnwell {

class ConfigFileWatch {
public:
    explicit ConfigFileWatch(std::string path, const WatchCalls& calls = SystemWatchCalls());
    ~ConfigFileWatch();
    ConfigFileWatch(const ConfigFileWatch&) = delete;
    ConfigFileWatch& operator=(const ConfigFileWatch&) = delete;

    // Readable when the file may have changed (the watch's events, or the
    // timer's tick without one); -1 with neither: then the owner calls
    // Changed every TimeoutMs().
    int Fd() const { return m_fd >= 0 ? m_fd : m_timerFd; }
    // How long the owner may wait before calling Changed: -1 with a descriptor.
    int TimeoutMs() const { return Fd() >= 0 ? -1 : kLookMs; }
    // Never blocks. True when the file may differ from the last call.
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
    std::string m_name;  // the file's name in its folder
    int m_fd = -1;       // inotify
    int m_folderWatch = -1;
    // Where the file points when it is a symbolic link, watched beside it.
    std::string m_targetName;
    int m_targetWatch = -1;
    int m_timerFd = -1;  // without a watch
    Identity m_last;
};

}  // namespace tarnwell
