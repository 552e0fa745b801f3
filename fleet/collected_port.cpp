#include "collected_port.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "log_follower.h"
#include "log_rotation.h"
#include "read_at.h"

namespace tarnwell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long a shrunk gap may wait before the state file says so: bytes asked
// for again after a crash are repeats, nothing worse.
constexpr auto kSavePace = 2s;

std::string StreamStartPath(const std::string& logPath) {
    return logPath + ".stream";
}

std::string GapsPath(const std::string& logPath) {
    return logPath + ".gaps";
}

constexpr std::string_view kGapsHeader = "# tarnwell-gaps 1";

// Written beside `path`, synced, then renamed over it: a reader finds the
// old text or the new one.
bool ReplaceFile(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    const bool synced = written && ::fdatasync(fd) == 0;
    const bool ok = ::close(fd) == 0 && synced;
    if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool ReadPathAt(const std::string& path, uint64_t at, size_t count, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    const std::string bytes = ReadAt(fd, at, count);
    ::close(fd);
    out += bytes;
    return bytes.size() == count;
}

std::string Span(ByteRange r) {
    return std::to_string(r.from) + " to " + std::to_string(r.to);
}

}  // namespace

// The file: "base <N>\nfile <device>:<inode>\n".
std::optional<StreamStart> LoadStreamStart(const std::string& logPath) {
    const int fd = ::open(StreamStartPath(logPath).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    char buffer[128] = {};
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    StreamStart start;
    int used = 0;
    if (n <= 0 ||
        std::sscanf(buffer, "base %lu\nfile %lu:%lu\n%n", &start.base, &start.device, &start.inode,
                    &used) != 3 ||
        used != n)
        return std::nullopt;
    return start;
}

bool SaveStreamStart(const std::string& logPath, const StreamStart& start) {
    // On the disk before a switch relies on it.
    return ReplaceFile(StreamStartPath(logPath), "base " + std::to_string(start.base) + "\nfile " +
                                                     std::to_string(start.device) + ":" +
                                                     std::to_string(start.inode) + "\n");
}

CollectedPort::CollectedPort(std::string name, std::string path, Settings settings, Reporter report)
    : m_name(std::move(name)),
      m_path(std::move(path)),
      m_settings(settings),
      m_report(std::move(report)),
      m_wait(m_settings.resendWait) {}

CollectedPort::~CollectedPort() {
    Close();
}

uint64_t CollectedPort::End() const {
    return IsOpen() ? m_base + static_cast<uint64_t>(m_writer.Size()) : m_end;
}

bool CollectedPort::Open(std::string& why, int* systemError) {
    std::error_code ec;
    fs::create_directories(fs::path(m_path).parent_path(), ec);
    m_writer.SetRotation(m_settings.rotation);
    m_writer.SetSyncInterval(m_settings.syncMs);
    m_writer.SetNoticeSink([this](const LogNotice& notice) { OnLogNotice(notice); });
    CFileException error;
    if (!m_writer.Open(m_path, {.index = true, .empty = false, .startText = std::nullopt},
                       &error)) {
        why = error.ErrorMessage();
        if (systemError) *systemError = static_cast<int>(error.m_lOsError);
        return false;
    }
    m_base = 0;
    const auto live = IdentityOf(m_path);
    const auto start = LoadStreamStart(m_path);
    if (start && live) {
        m_base = start->base;
        if (live != FileIdentity{start->device, start->inode}) {
            // A switch that a crash cut short: the part that was the live file
            // then holds the bytes between.
            for (const std::string& part : ListParts(m_path))
                if (IdentityOf(part) == FileIdentity{start->device, start->inode})
                    m_base += fs::file_size(part, ec);
            SaveStreamStart(m_path, {m_base, live->device, live->inode});
        }
    }
    m_indexFailed = false;
    m_writer.BeginOnce();
    const bool first = !std::exchange(m_openedOnce, true);
    if (!m_known) {
        const bool hadState = fs::exists(GapsPath(m_path), ec);
        LoadState();
        m_fresh = m_writer.Size() == 0 && !start && !hadState && ListParts(m_path).empty();
        m_known = true;
    }
    // What came while the log would not open lies past what it holds; a
    // port never seen begins at the first of it.
    if (m_fresh && !m_missedUnopened.Empty()) {
        const uint64_t from = m_missedUnopened.Ranges().front().from;
        Begin(from);
        if (m_settings.history && from > 0) m_missedUnopened.Add({0, from});
    }
    const uint64_t end = End();
    for (const ByteRange& r : m_missedUnopened.Ranges())
        if (r.to > end) m_missing.Add({std::max(r.from, end), r.to});
    if (!m_missedUnopened.Empty()) SaveState(true);
    m_missedUnopened = {};
    if (first)
        m_report(m_name + ": " + (end ? "continuing " : "writing ") + m_path +
                 (end ? " at " + std::to_string(end) : ""));
    return true;
}

void CollectedPort::Adopt() {
    if (m_known) return;
    LoadState();
    m_known = true;
    // Where the stream stands, for the status, until the log opens and says for sure.
    std::error_code ec;
    const uint64_t size = fs::file_size(m_path, ec);
    const auto start = LoadStreamStart(m_path);
    m_end = (start ? start->base : 0) + (ec ? 0 : size);
}

void CollectedPort::Close() {
    if (!m_writer.IsOpen()) return;
    m_end = End();
    if (m_saveDue) SaveState(true);
    // The index as it is: a collected log has no stop of its own.
    m_writer.Close(false);
}

void CollectedPort::OnLogNotice(const LogNotice& notice) {
    using Kind = LogNotice::Kind;
    // Where the stream stands at the live file's first byte, with that file.
    const auto keep = [&] {
        if (const auto live = IdentityOf(m_writer.Path()))
            SaveStreamStart(m_writer.Path(), {m_base, live->device, live->inode});
    };
    switch (notice.kind) {
        case Kind::Rotating:
            // Kept first: a crash within the switch leaves what finds the bytes between.
            keep();
            break;
        case Kind::Rotated:
            m_base += static_cast<uint64_t>(notice.size);
            keep();
            break;
        case Kind::RotateFailed:
            m_report(m_name + ": cannot rotate: " + notice.text);
            break;
        case Kind::RotateRecovered:
            m_report(m_name + ": rotating again");
            break;
        case Kind::WriteFailed:
            m_report(m_name + ": cannot write " + m_writer.Path() + ": " + notice.text +
                     "; what does not fit is asked for again");
            break;
        case Kind::WriteRecovered:
            m_report(m_name + ": writing again");
            // An index that failed with the disk is written again from a new open.
            m_reopenWanted = m_indexFailed;
            // Room again: what did not fit is asked for now, not after the wait.
            m_wait = m_settings.resendWait;
            AskAgainNow();
            break;
        case Kind::IndexFailed:
            m_indexFailed = true;
            m_report(m_name + ": the time index is not written: " + notice.text);
            break;
        case Kind::IndexNote:
            m_report(m_name + ": " + notice.text);
            break;
        case Kind::IndexRecovered:
            // A new live file's index that the folder refused at the rotation.
            m_indexFailed = false;
            m_report(m_name + ": the time index is written again");
            break;
        case Kind::SwitchFailed:
        case Kind::Switched:
            // A collected log never changes its file.
            break;
    }
}

std::vector<CollectedPort::Part> CollectedPort::Parts() const {
    const std::vector<std::string> names = ListParts(m_path);
    std::vector<Part> parts(names.size());
    uint64_t at = m_base;
    std::error_code ec;
    // From the live file back: each part ends where the next begins.
    for (size_t i = names.size(); i-- > 0;) {
        const uint64_t size = fs::file_size(names[i], ec);
        if (ec || size > at) {
            parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(i + 1));
            break;
        }
        at -= size;
        parts[i] = {names[i], at, size};
    }
    return parts;
}

