#include "line_times.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <regex>
#include <system_error>
#include <thread>

#include "byte_times.h"
#include "log_rotation.h"
#include "log_tools.h"
#include "shown_text.h"
#include "time_index_reader.h"
#include "utf8_path.h"
#include "visible_text.h"

namespace tarnwell {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kBlock = 1 << 20;
// Following: how often the files are looked at, and how long a line whose
// record has not come waits before it is shown without a time.
constexpr auto kFollowPoll = std::chrono::milliseconds(100);
constexpr auto kRecordGrace = std::chrono::seconds(2);

volatile std::sig_atomic_t g_stopFollowing = 0;
extern "C" void StopFollowing(int) {
    g_stopFollowing = 1;
}

// The file behind a path, to see that a name now names another file.
struct Identity {
    uint64_t device = 0, inode = 0;
    bool operator==(const Identity&) const = default;
};
std::optional<Identity> IdentityOfPath(const std::string& path) {
#ifdef _WIN32
    (void)path;
    return std::nullopt;
#else
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return Identity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
#endif
}
std::optional<Identity> IdentityOfFile(std::FILE* file) {
#ifdef _WIN32
    (void)file;
    return std::nullopt;
#else
    struct stat st {};
    if (::fstat(fileno(file), &st) != 0) return std::nullopt;
    return Identity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
#endif
}

// The line being gathered, which may run on from one file into the next.
struct OpenLine {
    bool open = false;
    TimedLine line;
    size_t bytes = 0;
};

class LineReader {
public:
    LineReader(const std::function<void(const TimedLine&)>& emit,
               const std::function<void(const std::string&)>& warn)
        : m_emit(emit), m_warn(warn) {}

    // Following, a line waits for its record, and an unfinished one for its end.
    void SetFollow(bool follow) { m_follow = follow; }

    std::string OpenFile(const std::string& path) {
        CloseFile();
        m_path = path;
        m_at = 0;
        m_buffer.clear();
        m_bufferAt = 0;
        std::error_code ec;
        const fs::file_status status = fs::status(Utf8Path(path), ec);
        if (ec || !fs::exists(status)) return "cannot read " + path + ": no such file";
        if (!fs::is_regular_file(status)) return path + " is not a regular file";
        m_file = OpenUtf8File(path, "rb");
        if (!m_file) return "cannot read " + path + ": " + std::generic_category().message(errno);
        m_identity = IdentityOfFile(m_file);
        // A log without an index is read all the same: its lines have no time.
        if (const std::string why = m_times.Open(path);
            !why.empty() && !why.starts_with("no time index") && m_warn)
            m_warn(why + "; its lines are shown without times");
        return {};
    }

    void CloseFile() {
        if (m_file) std::fclose(m_file);
        m_file = nullptr;
    }
    ~LineReader() { CloseFile(); }

    // Reads and hands on what the file holds now; false when a read failed.
    bool ReadAvailable() {
        for (;;) {
            if (m_at < m_buffer.size()) {
                if (!Consume()) return true;  // a line waits for its record
                continue;
            }
            m_buffer.erase(0, m_at);
            m_bufferAt += m_at;
            m_at = 0;
            m_buffer.resize(kBlock);
            std::clearerr(m_file);
            const size_t n = std::fread(m_buffer.data(), 1, kBlock, m_file);
            m_buffer.resize(n);
            if (n == 0) return !std::ferror(m_file);
        }
    }

    // The file is done with: what remains of it is read, waiting for nothing.
    bool Finish() {
        const bool follow = m_follow;
        m_follow = false;
        const bool ok = ReadAvailable();
        m_follow = follow;
        return ok;
    }

    // Following the live file: emptied, renamed, or grown.
    enum class LiveState { Same, Emptied, Replaced };
    LiveState LookAtLive() {
        const auto now = IdentityOfPath(m_path);
        if (m_identity && now && !(*now == *m_identity)) return LiveState::Replaced;
        std::error_code ec;
        const auto size = fs::file_size(Utf8Path(m_path), ec);
        if (!ec && size < m_bufferAt + m_buffer.size()) return LiveState::Emptied;
        return LiveState::Same;
    }

