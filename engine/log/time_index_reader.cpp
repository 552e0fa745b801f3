#include "time_index_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <utility>

#include "utf8_path.h"

namespace tarnwell {
namespace {

namespace fs = std::filesystem;

// A read takes this much of the file at a time.
constexpr size_t kChunk = size_t{64} * 1024;

int Seek(std::FILE* file, uint64_t position) {
#ifdef _WIN32
    return _fseeki64(file, static_cast<int64_t>(position), SEEK_SET);
#else
    return fseeko(file, static_cast<off_t>(position), SEEK_SET);
#endif
}

}  // namespace

TimeIndexReader::~TimeIndexReader() {
    Close();
}

std::string TimeIndexReader::Open(const std::string& indexPath) {
    Close();
    std::error_code ec;
    const fs::file_status status = fs::status(Utf8Path(indexPath), ec);
    if (ec || !fs::exists(status)) return "no time index " + indexPath;
    // Checked before the open: opening a named pipe would wait for a writer.
    if (fs::is_directory(status)) return indexPath + " is a folder, not a time index";
    if (!fs::is_regular_file(status)) return indexPath + " is not a regular file, not a time index";
    m_file = OpenUtf8File(indexPath, "rb");
    if (!m_file) return "cannot read " + indexPath + ": " + std::generic_category().message(errno);
    Rewind();
    return {};
}

void TimeIndexReader::Close() {
    if (m_file) std::fclose(m_file);
    m_file = nullptr;
    m_buffer.clear();
    m_at = 0;
}

void TimeIndexReader::Rewind(uint64_t position) {
    if (position == 0) {
        // The file may have been written anew (emptied with its log).
        m_cuts.clear();
        m_firstLine = true;
        m_hasHeader = false;
        m_skipped = 0;
        m_countedThrough = 0;
        m_recordsBeforeRun = 0;
    }
    Reposition(position);
}

void TimeIndexReader::Reposition(uint64_t position) {
    m_nextCut = 0;
    m_buffer.clear();
    m_at = 0;
    m_bufferAt = position;
    m_recordAt = position;
    if (m_file) {
        std::clearerr(m_file);
        Seek(m_file, position);
    }
}

bool TimeIndexReader::Fill() {
    if (!m_file) return false;
    // What was read is dropped; a line not yet whole stays at the front.
    m_buffer.erase(0, m_at);
    m_bufferAt += m_at;
    m_at = 0;
    const size_t had = m_buffer.size();
    m_buffer.resize(had + kChunk);
    // A FILE that met its end keeps saying so until told otherwise, and the
    // writer may have added to the file since.
    std::clearerr(m_file);
    const size_t n = std::fread(m_buffer.data() + had, 1, kChunk, m_file);
    m_buffer.resize(had + n);
    if (n == 0 && std::ferror(m_file))
        m_readError = std::generic_category().message(errno ? errno : EIO);
    return n > 0;
}

std::optional<TimeRecord> TimeIndexReader::Next() {
    for (;;) {
        auto r = NextLine();
        if (!r) return r;
        while (m_nextCut < m_cuts.size() && m_cuts[m_nextCut].position <= m_recordAt) ++m_nextCut;
        if (m_nextCut == m_cuts.size() || r->kind != TimeRecordKind::Data) return r;
        const uint64_t keep = m_cuts[m_nextCut].keep;
        if (r->offset >= keep) continue;
        if (r->End() > keep) {
            // The bytes left came first: their share of the read's time.
            const uint64_t held = keep - r->offset;
            r->readEnd = r->time + static_cast<UtcMicros>(
                                       static_cast<double>(r->readEnd - r->time) *
                                       static_cast<double>(held) / static_cast<double>(r->count));
            r->count = held;
        }
        return r;
    }
}

uint64_t TimeIndexReader::FindCurrentRun(
    const std::function<void(const TimeRecord&, uint64_t position)>& seen) {
    m_cuts.clear();
    Rewind();
    std::vector<Cut> cuts;
    uint64_t end = 0;  // of the data before
    uint64_t records = 0, recordsBefore = 0;
    while (auto r = NextLine()) {
        if (seen) seen(*r, m_recordAt);
        ++records;
        if (r->kind == TimeRecordKind::Emptied) {
            if (r->offset == 0) recordsBefore = records - 1;
            cuts.push_back({m_recordAt, r->offset});
            end = r->offset;
        } else if (r->kind == TimeRecordKind::Data) {
            if (r->offset < end) {
                if (r->offset == 0) recordsBefore = records - 1;
                cuts.push_back({m_recordAt, r->offset});
            }
            end = r->End();
        }
    }
    // A record is cut by the fewest bytes any later emptying left; the
    // emptyings that leave more than a later one make no difference.
    uint64_t keep = UINT64_MAX;
    for (size_t i = cuts.size(); i-- > 0;)
        if (cuts[i].keep < keep) {
            keep = cuts[i].keep;
            m_cuts.push_back(cuts[i]);
        }
    std::reverse(m_cuts.begin(), m_cuts.end());
    const uint64_t start =
        !m_cuts.empty() && m_cuts.front().keep == 0 ? m_cuts.front().position : 0;
    m_recordsBeforeRun = start > 0 ? recordsBefore : 0;
    // The header and the lines that were no record stay known.
    Reposition(start);
    return start;
}

std::optional<TimeRecord> TimeIndexReader::NextLine() {
    for (;;) {
        const size_t newline = m_buffer.find('\n', m_at);
        if (newline == std::string::npos) {
            if (!Fill()) return std::nullopt;
            continue;
        }
        std::string_view line(m_buffer.data() + m_at, newline - m_at);
        const uint64_t lineAt = m_bufferAt + m_at;
        m_at = newline + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const bool first = std::exchange(m_firstLine, false);
        if (first && line == kTimeIndexHeader) {
            m_hasHeader = true;
            continue;
        }
        if (line.empty() || line.starts_with('#')) continue;  // a comment a user added
        if (auto record = ParseRecord(line)) {
            m_recordAt = lineAt;
            return record;
        }
        // Counted once, however often the line is read again.
        if (lineAt >= m_countedThrough) ++m_skipped;
        m_countedThrough = std::max(m_countedThrough, ReadThrough());
    }
}

}  // namespace tarnwell