void CollectedPort::Begin(uint64_t offset) {
    m_fresh = false;
    if (offset == 0 || m_settings.history) return;
    m_begins = m_base = offset;
    if (const auto live = IdentityOf(m_path))
        SaveStreamStart(m_path, {offset, live->device, live->inode});
    SaveState(true);
    m_writer.EventAt(0, TimeRecordKind::Gap, GapText({GapNote::State::Before, offset, 0}));
    m_report(m_name + ": collecting from byte " + std::to_string(offset) +
             " of the stream, where this collector first saw it (--history asks the bench "
             "for the bytes before)");
}

void CollectedPort::Put(uint64_t offset, std::string_view bytes, UtcMicros first, UtcMicros last) {
    const auto now = Clock::now();
    m_lastMessage = UtcNow();
    m_lastRead = std::max(m_lastRead, last);
    Changed();
    if (bytes.empty()) return;
    if (offset > (uint64_t(1) << 62)) {
        m_report(m_name + ": a message at offset " + std::to_string(offset) +
                 ", past any stream; left out");
        return;
    }
    ByteRange range{offset, offset + bytes.size()};
    if (std::exchange(m_reopenWanted, false)) {
        Close();
        std::string why;
        if (!Open(why)) {
            m_report(m_name + ": cannot open " + m_path + " again: " + why);
            Missed(range);
            return;
        }
    }
    if (m_fresh) Begin(offset);
    if (range.to <= m_begins) {
        m_before += range.Size();
        if (!std::exchange(m_beforeSaid, true))
            m_report(m_name + ": bytes before " + std::to_string(m_begins) +
                     ", where this log begins, arrived and were left out");
        return;
    }
    if (range.from < m_begins) {
        bytes.remove_prefix(static_cast<size_t>(m_begins - range.from));
        range.from = m_begins;
    }
    const auto piece = [&](ByteRange r) {
        return bytes.substr(static_cast<size_t>(r.from - range.from),
                            static_cast<size_t>(r.Size()));
    };
    const uint64_t end = End();
    bool wrote = false;
    if (range.from < end) {
        // Below the end: every byte the log holds must be the message's, or
        // none of the message is taken; then its bytes go into the holes.
        const ByteRange below{range.from, std::min(range.to, end)};
        ByteRanges open = m_missing.Within(below);
        for (const ByteRange& r : m_lost.Within(below)) open.Add(r);
        ByteRanges held;
        held.Add(below);
        held.Remove(open);
        for (const ByteRange& r : held)
            if (!Matches(r, piece(r))) {
                m_writer.Settle(false, now);
                return;
            }
        m_repeated += held.Bytes();
        for (const ByteRange& gap : open) {
            Fill(gap, piece(gap), first, last);
            wrote = true;
        }
    }
    if (range.to > end) {
        const ByteRange past{std::max(range.from, end), range.to};
        if (past.from > end) {
            if (past.from - end > kMaxLeap) {
                m_report(m_name + ": a message at " + std::to_string(past.from) + ", " +
                         std::to_string(past.from - end) +
                         " bytes past the log's end, is more than a gap can be; left out");
                return;
            }
            if (!Leap({end, past.from}, first)) {
                m_missing.Add(past);
                SaveState(false);
                m_writer.Settle(wrote, now);
                return;
            }
        }
        const std::string_view fresh = piece(past);
        if (m_writer.Write(fresh.data(), static_cast<uint32_t>(fresh.size()), first, last)) {
            m_lastTime = last;
            Arrived(past);
            wrote = true;
        } else {
            // Said by the writer: the bytes are missing as any others are.
            m_missing.Add(past);
            SaveState(false);
        }
    }
    m_writer.Settle(wrote, now);
}

