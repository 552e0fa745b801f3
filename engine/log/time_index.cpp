#include "time_index.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "time_index_reader.h"
#include "utf8_path.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace tarnwell {
namespace {

namespace fs = std::filesystem;

std::FILE* OpenFile(const std::string& path, bool truncate) {
    return OpenUtf8File(path, truncate ? "wb" : "ab");
}

// Puts what the system holds of the file on the disk; the data, not the times.
bool SyncFile(std::FILE* file) {
#ifdef _WIN32
    return FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)))) != 0;
#else
    int rc;
    do rc = fdatasync(fileno(file));
    while (rc != 0 && errno == EINTR);
    return rc == 0;
#endif
}

std::string SystemErrorText() {
    return std::generic_category().message(errno);
}

bool ReadWholeFile(const std::string& path, std::string& out, std::string* error) {
    std::ifstream in(Utf8Path(path), std::ios::binary);
    if (!in) {
        if (error) *error = "cannot read " + path;
        return false;
    }
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

template <typename T>
bool ParseNumber(std::string_view text, T& value) {
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

// Splits off the text up to the next space.
std::string_view NextToken(std::string_view& rest) {
    const size_t space = rest.find(' ');
    const std::string_view token = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    return token;
}

// Ends a data record whose time is an estimate.
constexpr std::string_view kEstimatedWord = "estimated";

constexpr std::array<std::string_view, 11> kKindNames{
    "data",    "start",        "stop",          "settings", "lost", "waiting",
    "resumed", "write-failed", "write-resumed", "emptied",  "gap",
};

}  // namespace

std::string TimeIndexPath(const std::string& logPath) {
    return logPath + std::string(kTimeIndexSuffix);
}

std::string_view KindName(TimeRecordKind kind) {
    return kKindNames[static_cast<size_t>(kind)];
}

std::optional<TimeRecordKind> KindFromName(std::string_view name) {
    for (size_t i = 0; i < kKindNames.size(); ++i)
        if (kKindNames[i] == name) return static_cast<TimeRecordKind>(i);
    return std::nullopt;
}

std::string FormatRecord(const TimeRecord& r) {
    std::string line = FormatUtc(r.time);
    line += ' ';
    line += KindName(r.kind);
    line += ' ';
    line += std::to_string(r.offset);
    if (r.kind == TimeRecordKind::Data) {
        line += ' ' + std::to_string(r.count) + " +" + std::to_string(r.readEnd - r.time);
        if (r.estimated) line += std::string(" ") + std::string(kEstimatedWord);
    } else if (!r.text.empty()) {
        line += ' ';
        // One record, one line: a newline in a reason must not start a false one.
        for (char c : r.text) line += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
    }
    line += '\n';
    return line;
}

std::optional<TimeRecord> ParseRecord(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view rest = line;
    TimeRecord r;
    const auto time = ParseUtc(NextToken(rest));
    const auto kind = KindFromName(NextToken(rest));
    if (!time || !kind || !ParseNumber(NextToken(rest), r.offset)) return std::nullopt;
    r.time = r.readEnd = *time;
    r.kind = *kind;
    if (r.kind != TimeRecordKind::Data) {
        r.text = std::string(rest);
        return r;
    }
    const std::string_view count = NextToken(rest);
    const std::string_view span = NextToken(rest);
    if (!rest.empty()) {
        if (NextToken(rest) != kEstimatedWord) return std::nullopt;
        r.estimated = true;
    }
    int64_t micros = 0;
    if (!rest.empty() || !ParseNumber(count, r.count) || !span.starts_with('+') ||
        !ParseNumber(span.substr(1), micros))
        return std::nullopt;
    r.readEnd = r.time + micros;
    return r;
}

TimeIndex ParseTimeIndex(std::string_view text) {
    TimeIndex index;
    bool first = true;
    while (!text.empty()) {
        const size_t newline = text.find('\n');
        if (newline == std::string_view::npos) {
            // Cut short by a crash, or still being written: not a record yet.
            ++index.skippedLines;
            break;
        }
        const std::string_view line = text.substr(0, newline);
        text.remove_prefix(newline + 1);
        if (first && (line == kTimeIndexHeader || line == std::string(kTimeIndexHeader) + "\r"))
            index.hasHeader = true;
        else if (line.starts_with('#') || line.empty() || line == "\r")
            ;  // a comment a user added
        else if (auto record = ParseRecord(line))
            index.records.push_back(std::move(*record));
        else
            ++index.skippedLines;
        first = false;
    }
    return index;
}

TimeIndex ReadTimeIndex(const std::string& indexPath, std::string* error) {
    std::string text;
    if (!ReadWholeFile(indexPath, text, error)) return {};
    return ParseTimeIndex(text);
}

IndexFileState LookAtIndexFile(const std::string& indexPath) {
    std::error_code ec;
    const fs::file_status status = fs::status(Utf8Path(indexPath), ec);
    if (ec || !fs::exists(status)) return IndexFileState::Missing;
    // A pipe is never opened: that would wait for a writer.
    if (!fs::is_regular_file(status)) return IndexFileState::NotAFile;
    const std::string header = std::string(kTimeIndexHeader) + "\n";
    std::ifstream in(Utf8Path(indexPath), std::ios::binary);
    std::string head(header.size() + 1, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(in.gcount()));
    if (head.empty()) return in.bad() ? IndexFileState::NotAFile : IndexFileState::Empty;
    if (head.starts_with(header) || head.starts_with(std::string(kTimeIndexHeader) + "\r\n"))
        return IndexFileState::Index;
    // The first line of a new index, cut short by a crash: nothing in it, but ours.
    if (head.size() < header.size() && header.starts_with(head)) return IndexFileState::Index;
    return IndexFileState::NotAnIndex;
}

bool RepairTimeIndex(const std::string& logPath, std::string* error) {
    const std::string indexPath = TimeIndexPath(logPath);
    if (LookAtIndexFile(indexPath) != IndexFileState::Index) return true;
    const auto fail = [&](const std::string& why) {
        if (error) *error = "cannot repair " + indexPath + ": " + why;
        return false;
    };
    std::error_code ec;
    const uint64_t logSize = fs::file_size(Utf8Path(logPath), ec);
    if (ec) return fail("cannot read the size of " + logPath + ": " + ec.message());

    // What the records of the log's current bytes say of it: how far they
    // reach and the last time they know.
    uint64_t known = 0, wholeLines = 0;
    std::optional<UtcMicros> lastTime;
    {
        TimeIndexReader reader;
        if (std::string why = reader.Open(indexPath); !why.empty()) return fail(why);
        reader.FindCurrentRun();
        while (auto r = reader.Next()) {
            known = std::max(known, r->kind == TimeRecordKind::Data ? r->End() : r->offset);
            lastTime = r->readEnd;
        }
        if (!reader.ReadError().empty()) return fail(reader.ReadError());
        wholeLines = reader.ReadThrough();
    }
    std::string addition;
    if (logSize < known) {
        // Cut by another program while nothing was written, or its last
        // bytes never reached the disk: which, the index cannot know.
        TimeRecord cut;
        cut.kind = TimeRecordKind::Emptied;
        cut.time = cut.readEnd = UtcNow();
        cut.offset = logSize;
        cut.text = std::to_string(known) + " bytes, found shorter at the next start";
        addition = FormatRecord(cut);
    } else if (logSize > known && lastTime) {
        // They came after the last time the index knew, and before the log last changed.
        TimeRecord rest;
        rest.kind = TimeRecordKind::Data;
        rest.estimated = true;
        rest.offset = known;
        rest.count = logSize - known;
        rest.time = *lastTime;
        rest.readEnd = *lastTime;
        const auto changed = fs::last_write_time(Utf8Path(logPath), ec);
        if (!ec) {
            const auto utc = std::chrono::file_clock::to_sys(changed);
            rest.readEnd = std::max(
                rest.time,
                std::chrono::duration_cast<std::chrono::microseconds>(utc.time_since_epoch())
                    .count());
        }
        addition = FormatRecord(rest);
    }

    // A torn last line goes: a part of a record can read as a wrong record.
    const uint64_t indexSize = fs::file_size(Utf8Path(indexPath), ec);
    if (ec) return fail(ec.message());
    if (indexSize > wholeLines) {
        fs::resize_file(Utf8Path(indexPath), wholeLines, ec);
        if (ec) return fail(ec.message());
    }
    if (addition.empty()) return true;
    std::FILE* file = OpenFile(indexPath, false);
    if (!file) return fail(SystemErrorText());
    bool ok = std::fwrite(addition.data(), 1, addition.size(), file) == addition.size();
    const std::string why = ok ? std::string() : SystemErrorText();
    ok = std::fclose(file) == 0 && ok;
    return ok || fail(why.empty() ? SystemErrorText() : why);
}

namespace {

// The first free "<index>.bad-N": a file named as the index that is none is
// the user's, kept under that name.
std::string SetAside(const std::string& indexPath, std::string& why) {
    std::error_code ec;
    for (int n = 1; n <= 1000; ++n) {
        std::string aside = indexPath + ".bad-" + std::to_string(n);
        if (fs::exists(Utf8Path(aside), ec) || fs::is_symlink(Utf8Path(aside), ec)) continue;
        fs::rename(Utf8Path(indexPath), Utf8Path(aside), ec);
        if (!ec) return aside;
        why = ec.message();
        return {};
    }
    why = "no free name " + indexPath + ".bad-N";
    return {};
}

}  // namespace

TimeIndexWriter::~TimeIndexWriter() {
    Close();
}

bool TimeIndexWriter::Open(const std::string& logPath, bool append) {
    Close();
    m_failed = false;
    m_failureText.clear();
    m_note.clear();
    m_pending.reset();
    m_path = TimeIndexPath(logPath);
    bool startOver = true;
    switch (LookAtIndexFile(m_path)) {
        case IndexFileState::Missing:
            break;
        case IndexFileState::NotAFile:
            Fail(m_path + " is not a regular file, not a time index; it is left as it is");
            return false;
        case IndexFileState::NotAnIndex: {
            std::string why;
            const std::string aside = SetAside(m_path, why);
            if (aside.empty()) {
                Fail(m_path + " is not a time index and cannot be set aside: " + why);
                return false;
            }
            m_note = m_path + " was not a time index: kept as " + aside + ", a new index begins";
            break;
        }
        case IndexFileState::Empty: {
            std::error_code ec;
            const auto logSize = fs::file_size(Utf8Path(logPath), ec);
            if (append && !ec && logSize > 0)
                m_note = m_path + " was empty: the " + std::to_string(logSize) +
                         " bytes the log holds have no times";
            break;
        }
        case IndexFileState::Index:
            if (!append) break;
            if (std::string why; !RepairTimeIndex(logPath, &why)) {
                Fail(why);
                return false;
            }
            // A first line that a crash cut short was all it held.
            std::error_code ec;
            startOver = fs::file_size(Utf8Path(m_path), ec) == 0 || ec;
            break;
    }
    m_file = OpenFile(m_path, startOver);
    if (!m_file) {
        Fail("cannot open " + m_path + ": " + SystemErrorText());
        return false;
    }
    if (startOver) WriteLine(std::string(kTimeIndexHeader) + "\n");
    return !m_failed;
}

void TimeIndexWriter::Data(uint64_t offset, uint64_t count, UtcMicros firstTime, UtcMicros readEnd,
                           BlockJoin join) {
    const BlockTimes read{count, firstTime, readEnd, join};
    Data(offset, std::span(&read, 1));
}

void TimeIndexWriter::Data(uint64_t offset, std::span<const BlockTimes> reads) {
    if (!m_file) return;
    std::string done;
    for (const BlockTimes& read : reads) {
        Coalesce(offset, read, done);
        offset += read.count;
    }
    // A record that spans as much as a later read could join goes with its
    // block: on the disk with the block's bytes, not a read later, which
    // would leave the sync less than a second to put it there.
    if (m_pending && !reads.empty()) {
        const UtcMicros most =
            reads.back().join == BlockJoin::ByPause ? kMaxRecordSpan : kMaxFrameSpan;
        if (m_pending->readEnd - m_pending->time >= most) {
            done += FormatRecord(*m_pending);
            m_pending.reset();
        }
    }
    if (!done.empty()) WriteLine(done);
}

void TimeIndexWriter::Coalesce(uint64_t offset, const BlockTimes& read, std::string& done) {
    if (read.count == 0) return;
    const UtcMicros readEnd = std::max(read.readEnd, read.firstTime);
    const auto joins = [&] {
        switch (read.join) {
            case BlockJoin::ByPause:
                return read.firstTime - m_pending->readEnd <= kMaxPause &&
                       readEnd - m_pending->time <= kMaxRecordSpan;
            case BlockJoin::SameFrame:
                return readEnd - m_pending->time <= kMaxFrameSpan;
            case BlockJoin::NewFrame:
                break;
        }
        return false;
    };
    if (m_pending && offset == m_pending->End() && joins()) {
        m_pending->count += read.count;
        m_pending->readEnd = std::max(m_pending->readEnd, readEnd);
        return;
    }
    if (m_pending) done += FormatRecord(*m_pending);
    TimeRecord r;
    r.kind = TimeRecordKind::Data;
    r.time = read.firstTime;
    r.readEnd = readEnd;
    r.offset = offset;
    r.count = read.count;
    m_pending = std::move(r);
}

void TimeIndexWriter::Event(uint64_t offset, TimeRecordKind kind, std::string_view text,
                            std::optional<UtcMicros> time) {
    if (!m_file) return;
    Flush();
    TimeRecord r;
    r.kind = kind;
    r.time = r.readEnd = time.value_or(UtcNow());
    r.offset = offset;
    r.text = std::string(text);
    WriteLine(FormatRecord(r));
}

void TimeIndexWriter::Flush() {
    if (!m_pending) return;
    const std::string line = FormatRecord(*m_pending);
    m_pending.reset();
    WriteLine(line);
}

void TimeIndexWriter::Sync() {
    Flush();
    if (m_file && !SyncFile(m_file)) Fail("cannot sync " + m_path + ": " + SystemErrorText());
}

void TimeIndexWriter::SyncFailed(const std::string& reason) {
    if (m_file) Fail("cannot sync " + m_path + ": " + reason);
}

intptr_t TimeIndexWriter::NativeHandle() const {
    if (!m_file) return -1;
#ifdef _WIN32
    return static_cast<intptr_t>(_get_osfhandle(_fileno(m_file)));
#else
    return fileno(m_file);
#endif
}

void TimeIndexWriter::Close() {
    Flush();
    if (!m_file) return;
    std::FILE* file = m_file;
    m_file = nullptr;
    if (std::fclose(file) != 0) Fail("cannot close " + m_path + ": " + SystemErrorText());
}

void TimeIndexWriter::WriteLine(const std::string& line) {
    if (!m_file) return;
    // Whole lines reach the system at once, so a reader (tail -f, --slice) and
    // a crash of this process see no half record.
    m_linesWritten += static_cast<uint64_t>(std::count(line.begin(), line.end(), '\n'));
    if (std::fwrite(line.data(), 1, line.size(), m_file) != line.size() || std::fflush(m_file) != 0)
        Fail("cannot write " + m_path + ": " + SystemErrorText());
}

void TimeIndexWriter::Fail(const std::string& what) {
    if (!m_failed) m_failureText = what;
    m_failed = true;
    m_pending.reset();
    if (m_file) {
        std::fclose(m_file);
        m_file = nullptr;
    }
}

}  // namespace tarnwell
