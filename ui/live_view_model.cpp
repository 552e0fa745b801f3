#include "live_view_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "comm_types.h"
#include "line_settings.h"
#include "log_rotation.h"
#include "port_logger.h"
#include "registry.h"
#include "store_paths.h"
#include "utf8_path.h"
#include "visible_text.h"

namespace tarnwell {

size_t Utf8Length(const std::vector<uint8_t>& bytes, size_t i, size_t n);

void LiveViewModel::Follow(const RecentBytes* source, std::string portName) {
    if (source == m_source && portName == m_portName) return;
    m_source = source;
    m_portName = std::move(portName);
    m_bytes.clear();
    m_textLines.clear();
    m_spans.clear();
    m_fromLog = false;
    m_notice.clear();
    m_saidNoIndex = false;
    m_first = m_next = 0;
    if (!m_source) return;
    std::vector<uint8_t> fresh;
    std::vector<RecentBytes::Stamp> stamps;
    const uint64_t from = m_source->CopySince(0, fresh, &stamps);
    Take(from, fresh);
    TakeStamps(stamps);
}

bool LiveViewModel::Update() {
    if (m_paused || !m_source) return false;
    if (m_fromLog) {
        // The piece of the log stays put; only a file that changed under it moves it.
        if (!LogStillHolds()) {
            LeaveLog(m_logFile + " changed under the view: back to the newest bytes");
            return true;
        }
        return false;
    }
    std::vector<uint8_t> fresh;
    std::vector<RecentBytes::Stamp> stamps;
    const uint64_t from = m_source->CopySince(m_next, fresh, &stamps);
    if (fresh.empty()) return false;
    if (m_hold && !m_bytes.empty()) {
        // The ring has moved past the view: taking anything would start the
        // view afresh, away from the lines the user reads.
        if (from != m_next) return false;
        // Room up to the view's size, less a hex line, which trimming may
        // round up to.
        const uint64_t keepFrom = std::max(*m_hold, m_first);
        const uint64_t end = keepFrom + RecentBytes::kCapacity - kBytesPerHexLine;
        if (end <= m_next) return false;
        if (fresh.size() > end - m_next) fresh.resize(static_cast<size_t>(end - m_next));
    }
    Take(from, fresh);
    TakeStamps(stamps);
    return true;
}

void LiveViewModel::TakeStamps(const std::vector<RecentBytes::Stamp>& stamps) {
    for (size_t i = 0; i < stamps.size(); ++i) {
        const RecentBytes::Stamp& st = stamps[i];
        // A read already held (a held view took part of it before) is not taken twice.
        if (!m_spans.empty() && st.seq <= m_spans.back().seq) continue;
        if (!m_spans.empty() && m_spans.back().count == 0)
            m_spans.back().count = st.seq - m_spans.back().seq;
        m_spans.push_back({st.seq, 0, st.first, st.last, m_charMicros, st.fileOffset});
    }
    // Reads whose bytes all left the view go, in one step.
    size_t gone = 0;
    while (gone + 1 < m_spans.size() && m_spans[gone + 1].seq <= m_first) ++gone;
    m_spans.erase(m_spans.begin(), m_spans.begin() + static_cast<ptrdiff_t>(gone));
}

uint64_t LiveViewModel::Behind() const {
    if (!m_source) return 0;
    const uint64_t total = m_source->Total();
    return total > m_next ? total - m_next : 0;
}

void LiveViewModel::Take(uint64_t from, std::vector<uint8_t>& fresh) {
    // Bytes that left the ring before they were taken leave a gap: the view
    // starts afresh at what the ring still holds.
    if (from != m_next || m_bytes.empty()) {
        m_bytes.swap(fresh);
        m_first = from;
    } else {
        m_bytes.insert(m_bytes.end(), fresh.begin(), fresh.end());
    }
    m_next = m_first + m_bytes.size();
    if (m_bytes.size() > RecentBytes::kCapacity) {
        // Dropped up to a line's start, so hex lines keep their offsets.
        uint64_t keepFrom = m_next - RecentBytes::kCapacity;
        keepFrom = (keepFrom + kBytesPerHexLine - 1) / kBytesPerHexLine * kBytesPerHexLine;
        m_bytes.erase(m_bytes.begin(),
                      m_bytes.begin() + static_cast<ptrdiff_t>(keepFrom - m_first));
        m_first = keepFrom;
    }
    SplitText();
}

// Whether `b` begins a whole, valid UTF-8 sequence at bytes[i..n): its length, else 0.
size_t Utf8Length(const std::vector<uint8_t>& bytes, size_t i, size_t n) {
    const uint8_t b = bytes[i];
    size_t len = 0;
    uint32_t cp = 0;
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        cp = b & 0x07;
    } else {
        return 0;
    }
    if (i + len > n) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((bytes[i + k] & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (bytes[i + k] & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and past U+10FFFF are no characters.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

void LiveViewModel::SplitText() {
    m_textLines.clear();
    size_t begin = 0;
    const size_t n = m_bytes.size();
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = m_bytes[i];
        if (b == '\n' || b == '\r') {
            m_textLines.emplace_back(begin, i);
            if (b == '\r' && i + 1 < n && m_bytes[i + 1] == '\n') ++i;
            begin = i + 1;
        } else if (i - begin == kTextWrap) {
            // Wrapped only by a byte that does not end the line: a line of
            // exactly the wrap's length ends at its own line end. Decoded, a
            // character is not cut in two.
            size_t at = i;
            if (m_utf8)
                while (at > begin + kTextWrap - 3 && (m_bytes[at] & 0xC0) == 0x80) --at;
            if (at == begin + kTextWrap - 3 && (m_bytes[at] & 0xC0) == 0x80) at = i;
            m_textLines.emplace_back(begin, at);
            begin = at;
            i = at;
        }
    }
    if (begin < n) m_textLines.emplace_back(begin, n);
}

void LiveViewModel::SetDecodeUtf8(bool on) {
    if (on == m_utf8) return;
    m_utf8 = on;
    SplitText();
}

void LiveViewModel::SetPaused(bool paused) {
    m_paused = paused;
    if (!m_paused) Update();
}

void LiveViewModel::Clear() {
    m_fromLog = false;
    m_bytes.clear();
    m_textLines.clear();
    m_spans.clear();
    if (m_source) m_next = m_source->Total();
    m_first = m_next;
}

size_t LiveViewModel::LineCount() const {
    if (m_mode == LiveViewMode::Text) return m_textLines.size();
    if (m_bytes.empty()) return 0;
    const uint64_t firstLine = m_first / kBytesPerHexLine;
    const uint64_t lastLine = (m_next - 1) / kBytesPerHexLine;
    return static_cast<size_t>(lastLine - firstLine + 1);
}

const LiveViewModel::Span* LiveViewModel::SpanOf(uint64_t seq) const {
    const auto after = std::upper_bound(m_spans.begin(), m_spans.end(), seq,
                                        [](uint64_t v, const Span& sp) { return v < sp.seq; });
    if (after == m_spans.begin()) return nullptr;
    const Span& sp = *(after - 1);
    if (sp.count != 0 && seq >= sp.seq + sp.count) return nullptr;
    return sp.first != 0 ? &sp : nullptr;
}

std::string LiveViewModel::TimeText(uint64_t seq, bool recordTime) const {
    const Span* sp = SpanOf(seq);
    if (!sp) return std::string(kTimeColumn, ' ');
    const UtcMicros t =
        recordTime ? sp->first : TimeWithin(sp->first, sp->end, seq - sp->seq, sp->micros);
    // "2027-01-04T19:11:55.915-05:00": the time of day to the millisecond. The
    // local time of a second is asked for once: a screen of lines shares a few.
    const int64_t second = t >= 0 ? t / 1'000'000 : -((-t + 999'999) / 1'000'000);
    if (second != m_stampSecond) {
        m_stampSecond = second;
        m_stamp = FormatLocal(second * 1'000'000).substr(11, 12) + "  ";
    }
    std::string text = m_stamp;
    const int64_t millis = (t - second * 1'000'000) / 1000;
    text[9] = static_cast<char>('0' + millis / 100);
    text[10] = static_cast<char>('0' + millis / 10 % 10);
    text[11] = static_cast<char>('0' + millis % 10);
    return text;
}

std::string LiveViewModel::HexLine(size_t index) const {
    const uint64_t lineStart = (m_first / kBytesPerHexLine + index) * kBytesPerHexLine;
    char head[24];
    std::snprintf(head, sizeof head, "%08llX  ", static_cast<unsigned long long>(lineStart));
    std::string out = m_times ? TimeText(std::max(lineStart, m_first), true) + head : head;
    std::string ascii;
    for (size_t k = 0; k < kBytesPerHexLine; ++k) {
        const uint64_t seq = lineStart + k;
        if (k == kBytesPerHexLine / 2) out += ' ';
        if (seq < m_first || seq >= m_next) {
            out += "   ";
            ascii += ' ';
            continue;
        }
        const uint8_t b = m_bytes[static_cast<size_t>(seq - m_first)];
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X ", b);
        out += hex;
        ascii += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
    }
    return out + " |" + ascii + "|";
}

std::string LiveViewModel::TextLine(size_t index) const {
    const auto [begin, end] = m_textLines[index];
    std::string out;
    out.reserve(end - begin + (m_times ? kTimeColumn : 0));
    if (m_times) out = TimeText(m_first + begin, false);
    for (size_t i = begin; i < end; ++i) {
        if (m_utf8 && m_bytes[i] >= 0x80) {
            if (const size_t len = Utf8Length(m_bytes, i, end)) {
                out.append(reinterpret_cast<const char*>(m_bytes.data() + i), len);
                i += len - 1;
                continue;
            }
        }
        AppendVisible(out, m_bytes[i]);
    }
    return out;
}

std::string LiveViewModel::Line(size_t index) const {
    if (index >= LineCount()) return {};
    if (m_mode == LiveViewMode::Hex) return HexLine(index);
    return TextLine(index);
}

namespace {

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

size_t FindFolded(const std::string& hay, const std::string& needle, size_t from) {
    if (needle.empty() || hay.size() < needle.size()) return std::string::npos;
    for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
        size_t k = 0;
        while (k < needle.size() && Lower(hay[i + k]) == Lower(needle[k])) ++k;
        if (k == needle.size()) return i;
    }
    return std::string::npos;
}

}  // namespace

std::optional<size_t> LiveViewModel::Find(const std::string& needle, std::optional<size_t> from,
                                          bool forward, bool* wrapped) const {
    if (wrapped) *wrapped = false;
    const size_t count = LineCount();
    if (needle.empty() || count == 0) return std::nullopt;
    // The time column is no text of the port's: a search for "12:" finds bytes.
    const size_t skip = m_times ? kTimeColumn : 0;
    const auto holds = [&](size_t line) {
        return FindFolded(Line(line), needle, skip) != std::string::npos;
    };
    for (size_t k = 0; k < count; ++k) {
        size_t at = 0;
        bool round = false;
        if (!from) {
            at = forward ? k : count - 1 - k;
        } else if (forward) {
            at = (*from + 1 + k) % count;
            round = *from + 1 + k >= count;
        } else {
            round = k >= *from;
            at = (*from + count - 1 - k) % count;
        }
        if (k + 1 == count && from) break;  // the line searched from comes last
        if (holds(at)) {
            if (wrapped) *wrapped = round;
            return at;
        }
    }
    if (from && *from < count && holds(*from)) {
        if (wrapped) *wrapped = true;
        return *from;
    }
    return std::nullopt;
}

std::optional<size_t> LiveViewModel::SearchFrom(bool chosen, size_t first, size_t last, size_t top,
                                                bool forward) const {
    if (chosen) return forward ? last : first;
    if (forward && top > 0) return top - 1;
    if (!forward && top + 1 < LineCount()) return top + 1;
    return std::nullopt;
}

std::vector<size_t> LiveViewModel::Matches(size_t line, const std::string& needle) const {
    std::vector<size_t> out;
    const std::string text = Line(line);
    for (size_t at = FindFolded(text, needle, m_times ? kTimeColumn : 0); at != std::string::npos;
         at = FindFolded(text, needle, at + needle.size()))
        out.push_back(at);
    return out;
}

uint64_t LiveViewModel::LineStart(size_t index) const {
    if (m_mode == LiveViewMode::Hex) return (m_first / kBytesPerHexLine + index) * kBytesPerHexLine;
    return index < m_textLines.size() ? m_first + m_textLines[index].first : m_next;
}

size_t LiveViewModel::LineOf(uint64_t seq) const {
    const size_t count = LineCount();
    if (count == 0 || seq <= m_first) return 0;
    if (seq >= m_next) return count - 1;
    if (m_mode == LiveViewMode::Hex)
        return static_cast<size_t>(seq / kBytesPerHexLine - m_first / kBytesPerHexLine);
    const size_t at = static_cast<size_t>(seq - m_first);
    // The last line that begins at or before the byte.
    const auto after = std::upper_bound(
        m_textLines.begin(), m_textLines.end(), at,
        [](size_t value, const std::pair<size_t, size_t>& line) { return value < line.first; });
    return after == m_textLines.begin() ? 0 : static_cast<size_t>(after - m_textLines.begin()) - 1;
}

std::string LiveViewModel::CopyLines(size_t first, size_t last, const char* lineEnd) const {
    const size_t count = LineCount();
    std::string out;
    if (count == 0 || first >= count) return out;
    last = std::min(last, count - 1);
    for (size_t i = first; i <= last; ++i) out += Line(i) + lineEnd;
    return out;
}

std::string LiveViewModel::Text(const char* lineEnd) const {
    const size_t count = LineCount();
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i) out += lineEnd;
        out += Line(i);
    }
    return out;
}

std::string LiveViewModel::StateText() const {
    if (!m_source) return "No port shown";
    std::string text = m_portName + (m_mode == LiveViewMode::Hex ? ", hex" : ", text");
    if (m_fromLog) {
        const size_t slash = m_logFile.find_last_of("/\\");
        return text + ": from the log, " +
               (slash == std::string::npos ? m_logFile : m_logFile.substr(slash + 1)) +
               (m_paused ? ", view paused" : "") + "; End returns to the newest bytes";
    }
    if (m_paused) text += ": view paused, logging goes on";
    if (m_hold) {
        text += m_paused ? "; scrolled back" : ": scrolled back";
        if (const uint64_t behind = Behind(); behind > 0)
            text += ", " + GroupedDigits(behind) + " bytes behind the newest";
    }
    return text;
}

// Paging into the log.

namespace {

std::optional<uint64_t> FileSize(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(Utf8Path(path), ec);
    if (ec) return std::nullopt;
    return static_cast<uint64_t>(size);
}

// The bytes [from, to) of `path`, opened and closed again: the view holds no
// file that a rotation renames or the history limit deletes. Fewer at its end.
bool ReadPiece(const std::string& path, uint64_t from, uint64_t to, std::vector<uint8_t>& out) {
    out.clear();
    // A pipe or a terminal as the log holds nothing to page back into, and
    // opening one could wait for ever.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(Utf8Path(path), ec)) return false;
    std::FILE* f = OpenUtf8File(path, "rb");
    if (!f) return false;
    bool ok = true;
    if (to > from) {
        out.resize(static_cast<size_t>(to - from));
#ifdef _WIN32
        ok = _fseeki64(f, static_cast<int64_t>(from), SEEK_SET) == 0;
#else
        ok = fseeko(f, static_cast<off_t>(from), SEEK_SET) == 0;
#endif
        const size_t n = ok ? std::fread(out.data(), 1, out.size(), f) : 0;
        ok = ok && !std::ferror(f);
        out.resize(n);
    }
    std::fclose(f);
    return ok;
}

std::vector<std::string> LogAndParts(const std::string& log) {
    std::vector<std::string> files = ListParts(log);
    files.push_back(log);
    return files;
}

// The bytes the view compares with the file to see that it is still the same.
constexpr size_t kCompared = 256;

}  // namespace

void LiveViewModel::SetLogPath(std::string path) {
    if (path == m_logPath) return;
    m_logPath = std::move(path);
}

std::string LiveViewModel::TakeNotice() {
    std::string notice;
    notice.swap(m_notice);
    return notice;
}

bool LiveViewModel::FindRingInLog(uint64_t& base, uint64_t& offset) {
    const Span* mapped = nullptr;
    for (const Span& sp : m_spans)
        if (sp.fileOffset >= 0 && sp.seq + (sp.count ? sp.count : m_next - sp.seq) > m_first) {
            mapped = &sp;
            break;
        }
    if (!mapped) return false;
    base = std::max(m_first, mapped->seq);
    offset = static_cast<uint64_t>(mapped->fileOffset) + (base - mapped->seq);
    const size_t at = static_cast<size_t>(base - m_first);
    const size_t n = std::min(kCompared, m_bytes.size() - at);
    // The live file first, then the parts, newest first: a rotation since
    // took the ring's start into a part, at the same offset.
    m_logFiles = LogAndParts(m_logPath);
    std::vector<uint8_t> piece;
    for (size_t i = m_logFiles.size(); i-- > 0;) {
        if (!ReadPiece(m_logFiles[i], offset, offset + n, piece) || piece.size() != n) continue;
        if (!std::equal(piece.begin(), piece.end(), m_bytes.begin() + static_cast<ptrdiff_t>(at)))
            continue;
        m_logAt = i;
        m_logFile = m_logFiles[i];
        return true;
    }
    return false;
}

bool LiveViewModel::LogStillHolds() {
    const size_t n = std::min(kCompared, m_bytes.size());
    std::vector<uint8_t> piece;
    const auto same = [&](const std::string& path) {
        const auto size = FileSize(path);
        if (!size || *size < m_next) return false;
        return ReadPiece(path, m_first, m_first + n, piece) && piece.size() == n &&
               std::equal(piece.begin(), piece.end(), m_bytes.begin());
    };
    if (same(m_logFile)) return true;
    // Only the live file moves: a rotation makes it the newest part. A part
    // that changed or went (the history limit) is gone, whatever another
    // part holds at that offset.
    if (m_logFile != m_logPath) return false;
    m_logFiles = LogAndParts(m_logPath);
    if (m_logFiles.size() < 2 || !same(m_logFiles[m_logFiles.size() - 2])) return false;
    m_logAt = m_logFiles.size() - 2;
    m_logFile = m_logFiles[m_logAt];
    m_logTimesFile.clear();
    return true;
}

// The parts as they are now: rotation adds one, the history limit takes the
// oldest, so the file's place among them moves.
void LiveViewModel::Relist() {
    m_logFiles = LogAndParts(m_logPath);
    const auto at = std::find(m_logFiles.begin(), m_logFiles.end(), m_logFile);
    m_logAt = at == m_logFiles.end() ? m_logFiles.size() - 1 : size_t(at - m_logFiles.begin());
}

void LiveViewModel::TimesFromLog() {
    m_spans.clear();
    if (m_logTimesFile != m_logFile || !m_logTimes.IsOpen()) {
        m_logTimesFile = m_logFile;
        const std::string why = m_logTimes.Open(m_logFile);
        if (!why.empty()) {
            if (!m_saidNoIndex) m_notice = why + ": the log's bytes are shown without times";
            m_saidNoIndex = true;
            return;
        }
    }
    for (const ByteTimes::Stretch& st : m_logTimes.Stretches(m_first, m_next))
        m_spans.push_back({st.offset, st.count, st.first, st.end, st.micros, -1});
#ifdef _WIN32
    // Windows refuses to rename a file that is open: a rotation must not wait
    // for the view.
    m_logTimes.Close();
#endif
}

void LiveViewModel::Show(uint64_t from, std::vector<uint8_t>&& bytes) {
    m_bytes = std::move(bytes);
    m_first = from;
    m_next = from + m_bytes.size();
    m_hold = m_first;
    TimesFromLog();
    SplitText();
}

void LiveViewModel::LeaveLog(std::string why) {
    m_notice = std::move(why);
    BackToRing();
}

void LiveViewModel::BackToRing() {
    const bool was = m_fromLog;
    m_fromLog = false;
    m_hold.reset();
    if (!was || !m_source) return;
    m_bytes.clear();
    m_spans.clear();
    m_textLines.clear();
    m_first = m_next = 0;
    std::vector<uint8_t> fresh;
    std::vector<RecentBytes::Stamp> stamps;
    const uint64_t from = m_source->CopySince(0, fresh, &stamps);
    Take(from, fresh);
    TakeStamps(stamps);
}

LiveViewModel::Paged LiveViewModel::PageBack(uint64_t topSeq) {
    m_keptSeq = topSeq;
    if (m_logPath.empty() || !m_source) return Paged::Unavailable;
    std::vector<uint8_t> piece;
    if (!m_fromLog) {
        uint64_t base = 0, offset = 0, end = 0;
        if (m_bytes.empty()) {
            // Nothing in the ring: the log's end is where the view begins.
            m_logFiles = LogAndParts(m_logPath);
            m_logAt = m_logFiles.size() - 1;
            m_logFile = m_logFiles.back();
            offset = end = FileSize(m_logFile).value_or(0);
            m_keptSeq = offset;
        } else if (FindRingInLog(base, offset)) {
            end = offset +
                  std::min<uint64_t>(m_next - base, FileSize(m_logFile).value_or(0) - offset);
            m_keptSeq = topSeq >= base ? offset + (topSeq - base) : offset;
        } else {
            m_notice = "the log no longer holds the bytes before the view";
            return Paged::Unavailable;
        }
        const uint64_t from = offset > kPage ? offset - kPage : 0;
        if (!ReadPiece(m_logFile, from, end, piece)) {
            m_notice = "cannot read " + m_logFile;
            return Paged::Unavailable;
        }
        m_fromLog = true;
        m_logTimesFile.clear();  // the index is read afresh, as it is now
        Show(from, std::move(piece));
        if (m_bytes.empty()) return PageBack(m_keptSeq);  // an empty live file: its part
        return Paged::Added;
    }
    if (!LogStillHolds()) {
        LeaveLog(m_logFile + " changed under the view: back to the newest bytes");
        return Paged::Unavailable;
    }
    Relist();
    if (m_first == 0) {
        // On into the newest part before this file, from its end.
        if (m_logAt == 0) return Paged::AtStart;
        const std::string newer = m_logFile;
        --m_logAt;
        m_logFile = m_logFiles[m_logAt];
        const uint64_t size = FileSize(m_logFile).value_or(0);
        const uint64_t from = size > kPage ? size - kPage : 0;
        if (!ReadPiece(m_logFile, from, size, piece)) {
            LeaveLog(m_logFile + " went away under the view: back to the newest bytes");
            return Paged::Unavailable;
        }
        m_keptSeq = size;
        Show(from, std::move(piece));
        return Paged::Added;
    }
    // A page before the window, the far end trimmed to keep it bounded.
    const uint64_t from = m_first > kPage ? m_first - kPage : 0;
    if (!ReadPiece(m_logFile, from, m_first, piece)) {
        LeaveLog(m_logFile + " went away under the view: back to the newest bytes");
        return Paged::Unavailable;
    }
    const uint64_t to = std::min<uint64_t>(m_next, from + kHistoryWindow);
    piece.insert(piece.end(), m_bytes.begin(),
                 m_bytes.begin() + static_cast<ptrdiff_t>(to - m_first));
    Show(from, std::move(piece));
    return Paged::Added;
}

LiveViewModel::Paged LiveViewModel::Page(More more, uint64_t topSeq, bool& reset) {
    const bool wasFromLog = m_fromLog;
    Paged paged = Paged::Ring;
    switch (more) {
        case More::Back:
            paged = PageBack(topSeq);
            break;
        case More::Forward:
            paged = PageForward(topSeq);
            break;
        case More::Newest:
            BackToRing();
            break;
    }
    reset = paged == Paged::Ring || (paged == Paged::Unavailable && wasFromLog);
    return paged;
}

LiveViewModel::Paged LiveViewModel::PageForward(uint64_t topSeq) {
    m_keptSeq = topSeq;
    if (!m_fromLog) return Paged::AtStart;
    if (!LogStillHolds()) {
        LeaveLog(m_logFile + " changed under the view: back to the newest bytes");
        return Paged::Unavailable;
    }
    Relist();
    std::vector<uint8_t> piece;
    const uint64_t size = FileSize(m_logFile).value_or(0);
    if (m_next < size) {
        const uint64_t to = std::min<uint64_t>(size, m_next + kPage);
        if (!ReadPiece(m_logFile, m_next, to, piece)) {
            LeaveLog(m_logFile + " went away under the view: back to the newest bytes");
            return Paged::Unavailable;
        }
        const uint64_t end = m_next + piece.size();
        const uint64_t from = end - std::min<uint64_t>(end - m_first, kHistoryWindow);
        piece.insert(piece.begin(), m_bytes.begin() + static_cast<ptrdiff_t>(from - m_first),
                     m_bytes.end());
        Show(from, std::move(piece));
        return Paged::Added;
    }
    if (m_logAt + 1 < m_logFiles.size()) {
        ++m_logAt;
        m_logFile = m_logFiles[m_logAt];
        if (!ReadPiece(m_logFile, 0, std::min<uint64_t>(kPage, FileSize(m_logFile).value_or(0)),
                       piece)) {
            LeaveLog(m_logFile + " went away under the view: back to the newest bytes");
            return Paged::Unavailable;
        }
        m_keptSeq = 0;
        Show(0, std::move(piece));
        return Paged::Added;
    }
    BackToRing();
    return Paged::Ring;
}

std::string GroupedDigits(uint64_t value) {
    const std::string digits = std::to_string(value);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0) out += ' ';
        out += digits[i];
    }
    return out;
}