void CollectedPort::Missed(ByteRange range) {
    m_missedUnopened.Add(range);
    // Bounded whatever comes: the ranges become one.
    if (m_missedUnopened.Count() > kMaxMissing) {
        const ByteRange all{m_missedUnopened.Ranges().front().from,
                            m_missedUnopened.Ranges().back().to};
        m_missedUnopened = {};
        m_missedUnopened.Add(all);
    }
    Changed();
}

bool CollectedPort::Leap(ByteRange hole, UtcMicros first) {
    const ByteRanges lostInside = m_lost.Within(hole);
    ByteRanges waiting;
    waiting.Add(hole);
    waiting.Remove(lostInside);
    for (const ByteRange& r : waiting.Ranges()) m_missing.Add(r);
    // On the disk before any byte past the hole can be.
    SaveState(true);
    // The hole's bytes were read between the bytes around it.
    const UtcMicros from = m_lastTime ? std::min(m_lastTime, first) : first;
    if (!m_writer.Leave(hole.Size(), from, first)) return false;
    for (const ByteRange& r : lostInside.Ranges())
        m_writer.EventAt(r.from - m_base, TimeRecordKind::Gap,
                         GapText({GapNote::State::Lost, r.Size(), 0}));
    m_report(m_name + ": bytes " + Span(hole) +
             " have not arrived (zeros in the log until they do); asking the bench for them");
    m_gapsSaid = true;
    while (m_missing.Count() > kMaxMissing)
        MarkLost(m_missing.Ranges().front(),
                 "given up: more than " + std::to_string(kMaxMissing) + " separate gaps");
    Changed();
    return true;
}

