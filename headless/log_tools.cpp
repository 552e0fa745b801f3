#include "log_tools.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

#include "gap_records.h"
#include "line_times.h"
#include "time_index_reader.h"
#include "utf8_path.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace tarnwell {
namespace {

namespace fs = std::filesystem;

// What --clock and --format take.
constexpr std::pair<std::string_view, LineClock> kClocks[] = {{"local", LineClock::Local},
                                                              {"utc", LineClock::Utc},
                                                              {"elapsed", LineClock::Elapsed},
                                                              {"delta", LineClock::Delta}};
constexpr std::pair<std::string_view, LineFormat> kFormats[] = {
    {"text", LineFormat::Text}, {"csv", LineFormat::Csv}, {"json", LineFormat::JsonLines}};

struct ToolOption {
    std::string_view name;
    RunMode mode;
};
constexpr std::array kToolOptions{
    ToolOption{"--times", RunMode::Times},
    ToolOption{"--slice", RunMode::Slice},
    ToolOption{"--pcap", RunMode::Pcap},
    ToolOption{"--lines", RunMode::Lines},
};

const ToolOption* FindTool(std::string_view arg) {
    for (const ToolOption& o : kToolOptions)
        if (o.name == arg) return &o;
    return nullptr;
}

CommandLine Invalid(std::string error) {
    CommandLine cl;
    cl.mode = RunMode::Invalid;
    cl.error = std::move(error);
    return cl;
}

bool Digits(std::string_view s, size_t count, int& value) {
    if (s.size() < count) return false;
    value = 0;
    for (size_t i = 0; i < count; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int y, int m, int d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

bool ValidDate(int y, int m, int d) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12 || d < 1) return false;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= kDays[m - 1] + (m == 2 && leap);
}

void PutBigEndian32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

void PutLittleEndian32(std::string& out, uint32_t v) {
    for (int shift = 0; shift <= 24; shift += 8) out += static_cast<char>((v >> shift) & 0xff);
}

// The file behind a path or a stream: two names, or a name and a shell's
// redirection, that are one file.
struct FileId {
    uint64_t volume = 0, file = 0;
    bool operator==(const FileId&) const = default;
};

#ifdef _WIN32
std::optional<FileId> IdOfHandle(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &info))
        return std::nullopt;
    return FileId{info.dwVolumeSerialNumber,
                  (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}
std::optional<FileId> IdOfPath(const std::string& path) {
    const HANDLE h = CreateFileW(Utf8Path(path).c_str(), 0,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    const auto id = IdOfHandle(h);
    CloseHandle(h);
    return id;
}
std::optional<FileId> IdOfStream(std::FILE* stream) {
    return IdOfHandle(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))));
}
#else
std::optional<FileId> IdOfPath(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}
std::optional<FileId> IdOfStream(std::FILE* stream) {
    struct stat st {};
    if (::fstat(fileno(stream), &st) != 0) return std::nullopt;
    return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}
#endif

std::string ErrnoText(int err) {
    return std::generic_category().message(err);
}

// The tool's output: a file of the user's, or standard output.
class Output {
public:
    bool Open(const std::string& path, const std::string& log, std::string& error) {
        error = OutputIsInput(path, {log});
        if (!error.empty()) return false;
        if (path.empty() || path == "-") {
#ifdef _WIN32
            // Bytes as they are: no CR put before every LF.
            _setmode(_fileno(stdout), _O_BINARY);
#endif
            m_file = stdout;
            m_name = "the output";
            return true;
        }
        m_file = OpenUtf8File(path, "wb");
        if (!m_file) {
            error = "cannot write " + path + ": " + ErrnoText(errno);
            return false;
        }
        m_owned = true;
        m_name = path;
        return true;
    }
    ~Output() {
        if (m_owned) std::fclose(m_file);
    }
    bool Write(const char* data, size_t size) {
        if (m_failed) return false;
        if (std::fwrite(data, 1, size, m_file) == size) return true;
        Failed();
        return false;
    }
    bool Write(const std::string& s) {
        return Write(s.data(), s.size());
    }
    // False when anything written did not arrive.
    bool Close() {
        if (!m_failed && (std::fflush(m_file) != 0 || std::ferror(m_file))) Failed();
        if (m_owned && std::fclose(m_file) != 0 && !m_failed) Failed();
        m_owned = false;
        return !m_failed;
    }
    // Why the output failed: its name and the system's words.
    std::string Error() const {
        return "cannot write " + m_name + ": " + ErrnoText(m_errno);
    }

private:
    void Failed() {
        m_failed = true;
        m_errno = errno ? errno : EIO;
    }