std::string RateText(uint64_t bytesPerSecond) {
    return GroupedDigits(bytesPerSecond) + " B/s";
}

uint64_t RoundRateAbove(uint64_t value) {
    if (value <= 1) return value;
    for (uint64_t power = 1; power <= std::numeric_limits<uint64_t>::max() / 10; power *= 10)
        for (const uint64_t step : {1u, 2u, 5u, 10u})
            if (power * step >= value) return power * step;
    return value;  // past every round rate a port can reach
}

RateScale ScaleOf(const RateSeconds& rates) {
    std::vector<uint64_t> busy;
    for (const uint64_t r : rates)
        if (r) busy.push_back(r);
    RateScale scale;
    if (busy.empty()) return scale;
    std::sort(busy.begin(), busy.end());
    scale.peak = busy.back();
    // The 90th percentile by the nearest rank: ceil(0.9 n), counted from 1.
    const size_t rank = (9 * busy.size() + 9) / 10;
    scale.top = RoundRateAbove(busy[rank - 1]);
    return scale;
}

int RateScale::BarHeight(uint64_t rate, int height) const {
    if (rate == 0 || top == 0 || height <= 0) return 0;
    if (rate >= top) return height;
    const int h = static_cast<int>(
        std::lround(static_cast<double>(rate) / static_cast<double>(top) * height));
    return std::clamp(h, 1, height);
}