void CollectedPort::Fill(ByteRange range, std::string_view bytes, UtcMicros first, UtcMicros last) {
    if (WriteInPlace(range, bytes.data(), first, last)) Arrived(range);
}

bool CollectedPort::Matches(ByteRange range, std::string_view bytes) {
    std::string held;
    // Bytes in a part no longer kept cannot be compared: taken as repeats.
    if (!ReadStream(range, held) || held == bytes) return true;
    m_conflicts += bytes.size();
    Changed();
    // A stretch of conflicting messages is one report.
    if (range.from != m_conflictSaidTo)
        m_report(m_name + ": bytes " + Span(range) +
                 " arrived with other content than the log holds; the log keeps its own and "
                 "the message is left out (a second sender under this name?)");
    m_conflictSaidTo = range.to;
    return false;
}

bool CollectedPort::ReadStream(ByteRange range, std::string& out) const {
    if (range.to > m_base) {
        const ByteRange live{std::max(range.from, m_base), range.to};
        std::string tail;
        if (!ReadPathAt(m_path, live.from - m_base, static_cast<size_t>(live.Size()), tail))
            return false;
        if (range.from >= m_base) return out = std::move(tail), true;
        range.to = m_base;
        std::string head;
        if (!ReadStream(range, head)) return false;
        out = head + tail;
        return true;
    }
    out.clear();
    uint64_t at = range.from;
    for (const Part& p : Parts()) {
        if (p.base + p.size <= at || p.base > at) continue;
        const uint64_t to = std::min(range.to, p.base + p.size);
        if (!ReadPathAt(p.path, at - p.base, static_cast<size_t>(to - at), out)) return false;
        at = to;
        if (at == range.to) return true;
    }
    return false;
}

bool CollectedPort::WriteInPlace(ByteRange range, const char* bytes, UtcMicros first,
                                 UtcMicros last) {
    const auto put = [&](LogWriter& writer, uint64_t fileOffset, ByteRange r) {
        if (!bytes) {
            writer.EventAt(fileOffset, TimeRecordKind::Gap,
                           GapText({GapNote::State::Lost, r.Size(), 0}));
            return true;
        }
        const bool wrote = writer.WriteAt(fileOffset, bytes + (r.from - range.from),
                                          static_cast<uint32_t>(r.Size()), first, last);
        writer.Settle(wrote, Clock::now());
        return wrote;
    };
    bool ok = true;
    if (range.to > m_base) {
        const ByteRange live{std::max(range.from, m_base), range.to};
        ok = put(m_writer, live.from - m_base, live);
    }
    if (range.from >= m_base) return ok;
    const ByteRange below{range.from, std::min(range.to, m_base)};
    ByteRanges unplaced;
    unplaced.Add(below);
    for (const Part& p : Parts()) {
        const ByteRange r{std::max(below.from, p.base), std::min(below.to, p.base + p.size)};
        if (r.Empty()) continue;
        unplaced.Remove(r);
        LogWriter part;
        part.SetSyncInterval(m_settings.syncMs);
        part.SetNoticeSink([&](const LogNotice& n) {
            if (n.kind == LogNotice::Kind::WriteFailed || n.kind == LogNotice::Kind::IndexFailed)
                m_report(m_name + ": cannot write " + p.path + ": " + n.text);
        });
        CFileException error;
        if (!part.Open(p.path, {.index = true, .empty = false, .startText = std::nullopt},
                       &error)) {
            m_report(m_name + ": cannot write " + p.path + ": " + error.ErrorMessage());
            ok = false;
            continue;
        }
        part.BeginOnce();
        ok = put(part, r.from - p.base, r) && ok;
        part.Close(false);
    }
    if (!unplaced.Empty() && bytes) {
        // Pruned since: nowhere left to put them, and nothing to wait for.
        m_report(m_name + ": bytes " +
                 Span({unplaced.Ranges().front().from, unplaced.Ranges().back().to}) +
                 " belong to a part of the log that is no longer kept; left out");
        m_missing.Remove(unplaced);
        m_lost.Remove(unplaced);
        m_asked.Remove(unplaced);
    }
    return ok;
}

