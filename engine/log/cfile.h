#pragma once
// The output file: open (with its create, share and truncate modes), status,
// length, seek, write and sync of one log file, and the exception a failed open
// or write gives, with its cause and message texts.

#include <cstdint>
#include <string>
#include <utility>

#include "open_failure.h"

namespace tarnwell {

class CFileException {
public:
    enum Cause {
        none = 0,
        genericException = 1,
        fileNotFound = 2,
        badPath = 3,
        tooManyOpenFiles = 4,
        accessDenied = 5,
        invalidFile = 6,
        removeCurrentDir = 7,
        directoryFull = 8,
        badSeek = 9,
        hardIO = 10,
        sharingViolation = 11,
        lockViolation = 12,
        diskFull = 13,
        endOfFile = 14,
    };

    CFileException() = default;
    CFileException(int cause, std::string fileName, long osError = 0)
        : m_cause(cause), m_lOsError(osError), m_strFileName(std::move(fileName)) {}

    // Fills `buffer` with the cause's text, cut to maxChars - 1 characters and a
    // terminating zero. False only without a buffer.
    bool GetErrorMessage(char* buffer, unsigned maxChars) const;
    std::string ErrorMessage() const;

    // The cause for a platform error: an errno value (POSIX) or a GetLastError
    // code (Windows), each defined in its platform's file.
    static int CauseFromErrno(int err);
    static int CauseFromWin32Error(uint32_t error);

    int m_cause = none;
    // The system's own code (errno, GetLastError), 0 when the cause is ours.
    long m_lOsError = 0;
    std::string m_strFileName;
    // The open was refused because the name is a link that another user made
    // in a folder others may write (POSIX); m_lOsError is then EACCES.
    bool m_foreignLink = false;
};

// Why an open failed, in the words a window shows after "Unable open file"
// (defined in each platform's file).
FileFailure FileFailureOf(const CFileException& error);

// True when the file name's last component is one that Windows reserves for a
// device in every folder (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, with any
// extension): opening it would open the device. Always false on POSIX.
bool NamesReservedDevice(const std::string& path);

struct CFileStatus {
    int64_t m_size = 0;
};

class CFile {
public:
    enum OpenFlags : unsigned {
        modeRead = 0x0000,
        modeWrite = 0x0001,
        modeReadWrite = 0x0002,
        // Only one writer at a time: a second open for writing fails with a
        // sharing violation (an advisory lock on POSIX, the share mode on
        // Windows), and readers such as tail still get in.
        shareDenyWrite = 0x0020,
        shareDenyNone = 0x0040,
        modeCreate = 0x1000,
        modeNoTruncate = 0x2000,
    };
    enum SeekPosition { begin = 0, current = 1, end = 2 };

    CFile() = default;
    ~CFile() { Close(); }
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;

    // Nonzero on success; on failure fills `error` when given and throws nothing.
    // With shareDenyWrite a file that another writer holds is neither opened
    // nor emptied.
    bool Open(const std::string& fileName, unsigned flags, CFileException* error = nullptr);
    // The new position, or -1.
    int64_t Seek(int64_t offset, SeekPosition from);
    bool GetStatus(CFileStatus& status) const;
    // Cuts or extends a regular file to `size` bytes; false when that failed.
    bool SetLength(int64_t size);
    // Writes all `count` bytes at the end of the file as it is then (another
    // program may have emptied it meanwhile: no hole opens before the block),
    // or throws CFileException, leaving the file as it was before the call: a
    // block is either in the file whole or not at all. Into anything but a
    // regular file (a pipe, a terminal) a write that would have to wait fails
    // instead; a pipe whose reader is gone fails with the generic cause.
    void Write(const void* buffer, uint32_t count);
    // Writes all `count` bytes of a regular file at `offset`, inside what it
    // holds, over what is there (a hole that Extend left), or throws
    // CFileException; a failed write may leave part of the block in.
    void WriteAt(int64_t offset, const void* buffer, uint32_t count);
    // Makes a regular file `count` bytes longer with a hole, which reads as
    // zeros and takes no disk where the file system keeps holes, or throws
    // CFileException.
    void Extend(int64_t count);
    // How much of the last Write is in the output: all of it after a success,
    // nothing after a failure, except for the rest of a block that a pipe
    // stopped taking half-way, which cannot be taken back.
    uint32_t Written() const { return m_written; }
    // Where the last successful Write put its block in a regular file: the
    // file's end as it was then. -1 when unknown (not a regular file).
    int64_t WrittenAt() const { return m_writtenAt; }
    // Puts what the system holds of the file's data on the disk (fdatasync,
    // FlushFileBuffers). True for anything that is not a regular file, which
    // has nothing to put there.
    bool Sync();
    // Closing a closed file does nothing.
    void Close();
    // Trades open files with `other` (a log that moves to another file once
    // the new one is open).
    void Swap(CFile& other) noexcept {
        std::swap(m_fd, other.m_fd);
        std::swap(m_regular, other.m_regular);
        std::swap(m_written, other.m_written);
        std::swap(m_writtenAt, other.m_writtenAt);
        m_path.swap(other.m_path);
    }

    bool IsOpen() const { return m_fd != -1; }
    // The descriptor or the HANDLE's value, for a caller that syncs it on
    // another thread (a duplicate of it); -1 when closed.
    intptr_t NativeHandle() const { return m_fd; }
    const std::string& GetFilePath() const { return m_path; }
    // A regular file, whose size is what the log holds.
    bool IsRegular() const { return m_regular; }
    // The largest block a Write puts in whole or not at all: any size for a
    // regular file, which a failed write is cut back from; PIPE_BUF for a pipe
    // or a terminal, which take that much whole and cannot be cut back.
    uint32_t LargestWholeWrite() const { return m_regular ? UINT32_MAX : kWholePipeWrite; }
    static constexpr uint32_t kWholePipeWrite = 4096;  // PIPE_BUF on Linux

private:
    // The descriptor (POSIX) or the HANDLE's value (Windows); -1 when closed,
    // which is also INVALID_HANDLE_VALUE.
    intptr_t m_fd = -1;
    bool m_regular = true;
    uint32_t m_written = 0;
    int64_t m_writtenAt = -1;
    std::string m_path;
};

}  // namespace tarnwell
