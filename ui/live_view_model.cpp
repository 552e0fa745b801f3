#include "live_view_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "comm_types.h"
#include "port_logger.h"
#include "registry.h"
#include "store_paths.h"
#include "visible_text.h"

namespace tarnwell {

void LiveViewModel::Follow(const RecentBytes* source, std::string portName) {
    if (source == m_source && portName == m_portName) return;
    m_source = source;
    m_portName = std::move(portName);
    m_bytes.clear();
    m_textLines.clear();
    m_first = m_next = 0;
    if (!m_source) return;
    std::vector<uint8_t> fresh;
    const uint64_t from = m_source->CopySince(0, fresh);
    Take(from, fresh);
}

bool LiveViewModel::Update() {
    if (m_paused || !m_source) return false;
    std::vector<uint8_t> fresh;
    const uint64_t from = m_source->CopySince(m_next, fresh);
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
    return true;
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
            // exactly the wrap's length ends at its own line end.
            m_textLines.emplace_back(begin, i);
            begin = i;
        }
    }
    if (begin < n) m_textLines.emplace_back(begin, n);
}

void LiveViewModel::SetPaused(bool paused) {
    m_paused = paused;
    if (!m_paused) Update();
}

void LiveViewModel::Clear() {
    m_bytes.clear();
    m_textLines.clear();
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

std::string LiveViewModel::HexLine(size_t index) const {
    const uint64_t lineStart = (m_first / kBytesPerHexLine + index) * kBytesPerHexLine;
    char head[24];
    std::snprintf(head, sizeof head, "%08llX  ", static_cast<unsigned long long>(lineStart));
    std::string out = head;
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

std::string LiveViewModel::Line(size_t index) const {
    if (index >= LineCount()) return {};
    if (m_mode == LiveViewMode::Hex) return HexLine(index);
    const auto [begin, end] = m_textLines[index];
    std::string out;
    out.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) AppendVisible(out, m_bytes[i]);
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
    if (m_paused) text += ": view paused, logging goes on";
    if (m_hold) {
        text += m_paused ? "; scrolled back" : ": scrolled back";
        if (const uint64_t behind = Behind(); behind > 0)
            text += ", " + GroupedDigits(behind) + " bytes behind the newest";
    }
    return text;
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
    if (state.place) {
        const ViewRect& p = *state.place;
        const int32_t values[4] = {p.left, p.top, p.width, p.height};
        for (size_t k = 0; k < 4; ++k) dword(kPlaceNames[k], values[k]);
    }
    key->Close();
}

}  // namespace tarnwell