void CollectedPort::Arrived(ByteRange range) {
    if (!m_missing.Intersects(range) && !m_lost.Intersects(range)) return;
    if (m_asked.Intersects(range)) {
        // Progress: the next request waits its first wait again.
        m_wait = m_settings.resendWait;
        m_nextAsk = Clock::now() + m_wait;
    }
    const uint64_t lostFilled = m_lost.Within(range).Bytes();
    m_lostBytes -= std::min(m_lostBytes, lostFilled);
    m_missing.Remove(range);
    m_lost.Remove(range);
    m_asked.Remove(range);
    SaveState(false);
    Changed();
    if (m_missing.Empty() && std::exchange(m_gapsSaid, false))
        m_report(m_name + ": the missing bytes arrived; the log is whole again" +
                 (m_lostBytes ? " but for " + std::to_string(m_lostBytes) + " bytes lost for good"
                              : std::string()));
}

void CollectedPort::MarkLost(ByteRange range, const std::string& why) {
    const ByteRanges lost = m_missing.Within(range);
    if (lost.Empty()) return;
    const uint64_t end = End();
    for (const ByteRange& r : lost.Ranges()) {
        m_missing.Remove(r);
        m_asked.Remove(r);
        m_lost.Add(r);
        m_lostBytes += r.Size();
        // What lies past the log's end is recorded when the log gets there.
        const ByteRange inLog{r.from, std::min(r.to, end)};
        if (!inLog.Empty() && IsOpen()) WriteInPlace(inLog, nullptr, 0, 0);
    }
    while (m_lost.Count() > kNamedLost) m_lost.Remove(m_lost.Ranges().front());
    m_report(m_name + ": bytes " + Span({lost.Ranges().front().from, lost.Ranges().back().to}) +
             " (" + std::to_string(lost.Bytes()) + " bytes) " + why);
    SaveState(true);
    Changed();
    if (m_missing.Empty() && std::exchange(m_gapsSaid, false))
        m_report(m_name + ": nothing more is awaited; " + std::to_string(m_lostBytes) +
                 " bytes are lost for good");
}

void CollectedPort::Gone(ByteRange range) {
    MarkLost(range, "are no longer held by the bench: lost for good");
}

// A large range is asked in pieces, the next once half of what is asked has come.
std::optional<ByteRange> CollectedPort::NextPiece() const {
    if (m_asked.Count() >= kAskRanges) return std::nullopt;
    ByteRanges unasked = m_missing;
    unasked.Remove(m_asked);
    if (unasked.Empty()) return std::nullopt;
    const ByteRange r = unasked.Ranges().front();
    const uint64_t room = kAskBytes - std::min(kAskBytes, m_asked.Bytes());
    if (room == 0 || (r.Size() > room && room < kAskBytes / 2)) return std::nullopt;
    return ByteRange{r.from, r.from + std::min(r.Size(), room)};
}

std::vector<ByteRange> CollectedPort::TakeRequests(Clock::time_point now) {
    ByteRanges still;
    for (const ByteRange& r : m_asked)
        for (const ByteRange& part : m_missing.Within(r)) still.Add(part);
    m_asked = still;
    std::vector<ByteRange> out;
    if (m_missing.Empty()) return out;
    if (!m_asked.Empty() && now >= m_nextAsk) {
        // Nothing came for a while: asked again, and waited for longer; after
        // a reconnect (AskAgainNow) asked again as before.
        out = m_asked.Ranges();
        if (m_nextAsk != Clock::time_point{})
            m_wait = std::min<std::chrono::seconds>(m_wait * 2, kLongestWait);
        m_nextAsk = now + m_wait;
    }
    while (const auto piece = NextPiece()) {
        if (m_asked.Empty()) {
            m_wait = m_settings.resendWait;
            m_nextAsk = now + m_wait;
        }
        out.push_back(*piece);
        m_asked.Add(*piece);
    }
    return out;
}

std::optional<CollectedPort::Clock::time_point> CollectedPort::NextRequest() const {
    if (m_missing.Empty()) return std::nullopt;
    if (NextPiece()) return Clock::time_point{};
    if (m_asked.Empty()) return std::nullopt;
    return m_nextAsk;
}

void CollectedPort::AskAgainNow() {
    m_nextAsk = Clock::time_point{};
}

std::optional<CollectedPort::Clock::time_point> CollectedPort::IdleDeadline() const {
    std::optional<Clock::time_point> due = IsOpen() ? m_writer.IdleDeadline() : std::nullopt;
    if (m_saveDue && (!due || *m_saveDue < *due)) due = m_saveDue;
    if (m_publishedTo > End()) {
        const Clock::time_point tail = m_tailSince + m_settings.resendWait;
        if (!due || tail < *due) due = tail;
    }
    return due;
}