    std::FILE* m_file = nullptr;
    bool m_owned = false;
    bool m_failed = false;
    int m_errno = 0;
    std::string m_name;
};

// The index and what the log holds now. The index is opened first: its
// records were written after their bytes reached the log.
struct LoggedFile {
    TimeIndexReader index;
    std::string path;
    uint64_t logSize = 0;
    std::FILE* log = nullptr;
    std::string readError;  // set once a read of the log failed
    ~LoggedFile() {
        if (log) std::fclose(log);
    }
};

bool OpenLogged(const std::string& log, LoggedFile& out, std::string& error) {
    const std::string indexPath = TimeIndexPath(log);
    std::error_code ec;
    if (!fs::exists(Utf8Path(indexPath), ec) && !fs::is_symlink(Utf8Path(indexPath), ec)) {
        error = "no time index beside " + log + " (" + indexPath + ")";
        return false;
    }
    error = out.index.Open(indexPath);
    if (!error.empty()) return false;
    out.index.FindCurrentRun();
    if (!out.index.ReadError().empty()) {
        error = "cannot read " + indexPath + ": " + out.index.ReadError();
        return false;
    }
    if (!out.index.HasHeader()) {
        error = indexPath + " is not a time index";
        return false;
    }
    const fs::file_status status = fs::status(Utf8Path(log), ec);
    if (ec || !fs::exists(status)) {
        error = "cannot read " + log + ": " + (ec ? ec.message() : "no such file");
        return false;
    }
    // A pipe is never opened: that would wait for a writer.
    if (!fs::is_regular_file(status)) {
        error = log + " is not a regular file";
        return false;
    }
    out.logSize = fs::file_size(Utf8Path(log), ec);
    if (!ec) {
#ifdef _WIN32
        out.log = _wfopen(Utf8Path(log).c_str(), L"rb");
#else
        out.log = std::fopen(log.c_str(), "rbe");
#endif
    }
    if (ec || !out.log) {
        error = "cannot read " + log + ": " + (ec ? ec.message() : ErrnoText(errno));
        return false;
    }
    out.path = log;
    return true;
}

// The part of a data record that the log holds now.
uint64_t HeldOf(const TimeRecord& r, uint64_t logSize) {
    return r.offset < logSize ? std::min(r.count, logSize - r.offset) : 0;
}

enum class Copy { Done, ReadFailed, WriteFailed };

// Copies [offset, offset + count) of the log, as much of it as the log holds.
Copy CopyRange(LoggedFile& f, uint64_t offset, uint64_t count, Output& out) {
    if (offset >= f.logSize) return Copy::Done;
    count = std::min(count, f.logSize - offset);
#ifdef _WIN32
    const int sought = _fseeki64(f.log, static_cast<int64_t>(offset), SEEK_SET);
#else
    const int sought = fseeko(f.log, static_cast<off_t>(offset), SEEK_SET);
#endif
    if (sought != 0) {
        f.readError = "cannot read " + f.path + ": " + ErrnoText(errno);
        return Copy::ReadFailed;
    }
    char buffer[64 * 1024];
    while (count > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(count, sizeof buffer));
        const size_t n = std::fread(buffer, 1, want, f.log);
        if (n == 0) {
            // Shorter than it was a moment ago: emptied meanwhile; what is gone is not sent.
            if (!std::ferror(f.log)) return Copy::Done;
            f.readError = "cannot read " + f.path + ": " + ErrnoText(errno ? errno : EIO);
            return Copy::ReadFailed;
        }
        if (!out.Write(buffer, n)) return Copy::WriteFailed;
        count -= n;
    }
    return Copy::Done;
}

