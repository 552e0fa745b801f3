// The output file on POSIX descriptors; the exception's texts are shared
// (cfile_exception.cpp).
#include "cfile.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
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

// Whether `path` is a symbolic link that the kernel's protected_symlinks rule
// would not follow: in a sticky folder that everybody may write (/tmp), a link
// whose owner is neither this user nor the folder's owner. Another user could
// point it at any file this one may write (root's copy: any file at all).
// Not every system sets that rule, and a folder of logs that others may write
// is where it matters.
bool IsForeignLink(const std::string& path) {
    struct stat link {};
    if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return false;
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    struct stat dir {};
    if (::stat(folder.c_str(), &dir) != 0) return true;  // cannot tell: not followed
    const bool openToAll = (dir.st_mode & S_ISVTX) && (dir.st_mode & S_IWOTH);
    return openToAll && link.st_uid != ::geteuid() && link.st_uid != dir.st_uid;
}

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

FileFailure FileFailureOf(const CFileException& error) {
    if (error.m_foreignLink) return FileFailure::ForeignLink;
    switch (error.m_lOsError) {
        case ENOENT:
        case ENOTDIR:
            return FileFailure::NoSuchFolder;
        case EACCES:
        case EPERM:
            return FileFailure::AccessDenied;
        case EROFS:
            return FileFailure::ReadOnly;
        case EISDIR:
            return FileFailure::IsAFolder;
        case EWOULDBLOCK:
            return FileFailure::InUse;
        default:
            return FileFailure::None;
    }
}

bool CFile::Open(const std::string& fileName, unsigned flags, CFileException* error) {
    Close();
    const auto fail = [&](int err) {
        if (error) *error = CFileException(CFileException::CauseFromErrno(err), fileName, err);
        return false;
    };
    const bool writing = (flags & 3u) != modeRead;
    const bool exclusive = writing && (flags & shareDenyWrite);
    // Writes go at the end as it is when they happen: a file that another
    // program emptied (logrotate's copytruncate) goes on from its new end.
    int oflags = O_CLOEXEC | O_NOCTTY | (writing ? O_APPEND : 0);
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
    bool truncate = false;
    if (flags & modeCreate) {
        oflags |= O_CREAT;
        truncate = !(flags & modeNoTruncate);
        // A file that another writer holds must not be emptied: the lock first.
        if (truncate && !exclusive) oflags |= O_TRUNC;
    }
    IgnoreBrokenPipes();
    // O_NONBLOCK for the open: a FIFO without a reader must fail, not hang the
    // window. A regular file then writes as usual; anything else (a FIFO, a
    // terminal, a device) keeps it, so that a reader that pauses makes a write
    // fail instead of holding the worker, and with it every stop, for ever.
    // A file opened for writing is first opened without following a link at
    // its name, so no link can be put there between a look and the open; a
    // link found there is followed only when its owner may be trusted, and
    // such a link cannot be replaced by anybody else in a sticky folder.
    int fd = ::open(fileName.c_str(), oflags | O_NONBLOCK | (writing ? O_NOFOLLOW : 0), 0666);
    // ELOOP says a link is there; some kernels (and sandboxes) check their
    // own rule first and say EACCES.
    struct stat link {};
    if (fd < 0 && writing && (errno == ELOOP || errno == EACCES)) {
        const int err = errno;
        if (::lstat(fileName.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return fail(err);
        if (IsForeignLink(fileName)) {
            if (error) {
                *error = CFileException(CFileException::accessDenied, fileName, EACCES);
                error->m_foreignLink = true;
            }
            return false;
        }
        fd = ::open(fileName.c_str(), oflags | O_NONBLOCK, 0666);
    }
    if (fd < 0) return fail(errno);
    struct stat st {};
    m_regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (m_regular) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // flock belongs to the open file, so it keeps out a second open in this
    // process as much as one in another copy. Pipes and devices are not locked:
    // writers there take turns block by block.
    if (exclusive && m_regular && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno == EINTR ? EWOULDBLOCK : errno;
        ::close(fd);
        return fail(err);
    }
    if (truncate && exclusive && m_regular && ::ftruncate(fd, 0) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(err);
    }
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

bool CFile::SetLength(int64_t size) {
    return m_fd >= 0 && ::ftruncate(static_cast<int>(m_fd), size) == 0;
}

void CFile::Write(const void* buffer, uint32_t count) {
    m_written = 0;
    m_writtenAt = -1;
    if (count == 0) return;
    if (m_fd < 0) throw CFileException(CFileException::invalidFile, m_path);
    // Where the block began: known only once its first part is in, because
    // each append lands at the end as it is then.
    off_t start = -1;
    const auto* p = static_cast<const unsigned char*>(buffer);
    uint32_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + kRestOfBlock;
    while (done < count) {
        ssize_t n = ::write(m_fd, p + done, count - done);
        if (n > 0) {
            if (done == 0 && m_regular) {
                const off_t end = ::lseek(m_fd, 0, SEEK_CUR);
                start = end < 0 ? -1 : end - n;
            }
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
        const int err = n < 0 ? errno : ENOSPC;
        const int cause = n < 0 ? CFileException::CauseFromErrno(err) : CFileException::diskFull;
        // A part of the block may have gone in before the disk filled; take it
        // out again, so the file never holds a torn block and later blocks
        // follow the last whole one. What a pipe took stays there, and counts.
        if (done > 0 && (start < 0 || ::ftruncate(static_cast<int>(m_fd), start) != 0))
            m_written = done;
        throw CFileException(cause, m_path, err);
    }
    m_written = count;
    m_writtenAt = start;
}

void CFile::WriteAt(int64_t offset, const void* buffer, uint32_t count) {
    m_written = 0;
    m_writtenAt = -1;
    if (m_fd < 0 || !m_regular) throw CFileException(CFileException::invalidFile, m_path);
    const int fd = static_cast<int>(m_fd);
    // Linux puts a positioned write of an O_APPEND file at its end, whatever
    // the offset: append is off for this write only (the holder alone writes).
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ((flags & O_APPEND) && ::fcntl(fd, F_SETFL, flags & ~O_APPEND) != 0)) {
        const int err = errno;
        throw CFileException(CFileException::CauseFromErrno(err), m_path, err);
    }
    const auto* p = static_cast<const unsigned char*>(buffer);
    uint32_t done = 0;
    int err = 0;
    while (done < count) {
        const ssize_t n = ::pwrite(fd, p + done, count - done, offset + done);
        if (n > 0) {
            done += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        err = n < 0 ? errno : ENOSPC;
        break;
    }
    if (flags & O_APPEND) ::fcntl(fd, F_SETFL, flags);
    if (err) throw CFileException(CFileException::CauseFromErrno(err), m_path, err);
    m_written = count;
    m_writtenAt = offset;
}

void CFile::Extend(int64_t count) {
    if (m_fd < 0 || !m_regular) throw CFileException(CFileException::invalidFile, m_path);
    struct stat st {};
    if (::fstat(static_cast<int>(m_fd), &st) != 0 ||
        ::ftruncate(static_cast<int>(m_fd), st.st_size + count) != 0) {
        const int err = errno;
        throw CFileException(CFileException::CauseFromErrno(err), m_path, err);
    }
}

bool CFile::Sync() {
    if (m_fd < 0) return false;
    if (!m_regular) return true;
    int rc;
    do rc = ::fdatasync(static_cast<int>(m_fd));
    while (rc != 0 && errno == EINTR);
    return rc == 0;
}

void CFile::Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

}  // namespace tarnwell
