#include "log_follower.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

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

}  // namespace

LogFollower::LogFollower(std::string logPath, uint64_t from)
    : m_path(std::move(logPath)), m_position(from) {}

LogFollower::~LogFollower() {
    CloseFiles();
}

void LogFollower::CloseFiles() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

void LogFollower::MoveTo(std::string logPath, uint64_t from) {
    CloseFiles();
    m_path = std::move(logPath);
    m_position = from;
    m_indexRead = 0;
    m_indexTail.clear();
    m_indexSeen = false;
    m_records.clear();
    m_unstampedSince.reset();
}

void LogFollower::Rewind(uint64_t offset) {
    if (offset < m_position) {
        // Records already dropped are read again from the index's start.
        m_indexRead = 0;
        m_indexTail.clear();
        m_records.clear();
    }
    m_position = offset;
    m_unstampedSince.reset();
}

bool LogFollower::TakeEmptied() {
    return std::exchange(m_emptied, false);
}

void LogFollower::ReadIndex() {
    const std::string indexPath = TimeIndexPath(m_path);
    const int fd = ::open(indexPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        const auto size = static_cast<uint64_t>(st.st_size);
        if (size < m_indexRead) {  // emptied with its log
            m_indexRead = 0;
            m_indexTail.clear();
            m_records.clear();
        }
        m_indexSeen = true;
        while (m_indexRead < size) {
            const std::string chunk =
                ReadAt(fd, m_indexRead,
                       static_cast<size_t>(std::min<uint64_t>(size - m_indexRead, 1 << 20)));
            if (chunk.empty()) break;
            m_indexRead += chunk.size();
            m_indexTail += chunk;
            size_t start = 0;
            for (size_t nl; (nl = m_indexTail.find('\n', start)) != std::string::npos;
                 start = nl + 1) {
                const auto record =
                    ParseRecord(std::string_view(m_indexTail).substr(start, nl - start));
                if (record && record->kind == TimeRecordKind::Data && record->count > 0 &&
                    record->End() > m_position)
                    m_records.push_back(*record);
            }
            m_indexTail.erase(0, start);
        }
    }
    ::close(fd);
}

std::optional<LogBlock> LogFollower::Next(size_t maxBytes, std::optional<UtcMicros> now) {
    if (m_fd < 0) m_fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (m_fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) return std::nullopt;
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size < m_position) {
        m_emptied = true;
        MoveTo(m_path, 0);
        return std::nullopt;
    }
    if (size == m_position) return std::nullopt;

    ReadIndex();
    while (!m_records.empty() && m_records.front().End() <= m_position) m_records.pop_front();
    uint64_t end = std::min<uint64_t>(size, m_position + maxBytes);
    LogBlock block;
    block.offset = m_position;
    const UtcMicros t = now ? *now : UtcNow();
    if (!m_records.empty() && m_records.front().offset <= m_position) {
        const TimeRecord& r = m_records.front();
        end = std::min(end, r.End());
        block.firstTime = r.time;
        block.lastTime = r.lastTime;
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
        block.firstTime = block.lastTime = t;
        m_unstampedSince.reset();
    }
    block.bytes = ReadAt(m_fd, m_position, static_cast<size_t>(end - m_position));
    if (block.bytes.empty()) return std::nullopt;
    m_position += block.bytes.size();
    return block;
}

}  // namespace tarnwell
