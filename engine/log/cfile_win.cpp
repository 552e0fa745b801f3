// The output file on Win32 handles; the exception's texts are shared
// (cfile_exception.cpp).

#include "cfile.h"
#include "wide_text.h"

// Last: <windows.h> defines names our headers use (EV_RXCHAR, REG_SZ,
// PostMessage, ...) as macros.
// clang-format off
#include <windows.h>
// clang-format on

namespace tarnwell {
namespace {

HANDLE Handle(intptr_t value) {
    return reinterpret_cast<HANDLE>(value);
}

// How long the rest of a block that has begun to go into a pipe may take.
constexpr ULONGLONG kRestOfBlockMs = 1000;

}  // namespace

int CFileException::CauseFromWin32Error(uint32_t error) {
    switch (error) {
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
        case ERROR_FILE_TOO_LARGE:
            return diskFull;
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT:
        case ERROR_NETWORK_ACCESS_DENIED:
            return accessDenied;
        case ERROR_FILE_NOT_FOUND:
            return fileNotFound;
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_INVALID_DRIVE:
        case ERROR_FILENAME_EXCED_RANGE:
        case ERROR_DIRECTORY:
            return badPath;
        case ERROR_TOO_MANY_OPEN_FILES:
            return tooManyOpenFiles;
        case ERROR_INVALID_HANDLE:
            return invalidFile;
        case ERROR_CURRENT_DIRECTORY:
            return removeCurrentDir;
        case ERROR_CANNOT_MAKE:
            return directoryFull;
        case ERROR_SEEK:
        case ERROR_NEGATIVE_SEEK:
            return badSeek;
        case ERROR_CRC:
        case ERROR_IO_DEVICE:
        case ERROR_GEN_FAILURE:
        case ERROR_NOT_READY:
            return hardIO;
        case ERROR_SHARING_VIOLATION:
            return sharingViolation;
        case ERROR_LOCK_VIOLATION:
            return lockViolation;
        case ERROR_HANDLE_EOF:
            return endOfFile;
        default:
            return genericException;
    }
}

FileFailure FileFailureOf(const CFileException& error) {
    if (NamesReservedDevice(error.m_strFileName)) return FileFailure::ReservedName;
    switch (static_cast<DWORD>(error.m_lOsError)) {
        case ERROR_PATH_NOT_FOUND:
        case ERROR_FILE_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
            return FileFailure::NoSuchFolder;
        case ERROR_ACCESS_DENIED: {
            // Windows says no more than "access denied" for a folder's name.
            const DWORD attributes = GetFileAttributesW(Widen(error.m_strFileName).c_str());
            return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)
                       ? FileFailure::IsAFolder
                       : FileFailure::AccessDenied;
        }
        case ERROR_NETWORK_ACCESS_DENIED:
            return FileFailure::AccessDenied;
        case ERROR_WRITE_PROTECT:
            return FileFailure::ReadOnly;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return FileFailure::InUse;
        default:
            return FileFailure::None;
    }
}

bool CFile::Open(const std::string& fileName, unsigned flags, CFileException* error) {
    Close();
    // A device name opens the device, not a file: a log named COM5.txt would
    // take the port itself.
    if (NamesReservedDevice(fileName)) {
        if (error) *error = CFileException(CFileException::badPath, fileName);
        return false;
    }
    DWORD access = GENERIC_READ;
    if ((flags & 3u) == modeWrite) access = GENERIC_WRITE;
    if ((flags & 3u) == modeReadWrite) access = GENERIC_READ | GENERIC_WRITE;
    DWORD disposition = OPEN_EXISTING;
    if (flags & modeCreate) disposition = (flags & modeNoTruncate) ? OPEN_ALWAYS : CREATE_ALWAYS;
    // Other programs may read the log while it is open; with shareDenyWrite no
    // other may write it. A refused share fails before CREATE_ALWAYS empties
    // anything. A rotating tool may rename it, as on Linux, and then ask for a
    // reopen by name.
    const bool exclusive = (flags & 3u) != modeRead && (flags & shareDenyWrite);
    const DWORD share =
        (exclusive ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE) | FILE_SHARE_DELETE;
    HANDLE h = CreateFileW(Widen(fileName).c_str(), access, share, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        if (error)
            *error = CFileException(CFileException::CauseFromWin32Error(err), fileName,
                                    static_cast<long>(err));
        return false;
    }
    // A device reached by another name (\\.\COM5, a console) is no log file.
    if (GetFileType(h) == FILE_TYPE_CHAR) {
        CloseHandle(h);
        if (error) *error = CFileException(CFileException::badPath, fileName);
        return false;
    }
    // A pipe's reader that pauses would hold a write, and with it the worker and
    // every stop: the pipe end takes what fits, and a full pipe is a write
    // failure, as on Linux.
    if (GetFileType(h) == FILE_TYPE_PIPE) {
        DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
        if (!SetNamedPipeHandleState(h, &mode, nullptr, nullptr)) {
            CloseHandle(h);
            if (error) *error = CFileException(CFileException::badPath, fileName);
            return false;
        }
    }
    m_regular = GetFileType(h) == FILE_TYPE_DISK;
    m_fd = reinterpret_cast<intptr_t>(h);
    m_path = fileName;
    return true;
}