// The tool's end: a failed read or write said as such, else `status`.
int Finish(Copy copy, LoggedFile& f, Output& out, std::string& error, int status = kExitOk) {
    if (!out.Close() || copy == Copy::WriteFailed) {
        error = out.Error();
        return kExitFailure;
    }
    if (copy == Copy::ReadFailed) {
        error = f.readError;
        return kExitFailure;
    }
    if (!f.index.ReadError().empty()) {
        error = "cannot read " + TimeIndexPath(f.path) + ": " + f.index.ReadError();
        return kExitFailure;
    }
    return status;
}

std::string Moment(UtcMicros t) {
    return FormatLocal(t, LocalPrecision::Micros);
}

int Slice(const LogToolRequest& request, std::string& error) {
    LoggedFile f;
    if (!OpenLogged(request.log, f, error)) return kExitFailure;
    Output out;
    if (!out.Open(request.output, request.log, error)) return kExitFailure;
    Copy copy = Copy::Done;
    uint64_t copied = 0;
    std::optional<UtcMicros> first, last;
    // A collected log's gap records are few: kept to say which bytes of the slice are zeros.
    std::vector<TimeRecord> gapRecords;
    ByteRanges copiedRanges;
    while (auto r = f.index.Next()) {
        if (r->kind == TimeRecordKind::Gap) gapRecords.push_back(*r);
        if (r->kind != TimeRecordKind::Data) continue;
        const uint64_t held = HeldOf(*r, f.logSize);
        if (held == 0) continue;
        first = std::min(first.value_or(r->time), r->time);
        last = std::max(last.value_or(r->readEnd), r->readEnd);
        // Whole records: each that was being received at any moment of the interval.
        if (r->readEnd < request.from || r->time > request.to) continue;
        copy = CopyRange(f, r->offset, held, out);
        if (copy != Copy::Done) break;
        copied += held;
        copiedRanges.Add({r->offset, r->offset + held});
    }
    if (copy == Copy::Done && !gapRecords.empty()) {
        const LogGaps gaps = GapsOf(gapRecords);
        LogGaps inSlice;
        for (const ByteRange& c : copiedRanges) {
            for (const ByteRange& m : gaps.missing.Within(c)) inSlice.missing.Add(m);
            for (const ByteRange& l : gaps.lost.Within(c)) inSlice.lost.Add(l);
        }
        const std::string said = DescribeGaps(inSlice);
        for (size_t at = 0; at < said.size();) {
            const size_t end = said.find('\n', at);
            const std::string line = said.substr(at, end - at);
            if (!line.empty())
                std::fputs((request.log + ": in the slice, " + line + "\n").c_str(), stderr);
            if (end == std::string::npos) break;
            at = end + 1;
        }
    }
    int status = kExitOk;
    if (copy == Copy::Done && copied == 0) {
        // Nothing is an answer, but not the one a script waits for.
        error = "nothing in " + request.log + " was received from " + Moment(request.from) +
                (request.to == INT64_MAX ? std::string(" on") : " to " + Moment(request.to)) +
                (first ? " (its records run from " + Moment(*first) + " to " + Moment(*last) + ")"
                       : std::string(" (it holds no timed bytes)"));
        status = kExitNothing;
    }
    std::string why;
    const int finished = Finish(copy, f, out, why, status);
    if (!why.empty()) error = why;
    return finished;
}

