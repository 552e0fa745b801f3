#include "acked_offset.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

#include "system_text.h"

namespace tarnwell {

std::string AckedOffsetFolder() {
    std::string base;
    if (std::string x = EnvironmentValue("XDG_STATE_HOME"); x.starts_with('/'))
        base = x;
    else if (std::string home = EnvironmentValue("HOME"); !home.empty())
        base = home + "/.local/state";
    else
        base = ".local/state";
    return base + "/tarnwell-datalogger/mqtt";
}

std::string PublisherLockPath() {
    return AckedOffsetFolder() + ".lock";
}

// The file: "offset <N>\n", then "base <N>\n" and "file <device>:<inode>\n"
// where known, and "log <path>\n" last, since a path may hold any byte but
// its own end. A file of the first format (offset and log only) reads as a
// stream that began in that log.
std::optional<AckedOffset> LoadAckedOffset(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!text.starts_with("offset ") || text.back() != '\n') return std::nullopt;
    const auto number = [](std::string_view digits, uint64_t& value) {
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        return ec == std::errc() && end == digits.data() + digits.size() && !digits.empty();
    };
    AckedOffset acked;
    bool haveOffset = false;
    for (size_t at = 0; at < text.size();) {
        const size_t nl = text.find('\n', at);
        const std::string_view line = std::string_view(text).substr(at, nl - at);
        if (line.starts_with("log ")) {
            acked.log = text.substr(at + 4, text.size() - at - 5);
            return haveOffset ? std::optional(acked) : std::nullopt;
        }
        const size_t space = line.find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        const std::string_view key = line.substr(0, space), value = line.substr(space + 1);
        if (key == "offset") {
            if (!number(value, acked.offset)) return std::nullopt;
            haveOffset = true;
        } else if (key == "base") {
            if (!number(value, acked.base)) return std::nullopt;
        } else if (key == "file") {
            const size_t colon = value.find(':');
            uint64_t device = 0, inode = 0;
            if (colon == std::string_view::npos || !number(value.substr(0, colon), device) ||
                !number(value.substr(colon + 1), inode))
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

bool SaveAckedOffset(const std::string& file, const AckedOffset& acked) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
    const std::string temporary = file + ".new";
    std::string text = "offset " + std::to_string(acked.offset) + "\n";
    if (acked.base != 0) text += "base " + std::to_string(acked.base) + "\n";
    if (acked.device && acked.inode)
        text += "file " + std::to_string(*acked.device) + ":" + std::to_string(*acked.inode) + "\n";
    text += "log " + acked.log + "\n";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // No fsync: losing the newest offset in a power cut only repeats messages.
    const bool ok = ::close(fd) == 0 && done == text.size();
    if (!ok || std::rename(temporary.c_str(), file.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace tarnwell
