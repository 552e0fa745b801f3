#include "log_follower.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "log_rotation.h"

namespace tarnwell {
namespace {

// Reads [offset, offset + size) of `fd`; shorter when the file is.
std::string ReadAt(int fd, uint64_t offset, size_t size) {
    std::string out(size, '\0');
    size_t got = 0;
    while (got < size) {
        const ssize_t n =
            ::pread(fd, out.data() + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
}

FileIdentity IdentityOf(const struct stat& st) {
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

std::optional<uint64_t> SizeOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

}  // namespace

std::optional<FileIdentity> IdentityOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return IdentityOf(st);
}

LogFollower::LogFollower(std::string logPath, uint64_t from)
    : m_path(std::move(logPath)), m_current(m_path), m_position(from) {
    m_places.push_back({m_path, std::nullopt, 0});
}

LogFollower::LogFollower(std::string logPath, uint64_t from, const StreamPlace& place)
    : m_path(std::move(logPath)) {
    std::string found;
    if (place.identity) {
        if (IdentityOf(place.path) == place.identity) {
            found = place.path;
        } else {
            for (const std::string& part : ListParts(place.path))
                if (IdentityOf(part) == place.identity) found = part;
        }
    } else if (place.path == m_path) {
        // Known by its name only: the file the live name holds.
        found = m_path;
    }
    if (!found.empty() && from >= place.base) {
        m_current = found;
        m_base = place.base;
        m_position = from - place.base;
    } else {
        // The file is gone: what the live file holds continues the stream.
        m_current = m_path;
        m_base = from;
    }
    m_places.push_back({m_current, std::nullopt, m_base});
}

LogFollower::~LogFollower() {
    CloseFiles();
}

void LogFollower::CloseFiles() {
    if (m_fd >= 0) ::close(m_fd);
    if (m_indexFd >= 0) ::close(m_indexFd);
    m_fd = m_indexFd = -1;
}

void LogFollower::ResetIndex() {
    m_indexRead = 0;
    m_indexTail.clear();
    m_indexSeen = false;
    m_records.clear();
    m_unstampedSince.reset();
}

void LogFollower::MoveTo(std::string logPath) {
    m_path = std::move(logPath);
}

void LogFollower::Rewind(uint64_t offset) {
    // Earlier files are closed: their bytes have been handed out.
    const uint64_t at = std::max(offset, m_base) - m_base;
    if (at < m_position) {
        // Records already dropped are read again from the index's start.
        m_indexRead = 0;
        m_indexTail.clear();
        m_records.clear();
    }
    m_position = at;
    m_unstampedSince.reset();
}

bool LogFollower::TakeEmptied() {
    return std::exchange(m_emptied, false);
}

StreamPlace LogFollower::PlaceOf(uint64_t offset) const {
    StreamPlace place = m_places.front();
    for (const StreamPlace& p : m_places)
        if (p.base <= offset) place = p;
    return place;
}

void LogFollower::ForgetBefore(uint64_t offset) {
    size_t gone = 0;
    while (gone + 1 < m_places.size() && m_places[gone + 1].base <= offset) ++gone;
    m_places.erase(m_places.begin(), m_places.begin() + long(gone));
}

bool LogFollower::OpenCurrent() {
    if (m_fd >= 0) return true;
    m_fd = ::open(m_current.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (m_fd < 0) return false;
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) {
        CloseFiles();
        return false;
    }
    m_identity = IdentityOf(st);
    m_places.back().identity = m_identity;
    return true;
}

// The parts of the live name that were made after the file being read, which
// has become one of them itself or was one already.
void LogFollower::QueueLaterParts() {
    const std::vector<std::string> parts = ListParts(m_path);
    size_t i = 0;
    while (i < parts.size() && parts[i] != m_current && IdentityOf(parts[i]) != m_identity) ++i;
    for (size_t j = i + 1; j < parts.size(); ++j) m_after.push_back(parts[j]);
}

void LogFollower::Advance(std::string path) {
    m_base += m_position;
    CloseFiles();
    ResetIndex();
    m_current = std::move(path);
    m_identity.reset();
    m_position = 0;
    m_places.push_back({m_current, std::nullopt, m_base});
}

// The file being read holds `size` bytes, all read: true when the follower
// moved on to the next file, or found more bytes in this one.
bool LogFollower::AtEndOfFile(uint64_t size) {
    if (!m_after.empty()) {
        std::string next = std::move(m_after.front());
        m_after.pop_front();
        Advance(std::move(next));
        return true;
    }
    if (m_current != m_path) {
        // A part, or the file the port logged into before a change: whole.
        if (IsPartName(m_path, std::filesystem::path(m_current).filename().string()))
            QueueLaterParts();
        if (!m_after.empty()) return AtEndOfFile(size);
        Advance(m_path);
        return true;
    }
    const auto live = IdentityOf(m_path);
    if (!live || live == m_identity) return false;
    // The live name holds another file: ours was renamed, and closed first
    // by the logger, so what it holds now is all it will hold.
    if (SizeOf(m_fd).value_or(size) > size) return true;
    QueueLaterParts();
    if (!m_after.empty()) return AtEndOfFile(size);
    Advance(m_path);
    return true;
}

bool LogFollower::CaughtUp() {
    if (!OpenCurrent()) return m_current == m_path && m_after.empty();
    if (SizeOf(m_fd).value_or(0) > m_position) return false;
    if (m_current != m_path || !m_after.empty()) return false;
    const auto live = IdentityOf(m_path);
    return !live || live == m_identity;
}

void LogFollower::ReadIndex() {
    // The index that the file's name has now is this file's only while the
    // name still holds the file: the logger renames the log before its index.
    const int fd = ::open(TimeIndexPath(m_current).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
        if (IdentityOf(m_current) == m_identity) {
            if (m_indexFd >= 0) ::close(m_indexFd);
            m_indexFd = fd;
        } else {
            ::close(fd);
        }
    }
    if (m_indexFd < 0) return;
    const auto indexSize = SizeOf(m_indexFd);
    if (!indexSize) return;
    const uint64_t size = *indexSize;
    if (size < m_indexRead) {  // emptied with its log
        m_indexRead = 0;
        m_indexTail.clear();
        m_records.clear();
    }
    m_indexSeen = true;
    while (m_indexRead < size) {
        const std::string chunk =
            ReadAt(m_indexFd, m_indexRead,
                   static_cast<size_t>(std::min<uint64_t>(size - m_indexRead, 1 << 20)));
        if (chunk.empty()) break;
        m_indexRead += chunk.size();
        m_indexTail += chunk;
        size_t start = 0;
        for (size_t nl; (nl = m_indexTail.find('\n', start)) != std::string::npos; start = nl + 1) {
            const auto record =
                ParseRecord(std::string_view(m_indexTail).substr(start, nl - start));
            if (record && record->kind == TimeRecordKind::Data && record->count > 0 &&
                record->End() > m_position)
                m_records.push_back(*record);
        }
        m_indexTail.erase(0, start);
    }
}

std::optional<LogBlock> LogFollower::Next(size_t maxBytes, std::optional<UtcMicros> now) {
    uint64_t size = 0;
    // A few files at most in one call: parts that are already empty.
    for (int hop = 0;; ++hop) {
        if (hop == 16) return std::nullopt;
        if (!OpenCurrent()) {
            // A part that is gone (pruned) has no more bytes to give.
            if (m_current == m_path && m_after.empty()) return std::nullopt;
            AtEndOfFile(m_position);
            continue;
        }
        const auto known = SizeOf(m_fd);
        if (!known) return std::nullopt;
        size = *known;
        if (size < m_position) {
            // Emptied under us: what it holds from now on continues the stream.
            m_emptied = true;
            m_base += m_position;
            m_position = 0;
            ResetIndex();
            m_places.push_back({m_current, m_identity, m_base});
            return std::nullopt;
        }
        if (size > m_position) break;
        if (!AtEndOfFile(size)) return std::nullopt;
    }

    ReadIndex();
    while (!m_records.empty() && m_records.front().End() <= m_position) m_records.pop_front();
    uint64_t end = std::min<uint64_t>(size, m_position + maxBytes);
    LogBlock block;
    block.offset = m_base + m_position;
    const UtcMicros t = now ? *now : UtcNow();
    if (!m_records.empty() && m_records.front().offset <= m_position) {
        const TimeRecord& r = m_records.front();
        end = std::min(end, r.End());
        block.firstTime = r.time;
        block.readEnd = r.readEnd;
        m_unstampedSince.reset();
    } else {
        // Bytes without a record (yet): before the first record, the index
        // started later; at the end, the index is still being written.
        if (!m_records.empty()) {
            end = std::min(end, m_records.front().offset);
        } else if (m_indexSeen) {
            if (!m_unstampedSince) m_unstampedSince = t;
            if (t - *m_unstampedSince < kIndexGrace) return std::nullopt;
        }
        block.firstTime = block.readEnd = t;
        m_unstampedSince.reset();
    }
    block.bytes = ReadAt(m_fd, m_position, static_cast<size_t>(end - m_position));
    if (block.bytes.empty()) return std::nullopt;
    m_position += block.bytes.size();
    return block;
}

}  // namespace tarnwell
