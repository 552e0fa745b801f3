#include "port_watcher.h"

#include <algorithm>
#include <filesystem>

namespace tarnwell {
namespace {

std::string FolderOf(const std::string& path) {
    return std::filesystem::path(path).parent_path().string();
}

bool IsAncestorOrSelf(const std::string& folder, const std::string& path) {
    return path == folder ||
           (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
            path[folder.size()] == '/');
}

}  // namespace

PortWatcher::PortWatcher(DiscoveryRoots roots) : m_roots(std::move(roots)) {
    m_portFolders = {m_roots.dev, m_roots.serialById, m_roots.serialByPath};
    for (const auto& folder : m_portFolders) m_watch.Add(folder);
    if (!m_roots.machineStore.empty()) {
        m_entries.push_back(m_roots.machineStore);
        m_watch.Add(FolderOf(m_roots.machineStore));
    }
}

bool PortWatcher::Matters(const FolderWatch::Change& change) const {
    if (change.overflow) return true;
    const std::string folder = FolderOf(change.path);
    for (const auto& f : m_portFolders)
        // An entry of a port folder, or a folder on the way to one appearing
        // or going.
        if (folder == f || IsAncestorOrSelf(change.path, f) || change.path == f) return true;
    for (const auto& entry : m_entries)
        if (IsAncestorOrSelf(change.path, entry)) return true;
    return false;
}

bool PortWatcher::ReadChanges() {
    bool matters = false;
    m_watch.Drain([&](const FolderWatch::Change& change) { matters |= Matters(change); });
    return matters;
}

void PortWatcher::WatchPorts(const std::vector<DiscoveredPort>& ports) {
    for (const auto& port : ports) {
        if (port.devicePath.empty() || !port.kernelName.empty()) continue;
        if (std::find(m_entries.begin(), m_entries.end(), port.devicePath) != m_entries.end())
            continue;
        m_entries.push_back(port.devicePath);
        m_watch.Add(FolderOf(port.devicePath));
    }
}

}  // namespace tarnwell
