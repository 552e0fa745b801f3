#include "port_watcher.h"

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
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

void Listen(int epollFd, int fd) {
    if (epollFd < 0 || fd < 0) return;
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &e);
}

}  // namespace

PortWatcher::PortWatcher(DiscoveryRoots roots, WatchCalls calls)
    : m_roots(std::move(roots)), m_watch(std::move(calls)) {
    // One descriptor for the owner, whatever stands behind it.
    m_fd = ::epoll_create1(EPOLL_CLOEXEC);
    Listen(m_fd, m_watch.Fd());
    m_portFolders = {m_roots.dev, m_roots.serialById, m_roots.serialByPath};
    for (const auto& folder : m_portFolders) m_watch.Add(folder);
    if (!m_roots.machineStore.empty()) {
        m_entries.push_back(m_roots.machineStore);
        // The store may be written where it is (an appended line, `cat >`).
        m_watch.Add(FolderOf(m_roots.machineStore), true);
    }
    FollowCompleteness();
}

PortWatcher::~PortWatcher() {
    if (m_clockFd >= 0) ::close(m_clockFd);
    if (m_fd >= 0) ::close(m_fd);
}

void PortWatcher::FollowCompleteness() {
    const bool tick = !m_watch.IsComplete();
    if (tick == m_ticking || m_fd < 0) return;
    if (m_clockFd < 0) {
        m_clockFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        Listen(m_fd, m_clockFd);
        if (m_clockFd < 0) return;
    }
    itimerspec every{};
    if (tick) every.it_interval.tv_sec = every.it_value.tv_sec = 1;
    ::timerfd_settime(m_clockFd, 0, &every, nullptr);
    m_ticking = tick;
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
    if (m_clockFd >= 0) {
        uint64_t ticks = 0;
        matters = ::read(m_clockFd, &ticks, sizeof ticks) == sizeof ticks && ticks > 0;
    }
    m_watch.Drain([&](const FolderWatch::Change& change) { matters |= Matters(change); });
    FollowCompleteness();
    return matters;
}

void PortWatcher::WatchPorts(const std::vector<DiscoveredPort>& ports) {
    for (const auto& port : ports) {
        if (port.devicePath.empty() || !port.kernelName.empty()) continue;
        if (std::find(m_entries.begin(), m_entries.end(), port.devicePath) != m_entries.end())
            continue;
        m_entries.push_back(port.devicePath);
        m_watch.AddEntry(port.devicePath);
    }
    FollowCompleteness();
}

}  // namespace tarnwell