std::string PcapPacketHeader(UtcMicros time, RtacEvent event, size_t payload) {
    const auto seconds = static_cast<uint32_t>(time / 1'000'000);
    const auto micros = static_cast<uint32_t>(time % 1'000'000);
    std::string h;
    PutLittleEndian32(h, seconds);
    PutLittleEndian32(h, micros);
    PutLittleEndian32(h, static_cast<uint32_t>(kRtacHeaderSize + payload));
    PutLittleEndian32(h, static_cast<uint32_t>(kRtacHeaderSize + payload));
    PutBigEndian32(h, seconds);
    PutBigEndian32(h, micros);
    h += static_cast<char>(event);
    h += '\0';  // control lines: the log does not record them
    h += std::string(2, '\0');
    return h;
}

int Pcap(const LogToolRequest& request, std::string& error) {
    LoggedFile f;
    if (!OpenLogged(request.log, f, error)) return kExitFailure;
    Output out;
    if (!out.Open(request.output, request.log, error)) return kExitFailure;
    // Classic pcap, microsecond times, written little-endian.
    std::string header;
    PutLittleEndian32(header, 0xa1b2c3d4);
    header += std::string("\x02\x00\x04\x00", 4);  // version 2.4
    PutLittleEndian32(header, 0);                  // GMT
    PutLittleEndian32(header, 0);                  // accuracy
    PutLittleEndian32(header, kPcapSnapLength);
    PutLittleEndian32(header, kLinkTypeRtacSerial);
    Copy copy = out.Write(header) ? Copy::Done : Copy::WriteFailed;
    constexpr uint64_t kMaxPayload = kPcapSnapLength - kRtacHeaderSize;
    while (copy == Copy::Done) {
        const auto r = f.index.Next();
        if (!r) break;
        if (r->kind != TimeRecordKind::Data) {
            if (!out.Write(PcapPacketHeader(r->time, RtacEventFor(r->kind), 0)))
                copy = Copy::WriteFailed;
            continue;
        }
        const uint64_t held = HeldOf(*r, f.logSize);
        // A block larger than a packet is split; each part is stamped where
        // its first byte lies between the block's time and its read's end.
        for (uint64_t done = 0; copy == Copy::Done && done < held; done += kMaxPayload) {
            const uint64_t n = std::min(kMaxPayload, held - done);
            const UtcMicros t =
                r->time +
                static_cast<UtcMicros>(static_cast<double>(r->readEnd - r->time) *
                                       static_cast<double>(done) / static_cast<double>(r->count));
            copy = out.Write(PcapPacketHeader(t, RtacEvent::DataRxStart, static_cast<size_t>(n)))
                       ? CopyRange(f, r->offset + done, n, out)
                       : Copy::WriteFailed;
        }
    }
    return Finish(copy, f, out, error);
}

std::string TimesRow(const TimeRecord& r) {
    char line[512];
    std::string time = FormatUtc(r.time);
    time[10] = ' ';
    time.pop_back();  // the Z: the heading says UTC
    const std::string kind(KindName(r.kind));
    if (r.kind == TimeRecordKind::Data) {
        const std::string readEnd = FormatUtc(r.readEnd).substr(11, 15);
        std::snprintf(line, sizeof line, "%-26s  %-13s  %14llu  %10llu  %-15s  %s", time.c_str(),
                      kind.c_str(), static_cast<unsigned long long>(r.offset),
                      static_cast<unsigned long long>(r.count), readEnd.c_str(),
                      r.estimated ? "estimated" : "");
    } else {
        std::snprintf(line, sizeof line, "%-26s  %-13s  %14llu  %10s  %-15s  %s", time.c_str(),
                      kind.c_str(), static_cast<unsigned long long>(r.offset), "", "",
                      r.text.substr(0, 200).c_str());
    }
    std::string row = line;
    row.erase(row.find_last_not_of(' ') + 1);
    return row + "\n";
}

