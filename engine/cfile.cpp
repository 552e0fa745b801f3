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

const char* CauseText(int cause) {
    switch (cause) {
        case CFileException::none:
            return "No error occurred.";
        case CFileException::fileNotFound:
            return "%1 was not found.";
        case CFileException::badPath:
            return "%1 contains an invalid path.";
        case CFileException::tooManyOpenFiles:
            return "%1 could not be opened because there are too many open files.";
        case CFileException::accessDenied:
            return "Access to %1 was denied.";
        case CFileException::invalidFile:
            return "An invalid file handle was associated with %1.";
        case CFileException::removeCurrentDir:
            return "%1 could not be removed because it is the current directory.";
        case CFileException::directoryFull:
            return "%1 could not be created because the directory is full.";
        case CFileException::badSeek:
            return "Seek failed on %1";
        case CFileException::hardIO:
            return "A hardware I/O error was reported while accessing %1.";
        case CFileException::sharingViolation:
            return "A sharing violation occurred while accessing %1.";
        case CFileException::lockViolation:
            return "A locking violation occurred while accessing %1.";
        case CFileException::diskFull:
            return "Disk full while accessing %1.";
        case CFileException::endOfFile:
            return "An attempt was made to access %1 past its end.";
        default:
            return "An unknown error occurred while accessing %1.";
    }
}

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

std::string CFileException::ErrorMessage() const {
    std::string text = CauseText(m_cause);
    const std::string name = m_strFileName.empty() ? "an unnamed file" : m_strFileName;
    const auto at = text.find("%1");
    if (at != std::string::npos) text.replace(at, 2, name);
    return text;
}

bool CFileException::GetErrorMessage(char* buffer, unsigned maxChars) const {
    if (buffer == nullptr) return false;
    if (maxChars == 0) return true;
    const std::string text = ErrorMessage();
    const size_t n = std::min<size_t>(text.size(), maxChars - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return true;
}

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
            pollfd out{m_fd, POLLOUT, 0};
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
