#include "stream_map.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string_view>

#include "log_rotation.h"

namespace tarnwell {
namespace {

bool Number(std::string_view& text, uint64_t& value, char end) {
    const auto [stop, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || stop == text.data() || stop == text.data() + text.size() ||
        *stop != end)
        return false;
    text.remove_prefix(static_cast<size_t>(stop - text.data()) + 1);
    return true;
}

bool Counted(std::string_view& text, std::string& value, char end) {
    uint64_t length = 0;
    if (!Number(text, length, ':') || length >= text.size() || text[length] != end) return false;
    value = std::string(text.substr(0, length));
    text.remove_prefix(length + 1);
    return true;
}

// One line, its newline included; nothing for a torn or foreign one.
std::optional<StreamPlace> ParseLine(std::string_view line) {
    StreamPlace place;
    FileIdentity identity;
    if (!Number(line, place.base, ' ') || !Number(line, place.start, ' ') ||
        !Number(line, identity.device, ':') || !Number(line, identity.inode, ' ') ||
        !Counted(line, place.path, ' ') || !Counted(line, place.live, '\n') || !line.empty())
        return std::nullopt;
    place.identity = identity;
    return place;
}

std::string LineOf(const StreamPlace& p) {
    const FileIdentity id = p.identity.value_or(FileIdentity{});
    return std::to_string(p.base) + " " + std::to_string(p.start) + " " +
           std::to_string(id.device) + ":" + std::to_string(id.inode) + " " +
           std::to_string(p.path.size()) + ":" + p.path + " " + std::to_string(p.live.size()) +
           ":" + p.live + "\n";
}

// The name the stretch's file has now: the one it was found under, or a part
// of its live name.
std::optional<std::string> FindFile(const StreamPlace& place,
                                    std::map<std::string, std::vector<std::string>>& parts) {
    if (!place.identity) return std::nullopt;
    if (IdentityOf(place.path) == place.identity) return place.path;
    auto [it, added] = parts.try_emplace(place.LiveName());
    if (added) it->second = ListParts(place.LiveName());
    for (const std::string& part : it->second)
        if (IdentityOf(part) == place.identity) return part;
    return std::nullopt;
}

}  // namespace

StreamMap::StreamMap(std::string path) : m_path(std::move(path)) {
    Load();
}

void StreamMap::Load() {
    if (m_path.empty()) return;
    std::ifstream in(m_path, std::ios::binary);
    if (!in) return;
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    size_t skipped = 0;
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size() - 1;
        if (auto place = ParseLine(std::string_view(text).substr(at, nl + 1 - at)))
            m_entries.push_back(std::move(*place));
        else
            ++skipped;
        at = nl + 1;
    }
    // The front is gone once its files are: nothing is lost by forgetting it.
    std::map<std::string, std::vector<std::string>> parts;
    size_t gone = 0;
    while (gone + 1 < m_entries.size() && !FindFile(m_entries[gone], parts)) ++gone;
    if (m_entries.size() - gone > kMaxEntries) gone = m_entries.size() - kMaxEntries;
    m_entries.erase(m_entries.begin(), m_entries.begin() + long(gone));
    if (gone > 0 || skipped > 0) Rewrite();
}

// Beside the file, then renamed over it: a crash leaves the old map or the new.
void StreamMap::Rewrite() const {
    if (m_path.empty()) return;
    std::string text;
    for (const StreamPlace& p : m_entries) text += LineOf(p);
    const std::string temporary = m_path + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) {
            std::remove(temporary.c_str());
            return;
        }
    }
    if (std::rename(temporary.c_str(), m_path.c_str()) != 0) std::remove(temporary.c_str());
}

bool StreamMap::Known(const StreamPlace& place) const {
    for (const StreamPlace& p : m_entries)
        if (p.base == place.base && p.start == place.start && p.identity == place.identity)
            return true;
    return false;
}

void StreamMap::Add(const StreamPlace& place) {
    if (!place.identity || Known(place)) return;
    m_entries.push_back(place);
    if (m_entries.size() > kMaxEntries) {
        m_entries.erase(m_entries.begin());
        Rewrite();
        return;
    }
    if (m_path.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(m_path).parent_path(), ec);
    const int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string line = LineOf(place);
    // One write: a line is whole or, cut short by a crash, skipped.
    ssize_t n;
    do {
        n = ::write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    ::close(fd);
}

std::vector<StreamMap::Piece> StreamMap::Locate(uint64_t from, uint64_t to) const {
    std::vector<Piece> pieces;
    const auto add = [&pieces](Piece piece) {
        if (piece.from >= piece.to) return;
        if (piece.gone && !pieces.empty() && pieces.back().gone && pieces.back().to == piece.from)
            pieces.back().to = piece.to;
        else
            pieces.push_back(std::move(piece));
    };
    if (from >= to) return pieces;
    if (m_entries.empty() || from < m_entries.front().base)
        add({from, m_entries.empty() ? to : std::min(to, m_entries.front().base), true, {}});
    std::map<std::string, std::vector<std::string>> parts;
    for (size_t i = 0; i < m_entries.size(); ++i) {
        const StreamPlace& e = m_entries[i];
        const uint64_t end = i + 1 < m_entries.size() ? m_entries[i + 1].base : UINT64_MAX;
        Piece piece{std::max(from, e.base), std::min(to, end), true, {}};
        if (piece.from >= piece.to) continue;
        // The file entered the stream again at a place before this
        // stretch's end: it was emptied (or is another file) since.
        bool overwritten = false;
        for (size_t j = i + 1; j < m_entries.size() && !overwritten; ++j)
            overwritten = m_entries[j].identity == e.identity &&
                          m_entries[j].start < e.start + (end - e.base);
        if (!overwritten) {
            if (const auto name = FindFile(e, parts)) {
                piece.gone = false;
                piece.place = e;
                if (*name != e.path) {
                    piece.place.live = e.LiveName();
                    piece.place.path = *name;
                }
            }
        }
        add(std::move(piece));
    }
    return pieces;
}

}  // namespace tarnwell
