#pragma once
// StoreWatch: tells a running headless copy that the user store was written,
// by the command line, the window's quit or an editor, so it can apply the
// change without a restart. inotify on the store's folder sees a store that
// is replaced (the registry layer renames a new file over it) and one edited
// in place. Where no watch can be had (inotify_add_watch fails with ENOSPC
// when the user's watches are used up) it compares the file's identity, size
// and time every few seconds instead.
//
// Owner thread only; Fd() is for the owner's poll.

#include <sys/stat.h>

#include <string>

namespace tarnwell {

class StoreWatch {
public:
    explicit StoreWatch(std::string storePath);
    ~StoreWatch();
    StoreWatch(const StoreWatch&) = delete;
    StoreWatch& operator=(const StoreWatch&) = delete;

    // -1 without a watch: then the owner calls Changed every TimeoutMs().
    int Fd() const { return m_fd; }
    // How long the owner may wait before calling Changed: -1 with a watch.
    int TimeoutMs() const { return m_fd >= 0 ? -1 : 2000; }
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

    std::string m_path;
    std::string m_name;  // the store's file name in its folder
    int m_fd = -1;
    Identity m_last;
};

}  // namespace tarnwell
