#pragma once
// PortWatcher: tells its owner when the machine's serial ports may have
// changed, without polling. It watches the device folder, udev's by-id and
// by-path folders, the machine store's folder and the folders of the
// registered virtual ports (where a program such as socat makes them).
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
    explicit PortWatcher(DiscoveryRoots roots);

    // -1 when the platform gave no watch: then ports are seen at the next start.
    int Fd() const { return m_watch.Fd(); }
    // Never blocks. True when the ports may have changed.
    bool ReadChanges();
    // Watches the folders of these ports too (the registered ones may live
    // anywhere).
    void WatchPorts(const std::vector<DiscoveredPort>& ports);

private:
    bool Matters(const FolderWatch::Change& change) const;

    DiscoveryRoots m_roots;
    FolderWatch m_watch;
    // Folders where every entry may be a port.
    std::vector<std::string> m_portFolders;
    // Single entries that matter in folders shared with other files (/tmp, /etc).
    std::vector<std::string> m_entries;
};

}  // namespace tarnwell
