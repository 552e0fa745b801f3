#include "log_tools.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "gap_records.h"
#include "line_times.h"
#include "utf8_path.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace tarnwell {
namespace {

namespace fs = std::filesystem;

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

// The tool's output: a file of the user's, or standard output.
class Output {
public:
    bool Open(const std::string& path, const std::string& log, std::string& error) {
        if (path.empty() || path == "-") {
#ifdef _WIN32
            // Bytes as they are: no CR put before every LF.
            _setmode(_fileno(stdout), _O_BINARY);
#endif
            m_file = stdout;
            return true;
        }
        std::error_code ec;
        for (const std::string& precious : {log, TimeIndexPath(log)})
            if (fs::equivalent(Utf8Path(path), Utf8Path(precious), ec)) {
                error = "the output " + path + " would overwrite " + precious;
                return false;
            }
        m_file = OpenUtf8File(path, "wb");
        if (!m_file) {
            error = "cannot write " + path;
            return false;
        }
        m_owned = true;
        m_path = path;
        return true;
    }
    ~Output() {
        if (m_owned) std::fclose(m_file);
    }
    bool Write(const char* data, size_t size) {
        return std::fwrite(data, 1, size, m_file) == size;
    }
    bool Write(const std::string& s) {
        return Write(s.data(), s.size());
    }
    // False when anything written did not arrive.
    bool Close() {
        bool ok = std::fflush(m_file) == 0 && !std::ferror(m_file);
        if (m_owned) ok = std::fclose(m_file) == 0 && ok;
        m_owned = false;
        return ok;
    }

private:
    std::FILE* m_file = nullptr;
    bool m_owned = false;
    std::string m_path;
};

// The index and what the log holds now. The index is read first: its records
// were written after their bytes reached the log.
struct LoggedFile {
    TimeIndex index;
    uint64_t logSize = 0;
    std::ifstream log;
};

bool OpenLogged(const std::string& log, LoggedFile& out, std::string& error) {
    const std::string indexPath = TimeIndexPath(log);
    std::error_code ec;
    if (!fs::exists(Utf8Path(indexPath), ec)) {
        error = "no time index beside " + log + " (" + indexPath + ")";
        return false;
    }
    out.index = ReadTimeIndex(indexPath, &error);
    if (!error.empty()) return false;
    if (!out.index.hasHeader) {
        error = indexPath + " is not a time index";
        return false;
    }
    const auto size = fs::file_size(Utf8Path(log), ec);
    if (ec) {
        error = "cannot read " + log + ": " + ec.message();
        return false;
    }
    out.logSize = size;
    out.log.open(Utf8Path(log), std::ios::binary);
    if (!out.log) {
        error = "cannot read " + log;
        return false;
    }
    return true;
}

// Copies [offset, offset + count) of the log, as much of it as the log holds.
bool CopyRange(LoggedFile& f, uint64_t offset, uint64_t count, Output& out) {
    if (offset >= f.logSize) return true;
    count = std::min(count, f.logSize - offset);
    f.log.clear();
    f.log.seekg(static_cast<std::streamoff>(offset));
    std::vector<char> buffer(64 * 1024);
    while (count > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(count, buffer.size()));
        if (!f.log.read(buffer.data(), static_cast<std::streamsize>(n))) return false;
        if (!out.Write(buffer.data(), n)) return false;
        count -= n;
    }
    return true;
}

int Slice(const LogToolRequest& request, std::string& error) {
    LoggedFile f;
    if (!OpenLogged(request.log, f, error)) return kExitFailure;
    Output out;
    if (!out.Open(request.output, request.log, error)) return kExitFailure;
    ByteRanges copied;
    for (const TimeRecord& r : f.index.records) {
        if (r.kind != TimeRecordKind::Data) continue;
        // Whole records: each that was being received at any moment of the interval.
        if (r.readEnd < request.from || r.time > request.to) continue;
        if (!CopyRange(f, r.offset, r.count, out)) {
            error = "cannot read " + request.log;
            return kExitFailure;
        }
        copied.Add({r.offset, r.End()});
    }
    // A collected log's bytes that never came are zeros in the slice: said.
    LogGaps gaps = GapsOf(f.index.records), inSlice;
    for (const ByteRange& r : copied) {
        for (const ByteRange& m : gaps.missing.Within(r)) inSlice.missing.Add(m);
        for (const ByteRange& l : gaps.lost.Within(r)) inSlice.lost.Add(l);
    }
    std::istringstream said(DescribeGaps(inSlice));
    for (std::string line; std::getline(said, line);)
        std::fputs((request.log + ": in the slice, " + line + "\n").c_str(), stderr);
    if (!out.Close()) {
        error = "cannot write " + (request.output.empty() ? "the output" : request.output);
        return kExitFailure;
    }
    return kExitOk;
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
    bool ok = out.Write(header);
    constexpr uint64_t kMaxPayload = kPcapSnapLength - kRtacHeaderSize;
    for (const TimeRecord& r : f.index.records) {
        if (!ok) break;
        if (r.kind != TimeRecordKind::Data) {
            ok = out.Write(PcapPacketHeader(r.time, RtacEventFor(r.kind), 0));
            continue;
        }
        const uint64_t held = r.offset < f.logSize ? std::min(r.count, f.logSize - r.offset) : 0;
        // A block larger than a packet is split; each part is stamped where
        // its first byte lies between the block's time and its read's end.
        for (uint64_t done = 0; ok && done < held; done += kMaxPayload) {
            const uint64_t n = std::min(kMaxPayload, held - done);
            const UtcMicros t =
                r.time +
                static_cast<UtcMicros>(static_cast<double>(r.readEnd - r.time) *
                                       static_cast<double>(done) / static_cast<double>(r.count));
            ok = out.Write(PcapPacketHeader(t, RtacEvent::DataRxStart, n)) &&
                 CopyRange(f, r.offset + done, n, out);
        }
    }
    if (!out.Close() || !ok) {
        error = "cannot write " + (request.output.empty() ? "the output" : request.output);
        return kExitFailure;
    }
    return kExitOk;
}

