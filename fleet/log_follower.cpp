#include "log_follower.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "content_hash.h"
#include "log_rotation.h"
#include "read_at.h"

namespace tarnwell {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Without word of a change of names, the live name is still looked at this
// often: a watch can miss what happened before it was set.
constexpr auto kLookAgain = std::chrono::seconds(2);
// An index that is not there (the time index is off) is looked for again this often.
constexpr auto kIndexRetry = std::chrono::seconds(1);
// The index's last bytes kept to tell that it was written again.
constexpr size_t kIndexTailBytes = 32;

FileIdentity IdentityOf(const struct stat& st) {
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

std::optional<uint64_t> SizeOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

std::string Last(const std::string& bytes, size_t n) {
    return bytes.size() <= n ? bytes : bytes.substr(bytes.size() - n);
}

}  // namespace

std::optional<FileIdentity> IdentityOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return IdentityOf(st);
}

LogFollower::LogFollower(std::string logPath, uint64_t from)
    : m_path(std::move(logPath)), m_current(m_path), m_position(from) {
    m_places.push_back({m_path, std::nullopt, 0, 0, {}});
}

LogFollower::LogFollower(std::string logPath, uint64_t from, const StreamPlace& place,
                         std::optional<ByteTail> tail)
    : m_path(std::move(logPath)) {
    std::string found;
    if (place.identity) {
        if (IdentityOf(place.path) == place.identity) {
            found = place.path;
        } else {
            for (const std::string& part : ListParts(place.LiveName()))
                if (IdentityOf(part) == place.identity) found = part;
        }
    } else if (place.path == m_path) {
        // Known by its name only: the file the live name holds.
        found = m_path;
    }
    std::string live;
    if (!found.empty() && from >= place.base) {
        m_current = found;
        m_base = place.base;
        m_start = place.start;
        m_position = place.start + (from - place.base);
        m_resumeTail = tail;
        // The index is read from its start: an emptying newer than the
        // last record read before is one that came since.
        if (tail && tail->newestRecord > 0) {
            m_indexRewritten = true;
            m_rewrittenAfter = tail->newestRecord;
        }
        live = place.LiveName() == found ? std::string() : place.LiveName();
    } else {
        // The file is gone: what the live file holds continues the stream.
        m_current = m_path;
        m_base = from;
    }
    m_places.push_back({m_current, std::nullopt, m_base, m_start, live});
}

LogFollower::~LogFollower() {
    CloseFiles();
}

void LogFollower::CloseFiles() {
    if (m_fd >= 0) ::close(m_fd);
    if (m_indexFd >= 0) ::close(m_indexFd);
    m_fd = m_indexFd = -1;
    m_indexTriedOnce = false;
}

void LogFollower::ResetIndex() {
    m_indexRead = 0;
    m_indexTail.clear();
    m_indexSeenTail.clear();
    m_indexSeen = false;
    m_indexRewritten = false;
    m_newestIndexTime = 0;
    m_records.clear();
    m_unstampedSince.reset();
    m_releasedUpTo = 0;
}

void LogFollower::MoveTo(std::string logPath, uint64_t start) {
    if (logPath == Path()) return;
    // Where the port left the file it logged into: it writes there no more.
    Move move{std::move(logPath), start, std::nullopt, 0};
    struct stat st {};
    if (::stat(Path().c_str(), &st) == 0) {
        move.previous = IdentityOf(st);
        move.previousEnd = static_cast<uint64_t>(st.st_size);
    }
    m_moves.push_back(std::move(move));
}

void LogFollower::Rewind(uint64_t offset) {
    // Earlier files are closed: their bytes have been handed out.
    const uint64_t at = offset >= m_base ? m_start + (offset - m_base) : m_start;
    if (at < m_position) {
        // Records already dropped are read again from the index's start.
        m_indexRead = 0;
        m_indexTail.clear();
        m_indexSeenTail.clear();
        m_records.clear();
    }
    m_position = at;
    m_tail.clear();
    m_unstampedSince.reset();
}

std::optional<UtcMicros> LogFollower::HeldUntil() const {
    if (!m_unstampedSince) return std::nullopt;
    return *m_unstampedSince + m_grace;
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
    Enter();
    return true;
}

void LogFollower::Enter() {
    StreamPlace& place = m_places.back();
    place.identity = m_identity;
    if (!std::exchange(m_entered, true) && m_sink) m_sink(place);
}

// The parts of the live name that were made after the file being read, which
// has become one of them itself or was one already.
void LogFollower::QueueLaterParts() {
    const std::vector<std::string> parts = ListParts(m_path);
    size_t i = 0;
    while (i < parts.size() && parts[i] != m_current && IdentityOf(parts[i]) != m_identity) ++i;
    for (size_t j = i + 1; j < parts.size(); ++j) m_after.push_back(parts[j]);
}

