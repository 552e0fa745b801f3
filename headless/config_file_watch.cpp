#include "config_file_watch.h"

#include <sys/inotify.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace tarnwell {
namespace fs = std::filesystem;

bool ConfigFileWatch::Identity::operator==(const Identity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
}

ConfigFileWatch::ConfigFileWatch(std::string path, const WatchCalls& calls)
    : m_path(std::move(path)), m_name(fs::path(m_path).filename().string()) {
    const std::string folder = fs::path(m_path).parent_path().string();
    std::error_code ec;
    fs::create_directories(folder, ec);
    m_fd = calls.init(IN_NONBLOCK | IN_CLOEXEC);
    // Written in place (an editor, echo >>) or replaced whole (rename).
    constexpr uint32_t kEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_ONLYDIR;
    if (m_fd >= 0 && (m_folderWatch = calls.addWatch(m_fd, folder.c_str(), kEvents)) < 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    // A file that is a link (configuration management keeps the real one
    // elsewhere) changes where the link points: that folder is watched too.
    std::error_code ec2;
    if (m_fd >= 0 && fs::is_symlink(m_path, ec2)) {
        const fs::path target = fs::weakly_canonical(m_path, ec2);
        if (!ec2 && target.has_parent_path()) {
            m_targetName = target.filename().string();
            m_targetWatch = calls.addWatch(m_fd, target.parent_path().c_str(), kEvents);
        }
    }
    if (m_fd < 0) {
        m_timerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        itimerspec every{};
        every.it_interval.tv_sec = every.it_value.tv_sec = kLookMs / 1000;
        if (m_timerFd >= 0) ::timerfd_settime(m_timerFd, 0, &every, nullptr);
    }
    m_last = Now();
}

ConfigFileWatch::~ConfigFileWatch() {
    if (m_fd >= 0) ::close(m_fd);
    if (m_timerFd >= 0) ::close(m_timerFd);
}

ConfigFileWatch::Identity ConfigFileWatch::Now() const {
    Identity id;
    struct stat st {};
    if (::stat(m_path.c_str(), &st) == 0) {
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        id.size = st.st_size;
        id.mtime = st.st_mtim;
    }
    return id;
}

bool ConfigFileWatch::Changed() {
    bool seen = false;
    if (m_timerFd >= 0) {
        uint64_t ticks;
        [[maybe_unused]] ssize_t n = ::read(m_timerFd, &ticks, sizeof ticks);
    }
    if (m_fd >= 0) {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                // Its lock file and temporary files share the folder.
                const bool link = e->wd == m_folderWatch && m_name == e->name;
                const bool target = e->wd == m_targetWatch && m_targetName == e->name;
                if ((e->mask & IN_Q_OVERFLOW) || (e->len > 0 && (link || target))) seen = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
    }
    const Identity now = Now();
    if (!(now == m_last)) seen = true;
    m_last = now;
    return seen;
}

}  // namespace tarnwell