int Times(const LogToolRequest& request, std::string& error) {
    LoggedFile f;
    if (!OpenLogged(request.log, f, error)) return kExitFailure;
    Output out;
    if (!out.Open(request.output, request.log, error)) return kExitFailure;
    char line[512];
    std::snprintf(line, sizeof line, "%-26s  %-13s  %14s  %10s  %-15s  %s\n", "Time (UTC)",
                  "Record", "Offset", "Bytes", "Read ended", "Details");
    bool ok = out.Write(line);
    uint64_t records = 0, dataBytes = 0, dataRecords = 0, beyond = 0, end = 0;
    std::vector<TimeRecord> gapRecords;
    for (std::optional<TimeRecord> r; ok && (r = f.index.Next());) {
        ++records;
        if (r->kind == TimeRecordKind::Gap) gapRecords.push_back(*r);
        if (r->kind == TimeRecordKind::Data) {
            ++dataRecords;
            dataBytes += r->count;
            if (r->End() > f.logSize) ++beyond;
            end = std::max(end, r->End());
        }
        ok = out.Write(TimesRow(*r));
    }
    std::string summary = std::to_string(records) + " records, " + std::to_string(dataRecords) +
                          " of data with " + std::to_string(dataBytes) + " bytes; the log holds " +
                          std::to_string(f.logSize) + " bytes\n";
    const auto plural = [](uint64_t n, const char* one, const char* many) {
        return std::to_string(n) + (n == 1 ? one : many);
    };
    if (const uint64_t before = f.index.RecordsBeforeRun())
        summary += plural(before, " record before", " records before") +
                   " the log's last emptying not shown: they describe bytes it no longer holds\n";
    if (const size_t skipped = f.index.SkippedLines() + (f.index.EndsInPartialLine() ? 1 : 0))
        summary += plural(skipped, " line", " lines") +
                   " could not be read (the last may still be being written)\n";
    if (beyond)
        summary += plural(beyond, " data record points", " data records point") +
                   " past the end of the log (repaired at the next start)\n";
    if (f.logSize > end)
        summary += plural(f.logSize - end, " byte", " bytes") +
                   " at the end of the log have no record (yet, while it is written; a crash "
                   "leaves them to the next start's estimate)\n";
    summary += DescribeGaps(GapsOf(gapRecords));
    if (ok) ok = out.Write(summary);
    return Finish(ok ? Copy::Done : Copy::WriteFailed, f, out, error);
}

// The UTC offset, in seconds, at a moment; nothing beyond the zone's rules.
std::optional<int64_t> LocalOffset(std::time_t t) {
    std::tm local{};
#ifdef _WIN32
    if (localtime_s(&local, &t) != 0) return std::nullopt;
    const std::time_t asUtc = _mkgmtime(&local);
    if (asUtc == static_cast<std::time_t>(-1)) return std::nullopt;
    return static_cast<int64_t>(asUtc - t);
#else
    if (!::localtime_r(&t, &local)) return std::nullopt;
    return local.tm_gmtoff;
#endif
}

std::string OffsetText(int64_t seconds) {
    char text[16];
    const int64_t m = (seconds < 0 ? -seconds : seconds) / 60;
    std::snprintf(text, sizeof text, "%c%02d:%02d", seconds < 0 ? '-' : '+',
                  static_cast<int>(m / 60), static_cast<int>(m % 60));
    return text;
}

// The moments at which the local clock reads `civil` (its seconds counted as
// if it were UTC): one, none in the hour the clocks skip, two in the hour
// they repeat. The offsets a day before and a day after are the candidates.
std::vector<int64_t> LocalMoments(int64_t civil) {
    std::vector<int64_t> moments;
    for (const int64_t around : {civil - 86400, civil + 86400}) {
        const auto offset = LocalOffset(static_cast<std::time_t>(around));
        if (!offset) continue;
        const int64_t t = civil - *offset;
        const auto there = LocalOffset(static_cast<std::time_t>(t));
        if (there == offset && std::find(moments.begin(), moments.end(), t) == moments.end())
            moments.push_back(t);
    }
    std::sort(moments.begin(), moments.end());
    return moments;
}
}  // namespace