void LogFollower::Advance(std::string path, uint64_t start) {
    m_base = Position();
    CloseFiles();
    ResetIndex();
    m_current = std::move(path);
    m_identity.reset();
    m_start = m_position = start;
    m_tail.clear();
    m_resumeTail.reset();
    m_places.push_back(
        {m_current, std::nullopt, m_base, m_start, m_current == m_path ? std::string() : m_path});
    m_entered = false;
}

void LogFollower::ApplyMove() {
    Move move = std::move(m_moves.front());
    m_moves.pop_front();
    m_after.clear();
    m_path = move.path;
    Advance(std::move(move.path), move.start);
}

// Emptied, or written again from its start: what it holds from its first
// byte on continues the stream.
void LogFollower::Emptied() {
    m_emptied = true;
    m_base = Position();
    m_start = m_position = 0;
    m_tail.clear();
    m_resumeTail.reset();
    ResetIndex();
    m_places.push_back(
        {m_current, m_identity, m_base, 0, m_current == m_path ? std::string() : m_path});
    m_entered = false;
    Enter();
}

uint64_t LogFollower::StretchEnd(uint64_t size) const {
    if (!m_moves.empty() && m_current == m_path && m_identity &&
        m_moves.front().previous == m_identity)
        return std::min(size, m_moves.front().previousEnd);
    return size;
}

bool LogFollower::LiveNameMoved() {
    const auto now = SteadyClock::now();
    if (m_namesWatched && !m_namesChanged && now - m_namesLooked < kLookAgain) return false;
    m_namesChanged = false;
    m_namesLooked = now;
    const auto live = IdentityOf(m_path);
    return live && live != m_identity;
}

// The file being read holds `size` bytes for this stretch, all read: true
// when the follower moved on to the next file, or found more bytes in this
// one.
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
    // Read up to where the port left the file: the next one's turn.
    if (!m_moves.empty() && m_moves.front().previous == m_identity) {
        ApplyMove();
        return true;
    }
    if (!LiveNameMoved()) {
        if (m_moves.empty()) return false;
        ApplyMove();
        return true;
    }
    // The live name holds another file: ours was renamed, and closed first
    // by the logger, so what it holds now is all it will hold.
    if (SizeOf(m_fd).value_or(size) > size) return true;
    QueueLaterParts();
    if (!m_after.empty()) return AtEndOfFile(size);
    Advance(m_path);
    return true;
}

bool LogFollower::CaughtUp() {
    if (!OpenCurrent()) return m_current == m_path && m_after.empty() && m_moves.empty();
    if (StretchEnd(SizeOf(m_fd).value_or(0)) > m_position) return false;
    if (m_current != m_path || !m_after.empty() || !m_moves.empty()) return false;
    const auto live = IdentityOf(m_path);
    return !live || live == m_identity;
}