    void StartAgain() {
        std::fseek(m_file, 0, SEEK_SET);
        m_buffer.clear();
        m_bufferAt = 0;
        m_at = 0;
        m_times.Reread();
    }

    // The last line, which no line end finished.
    void EmitOpenLine() {
        if (m_line.open) Emit();
    }

private:
    // One byte of the buffer; false when it must wait for its record.
    bool Consume() {
        const uint64_t offset = m_bufferAt + m_at;
        const auto b = static_cast<uint8_t>(m_buffer[m_at]);
        if (m_afterCr) {
            m_afterCr = false;
            if (b == '\n') {
                ++m_at;
                return true;
            }
        }
        if (!m_line.open || m_line.bytes == kLineWrap) {
            if (m_line.open) Emit();
            if (!Begin(offset)) return false;
        }
        if (b == '\n' || b == '\r') {
            m_afterCr = b == '\r';
            ++m_at;
            Emit();
            return true;
        }
        // A run of printable bytes at once: most of a text log.
        const char* p = m_buffer.data() + m_at;
        const size_t room = std::min(m_buffer.size() - m_at, kLineWrap - m_line.bytes);
        size_t run = 0;
        while (run < room && static_cast<uint8_t>(p[run]) >= 0x20 &&
               static_cast<uint8_t>(p[run]) < 0x7F)
            ++run;
        if (run > 0) {
            m_line.line.text.append(p, run);
            m_line.bytes += run;
            m_at += run;
            return true;
        }
        AppendVisible(m_line.line.text, b);
        ++m_line.bytes;
        ++m_at;
        return true;
    }

    bool Begin(uint64_t offset) {
        UtcMicros t = 0;
        const ByteTimes::Answer answer = m_times.TimeOf(offset, t);
        if (answer == ByteTimes::Answer::NotYet && m_follow) {
            // The index is written after the log: its record may be on its way.
            const auto now = Clock::now();
            if (!m_waitingSince) m_waitingSince = now;
            if (now - *m_waitingSince < kRecordGrace) return false;
        }
        m_waitingSince.reset();
        m_line.open = true;
        m_line.bytes = 0;
        m_line.line.file = m_path;
        m_line.line.offset = offset;
        m_line.line.text.clear();
        if (answer == ByteTimes::Answer::Known)
            m_line.line.time = t;
        else
            m_line.line.time.reset();
        return true;
    }

    void Emit() {
        m_emit(m_line.line);
        m_line.open = false;
        m_line.line.text.clear();
    }

