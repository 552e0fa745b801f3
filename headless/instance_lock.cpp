#include "instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "system_text.h"
#include "user_folders.h"

namespace tarnwell {
namespace fs = std::filesystem;

std::string HeadlessLockPath() {
    // Beside the store it guards (user_folders.h says why not the runtime folder).
    const std::string folder = UserFolder(UserFolderKind::Config);
    return folder.empty() ? folder : folder + "/headless.lock";
}

InstanceLock::~InstanceLock() {
    if (m_fd >= 0) ::close(m_fd);
}

bool InstanceLock::Acquire(std::string& message) {
    if (m_fd >= 0) return true;
    std::error_code ec;
    const fs::path folder = fs::path(m_path).parent_path();
    fs::create_directories(folder, ec);
    const int fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        message = "cannot create the lock file " + m_path + ": " + ErrorText(errno);
        return false;
    }
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int error = errno;
        char pid[32] = {};
        const ssize_t n = ::pread(fd, pid, sizeof pid - 1, 0);
        ::close(fd);
        if (error != EWOULDBLOCK) {
            message = "cannot lock " + m_path + ": " + ErrorText(error);
            return false;
        }
        std::string holder(pid, n > 0 ? static_cast<size_t>(n) : 0);
        while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' '))
            holder.pop_back();
        m_heldElsewhere = true;
        message = "another headless copy is already running" +
                  (holder.empty() ? std::string() : " (process " + holder + ")") + "; it holds " +
                  m_path;
        return false;
    }
    // The holder's process id, for the message of a second copy.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] ssize_t n = ::pwrite(fd, pid.data(), pid.size(), 0);
    }
    m_fd = fd;
    return true;
}

}  // namespace tarnwell