int Times(const LogToolRequest& request, std::string& error) {
    LoggedFile f;
    if (!OpenLogged(request.log, f, error)) return kExitFailure;
    Output out;
    if (!out.Open(request.output, request.log, error)) return kExitFailure;
    out.Write(TimesTable(f.index, f.logSize));
    if (!out.Close()) {
        error = "cannot write the table";
        return kExitFailure;
    }
    return kExitOk;
}

}  // namespace

std::optional<UtcMicros> ParseTimeArgument(std::string_view s) {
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
    const int64_t civil = (DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se);
    if (s.empty()) {
        // Local time, with the summer time the system knows for that day.
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = se;
        tm.tm_isdst = -1;
        const std::time_t t = std::mktime(&tm);
        if (t == static_cast<std::time_t>(-1)) return std::nullopt;
        return static_cast<int64_t>(t) * 1'000'000 + micros;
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
    return (civil - sign * (zh * 3600 + zm * 60)) * 1'000'000 + micros;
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
            const auto t = ParseTimeArgument(value);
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
                static constexpr std::pair<std::string_view, LineClock> kClocks[] = {
                    {"local", LineClock::Local},
                    {"utc", LineClock::Utc},
                    {"elapsed", LineClock::Elapsed},
                    {"delta", LineClock::Delta}};
                const auto* c = std::find_if(std::begin(kClocks), std::end(kClocks),
                                             [&](const auto& k) { return k.first == value; });
                if (c == std::end(kClocks))
                    return Invalid("option --clock takes local, utc, elapsed or delta, not '" +
                                   value + "'");
                r.lines.clock = c->second;
                haveClock = true;
            } else {
                static constexpr std::pair<std::string_view, LineFormat> kFormats[] = {
                    {"text", LineFormat::Text}, {"csv", LineFormat::Csv}, {"json", LineFormat::JsonLines}};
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

std::string LogToolUsageText() {
    return "  --times LOG    print the time index beside LOG (LOG.times) as a table\n"
           "  --slice LOG --from T [--to T] [-o FILE]\n"
           "                 write the bytes of LOG received from T to T (whole\n"
           "                 records, both ends included) to FILE or standard output;\n"
           "                 T is ISO 8601 (2024-05-01T14:03:12), local time unless\n"
           "                 it ends in Z or an offset (+02:00)\n"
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

std::string TimesTable(const TimeIndex& index, uint64_t logSize) {
    std::string out;
    char line[512];
    std::snprintf(line, sizeof line, "%-26s  %-13s  %14s  %10s  %-15s  %s\n", "Time (UTC)",
                  "Record", "Offset", "Bytes", "Read ended", "Details");
    out += line;
    uint64_t dataBytes = 0, dataRecords = 0, beyond = 0;
    for (const TimeRecord& r : index.records) {
        std::string time = FormatUtc(r.time);
        time[10] = ' ';
        time.pop_back();  // the Z: the heading says UTC
        const std::string kind(KindName(r.kind));
        if (r.kind == TimeRecordKind::Data) {
            ++dataRecords;
            dataBytes += r.count;
            if (r.End() > logSize) ++beyond;
            const std::string readEnd = FormatUtc(r.readEnd).substr(11, 15);
            std::snprintf(line, sizeof line, "%-26s  %-13s  %14llu  %10llu  %-15s\n", time.c_str(),
                          kind.c_str(), static_cast<unsigned long long>(r.offset),
                          static_cast<unsigned long long>(r.count), readEnd.c_str());
        } else {
            std::snprintf(line, sizeof line, "%-26s  %-13s  %14llu  %10s  %-15s  %s", time.c_str(),
                          kind.c_str(), static_cast<unsigned long long>(r.offset), "", "",
                          r.text.substr(0, 200).c_str());
        }
        std::string row = line;
        row.erase(row.find_last_not_of(" \n") + 1);
        out += row + "\n";
    }
    out += std::to_string(index.records.size()) + " records, " + std::to_string(dataRecords) +
           " of data with " + std::to_string(dataBytes) + " bytes; the log holds " +
           std::to_string(logSize) + " bytes\n";
    if (index.skippedLines)
        out += std::to_string(index.skippedLines) + (index.skippedLines == 1 ? " line" : " lines") +
               " could not be read (the last may still be being written)\n";
    if (beyond)
        out += std::to_string(beyond) +
               (beyond == 1 ? " data record points" : " data records point") +
               " past the end of the log (repaired at the next start)\n";
    return out + DescribeGaps(GapsOf(index.records));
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
