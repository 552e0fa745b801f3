// The output file on POSIX descriptors; the exception's texts are shared
// (cfile_exception.cpp).
#include "cfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarnwell {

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
    // O_NONBLOCK only for the open itself: a FIFO without a reader must fail,
    // not hang the window.
    int fd = ::open(fileName.c_str(), oflags | O_NONBLOCK, 0666);
    if (fd < 0) {
        const int err = errno;
        if (error) *error = CFileException(CFileException::CauseFromErrno(err), fileName);
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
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
    while (done < count) {
        ssize_t n = ::write(m_fd, p + done, count - done);
        if (n > 0) {
            done += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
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