std::string ScaleText(const RateScale& scale) {
    return scale.top ? RateText(scale.top) : std::string();
}

std::string PeakText(const RateScale& scale) {
    return scale.Clips() ? "peak " + RateText(scale.peak) : std::string();
}

ModemLines ModemLinesOf(bool available, uint32_t status) {
    ModemLines lines;
    if (!available) return lines;
    lines.available = true;
    lines.cts = status & MS_CTS_ON;
    lines.dsr = status & MS_DSR_ON;
    lines.dcd = status & MS_RLSD_ON;
    lines.ri = status & MS_RING_ON;
    return lines;
}

bool RefreshGate::OnData(Clock::time_point now) {
    if (now - m_last >= kInterval) return true;
    m_pending = true;
    return false;
}

void RefreshGate::Refreshed(Clock::time_point now) {
    m_last = now;
    m_pending = false;
}

LiveViewModel::Changes LiveViewModel::Take(const RecentBytes* source, const std::string& portName) {
    Changes changes;
    const std::string before = m_portName;
    const bool hadLines = LineCount() > 0;
    Follow(source, portName);
    changes.reset = m_portName != before;
    changes.lines = changes.reset || hadLines != (LineCount() > 0);
    if (Update()) changes.lines = true;
    return changes;
}

PortLook LookAt(LiveViewModel& model, PortLogger* logger,
                std::chrono::steady_clock::time_point now) {
    PortLook look;
    const RecentBytes* recent = logger ? &logger->Recent() : nullptr;
    if (logger) {
        model.SetLogPath(logger->OutputFilePath());
        model.SetCharacterMicros(CharacterMicros(LineSettingsText(logger->Line())).value_or(0));
    }
    look.changes = model.Take(recent, logger ? logger->PortName() : "");
    if (!recent) return look;
    look.rates = recent->RatePerSecond(now);
    uint32_t status = 0;
    look.modem = ModemLinesOf(logger->GetModemStatus(status), status);
    look.graphBusy =
        std::any_of(look.rates.begin(), look.rates.end(), [](uint64_t r) { return r != 0; }) ||
        recent->RatePerSecond(now + std::chrono::seconds(1)).back() != 0;
    return look;
}