std::optional<UtcMicros> ParseTimeArgument(std::string_view text, std::string* why) {
    std::string_view s = text;
    int y, mo, d, h = 0, mi = 0, se = 0;
    if (!Digits(s, 4, y) || s.size() < 10 || s[4] != '-' || !Digits(s.substr(5), 2, mo) ||
        s[7] != '-' || !Digits(s.substr(8), 2, d) || !ValidDate(y, mo, d))
        return std::nullopt;
    s.remove_prefix(10);
    int64_t micros = 0;
    if (!s.empty() && (s[0] == 'T' || s[0] == 't' || s[0] == ' ')) {
        if (!Digits(s.substr(1), 2, h) || s.size() < 6 || s[3] != ':' ||
            !Digits(s.substr(4), 2, mi) || h > 23 || mi > 59)
            return std::nullopt;
        s.remove_prefix(6);
        if (!s.empty() && s[0] == ':') {
            if (!Digits(s.substr(1), 2, se) || se > 60) return std::nullopt;
            s.remove_prefix(3);
            if (!s.empty() && (s[0] == '.' || s[0] == ',')) {
                s.remove_prefix(1);
                int64_t scale = 100'000;
                size_t n = 0;
                for (; n < s.size() && s[n] >= '0' && s[n] <= '9'; ++n) {
                    micros += (s[n] - '0') * scale;
                    scale /= 10;
                }
                if (n == 0) return std::nullopt;
                s.remove_prefix(n);
            }
        }
    }
    const int64_t civil =
        DaysFromCivil(y, mo, d) * 86400 + int64_t{h} * 3600 + int64_t{mi} * 60 + se;
    if (s.empty()) {
        // Local time: the one moment the local clock showed it.
        const std::vector<int64_t> moments = LocalMoments(civil);
        if (moments.size() == 1) return moments.front() * 1'000'000 + micros;
        if (why) {
            const std::string given(text);
            if (moments.empty()) {
                const auto before = LocalOffset(static_cast<std::time_t>(civil - 86400));
                const auto after = LocalOffset(static_cast<std::time_t>(civil + 86400));
                *why = "'" + given + "' does not exist in the local time zone";
                if (before && after)
                    *why += " (the clocks went from " + OffsetText(*before) + " to " +
                            OffsetText(*after) +
                            " and skipped it); give it with the offset "
                            "you mean (" +
                            given + OffsetText(*before) + ")";
            } else {
                const std::string a = OffsetText(civil - moments[0]);
                const std::string b = OffsetText(civil - moments[1]);
                *why = "'" + given + "' happens twice in the local time zone, at " + a +
                       " and again at " + b + "; say which (" + given + a + " or " + given + b +
                       ")";
            }
        }
        return std::nullopt;
    }
    if (s == "Z" || s == "z") return civil * 1'000'000 + micros;
    if (s[0] != '+' && s[0] != '-') return std::nullopt;
    const int sign = s[0] == '+' ? 1 : -1;
    int zh = 0, zm = 0;
    s.remove_prefix(1);
    if (!Digits(s, 2, zh)) return std::nullopt;
    s.remove_prefix(2);
    if (!s.empty() && s[0] == ':') s.remove_prefix(1);
    if (!s.empty() && (!Digits(s, 2, zm) || s.size() != 2)) return std::nullopt;
    if (zh > 23 || zm > 59) return std::nullopt;
    return (civil - int64_t{sign} * (zh * 3600 + zm * 60)) * 1'000'000 + micros;
}

