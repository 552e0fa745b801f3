#include "status_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "system_text.h"
#include "user_folders.h"

namespace tarnwell {
namespace {

namespace fs = std::filesystem;

// How long a caller waits for the answer; the copy answers from its loop at once.
constexpr int kAnswerTimeoutMs = 5000;

bool Address(const std::string& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

void SendAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A caller that does not read gets a short wait, never the loop.
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 200) <= 0) return;
            continue;
        }
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

std::string StatusSocketPath() {
    const std::string folder = UserFolder(UserFolderKind::Config);
    return folder.empty() ? folder : folder + "/headless.sock";
}

StatusServer::~StatusServer() {
    if (m_fd >= 0) {
        ::close(m_fd);
        ::unlink(m_path.c_str());
    }
}

bool StatusServer::Listen(std::string& why) {
    sockaddr_un address;
    if (!Address(m_path, address)) {
        why = "the status socket's path is too long: " + m_path;
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        why = std::string("cannot make the status socket: ") + ErrorText(errno);
        return false;
    }
    std::error_code ec;
    fs::create_directories(fs::path(m_path).parent_path(), ec);
    // Only a socket is replaced: whatever else has the name is not ours.
    struct stat st {};
    if (::lstat(m_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(m_path.c_str());
    // Made with mode 0600 at once: no moment in which others may connect.
    const mode_t old = ::umask(0177);
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int error = errno;
    ::umask(old);
    if (bound != 0 || ::listen(fd, 8) != 0) {
        why = "cannot listen on " + m_path + ": " + ErrorText(bound != 0 ? error : errno);
        ::close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

int StatusServer::Serve(const std::function<std::string()>& answer) {
    int refused = 0;
    for (;;) {
        const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return refused;
        }
        ucred peer{};
        socklen_t size = sizeof peer;
        if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
            peer.uid == ::geteuid())
            SendAll(client, answer());
        else
            ++refused;
        ::close(client);
    }
}

AskResult AskRunningCopy(std::string& answer, const std::string& path) {
    answer.clear();
    sockaddr_un address;
    if (!Address(path, address)) return AskResult::NoCopy;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return AskResult::NoCopy;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd);
        return error == EACCES || error == EPERM ? AskResult::Refused : AskResult::NoCopy;
    }
    char buffer[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, kAnswerTimeoutMs);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) break;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        answer.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    // A copy that closes without a word did not take this caller.
    return answer.empty() ? AskResult::Refused : AskResult::Answered;
}

}  // namespace tarnwell
