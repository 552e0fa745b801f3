// PortPresence on inotify: the worker blocks in poll() on the watch of the
// path's folder and on an eventfd that Cancel raises, with no time-out.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "folder_watch.h"
#include "port_presence.h"

namespace tarnwell {
namespace {

// The device's rule: a name that begins with "/" is a path already.
std::string DevicePath(const std::string& portName) {
    if (!portName.empty() && portName[0] == '/') return portName;
    return "/dev/" + portName;
}

std::string Folder(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool IsDevice(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool IsAncestor(const std::string& folder, const std::string& path) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

class PosixPortPresence final : public PortPresence {
public:
    PosixPortPresence(WatchCalls calls, std::function<int()> wakeFd)
        : m_calls(std::move(calls)), m_wakeFd(std::move(wakeFd)) {}
    ~PosixPortPresence() override { Disarm(); }

    void Remember(const std::string& portName) override {
        struct stat st {};
        m_known = ::lstat(DevicePath(portName).c_str(), &st) == 0;
        m_knownDev = st.st_dev;
        m_knownIno = st.st_ino;
        m_knownCtime = st.st_ctim;
    }

    void Arm(const std::string& portName) override {
        {
            // Descriptors are taken only while a port waits: a program logging
            // hundreds of ports has none to spare for each.
            std::lock_guard lock(m_cancelMutex);
            if (m_cancelFd < 0)
                m_cancelFd = m_wakeFd ? m_wakeFd() : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        }
        m_path = DevicePath(portName);
        m_watch = std::make_unique<FolderWatch>(m_calls);
        m_watch->Add(Folder(m_path));
        m_created = m_fresh = false;
        m_sawMissing = !IsDevice(m_path);
        // Another entry than the one that was opened is in its place already.
        struct stat st {};
        if (::lstat(m_path.c_str(), &st) == 0 &&
            (!m_known || st.st_dev != m_knownDev || st.st_ino != m_knownIno ||
             st.st_ctim.tv_sec != m_knownCtime.tv_sec ||
             st.st_ctim.tv_nsec != m_knownCtime.tv_nsec))
            m_created = m_fresh = true;
    }

    bool WaitForReturn() override {
        for (;;) {
            if (m_cancelled.load()) return false;
            if (m_created && m_fresh && IsDevice(m_path)) {
                m_fresh = false;
                return true;
            }
            // Without a whole watch (the user's inotify instances or watches used
            // up) the path is looked at once a second instead: a gap seen, then
            // the path, is a return. The watch is tried again each time.
            // Without a descriptor to wake it, a stop is looked for ten times a
            // second: Close must never wait for ever.
            const bool watching = m_watch && m_watch->IsValid();
            const bool complete = watching && m_watch->IsComplete();
            const int timeout = m_cancelFd < 0 ? 100 : complete ? -1 : 1000;
            pollfd fds[2] = {{watching ? m_watch->Fd() : -1, POLLIN, 0}, {m_cancelFd, POLLIN, 0}};
            const int n = ::poll(fds, 2, timeout);
            if (n < 0 && errno != EINTR) return false;
            if (fds[1].revents & POLLIN) return false;
            if (!complete && n == 0) {
                const bool there = IsDevice(m_path);
                if (!there) m_sawMissing = true;
                if (there && m_sawMissing) m_created = m_fresh = true;
                m_sawMissing = !there;
            }
            if (watching) m_watch->Drain([this](const FolderWatch::Change& c) { Note(c); });
        }
    }

    void Disarm() override {
        m_watch.reset();
        std::lock_guard lock(m_cancelMutex);
        if (m_cancelFd >= 0) ::close(m_cancelFd);
        m_cancelFd = -1;
    }

    void Cancel() override {
        // The flag covers a wait that has not begun; the descriptor wakes one
        // that has.
        m_cancelled.store(true);
        std::lock_guard lock(m_cancelMutex);
        const uint64_t one = 1;
        if (m_cancelFd >= 0) [[maybe_unused]]
            ssize_t n = ::write(m_cancelFd, &one, sizeof one);
    }

    void Reset() override {
        Disarm();
        m_cancelled.store(false);
    }

private:
    void Note(const FolderWatch::Change& c) {
        // Events were lost, or a folder on the way was made (udev's by-id
        // folder comes back with the first adapter): whatever is there now is
        // new, look again.
        const bool lookAgain =
            c.overflow || (c.path != m_path && c.created && IsAncestor(c.path, m_path));
        if (lookAgain) {
            m_created = m_fresh = true;
        } else if (c.path == m_path) {
            if (c.gone && !c.created) {
                m_created = false;
            } else {
                m_created |= c.created;
                m_fresh = true;
            }
        }
    }

    const WatchCalls m_calls;
    const std::function<int()> m_wakeFd;
    std::mutex m_cancelMutex;  // the descriptor's life against Cancel
    int m_cancelFd = -1;       // while armed
    std::atomic<bool> m_cancelled{false};
    std::unique_ptr<FolderWatch> m_watch;
    std::string m_path;
    bool m_created = false;  // made again since Arm
    bool m_fresh = false;    // changed since the last return
    bool m_sawMissing = false;
    // What Remember found. File systems hand a freed inode number out again,
    // so the time the entry was made tells a new one from the old.
    bool m_known = false;
    dev_t m_knownDev = 0;
    ino_t m_knownIno = 0;
    timespec m_knownCtime{};
};

}  // namespace

std::unique_ptr<PortPresence> CreatePlatformPortPresence() {
    return CreateWatchingPortPresence(SystemWatchCalls());
}

std::unique_ptr<PortPresence> CreateWatchingPortPresence(const WatchCalls& calls,
                                                         std::function<int()> wakeFd) {
    return std::make_unique<PosixPortPresence>(calls, std::move(wakeFd));
}

}  // namespace tarnwell