std::optional<CommandLine> ParseLogToolCommandLine(int argc, const char* const* argv) {
    const ToolOption* tool = nullptr;
    for (int i = 1; i < argc && !tool; ++i) {
        const std::string_view arg = argv[i] ? argv[i] : "";
        tool = FindTool(arg.substr(0, arg.find('=')));
    }
    if (!tool) return std::nullopt;

    CommandLine cl;
    LogToolRequest& r = cl.tool;
    bool haveFrom = false, haveTo = false, haveOutput = false, haveLinesOption = false,
         haveClock = false;
    std::string toolName;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i] ? argv[i] : "";
        std::optional<std::string_view> inlineValue;
        if (arg.starts_with("--"))
            if (const size_t eq = arg.find('='); eq != std::string_view::npos) {
                inlineValue = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
            }
        if (arg == "-h" || arg == "--help") {
            CommandLine help;
            help.mode = RunMode::Help;
            return help;
        }
        const bool isTool = FindTool(arg) != nullptr;
        const bool linesOption = arg == "--clock" || arg == "--format" || arg == "--since";
        const bool takesValue = isTool || linesOption || arg == "--from" || arg == "--to" ||
                                arg == "-o" || arg == "--output";
        if (arg == "--follow" && !inlineValue) {
            r.lines.follow = true;
            haveLinesOption = true;
            continue;
        }
        if (!takesValue) {
            if (arg.starts_with("-")) return Invalid("unknown option '" + std::string(arg) + "'");
            // --lines reads the files it is given in their order.
            if (cl.mode == RunMode::Lines) {
                r.more.emplace_back(arg);
                continue;
            }
            return Invalid("unexpected argument '" + std::string(arg) + "'");
        }
        std::string value;
        if (inlineValue)
            value = std::string(*inlineValue);
        else if (i + 1 < argc && argv[i + 1])
            value = argv[++i];
        if (value.empty()) return Invalid("option " + std::string(arg) + " needs a value");
        if (isTool) {
            if (!toolName.empty())
                return Invalid("options " + toolName + " and " + std::string(arg) +
                               " cannot be used together");
            toolName = std::string(arg);
            cl.mode = FindTool(arg)->mode;
            r.log = value;
        } else if (arg == "--from" || arg == "--to") {
            std::string why;
            const auto t = ParseTimeArgument(value, &why);
            if (!t && !why.empty()) return Invalid("option " + std::string(arg) + ": " + why);
            if (!t)
                return Invalid("option " + std::string(arg) + ": '" + value +
                               "' is not a time (2024-05-01T14:03:12, with Z or +02:00 for "
                               "another zone than the local one)");
            if (arg == "--from" ? haveFrom : haveTo)
                return Invalid("option " + std::string(arg) + " is given twice");
            (arg == "--from" ? r.from : r.to) = *t;
            (arg == "--from" ? haveFrom : haveTo) = true;
        } else if (linesOption) {
            haveLinesOption = true;
            if (arg == "--since") {
                r.lines.since = value;
            } else if (arg == "--clock") {
                const auto* c = std::find_if(std::begin(kClocks), std::end(kClocks),
                                             [&](const auto& k) { return k.first == value; });
                if (c == std::end(kClocks))
                    return Invalid("option --clock takes local, utc, elapsed or delta, not '" +
                                   value + "'");
                r.lines.clock = c->second;
                haveClock = true;
            } else {
                const auto* f = std::find_if(std::begin(kFormats), std::end(kFormats),
                                             [&](const auto& k) { return k.first == value; });
                if (f == std::end(kFormats))
                    return Invalid("option --format takes text, csv or json, not '" + value + "'");
                r.lines.format = f->second;
            }
        } else {
            r.output = value;
            haveOutput = true;
        }
    }
    if (cl.mode == RunMode::Slice && !haveFrom) return Invalid("option --slice needs --from");
    if (cl.mode != RunMode::Slice && cl.mode != RunMode::Lines && (haveFrom || haveTo))
        return Invalid("options --from and --to are for --slice and --lines");
    if (cl.mode != RunMode::Lines && haveLinesOption)
        return Invalid("options --clock, --format, --since and --follow are for --lines");
    if (cl.mode == RunMode::Lines) {
        if (r.lines.follow && !r.more.empty())
            return Invalid("option --follow follows one log: give its name, not a list of files");
        // A time base only shows in seconds counted from it.
        if (!r.lines.since.empty() && !haveClock) r.lines.clock = LineClock::Elapsed;
        if (haveFrom) r.lines.from = r.from;
        if (haveTo) r.lines.to = r.to;
    }
    if (cl.mode == RunMode::Pcap && !haveOutput)
        return Invalid("option --pcap needs -o FILE (- for standard output)");
    if (haveFrom && haveTo && r.to < r.from) return Invalid("--to lies before --from");
    return cl;
}