void CollectedPort::Published(uint64_t offset, Clock::time_point now) {
    // A port this collector never took bytes of starts where its bytes do.
    if (!m_known || m_fresh || offset <= End() || offset > (uint64_t(1) << 62)) return;
    if (m_publishedTo <= End() || m_tailEnd != End()) {
        m_tailEnd = End();
        m_tailSince = now;
    }
    m_publishedTo = std::max(m_publishedTo, offset);
}

bool CollectedPort::TailDue(Clock::time_point now) {
    if (m_publishedTo <= End()) return false;
    // Bytes still coming (a backlog on its way) are not lost.
    if (m_tailEnd != End()) {
        m_tailEnd = End();
        m_tailSince = now;
        return false;
    }
    return now - m_tailSince >= m_settings.resendWait;
}

void CollectedPort::OpenTail() {
    const uint64_t end = End();
    if (m_publishedTo <= end || !IsOpen()) return;
    const ByteRange tail{end, m_publishedTo};
    m_publishedTo = 0;
    Leap(tail, m_lastTime ? m_lastTime : UtcNow());
}

void CollectedPort::OnIdle(Clock::time_point now) {
    if (IsOpen())
        if (const auto due = m_writer.IdleDeadline(); due && *due <= now) m_writer.OnIdle();
    if (m_saveDue && *m_saveDue <= now) SaveState(true);
}

CollectedPort::Status CollectedPort::CurrentStatus() const {
    Status s;
    s.begins = m_begins;
    s.end = End();
    s.missing = m_missing;
    s.lost = m_lost;
    s.missingBytes = m_missing.Bytes();
    s.lostBytes = m_lostBytes;
    s.whole = m_missing.Empty() ? s.end : std::min(s.end, m_missing.Ranges().front().from);
    s.repeated = m_repeated;
    s.conflicts = m_conflicts;
    s.lastRead = m_lastRead;
    s.lastMessage = m_lastMessage;
    return s;
}

// "# tarnwell-gaps 1", then "begins N", "lostbytes N", "missing A B" and
// "lost A B" lines, stream offsets; lines not understood are skipped.
void CollectedPort::SaveState(bool now) {
    if (!now) {
        if (!m_saveDue) m_saveDue = Clock::now() + kSavePace;
        return;
    }
    m_saveDue.reset();
    const std::string path = GapsPath(m_path);
    if (m_begins == 0 && m_missing.Empty() && m_lost.Empty() && m_lostBytes == 0) {
        ::unlink(path.c_str());
        return;
    }
    std::string text = std::string(kGapsHeader) + "\nbegins " + std::to_string(m_begins) +
                       "\nlostbytes " + std::to_string(m_lostBytes) + "\n";
    for (const ByteRange& r : m_missing.Ranges())
        text += "missing " + std::to_string(r.from) + " " + std::to_string(r.to) + "\n";
    for (const ByteRange& r : m_lost.Ranges())
        text += "lost " + std::to_string(r.from) + " " + std::to_string(r.to) + "\n";
    if (!ReplaceFile(path, text))
        // Tried again at the next change; a full disk says so through the log's own writes.
        m_saveDue = Clock::now() + kSavePace;
}

void CollectedPort::LoadState() {
    std::string text;
    const int fd = ::open(GapsPath(m_path).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string word;
        uint64_t a = 0, b = 0;
        if (!(words >> word >> a)) continue;
        if (word == "begins") {
            m_begins = a;
        } else if (word == "lostbytes") {
            m_lostBytes = a;
        } else if ((word == "missing" || word == "lost") && (words >> b) && b > a) {
            (word == "missing" ? m_missing : m_lost).Add({a, b});
        }
    }
    if (m_missing.Count() > kMaxMissing || m_lost.Count() > kNamedLost) {
        m_report(m_name + ": " + GapsPath(m_path) +
                 " names more gaps than are kept; the oldest dropped");
        while (m_missing.Count() > kMaxMissing) m_missing.Remove(m_missing.Ranges().front());
        while (m_lost.Count() > kNamedLost) m_lost.Remove(m_lost.Ranges().front());
    }
    if (!m_missing.Empty()) m_gapsSaid = true;
}

}  // namespace tarnwell
