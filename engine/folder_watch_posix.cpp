#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "folder_watch.h"

namespace tarnwell {
namespace {

// Attribute changes count too: udev gives a new device node its group and
// mode only after the kernel made it, and an open fails until then.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                           IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Parent(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

std::string NearestExistingFolder(const std::string& path) {
    std::string p = path.empty() ? "." : path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    while (!IsFolder(p)) {
        const std::string up = Parent(p);
        if (up == p) break;
        p = up;
    }
    return p;
}

FolderWatch::FolderWatch() : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

FolderWatch::~FolderWatch() {
    if (m_fd >= 0) ::close(m_fd);
}

void FolderWatch::Add(const std::string& folder) {
    for (const auto& f : m_folders)
        if (f == folder) return;
    m_folders.push_back(folder);
    Arm();
}

void FolderWatch::Clear() {
    for (const auto& [wd, folder] : m_watched) ::inotify_rm_watch(m_fd, wd);
    m_watched.clear();
    m_folders.clear();
    m_standIn.clear();
}

std::vector<std::string> FolderWatch::Arm() {
    std::vector<std::string> deeper;
    if (m_fd < 0) return deeper;
    for (const auto& folder : m_folders) {
        // Folders may go or come between the look and the watch: look again
        // until what is watched is still the nearest once its watch is on.
        for (int attempt = 0; attempt < 16; ++attempt) {
            const std::string target = NearestExistingFolder(folder);
            // Adding a folder that is already watched gives back its descriptor.
            const int wd = ::inotify_add_watch(m_fd, target.c_str(), kMask);
            if (wd < 0 && (errno == ENOENT || errno == ENOTDIR)) continue;
            if (wd >= 0) m_watched[wd] = target;
            auto& standIn = m_standIn[folder];
            if (!standIn.empty() && target.size() > standIn.size()) deeper.push_back(target);
            standIn = target;
            if (wd < 0 || NearestExistingFolder(folder) == target) break;
        }
    }
    return deeper;
}

size_t FolderWatch::Drain(const std::function<void(const Change&)>& onChange) {
    if (m_fd < 0) return 0;
    size_t count = 0;
    alignas(inotify_event) char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            Change change;
            if (e->mask & IN_Q_OVERFLOW) {
                change.overflow = true;
            } else {
                const auto it = m_watched.find(e->wd);
                if (it == m_watched.end()) continue;
                if (e->mask & IN_IGNORED) {
                    m_watched.erase(it);  // the folder went; Arm climbs up
                    continue;
                }
                change.path = it->second;
                if (e->len > 0 && e->name[0] != '\0') {
                    if (change.path.back() != '/') change.path += '/';
                    change.path += e->name;
                }
                change.created = e->mask & (IN_CREATE | IN_MOVED_TO);
                change.gone = e->mask & (IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF);
            }
            ++count;
            onChange(change);
        }
    }
    for (const auto& folder : Arm()) {
        Change change;
        change.path = folder;
        change.created = true;
        ++count;
        onChange(change);
    }
    return count;
}

}  // namespace tarnwell