std::vector<std::string_view> LineClockWords() {
    std::vector<std::string_view> words;
    for (const auto& c : kClocks) words.push_back(c.first);
    return words;
}

std::vector<std::string_view> LineFormatWords() {
    std::vector<std::string_view> words;
    for (const auto& f : kFormats) words.push_back(f.first);
    return words;
}

std::string LogToolUsageText() {
    return "  --times LOG    print the time index beside LOG (LOG.times) as a table\n"
           "  --slice LOG --from T [--to T] [-o FILE]\n"
           "                 write the bytes of LOG received from T to T (whole\n"
           "                 records, both ends included) to FILE or standard output;\n"
           "                 T is ISO 8601 (2024-05-01T14:03:12), local time unless\n"
           "                 it ends in Z or an offset (+02:00); an interval with\n"
           "                 nothing in it ends with exit status 3\n"
           "  --pcap LOG -o FILE\n"
           "                 write LOG's blocks with their times as a capture (pcap,\n"
           "                 link type 250, RTAC serial) for Wireshark\n"
           "  --lines LOG [FILE...] [--from T] [--to T] [--clock C] [--format F]\n"
           "          [--since REGEX] [--follow] [-o FILE]\n"
           "                 print each text line of LOG (its parts first, then LOG;\n"
           "                 or the files given, in order) with the time its first\n"
           "                 byte arrived; C: local (default), utc, elapsed (seconds\n"
           "                 since the first line, or since the first line that\n"
           "                 matches --since; the default with --since), delta\n"
           "                 (since the line before); F: text\n"
           "                 (default), csv, json (one object a line); --follow goes\n"
           "                 on with the lines as they are logged, until Ctrl+C\n";
}

RtacEvent RtacEventFor(TimeRecordKind kind) {
    switch (kind) {
        case TimeRecordKind::Data:
            return RtacEvent::DataRxStart;
        case TimeRecordKind::WriteFailed:
            return RtacEvent::CaptureDataLost;
        case TimeRecordKind::Stop:
            return RtacEvent::CaptureComplete;
        default:
            return RtacEvent::StatusChange;
    }
}

std::string OutputIsInput(const std::string& output, const std::vector<std::string>& logs) {
    const bool toStdout = output.empty() || output == "-";
    const auto out = toStdout ? IdOfStream(stdout) : IdOfPath(output);
    if (!out) return {};  // a file still to be made, a terminal of no file
    for (const std::string& log : logs)
        for (const std::string& input : {log, TimeIndexPath(log)})
            if (IdOfPath(input) == out)
                return toStdout
                           ? "standard output is " + input + ", which this reads: write elsewhere"
                           : "the output " + output + " would overwrite " + input;
    return {};
}

int RunLogTool(const CommandLine& commandLine, const std::string& program) {
    std::string error;
    int status = kExitUsage;
    switch (commandLine.mode) {
        case RunMode::Times:
            status = Times(commandLine.tool, error);
            break;
        case RunMode::Slice:
            status = Slice(commandLine.tool, error);
            break;
        case RunMode::Pcap:
            status = Pcap(commandLine.tool, error);
            break;
        case RunMode::Lines:
            status = RunLines(commandLine.tool, program, error);
            break;
        default:
            error = "not a log tool";
            break;
    }
    if (!error.empty()) {
        std::fputs((program + ": " + error + "\n").c_str(), stderr);
        std::fflush(stderr);
    }
    return status;
}

}  // namespace tarnwell
