#pragma once
// The running headless copy answers questions about what it logs now through
// a local socket beside the user's store (with its lock): headless.sock, mode
// 0600, and each caller's credentials are checked (SO_PEERCRED): another user
// gets nothing, whatever the file's mode lets through (root passes any mode).
//
// The exchange: the caller connects; the copy writes its answer, a JSON
// document, and closes. The copy holds the instance lock, so a socket file
// left by a copy that crashed is its own to replace.

#include <functional>
#include <string>

namespace tarnwell {

// headless.sock in the user's config folder, beside the store; empty when
// that folder is unknown.
std::string StatusSocketPath();

class StatusServer {
public:
    explicit StatusServer(std::string path = StatusSocketPath()) : m_path(std::move(path)) {}
    ~StatusServer();
    StatusServer(const StatusServer&) = delete;
    StatusServer& operator=(const StatusServer&) = delete;

    // False, with why in one line, when no socket can be made.
    bool Listen(std::string& why);
    int Fd() const { return m_fd; }
    // Never blocks: takes every waiting caller and gives those of this user the
    // answer `answer` makes. Returns how many were refused.
    int Serve(const std::function<std::string()>& answer);

private:
    std::string m_path;
    int m_fd = -1;
};

enum class AskResult { Answered, NoCopy, Refused };

// Asks the running copy; `answer` is what it wrote.
AskResult AskRunningCopy(std::string& answer, const std::string& path = StatusSocketPath());

}  // namespace tarnwell