bool LineChoice::Choose(const LiveViewModel& model, size_t count, size_t& anchor, size_t& cursor) {
    if (count == 0) return false;
    anchor = std::min(anchor, count - 1);
    cursor = std::min(cursor, count - 1);
    m_anchor = model.LineStart(anchor);
    m_cursor = model.LineStart(cursor);
    return true;
}

bool LineChoice::Range(const LiveViewModel& model, size_t count, size_t& first,
                       size_t& last) const {
    if (!Any() || count == 0) return false;
    // Lines that have left the ring are no longer chosen.
    if (std::max(m_anchor, m_cursor) < model.LineStart(0)) return false;
    const size_t a = model.LineOf(m_anchor), c = model.LineOf(m_cursor);
    first = std::min(a, c);
    last = std::max(a, c);
    return true;
}

std::chrono::milliseconds RefreshGate::Deferred(Clock::time_point now, bool graphBusy) const {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    if (m_pending)
        return std::max(milliseconds(0), duration_cast<milliseconds>(m_last + kInterval - now));
    if (graphBusy)
        return std::max(milliseconds(0), duration_cast<milliseconds>(m_last + kGraphStep - now));
    return milliseconds(-1);
}

std::optional<ViewRect> PlaceOnScreens(const ViewRect& place,
                                       const std::vector<ViewRect>& screens) {
    if (place.width < kMinViewWidth || place.height < kMinViewHeight) return std::nullopt;
    const auto overlap = [&](const ViewRect& s) {
        const int64_t w =
            std::min(place.left + place.width, s.left + s.width) - std::max(place.left, s.left);
        const int64_t h =
            std::min(place.top + place.height, s.top + s.height) - std::max(place.top, s.top);
        return w > 0 && h > 0 ? w * h : 0;
    };
    const ViewRect* best = nullptr;
    int64_t most = 0;
    for (const ViewRect& s : screens)
        if (const int64_t area = overlap(s); area > most) {
            most = area;
            best = &s;
        }
    if (!best || place.width > best->width || place.height > best->height) return std::nullopt;
    ViewRect on = place;
    on.left = std::clamp(place.left, best->left, best->left + best->width - place.width);
    on.top = std::clamp(place.top, best->top, best->top + best->height - place.height);
    return on;
}

