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
    // Other programs may read, and write, the log while it is open.
    HANDLE h = CreateFileW(Widen(fileName).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        if (error) *error = CFileException(CFileException::CauseFromWin32Error(err), fileName);
        return false;
    }
    // A device reached by another name (\\.\COM5, a console) is no log file.
    if (GetFileType(h) == FILE_TYPE_CHAR) {
        CloseHandle(h);
        if (error) *error = CFileException(CFileException::badPath, fileName);
        return false;
    }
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

void CFile::Write(const void* buffer, uint32_t count) {
    if (count == 0) return;
    if (!IsOpen()) throw CFileException(CFileException::invalidFile, m_path);
    const HANDLE h = Handle(m_fd);
    LARGE_INTEGER zero{}, start;
    const bool haveStart = SetFilePointerEx(h, zero, &start, FILE_CURRENT) != 0;
    const auto* p = static_cast<const unsigned char*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        DWORD n = 0;
        const BOOL ok = WriteFile(h, p + done, count - done, &n, nullptr);
        if (ok && n > 0) {
            done += n;
            continue;
        }
        // A write that stores nothing without an error is a full disk.
        const int cause =
            ok ? CFileException::diskFull : CFileException::CauseFromWin32Error(GetLastError());
        // Part of the block may have gone in before the disk filled; take it out
        // again, so the file holds whole blocks only.
        if (done > 0 && haveStart) {
            if (SetFilePointerEx(h, start, nullptr, FILE_BEGIN)) SetEndOfFile(h);
        }
        throw CFileException(cause, m_path);
    }
}

void CFile::Close() {
    if (IsOpen()) CloseHandle(Handle(m_fd));
    m_fd = -1;
}

}  // namespace tarnwell
