// The output file on POSIX descriptors; the exception's texts are shared
// (cfile_exception.cpp).
#include "cfile.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

namespace tarnwell {
namespace {

// A named pipe whose reader went away must turn the next write into an error
// (EPIPE), not end the whole program, which is what SIGPIPE does by default.
// Once for the process; a handler that the program installed itself stays.
void IgnoreBrokenPipes() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction old {};
        if (::sigaction(SIGPIPE, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) ||
            old.sa_handler != SIG_DFL)
            return;
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGPIPE, &ignore, nullptr);
    });
}

// How long the rest of a block that has begun to go out into a pipe or device
// may take; a block that has not begun fails at once.
constexpr auto kRestOfBlock = std::chrono::seconds(1);

}  // namespace

int CFileException::CauseFromErrno(int err) {
    switch (err) {
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return diskFull;
        case EACCES:
        case EPERM:
        case EROFS:
            return accessDenied;
        case ENOENT:
            return fileNotFound;
        case ENOTDIR:
        case ENAMETOOLONG:
            return badPath;
        case EMFILE:
        case ENFILE:
            return tooManyOpenFiles;
        case EBADF:
            return invalidFile;
        case EIO:
            return hardIO;
        default:
            return genericException;
    }
}

bool CFile::Open(const std::string& fileName, unsigned flags, CFileException* error) {
    Close();
    int oflags = O_CLOEXEC | O_NOCTTY;
    switch (flags & 3u) {
        case modeWrite:
            oflags |= O_WRONLY;
            break;
        case modeReadWrite:
            oflags |= O_RDWR;
            break;
        default:
            oflags |= O_RDONLY;
            break;
    }
    if (flags & modeCreate) {
        oflags |= O_CREAT;
        if (!(flags & modeNoTruncate)) oflags |= O_TRUNC;
    }
    IgnoreBrokenPipes();
    // O_NONBLOCK for the open: a FIFO without a reader must fail, not hang the
    // window. A regular file then writes as usual; anything else (a FIFO, a
    // terminal, a device) keeps it, so that a reader that pauses makes a write
    // fail instead of holding the worker, and with it every stop, for ever.
    int fd = ::open(fileName.c_str(), oflags | O_NONBLOCK, 0666);
    if (fd < 0) {
        const int err = errno;
        if (error) *error = CFileException(CFileException::CauseFromErrno(err), fileName);
        return false;
    }
    struct stat st {};
    m_regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (m_regular) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    m_fd = fd;
    m_path = fileName;
    return true;
}

int64_t CFile::Seek(int64_t offset, SeekPosition from) {
    const int whence = from == begin ? SEEK_SET : from == current ? SEEK_CUR : SEEK_END;
    return m_fd < 0 ? -1 : ::lseek(m_fd, offset, whence);
}

bool CFile::GetStatus(CFileStatus& status) const {
    struct stat st {};
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0) return false;
    status.m_size = st.st_size;
    return true;
}

void CFile::Write(const void* buffer, uint32_t count) {
    if (count == 0) return;
    if (m_fd < 0) throw CFileException(CFileException::invalidFile, m_path);
    const off_t start = ::lseek(m_fd, 0, SEEK_CUR);
    const auto* p = static_cast<const unsigned char*>(buffer);
    uint32_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + kRestOfBlock;
    while (done < count) {
        ssize_t n = ::write(m_fd, p + done, count - done);
        if (n > 0) {
            done += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A pipe takes a block of up to PIPE_BUF bytes whole or not at all;
        // only a larger one can stop half-way, and its rest gets a short while.
        if (n < 0 && errno == EAGAIN && done > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd out{static_cast<int>(m_fd), POLLOUT, 0};
            if (left.count() > 0) {
                const int ready = ::poll(&out, 1, static_cast<int>(left.count()));
                if (ready > 0 || (ready < 0 && errno == EINTR)) continue;
            }
            errno = EAGAIN;
        }
        const int cause = n < 0 ? CFileException::CauseFromErrno(errno) : CFileException::diskFull;
        // A part of the block may have gone in before the disk filled; take it
        // out again, so the file never holds a torn block and later blocks
        // follow the last whole one.
        if (done > 0 && start >= 0) {
            if (::ftruncate(m_fd, start) == 0) ::lseek(m_fd, start, SEEK_SET);
        }
        throw CFileException(cause, m_path);
    }
}

void CFile::Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

}  // namespace tarnwell