namespace {

constexpr const char* kPlaceNames[4] = {"left", "top", "width", "height"};

}  // namespace

LiveViewState LoadLiveViewState() {
    LiveViewState state;
    RegistryFile store(UserStorePath(), kCurrentUser);
    auto key = store.OpenKey(kLiveViewKey);
    if (!key) return state;
    const uint32_t n = key->ValueCount();
    std::optional<int32_t> place[4];
    for (uint32_t i = 0; i < n; ++i) {
        char name[64];
        uint8_t data[16] = {};
        uint32_t nameChars = sizeof name - 1, dataBytes = sizeof data, type = 0;
        if (key->EnumValue(i, name, nameChars, type, data, dataBytes) != ERROR_SUCCESS) continue;
        if (type != REG_DWORD || dataBytes < 4) continue;
        const std::string_view v(name, nameChars);
        if (v == "open") state.open = data[0] != 0;
        if (v == "mode") state.mode = data[0] == 1 ? LiveViewMode::Text : LiveViewMode::Hex;
        if (v == "times") state.times = data[0] != 0;
        if (v == "utf8") state.utf8 = data[0] != 0;
        // A DWORD holds a signed number: a screen left of the first has negative places.
        const uint32_t number = uint32_t(data[0]) | uint32_t(data[1]) << 8 |
                                uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24;
        for (size_t k = 0; k < 4; ++k)
            if (v == kPlaceNames[k]) place[k] = static_cast<int32_t>(number);
    }
    if (place[0] && place[1] && place[2] && place[3])
        state.place = ViewRect{*place[0], *place[1], *place[2], *place[3]};
    return state;
}

void SaveLiveViewState(const LiveViewState& state) {
    RegistryFile store(UserStorePath(), kCurrentUser);
    auto key = store.CreateKey(kLiveViewKey);
    if (!key) return;
    const auto dword = [&](const char* name, int32_t value) {
        const uint32_t v = static_cast<uint32_t>(value);
        const uint8_t bytes[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        key->SetValue(name, REG_DWORD, bytes, 4);
    };
    dword("open", state.open ? 1 : 0);
    dword("mode", state.mode == LiveViewMode::Text ? 1 : 0);
    dword("times", state.times ? 1 : 0);
    dword("utf8", state.utf8 ? 1 : 0);
    if (state.place) {
        const ViewRect& p = *state.place;
        const int32_t values[4] = {p.left, p.top, p.width, p.height};
        for (size_t k = 0; k < 4; ++k) dword(kPlaceNames[k], values[k]);
    }
    key->Close();
}

}  // namespace tarnwell
