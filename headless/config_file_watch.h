#pragma once
// ConfigFileWatch: tells a running headless copy that one of its configuration
// files was written, so it can apply the change without a restart: the user
// store (by the command line, the window's quit or an editor) and mqtt.conf
// (by --mqtt or an editor), one watch each. inotify on the file's folder sees a
// file that is replaced (a new file renamed over it, as the registry layer and
// --mqtt save) and one edited in place. Where no watch can be had
// (inotify_add_watch fails with ENOSPC when the user's watches are used up) it
// compares the file's identity, size and time every few seconds instead.
//
// Owner thread only; Fd() is for the owner's poll.

#include <sys/stat.h>

#include <string>

namespace tarnwell {

class ConfigFileWatch {
public:
    explicit ConfigFileWatch(std::string path);
    ~ConfigFileWatch();
    ConfigFileWatch(const ConfigFileWatch&) = delete;
    ConfigFileWatch& operator=(const ConfigFileWatch&) = delete;

    // -1 without a watch: then the owner calls Changed every TimeoutMs().
    int Fd() const { return m_fd; }
    // How long the owner may wait before calling Changed: -1 with a watch.
    int TimeoutMs() const { return m_fd >= 0 ? -1 : 2000; }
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

    std::string m_path;
    std::string m_name;  // the file's name in its folder
    int m_fd = -1;
    Identity m_last;
};

}  // namespace tarnwell
