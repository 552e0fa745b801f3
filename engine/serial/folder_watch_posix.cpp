#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "folder_watch.h"
#include "system_text.h"

namespace tarnwell {
namespace {

// Attribute changes count too: udev gives a new device node its group and
// mode only after the kernel made it, and an open fails until then. Masks only
// grow (IN_MASK_ADD): one folder may be watched for several reasons.
constexpr uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                 IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_MASK_ADD;
// A device node is written and closed by whoever uses it: writes never count.
constexpr uint32_t kEntryMask =
    IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_MASK_ADD;

bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string Parent(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Said once for the whole program: every port and the hot-plug watch share the
// user's limits, and a line per port would say nothing more.
void SayFallingBack(const std::string& what, int error) {
    static std::atomic<bool> said{false};
    if (said.exchange(true)) return;
    const char* limit = error == ENOSPC   ? " (fs.inotify.max_user_watches)"
                        : error == EMFILE ? " (fs.inotify.max_user_instances)"
                                          : "";
    std::fprintf(stderr,
                 "tarnwell-datalogger: cannot watch %s: %s%s; looking for ports once a second "
                 "instead\n",
                 what.c_str(), ErrorText(error).c_str(), limit);
}

}  // namespace

WatchCalls SystemWatchCalls() {
    return {[](int flags) { return ::inotify_init1(flags); },
            [](int fd, const char* path, uint32_t mask) {
                return ::inotify_add_watch(fd, path, mask);
            }};
}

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

FolderWatch::FolderWatch(WatchCalls calls) : m_calls(std::move(calls)) {
    m_fd = m_calls.init(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd < 0) SayFallingBack("any folder", errno);
}

FolderWatch::~FolderWatch() {
    if (m_fd >= 0) ::close(m_fd);
}

void FolderWatch::Add(const std::string& folder, bool writes) {
    const auto [it, added] = m_folders.emplace(folder, writes);
    if (!added && (it->second || !writes)) return;
    it->second = it->second || writes;
    Arm();
}

void FolderWatch::AddEntry(const std::string& path) {
    if (!m_entries.emplace(path, Exists(path)).second) return;
    Arm();
}

void FolderWatch::Clear() {
    for (const auto& [wd, folder] : m_watched) ::inotify_rm_watch(m_fd, wd);
    m_watched.clear();
    m_folders.clear();
    m_entries.clear();
    m_standIn.clear();
    m_complete = true;
}

int FolderWatch::Watch(const std::string& path, uint32_t mask) {
    const int wd = m_calls.addWatch(m_fd, path.c_str(), mask);
    if (wd >= 0) {
        m_watched[wd] = path;
    } else if (errno != ENOENT && errno != ENOTDIR) {
        m_complete = false;
        SayFallingBack(path, errno);
    }
    return wd;
}

std::vector<std::string> FolderWatch::Arm() {
    std::vector<std::string> created;
    if (m_fd < 0) return created;
    m_complete = true;
    std::set<int> keep;

    // An entry that is there is watched on its own node; one that is not, or
    // that went between the look and the watch, through its folder.
    std::map<std::string, bool> folders = m_folders;
    for (auto& [entry, wasThere] : m_entries) {
        const int wd = Exists(entry) ? Watch(entry, kEntryMask) : -1;
        if (wd >= 0) {
            keep.insert(wd);
            if (!wasThere) created.push_back(entry);
            wasThere = true;
        } else {
            folders.emplace(Parent(entry), false);
            wasThere = false;
        }
    }

    for (const auto& [folder, writes] : folders) {
        const uint32_t mask = kFolderMask | (writes ? IN_CLOSE_WRITE : 0);
        // Folders may go or come between the look and the watch: look again
        // until what is watched is still the nearest once its watch is on.
        for (int attempt = 0; attempt < 16; ++attempt) {
            const std::string target = NearestExistingFolder(folder);
            // Adding a folder that is already watched gives back its descriptor.
            const int wd = Watch(target, mask);
            if (wd < 0 && (errno == ENOENT || errno == ENOTDIR)) continue;
            if (wd >= 0) keep.insert(wd);
            auto& standIn = m_standIn[folder];
            if (!standIn.empty() && target.size() > standIn.size()) created.push_back(target);
            standIn = target;
            if (wd < 0 || NearestExistingFolder(folder) == target) break;
        }
    }

    // An entry made while its folder was not watched yet was seen by nobody.
    for (auto& [entry, wasThere] : m_entries)
        if (!wasThere && Exists(entry)) {
            created.push_back(entry);
            wasThere = true;
        }

    for (auto it = m_watched.begin(); it != m_watched.end();) {
        if (keep.count(it->first)) {
            ++it;
        } else {
            ::inotify_rm_watch(m_fd, it->first);
            it = m_watched.erase(it);
        }
    }
    return created;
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
                    m_watched.erase(it);  // the folder or entry went; Arm looks again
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
    for (const auto& path : Arm()) {
        Change change;
        change.path = path;
        change.created = true;
        ++count;
        onChange(change);
    }
    return count;
}

}  // namespace tarnwell