// The index stays open with its log. It is looked for by its name only while
// there is none, or when the one held was removed, and taken only while the
// log's name still holds the log: the logger renames the log before its index.
void LogFollower::OpenIndex() {
    const auto now = SteadyClock::now();
    if (m_indexTriedOnce && now - m_indexTried < kIndexRetry) return;
    m_indexTriedOnce = true;
    m_indexTried = now;
    const int fd = ::open(TimeIndexPath(m_current).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return;
    if (IdentityOf(m_current) != m_identity) {
        ::close(fd);
        return;
    }
    if (m_indexFd >= 0) {
        // Another index for the same log: read from its start.
        ::close(m_indexFd);
        const bool seen = m_indexSeen;
        ResetIndex();
        m_indexSeen = seen;
    }
    m_indexFd = fd;
}

bool LogFollower::ReadIndex() {
    struct stat st {};
    if (m_indexFd < 0 || (::fstat(m_indexFd, &st) == 0 && st.st_nlink == 0)) {
        OpenIndex();
        if (m_indexFd < 0 || ::fstat(m_indexFd, &st) != 0) return true;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    m_indexSeen = true;
    bool emptied = false;
    for (bool again = true; again;) {
        again = false;
        // An index shorter than what was read, or whose bytes before that
        // point changed, was written again: read it from its start.
        bool rewritten = size < m_indexRead;
        std::string chunk;
        if (!rewritten && m_indexRead < size) {
            const size_t back = std::min<uint64_t>(m_indexSeenTail.size(), m_indexRead);
            chunk =
                ReadAt(m_indexFd, m_indexRead - back,
                       back + static_cast<size_t>(std::min<uint64_t>(size - m_indexRead, 1 << 20)));
            if (chunk.size() < back || chunk.compare(0, back, m_indexSeenTail, 0, back) != 0)
                rewritten = true;
            else
                chunk.erase(0, back);
        }
        if (rewritten) {
            m_indexRead = 0;
            m_indexTail.clear();
            m_indexSeenTail.clear();
            m_records.clear();
            m_indexRewritten = true;
            m_rewrittenAfter = m_newestIndexTime;
            again = true;
            continue;
        }
        if (chunk.empty()) break;
        m_indexRead += chunk.size();
        m_indexSeenTail = Last(m_indexSeenTail + Last(chunk, kIndexTailBytes), kIndexTailBytes);
        m_indexTail += chunk;
        size_t start = 0;
        for (size_t nl; (nl = m_indexTail.find('\n', start)) != std::string::npos; start = nl + 1) {
            const auto record =
                ParseRecord(std::string_view(m_indexTail).substr(start, nl - start));
            if (!record) continue;
            // An emptying newer than all that was read before the index was
            // written again: the log was emptied too, under the position.
            if (m_indexRewritten && record->kind == TimeRecordKind::Emptied &&
                record->time > m_rewrittenAfter)
                emptied = true;
            m_newestIndexTime = std::max(m_newestIndexTime, record->time);
            if (record->kind == TimeRecordKind::Data && record->count > 0 &&
                record->End() > m_position)
                m_records.push_back(*record);
        }
        m_indexTail.erase(0, start);
        again = m_indexRead < size;
    }
    if (m_indexRead >= size) m_indexRewritten = false;
    return !emptied;
}

std::optional<LogBlock> LogFollower::Next(size_t maxBytes, std::optional<UtcMicros> now) {
    m_atSeenEnd = false;
    uint64_t end = 0;
    // A few files at most in one call: parts that are already empty.
    for (int hop = 0;; ++hop) {
        if (hop == 16) return std::nullopt;
        if (!OpenCurrent()) {
            if (m_current == m_path && m_after.empty()) {
                if (m_moves.empty()) return std::nullopt;
                // The file the port left is gone: on to the next one.
                ApplyMove();
                continue;
            }
            // A part that is gone (pruned) has no more bytes to give.
            AtEndOfFile(m_position);
            continue;
        }
        const auto known = SizeOf(m_fd);
        if (!known) return std::nullopt;
        if (*known < m_position) {
            // Emptied under us: what it holds from now on continues the stream.
            Emptied();
            return std::nullopt;
        }
        end = StretchEnd(*known);
        if (end > m_position) break;
        if (!AtEndOfFile(end)) return std::nullopt;
    }

    if (!ReadIndex()) {
        Emptied();
        return std::nullopt;
    }
    while (!m_records.empty() && m_records.front().End() <= m_position) m_records.pop_front();
    const uint64_t stretchEnd = end;
    end = std::min<uint64_t>(end, m_position + maxBytes);
    LogBlock block;
    block.offset = Position();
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
        } else if (m_indexSeen && m_grace > 0) {
            if (m_position >= m_releasedUpTo) {
                if (!m_unstampedSince) {
                    m_unstampedSince = t;
                    m_waitUpTo = stretchEnd;
                }
                if (t - *m_unstampedSince < m_grace) return std::nullopt;
                m_releasedUpTo = m_waitUpTo;
            }
            // Bytes that came during the wait wait in their turn.
            end = std::min(end, m_releasedUpTo);
        }
        block.firstTime = block.readEnd = t;
        m_unstampedSince.reset();
    }

    // The bytes just before the position come along: when they are no longer
    // those that were read there, the log was emptied and written again.
    size_t back = 0;
    if (!m_tail.empty() && m_position - m_start >= m_tail.size())
        back = m_tail.size();
    else if (m_resumeTail && m_position >= m_resumeTail->length)
        back = m_resumeTail->length;
    std::string bytes =
        ReadAt(m_fd, m_position - back, back + static_cast<size_t>(end - m_position));
    if (bytes.size() <= back) return std::nullopt;
    const bool same =
        !m_tail.empty() ? bytes.compare(0, back, m_tail, m_tail.size() - back, back) == 0
        : m_resumeTail  ? ContentHash(std::string_view(bytes).substr(0, back)) == m_resumeTail->hash
                        : true;
    if (!same) {
        Emptied();
        return std::nullopt;
    }
    m_resumeTail.reset();
    bytes.erase(0, back);
    block.bytes = std::move(bytes);
    m_position += block.bytes.size();
    m_tail = block.bytes.size() >= kTailBytes ? Last(block.bytes, kTailBytes)
                                              : Last(m_tail + block.bytes, kTailBytes);
    block.tail = {static_cast<uint32_t>(m_tail.size()), ContentHash(m_tail), m_newestIndexTime};
    m_atSeenEnd =
        m_position == stretchEnd && m_current == m_path && m_moves.empty() && m_after.empty();
    return block;
}

}  // namespace tarnwell
