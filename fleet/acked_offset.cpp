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

namespace tarnwell {

std::string AckedOffsetFolder() {
    std::string base;
    if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x == '/')
        base = x;
    else if (const char* home = std::getenv("HOME"); home && *home)
        base = std::string(home) + "/.local/state";
    else
        base = ".local/state";
    return base + "/tarnwell-datalogger/mqtt";
}

std::string PublisherLockPath() {
    return AckedOffsetFolder() + ".lock";
}

// The file: "offset <N>\nlog <path>\n".
std::optional<AckedOffset> LoadAckedOffset(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!text.starts_with("offset ")) return std::nullopt;
    const size_t nl = text.find('\n');
    if (nl == std::string::npos || text.compare(nl + 1, 4, "log ") != 0 || text.back() != '\n')
        return std::nullopt;
    AckedOffset acked;
    const char* first = text.data() + 7;
    const auto [end, ec] = std::from_chars(first, text.data() + nl, acked.offset);
    if (ec != std::errc() || end != text.data() + nl) return std::nullopt;
    acked.log = text.substr(nl + 5, text.size() - nl - 6);
    return acked;
}

bool SaveAckedOffset(const std::string& file, const AckedOffset& acked) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
    const std::string temporary = file + ".new";
    const std::string text = "offset " + std::to_string(acked.offset) + "\nlog " + acked.log + "\n";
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
