#include "acked_offset.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "content_hash.h"
#include "read_at.h"
#include "topic_names.h"
#include "user_folders.h"

namespace tarnwell {
namespace {

// A slot: "acked <sequence> <length> <hash>\n" and the record, the text of
// the earlier format. The hash (FNV-1a, 64 bits) covers the sequence and the
// record, so a slot cut short by a crash or a full disk reads as no slot.
constexpr uint64_t kSlotSize = 8192;
constexpr std::string_view kSlotMark = "acked ";

bool Number(std::string_view digits, uint64_t& value, int base = 10) {
    const auto [end, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    return ec == std::errc() && end == digits.data() + digits.size() && !digits.empty();
}

// The record: "offset <N>\n", then "base <N>\n", "start <N>\n", "file
// <device>:<inode>\n" and "tail <length> <hash> <newest record>\n" where known, and "log
// <path>\n" last, since a path may hold any byte but
// its own end. A record of the first format (offset and log only) reads as a
// stream that began in that log.
std::optional<AckedOffset> ParseRecord(std::string_view text) {
    if (!text.starts_with("offset ") || text.back() != '\n') return std::nullopt;
    AckedOffset acked;
    bool haveOffset = false;
    for (size_t at = 0; at < text.size();) {
        const size_t nl = text.find('\n', at);
        const std::string_view line = text.substr(at, nl - at);
        if (line.starts_with("log ")) {
            acked.log = std::string(text.substr(at + 4, text.size() - at - 5));
            return haveOffset ? std::optional(acked) : std::nullopt;
        }
        const size_t space = line.find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        const std::string_view key = line.substr(0, space), value = line.substr(space + 1);
        if (key == "offset") {
            if (!Number(value, acked.offset)) return std::nullopt;
            haveOffset = true;
        } else if (key == "base") {
            if (!Number(value, acked.base)) return std::nullopt;
        } else if (key == "start") {
            if (!Number(value, acked.start)) return std::nullopt;
        } else if (key == "tail") {
            const size_t a = value.find(' '), b = value.rfind(' ');
            uint64_t length = 0, hash = 0, newest = 0;
            if (a == b || !Number(value.substr(0, a), length) ||
                !Number(value.substr(a + 1, b - a - 1), hash, 16) ||
                !Number(value.substr(b + 1), newest) || length > UINT32_MAX)
                return std::nullopt;
            acked.tail =
                ByteTail{static_cast<uint32_t>(length), hash, static_cast<UtcMicros>(newest)};
        } else if (key == "file") {
            const size_t colon = value.find(':');
            uint64_t device = 0, inode = 0;
            if (colon == std::string_view::npos || !Number(value.substr(0, colon), device) ||
                !Number(value.substr(colon + 1), inode))
                return std::nullopt;
            acked.device = device;
            acked.inode = inode;
        } else {
            return std::nullopt;
        }
        at = nl + 1;
    }
    return std::nullopt;
}

std::string RecordText(const AckedOffset& acked) {
    std::string text = "offset " + std::to_string(acked.offset) + "\n";
    if (acked.base != 0) text += "base " + std::to_string(acked.base) + "\n";
    if (acked.start != 0) text += "start " + std::to_string(acked.start) + "\n";
    if (acked.device && acked.inode)
        text += "file " + std::to_string(*acked.device) + ":" + std::to_string(*acked.inode) + "\n";
    if (acked.tail) {
        char hash[17];
        std::snprintf(hash, sizeof hash, "%016llx",
                      static_cast<unsigned long long>(acked.tail->hash));
        text += "tail " + std::to_string(acked.tail->length) + " " + hash + " " +
                std::to_string(std::max<UtcMicros>(acked.tail->newestRecord, 0)) + "\n";
    }
    return text + "log " + acked.log + "\n";
}

std::string SlotText(uint64_t sequence, const AckedOffset& acked) {
    const std::string record = RecordText(acked);
    char hash[17];
    std::snprintf(
        hash, sizeof hash, "%016llx",
        static_cast<unsigned long long>(ContentHash(std::to_string(sequence) + "\n" + record)));
    return std::string(kSlotMark) + std::to_string(sequence) + " " + std::to_string(record.size()) +
           " " + hash + "\n" + record;
}

struct Slot {
    uint64_t sequence = 0;
    AckedOffset acked;
};

std::optional<Slot> ParseSlot(std::string_view bytes) {
    if (!bytes.starts_with(kSlotMark)) return std::nullopt;
    const size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view header = bytes.substr(kSlotMark.size(), nl - kSlotMark.size());
    const size_t a = header.find(' '), b = header.rfind(' ');
    uint64_t sequence = 0, length = 0, hash = 0;
    if (a == b || !Number(header.substr(0, a), sequence) ||
        !Number(header.substr(a + 1, b - a - 1), length) || !Number(header.substr(b + 1), hash, 16))
        return std::nullopt;
    if (length > bytes.size() - nl - 1) return std::nullopt;
    const std::string_view record = bytes.substr(nl + 1, length);
    if (ContentHash(std::to_string(sequence) + "\n" + std::string(record)) != hash)
        return std::nullopt;
    auto acked = ParseRecord(record);
    if (!acked) return std::nullopt;
    return Slot{sequence, std::move(*acked)};
}

bool WriteAt(int fd, uint64_t offset, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n =
            ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The newest whole slot of an open file, and which it is; a file of the
// earlier format as slot 0.
std::optional<Slot> NewestSlot(int fd, int* which) {
    const std::string first = ReadAt(fd, 0, kSlotSize);
    if (first.starts_with("offset ")) {
        auto acked = ParseRecord(first);
        if (!acked) return std::nullopt;
        if (which) *which = 0;
        return Slot{0, std::move(*acked)};
    }
    std::optional<Slot> newest;
    const std::string second = ReadAt(fd, kSlotSize, kSlotSize);
    int slot = 0;
    for (const std::string* bytes : {&first, &second}) {
        if (auto s = ParseSlot(*bytes); s && (!newest || s->sequence > newest->sequence)) {
            newest = std::move(s);
            if (which) *which = slot;
        }
        ++slot;
    }
    return newest;
}

}  // namespace

std::string AckedOffsetFolder(std::string* why) {
    const std::string folder = UserFolder(UserFolderKind::State, why);
    return folder.empty() ? folder : folder + "/mqtt";
}

std::string PublisherLockPath(std::string* why) {
    const std::string folder = AckedOffsetFolder(why);
    return folder.empty() ? folder : folder + ".lock";
}

std::string PortStateFile(const std::string& folder, const std::string& port) {
    std::string name = EscapeTopicLevel(port);
    if (name.size() > kMaxTopicLevelBytes) {
        char hash[17];
        std::snprintf(hash, sizeof hash, "%016llx",
                      static_cast<unsigned long long>(ContentHash(port)));
        name = name.substr(0, kMaxTopicLevelBytes - 18) + "%~" + hash;
    }
    return folder + "/" + name;
}

std::optional<AckedOffset> LoadAckedOffset(const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    auto slot = NewestSlot(fd, nullptr);
    ::close(fd);
    if (!slot) return std::nullopt;
    return std::move(slot->acked);
}

bool SaveAckedOffset(const std::string& file, const AckedOffset& acked) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
    const std::string temporary = file + ".new";
    const std::string text = SlotText(1, acked);
    if (text.size() > kSlotSize) return false;
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // No fsync: losing the newest offset in a power cut only repeats messages.
    const bool written = WriteAt(fd, 0, text);
    const bool ok = ::close(fd) == 0 && written;
    if (!ok || std::rename(temporary.c_str(), file.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

AckedOffsetFile::~AckedOffsetFile() {
    if (m_fd >= 0) ::close(m_fd);
}

// A file in slots is written in place from now on; one of the earlier
// format, or none, is first written anew as one slot (beside it and renamed).
bool AckedOffsetFile::OpenForSlots() {
    int which = 0;
    const int fd = ::open(m_path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0) return false;
    const std::optional<Slot> newest = NewestSlot(fd, &which);
    if (!newest || newest->sequence == 0) {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    m_sequence = newest->sequence;
    m_newest = which;
    return true;
}

bool AckedOffsetFile::Save(const AckedOffset& acked) {
    if (m_path.empty()) return false;
    if (m_fd < 0 && !OpenForSlots()) {
        if (!SaveAckedOffset(m_path, acked)) return false;
        // Written; the next save goes into the other slot.
        OpenForSlots();
        return true;
    }
    const std::string text = SlotText(m_sequence + 1, acked);
    if (text.size() > kSlotSize) return false;
    const int slot = 1 - m_newest;
    if (!WriteAt(m_fd, static_cast<uint64_t>(slot) * kSlotSize, text)) return false;
    ++m_sequence;
    m_newest = slot;
    return true;
}

}  // namespace tarnwell