int64_t CFile::Seek(int64_t offset, SeekPosition from) {
    if (!IsOpen()) return -1;
    const DWORD method = from == begin ? FILE_BEGIN : from == current ? FILE_CURRENT : FILE_END;
    LARGE_INTEGER distance, position;
    distance.QuadPart = offset;
    if (!SetFilePointerEx(Handle(m_fd), distance, &position, method)) return -1;
    return position.QuadPart;
}

bool CFile::GetStatus(CFileStatus& status) const {
    LARGE_INTEGER size;
    if (!IsOpen() || !GetFileSizeEx(Handle(m_fd), &size)) return false;
    status.m_size = size.QuadPart;
    return true;
}

bool CFile::SetLength(int64_t size) {
    LARGE_INTEGER at;
    at.QuadPart = size;
    return IsOpen() && SetFilePointerEx(Handle(m_fd), at, nullptr, FILE_BEGIN) &&
           SetEndOfFile(Handle(m_fd));
}

void CFile::Write(const void* buffer, uint32_t count) {
    m_written = 0;
    m_writtenAt = -1;
    if (count == 0) return;
    if (!IsOpen()) throw CFileException(CFileException::invalidFile, m_path);
    const HANDLE h = Handle(m_fd);
    // Where the block begins, to cut a failed one back to.
    LARGE_INTEGER start{};
    const bool haveStart = m_regular && GetFileSizeEx(h, &start);
    const auto* p = static_cast<const unsigned char*>(buffer);
    uint32_t done = 0;
    // A byte pipe in no-wait mode takes part of a block when it has room for
    // part only; the rest gets this long before the write gives up.
    const ULONGLONG deadline = GetTickCount64() + kRestOfBlockMs;
    while (done < count) {
        DWORD n = 0;
        // The documented "write at the end of the file" offset: the block goes
        // where the file ends now, as with FILE_APPEND_DATA, and the handle
        // keeps the write access that cutting a failed block back needs.
        OVERLAPPED atEnd{};
        atEnd.Offset = atEnd.OffsetHigh = 0xFFFFFFFF;
        const BOOL ok = WriteFile(h, p + done, count - done, &n, m_regular ? &atEnd : nullptr);
        if (ok && n > 0) {
            done += n;
            continue;
        }
        if (ok && !m_regular && done > 0 && GetTickCount64() < deadline) {
            Sleep(1);
            continue;
        }
        const DWORD err = ok ? ERROR_DISK_FULL : GetLastError();
        // A write that stores nothing without an error is a full disk, or a
        // full pipe.
        const int cause =
            ok ? (m_regular ? CFileException::diskFull : CFileException::genericException)
               : CFileException::CauseFromWin32Error(err);
        // Part of the block may have gone in before the disk filled; take it out
        // again, so the file holds whole blocks only. What a pipe took stays
        // there, and counts.
        if (done > 0 && !(haveStart && SetLength(start.QuadPart))) m_written = done;
        throw CFileException(cause, m_path, static_cast<long>(err));
    }
    m_written = count;
    if (haveStart) m_writtenAt = start.QuadPart;
}

void CFile::WriteAt(int64_t offset, const void* buffer, uint32_t count) {
    m_written = 0;
    m_writtenAt = -1;
    if (!IsOpen() || !m_regular) throw CFileException(CFileException::invalidFile, m_path);
    const HANDLE h = Handle(m_fd);
    const auto* p = static_cast<const unsigned char*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        OVERLAPPED at{};
        const int64_t where = offset + done;
        at.Offset = static_cast<DWORD>(where & 0xFFFFFFFF);
        at.OffsetHigh = static_cast<DWORD>(where >> 32);
        DWORD n = 0;
        const BOOL ok = WriteFile(h, p + done, count - done, &n, &at);
        if (ok && n > 0) {
            done += n;
            continue;
        }
        const DWORD err = ok ? ERROR_DISK_FULL : GetLastError();
        throw CFileException(
            ok ? CFileException::diskFull : CFileException::CauseFromWin32Error(err), m_path,
            static_cast<long>(err));
    }
    m_written = count;
    m_writtenAt = offset;
}

void CFile::Extend(int64_t count) {
    LARGE_INTEGER size;
    if (!IsOpen() || !m_regular) throw CFileException(CFileException::invalidFile, m_path);
    if (!GetFileSizeEx(Handle(m_fd), &size) || !SetLength(size.QuadPart + count)) {
        const DWORD err = GetLastError();
        throw CFileException(CFileException::CauseFromWin32Error(err), m_path,
                             static_cast<long>(err));
    }
}

bool CFile::Sync() {
    if (!IsOpen()) return false;
    return !m_regular || FlushFileBuffers(Handle(m_fd)) != 0;
}

void CFile::Close() {
    if (IsOpen()) CloseHandle(Handle(m_fd));
    m_fd = -1;
}

}  // namespace tarnwell
