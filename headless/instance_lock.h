#pragma once
// One headless copy per user: a lock file that the running copy holds for its
// whole life. The kernel drops the lock when the process ends, however it
// ends, so a crash never leaves a stale lock behind.

#include <string>

namespace tarnwell {

// headless.lock beside the user's store: one lock for each store, whatever
// environment the copy was started from (the user unit, cron, su). Empty
// when the config folder is unknown.
std::string HeadlessLockPath();

class InstanceLock {
public:
    explicit InstanceLock(std::string path = HeadlessLockPath()) : m_path(std::move(path)) {}
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // True when this process now holds the lock. Otherwise `message` says why,
    // in one line (another copy runs, with its process id; or the lock file
    // cannot be made).
    bool Acquire(std::string& message);
    // After a refused Acquire: whether another process holds the lock (rather
    // than the file being out of reach).
    bool HeldElsewhere() const { return m_heldElsewhere; }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
    int m_fd = -1;
    bool m_heldElsewhere = false;
};

}  // namespace tarnwell