    bool m_follow = false;
    const std::function<void(const TimedLine&)>& m_emit;
    const std::function<void(const std::string&)>& m_warn;
    std::string m_path;
    std::FILE* m_file = nullptr;
    std::optional<Identity> m_identity;
    ByteTimes m_times;
    std::string m_buffer;
    size_t m_at = 0;
    uint64_t m_bufferAt = 0;
    bool m_afterCr = false;
    OpenLine m_line;
    std::optional<Clock::time_point> m_waitingSince;
};

// FormatLocal's and FormatUtc's forms with microseconds, made once a second
// and given each line's fraction: a busy log has thousands of lines in each.
class StampCache {
public:
    explicit StampCache(bool local) : m_local(local) {}
    std::string Format(UtcMicros t) {
        const int64_t seconds = t >= 0 ? t / 1'000'000 : -((-t + 999'999) / 1'000'000);
        if (seconds != m_second) {
            m_second = seconds;
            m_text = m_local ? FormatLocal(seconds * 1'000'000, LocalPrecision::Micros)
                             : FormatUtc(seconds * 1'000'000);
        }
        // "....:SS." then six digits of the fraction.
        int64_t fraction = t - seconds * 1'000'000;
        for (size_t i = 25; i >= 20; --i) {
            m_text[i] = static_cast<char>('0' + fraction % 10);
            fraction /= 10;
        }
        return m_text;
    }

private:
    bool m_local;
    int64_t m_second = INT64_MIN;
    std::string m_text;
};

std::string Seconds(int64_t micros, bool sign) {
    char text[40];
    const char* s = micros < 0 ? "-" : (sign ? "+" : "");
    const int64_t m = micros < 0 ? -micros : micros;
    std::snprintf(text, sizeof text, "%s%lld.%06lld", s, static_cast<long long>(m / 1'000'000),
                  static_cast<long long>(m % 1'000'000));
    return text;
}

void AppendCsvField(std::string& out, const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) {
        out += s;
        return;
    }
    out += '"';
    for (const char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

StampCache& Local() {
    static StampCache cache(true);
    return cache;
}

StampCache& Utc() {
    static StampCache cache(false);
    return cache;
}

}  // namespace

std::vector<std::string> LogAndParts(const std::string& log) {
    std::vector<std::string> files = ListParts(log);
    files.push_back(log);
    return files;
}

std::string ReadTimedLines(const std::vector<std::string>& files, bool follow,
                           const std::function<bool()>& keepGoing,
                           const std::function<void(const TimedLine&)>& line,
                           const std::function<void(const std::string&)>& warn) {
    LineReader reader(line, warn);
    // The parts (and, without following, the live file too) as they are.
    const size_t finished = follow ? files.size() - 1 : files.size();
    for (size_t i = 0; i < finished; ++i) {
        if (std::string why = reader.OpenFile(files[i]); !why.empty()) return why;
        if (!reader.Finish()) return "cannot read " + files[i];
    }
    if (!follow) {
        reader.EmitOpenLine();
        return {};
    }
    // The live file, read as it grows; a line the parts left unfinished goes on in it.
    const std::string& live = files.back();
    reader.SetFollow(true);
    if (std::string why = reader.OpenFile(live); !why.empty()) return why;
    while (!keepGoing || keepGoing()) {
        if (!reader.ReadAvailable()) return "cannot read " + live;
        switch (reader.LookAtLive()) {
            case LineReader::LiveState::Same:
                break;
            case LineReader::LiveState::Emptied:
                reader.EmitOpenLine();
                reader.StartAgain();
                continue;
            case LineReader::LiveState::Replaced: {
                // Renamed away (rotated): what it holds is read to its end,
                // then the name's new file, once there is one.
                if (!reader.Finish()) return "cannot read " + live;
                std::error_code ec;
                if (!fs::exists(Utf8Path(live), ec)) break;
                if (std::string why = reader.OpenFile(live); !why.empty()) return why;
                continue;
            }
        }
        std::this_thread::sleep_for(kFollowPoll);
    }
    reader.EmitOpenLine();
    return {};
}

LinePrinter::LinePrinter(const LinesChoice& choice, std::FILE* out) : m_choice(choice), m_out(out) {
    if (!m_choice.since.empty()) {
        try {
            auto pattern = std::make_shared<std::regex>(m_choice.since);
            m_since = [pattern](const std::string& text) {
                return std::regex_search(text, *pattern);
            };
        } catch (const std::regex_error& e) {
            m_patternError = "'" + m_choice.since + "' is not a regular expression: " + e.what();
        }
    }
    if (m_choice.format == LineFormat::Csv) m_buffer = "time,utc,file,offset,text\n";
}

std::string LinePrinter::TimeText(const std::optional<UtcMicros>& t) {
    if (!t) return {};
    switch (m_choice.clock) {
        case LineClock::Local:
            return Local().Format(*t);
        case LineClock::Utc:
            return Utc().Format(*t);
        case LineClock::Elapsed:
            return Seconds(*t - m_base.value_or(*t), false);
        case LineClock::Delta:
            return Seconds(*t - m_previous.value_or(*t), true);
    }
    return {};
}

bool LinePrinter::Print(const TimedLine& line) {
    if (m_failed) return false;
    if (line.time) {
        if (m_since && !m_matched && m_since(line.text)) {
            // The time base from here on: a board's boot, a test's start.
            m_matched = true;
            m_base = line.time;
        }
        if (!m_base) m_base = line.time;
    }
    const bool filtered = m_choice.from != INT64_MIN || m_choice.to != INT64_MAX;
    if (filtered && (!line.time || *line.time < m_choice.from || *line.time > m_choice.to)) {
        if (line.time) m_previous = line.time;
        return true;
    }
    const std::string time = TimeText(line.time);
    if (line.time) m_previous = line.time;
    m_printed = true;
    switch (m_choice.format) {
        case LineFormat::Text:
            m_buffer += time.empty() ? "?" : time;
            m_buffer += "  ";
            m_buffer += line.text;
            m_buffer += '\n';
            break;
        case LineFormat::Csv:
            m_buffer += time;
            m_buffer += ',';
            if (line.time) m_buffer += Utc().Format(*line.time);
            m_buffer += ',';
            AppendCsvField(m_buffer, line.file);
            m_buffer += ',';
            m_buffer += std::to_string(line.offset);
            m_buffer += ',';
            AppendCsvField(m_buffer, line.text);
            m_buffer += '\n';
            break;
        case LineFormat::JsonLines:
            m_buffer += "{\"time\":";
            if (line.time)
                AppendJsonQuoted(m_buffer, time);
            else
                m_buffer += "null";
            m_buffer += ",\"utc\":";
            if (line.time)
                AppendJsonQuoted(m_buffer, Utc().Format(*line.time));
            else
                m_buffer += "null";
            m_buffer += ",\"file\":";
            AppendJsonQuoted(m_buffer, line.file);
            m_buffer += ",\"offset\":" + std::to_string(line.offset) + ",\"text\":";
            AppendJsonQuoted(m_buffer, line.text);
            m_buffer += "}\n";
            break;
    }
    if (m_buffer.size() >= (1 << 16)) return Flush();
    return true;
}

bool LinePrinter::Flush() {
    if (m_failed) return false;
    if (!m_buffer.empty() &&
        std::fwrite(m_buffer.data(), 1, m_buffer.size(), m_out) != m_buffer.size())
        Fail();
    m_buffer.clear();
    if (!m_failed && std::fflush(m_out) != 0) Fail();
    return !m_failed;
}

int RunLines(const LogToolRequest& request, const std::string& program, std::string& error) {
    std::vector<std::string> files;
    if (request.more.empty()) {
        files = LogAndParts(request.log);
    } else {
        files.push_back(request.log);
        files.insert(files.end(), request.more.begin(), request.more.end());
    }
    std::FILE* out = stdout;
    bool owned = false;
    // Into what it reads, a follow would read its own lines for ever.
    if (std::string why = OutputIsInput(request.output, files); !why.empty()) {
        error = why;
        return kExitUsage;
    }
    if (!request.output.empty() && request.output != "-") {
        out = OpenUtf8File(request.output, "wb");
        if (!out) {
            error =
                "cannot write " + request.output + ": " + std::generic_category().message(errno);
            return kExitFailure;
        }
        owned = true;
    }
    LinePrinter printer(request.lines, out);
    if (!printer.PatternError().empty()) {
        error = "option --since: " + printer.PatternError();
        if (owned) std::fclose(out);
        return kExitUsage;
    }
    bool writeFailed = false;
    const auto print = [&](const TimedLine& line) {
        if (!printer.Print(line)) writeFailed = true;
    };
    std::function<bool()> keepGoing;
    if (request.lines.follow) {
        g_stopFollowing = 0;
        std::signal(SIGINT, StopFollowing);
        std::signal(SIGTERM, StopFollowing);
        keepGoing = [&] { return !g_stopFollowing && printer.Flush(); };
    }
    const auto warn = [&](const std::string& text) {
        std::fputs((program + ": " + text + "\n").c_str(), stderr);
    };
    error = ReadTimedLines(files, request.lines.follow, keepGoing, print, warn);
    if (!printer.Flush() || writeFailed) {
        if (error.empty())
            error = "cannot write " + (owned ? request.output : std::string("the output")) + ": " +
                    std::generic_category().message(printer.WriteError());
    }
    if (owned && std::fclose(out) != 0 && error.empty()) error = "cannot write " + request.output;
    if (!error.empty()) return kExitFailure;
    const bool window = request.lines.from != INT64_MIN || request.lines.to != INT64_MAX;
    if (window && !request.lines.follow && !printer.PrintedAny()) {
        const auto moment = [](UtcMicros t) { return FormatLocal(t, LocalPrecision::Micros); };
        error = "no line of " + request.log + " arrived" +
                (request.lines.from != INT64_MIN ? " from " + moment(request.lines.from) : "") +
                (request.lines.to != INT64_MAX ? " to " + moment(request.lines.to) : "");
        return kExitNothing;
    }
    return kExitOk;
}

}  // namespace tarnwell
