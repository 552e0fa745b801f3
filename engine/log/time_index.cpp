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

constexpr std::array<std::string_view, 10> kKindNames{
    "data",    "start",   "stop",         "settings",      "lost",
    "waiting", "resumed", "write-failed", "write-resumed", "emptied",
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

bool RepairTimeIndex(const std::string& logPath, std::string* error) {
    const std::string indexPath = TimeIndexPath(logPath);
    std::error_code ec;
    if (!fs::exists(Utf8Path(indexPath), ec)) return true;
    std::string text;
    if (!ReadWholeFile(indexPath, text, error)) return false;
    const auto logSize = fs::file_size(Utf8Path(logPath), ec);
    const uint64_t size = ec ? 0 : logSize;

    // Records follow the log's offsets, so the first that points past its end
    // and everything after it went further than the disk did.
    size_t keep = 0;  // bytes of the index to keep
    std::string replacement;
    for (size_t pos = 0; pos < text.size();) {
        const size_t newline = text.find('\n', pos);
        if (newline == std::string::npos) break;  // torn: dropped
        const std::string_view line(text.data() + pos, newline - pos);
        if (auto r = ParseRecord(line)) {
            if (r->offset > size) break;
            if (r->End() > size) {
                // The log holds the first part of this record's bytes.
                const UtcMicros span = r->readEnd - r->time;
                const uint64_t held = size - r->offset;
                if (held > 0) {
                    r->readEnd = r->time + static_cast<UtcMicros>(static_cast<double>(span) * held /
                                                                  r->count);
                    r->count = held;
                    replacement = FormatRecord(*r);
                }
                keep = pos;
                break;
            }
        }
        // Whole lines that are not records (garbled, a user's comment) are
        // harmless: readers skip them.
        pos = newline + 1;
        keep = pos;
    }
    if (keep == text.size() && replacement.empty()) return true;
    fs::resize_file(Utf8Path(indexPath), keep, ec);
    if (ec) {
        if (error) *error = "cannot repair " + indexPath + ": " + ec.message();
        return false;
    }
    if (replacement.empty()) return true;
    std::FILE* file = OpenFile(indexPath, false);
    const bool ok =
        file && std::fwrite(replacement.data(), 1, replacement.size(), file) == replacement.size();
    if (file && std::fclose(file) != 0) return false;
    if (!ok && error) *error = "cannot repair " + indexPath + ": " + SystemErrorText();
    return ok;
}

TimeIndexWriter::~TimeIndexWriter() {
    Close();
}

bool TimeIndexWriter::Open(const std::string& logPath, bool append) {
    Close();
    m_failed = false;
    m_failureText.clear();
    m_pending.reset();
    m_path = TimeIndexPath(logPath);
    bool startOver = !append;
    if (append) {
        std::string why;
        if (!RepairTimeIndex(logPath, &why)) {
            Fail(why);
            return false;
        }
        // An index of another format, or none, is started over.
        std::ifstream in(Utf8Path(m_path), std::ios::binary);
        std::string first;
        if (!in || !std::getline(in, first) || first != kTimeIndexHeader) startOver = true;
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
