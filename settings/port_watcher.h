#pragma once
// PortWatcher: tells its owner when the machine's serial ports may have
// changed, without polling. It watches the device folder, udev's by-id and
// by-path folders, the machine store's folder (the store replaced, or written
// in place) and each registered virtual port: its node while it is there, its
// folder (where a program such as socat makes it) only while it is missing.
//
// Where the system refuses a watch (inotify instances or watches used up), the
// descriptor also turns readable once a second and every look says the ports
// may have changed, until the watches are whole again.
//
// For any event loop: watch Fd() for reading; when it is readable call
// ReadChanges, and when that says so, discover the ports again and hand them
// to a PortRoster. Owner thread only.

#include <vector>

#include "folder_watch.h"
#include "port_discovery.h"

namespace tarnwell {

class PortWatcher {
public:
    explicit PortWatcher(DiscoveryRoots roots, WatchCalls calls = SystemWatchCalls());
    ~PortWatcher();
    PortWatcher(const PortWatcher&) = delete;
    PortWatcher& operator=(const PortWatcher&) = delete;

    // -1 when the system gave no descriptor at all: then ports are seen at the
    // next start.
    int Fd() const { return m_fd; }
    // Never blocks. True when the ports may have changed.
    bool ReadChanges();
    // Watches these ports too (the registered ones may live anywhere).
    void WatchPorts(const std::vector<DiscoveredPort>& ports);

private:
    bool Matters(const FolderWatch::Change& change) const;
    // Runs the once-a-second look while a watch is missing, and only then.
    void FollowCompleteness();

    DiscoveryRoots m_roots;
    FolderWatch m_watch;
    int m_fd = -1;       // what the owner waits on: the watch and the clock
    int m_clockFd = -1;  // ticks while a watch is missing
    bool m_ticking = false;
    // Folders where every entry may be a port.
    std::vector<std::string> m_portFolders;
    // Single entries that matter in folders shared with other files (/tmp, /etc).
    std::vector<std::string> m_entries;
};

}  // namespace tarnwell
