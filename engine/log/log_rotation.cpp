#include "log_rotation.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "system_text.h"
#include "time_index.h"
#include "utf8_path.h"

#ifdef _WIN32
#include <windows.h>

#include "wide_text.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace tarnwell {
namespace {

namespace fs = std::filesystem;

std::tm LocalTime(std::time_t t) {
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    return tm;
}

// "-YYYYMMDD-HHMMSS": 16 characters after the stem.
constexpr size_t kStampChars = 16;

bool IsStamp(std::string_view s) {
    if (s.size() != kStampChars || s[0] != '-' || s[9] != '-') return false;
    for (size_t i = 1; i < s.size(); ++i)
        if (i != 9 && !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

std::string Stamp(const std::tm& tm) {
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "-%Y%m%d-%H%M%S", &tm);
    return stamp;
}

// The stamp one second after `stamp`, counted on the calendar alone: the
// name after a part's, whatever the zone did at that hour.
std::string NextStamp(std::string_view stamp) {
    const auto number = [&](size_t at, size_t digits) {
        int n = 0;
        for (size_t i = at; i < at + digits; ++i) n = n * 10 + (stamp[i] - '0');
        return n;
    };
    std::tm tm{};
    tm.tm_year = number(1, 4) - 1900;
    tm.tm_mon = number(5, 2) - 1;
    tm.tm_mday = number(7, 2);
    tm.tm_hour = number(10, 2);
    tm.tm_min = number(12, 2);
    tm.tm_sec = number(14, 2) + 1;
#ifdef _WIN32
    const std::time_t t = _mkgmtime(&tm);
    gmtime_s(&tm, &t);
#else
    const std::time_t t = ::timegm(&tm);
    gmtime_r(&t, &tm);
#endif
    return Stamp(tm);
}

// Renames without ever replacing a file that is there: a part is never lost
// to a name that happens to be taken. Empty on success, else why not.
std::string RenameNoReplace(const std::string& from, const std::string& to) {
    const std::string name = Utf8Text(Utf8Path(to).filename());
#ifdef _WIN32
    if (MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), 0)) return {};
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return name + " exists";
    if (error == ERROR_ACCESS_DENIED) return "cannot rename to " + name + ": access denied";
    if (error == ERROR_SHARING_VIOLATION)
        return "cannot rename to " + name + ": the file is in use";
    return "cannot rename to " + name + ": error " + std::to_string(error);
#else
    int rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without the flag: look first, the nearest it allows.
        std::error_code ec;
        if (fs::exists(Utf8Path(to), ec)) {
            errno = EEXIST;
        } else {
            rc = ::rename(from.c_str(), to.c_str());
        }
    }
    if (rc == 0) return {};
    const int err = errno;
    if (err == EEXIST) return name + " exists";
    return "cannot rename to " + name + ": " + ErrorText(err);
#endif
}

bool Exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(Utf8Path(path), ec);
}

// When the log's first byte arrived, by its time index: its first data
// record, or else its first record.
std::optional<SystemTime> FirstIndexedTime(const std::string& logPath) {
    std::ifstream in(Utf8Path(TimeIndexPath(logPath)), std::ios::binary);
    if (!in) return std::nullopt;
    std::string head(size_t{64} * 1024, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(in.gcount()));
    const TimeIndex index = ParseTimeIndex(head);
    if (index.records.empty()) return std::nullopt;
    const TimeRecord* first = &index.records.front();
    for (const TimeRecord& r : index.records)
        if (r.kind == TimeRecordKind::Data) {
            first = &r;
            break;
        }
    return SystemTime(std::chrono::microseconds(first->time));
}

// When the file was made, where the system keeps it; else its last change.
std::optional<SystemTime> MadeAt(const std::string& path) {
#ifdef _WIN32
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &data)) {
        // 100 ns steps since 1601.
        const uint64_t ticks = (uint64_t{data.ftCreationTime.dwHighDateTime} << 32) |
                               data.ftCreationTime.dwLowDateTime;
        constexpr uint64_t kTo1970 = 116444736000000000ull;
        if (ticks > kTo1970)
            return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
                std::chrono::microseconds((ticks - kTo1970) / 10)));
    }
#else
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &st) == 0 && (st.stx_mask & STATX_BTIME))
        return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
            std::chrono::seconds(st.stx_btime.tv_sec) +
            std::chrono::nanoseconds(st.stx_btime.tv_nsec)));
#endif
    std::error_code ec;
    const auto changed = fs::last_write_time(Utf8Path(path), ec);
    if (ec) return std::nullopt;
    return std::chrono::time_point_cast<SystemTime::duration>(
        std::chrono::file_clock::to_sys(changed));
}

}  // namespace

std::string PartPath(const std::string& logPath, SystemTime firstByte, const std::string& newest) {
    const fs::path log = Utf8Path(logPath);
    const std::string stem = Utf8Text(log.stem()), ext = Utf8Text(log.extension());
    std::string stamp = Stamp(LocalTime(std::chrono::system_clock::to_time_t(firstByte)));
    if (!newest.empty() && IsPartName(logPath, newest)) {
        // Stamps sort as times do: a part whose own would not come after the
        // newest part's takes the second after it.
        const std::string_view last = std::string_view(newest).substr(stem.size(), kStampChars);
        if (stamp <= last) stamp = NextStamp(last);
    }
    return Utf8Text(log.parent_path() / Utf8Path(stem + stamp + ext));
}

bool IsPartName(const std::string& logPath, const std::string& fileName) {
    const fs::path log = Utf8Path(logPath);
    const std::string stem = Utf8Text(log.stem());
    const std::string ext = Utf8Text(log.extension());
    if (fileName.size() != stem.size() + kStampChars + ext.size()) return false;
    return fileName.compare(0, stem.size(), stem) == 0 &&
           fileName.compare(fileName.size() - ext.size(), ext.size(), ext) == 0 &&
           IsStamp(std::string_view(fileName).substr(stem.size(), kStampChars));
}

std::vector<std::string> ListParts(const std::string& logPath) {
    std::vector<std::string> parts;
    fs::path folder = Utf8Path(logPath).parent_path();
    if (folder.empty()) folder = ".";
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = Utf8Text(it->path().filename());
        if (IsPartName(logPath, name) && it->is_regular_file(ec))
            parts.push_back(Utf8Text(it->path()));
    }
    std::sort(parts.begin(), parts.end());
    return parts;
}

size_t PruneParts(const std::string& logPath, uint32_t keepParts, uint64_t keepBytes) {
    if (keepParts == 0 && keepBytes == 0) return 0;
    const std::vector<std::string> parts = ListParts(logPath);
    const auto sizeOf = [](const std::string& path) -> uint64_t {
        std::error_code ec;
        const auto n = fs::file_size(Utf8Path(path), ec);
        return ec ? 0 : n;
    };
    std::vector<uint64_t> sizes;
    uint64_t total = 0;
    for (const std::string& p : parts) {
        sizes.push_back(sizeOf(p) + sizeOf(TimeIndexPath(p)));
        total += sizes.back();
    }
    size_t gone = 0;
    size_t left = parts.size();
    for (size_t i = 0; i < parts.size(); ++i) {
        const bool tooMany = keepParts != 0 && left > keepParts;
        const bool tooBig = keepBytes != 0 && total > keepBytes;
        if (!tooMany && !tooBig) break;
        std::error_code ec;
        fs::remove(Utf8Path(parts[i]), ec);
        if (ec) continue;  // still there: it still counts
        fs::remove(Utf8Path(TimeIndexPath(parts[i])), ec);
        --left;
        total -= sizes[i];
        ++gone;
    }
    return gone;
}

namespace {

// A local time as counts, as if the wall clock were UTC: the difference to the
// instant is the zone's offset at that instant.
int64_t WallDay(const std::tm& tm) {
    using namespace std::chrono;
    const sys_days d{year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                     day{static_cast<unsigned>(tm.tm_mday)}};
    return d.time_since_epoch().count();
}

int64_t WallSeconds(std::time_t t) {
    const std::tm tm = LocalTime(t);
    return WallDay(tm) * 86400 + int64_t{tm.tm_hour} * 3600 + int64_t{tm.tm_min} * 60 + tm.tm_sec;
}

}  // namespace

SystemTime NextLocalMidnight(SystemTime t) {
    // Only localtime_r, never mktime: mktime sets the time zone up again on
    // every call (tzset re-reads TZ and, when it is unset, frees and copies the
    // zone's name) while the other ports' workers convert times. glibc holds a
    // lock of its own around that, which ThreadSanitizer cannot see; the zone's
    // offset, read at the instants concerned, needs none of it.
    const std::time_t now = std::chrono::system_clock::to_time_t(t);
    const int64_t midnight = (WallDay(LocalTime(now)) + 1) * 86400;  // tomorrow 00:00 on the wall
    // Midnight at the offset of now, and at the offset in force then (summer
    // time began or ended before it): the one the clock really shows as 00:00.
    const auto at = [&](std::time_t offsetAt) {
        return static_cast<std::time_t>(midnight - (WallSeconds(offsetAt) - offsetAt));
    };
    const std::time_t a = at(now), b = at(a);
    std::optional<std::time_t> first;
    for (const std::time_t c : {a, b})
        if (c > now && WallSeconds(c) == midnight && (!first || c < *first)) first = c;
    if (!first) {
        // The clock jumps over midnight (summer time that begins at 00:00, a
        // zone that leaves out a day): the day begins with the jump, at the
        // first second that the clock shows as tomorrow.
        std::time_t before = std::max(now, std::min(a, b)), after = std::max(a, b);
        while (after - before > 1) {
            const std::time_t mid = before + (after - before) / 2;
            (WallSeconds(mid) >= midnight ? after : before) = mid;
        }
        first = after;
    }
    return std::chrono::system_clock::from_time_t(*first);
}

LogRotation::LogRotation() {
    // The time zone is set up once, on the thread that makes the loggers,
    // before any worker converts a time: localtime_r need not do it itself.
    [[maybe_unused]] static const bool zoneRead = [] {
#ifdef _WIN32
        _tzset();
#else
        tzset();
#endif
        return true;
    }();
}

void LogRotation::Opened(const std::string& logPath, int64_t size) {
    m_newest.reset();
    m_logPath = logPath;
    m_firstByte.reset();
    if (size <= 0) return;
    std::optional<SystemTime> first = FirstIndexedTime(logPath);
    if (!first) first = MadeAt(logPath);
    if (!first) return;  // stamped by the next block
    m_firstByte = std::chrono::time_point_cast<SystemTime::duration>(*first);
    m_midnight = NextLocalMidnight(*m_firstByte);
}

bool LogRotation::Due(int64_t size, uint32_t count, SystemTime first) const {
    if (!m_policy.Rotates() || size <= 0 || !m_firstByte) return false;
    // Never twice in one second: every part keeps a name of its own. A clock
    // set back is no reason to stop switching.
    using std::chrono::floor;
    using std::chrono::seconds;
    if (floor<seconds>(first) == floor<seconds>(*m_firstByte)) return false;
    // By the block's first byte: a block read across midnight began the day before.
    if (m_policy.daily && first >= m_midnight) return true;
    return m_policy.maxBytes != 0 && static_cast<uint64_t>(size) + count > m_policy.maxBytes;
}

void LogRotation::Wrote(int64_t at, SystemTime first) {
    // Also after another program emptied the file: what it holds now begins here.
    if (at > 0 && m_firstByte) return;
    m_firstByte = first;
    m_midnight = NextLocalMidnight(first);
}

std::string LogRotation::NextPartPath() {
    if (!m_newest) {
        const std::vector<std::string> parts = ListParts(m_logPath);
        m_newest = parts.empty() ? std::string() : Utf8Text(Utf8Path(parts.back()).filename());
    }
    return PartPath(m_logPath, m_firstByte.value_or(std::chrono::system_clock::now()), *m_newest);
}

std::string LogRotation::Switch(CFile& file, unsigned openFlags) {
    const std::string part = NextPartPath();
    const std::string index = TimeIndexPath(m_logPath);
    const std::string partIndex = TimeIndexPath(part);
    // Looked at first, so that a taken name costs no close and reopen.
    if (Exists(part)) return Utf8Text(Utf8Path(part).filename()) + " exists";
    const bool indexed = Exists(index);
    if (indexed && Exists(partIndex)) return Utf8Text(Utf8Path(partIndex).filename()) + " exists";

    // Closed before the rename: Windows renames no file that is open.
    file.Close();
    const auto reopen = [&] {
        CFileException ignored;
        file.Open(m_logPath, openFlags, &ignored);
    };
    std::string why = RenameNoReplace(m_logPath, part);
    if (!why.empty()) {
        reopen();
        return why;
    }
    if (indexed) {
        why = RenameNoReplace(index, partIndex);
        if (!why.empty()) {
            RenameNoReplace(part, m_logPath);
            reopen();
            return why;
        }
    }
    CFileException error;
    if (!file.Open(m_logPath, openFlags, &error)) {
        // The live name cannot be made again (the folder refuses new files):
        // the part goes back to being the live file.
        if (indexed) RenameNoReplace(partIndex, index);
        RenameNoReplace(part, m_logPath);
        reopen();
        return "cannot make " + Utf8Text(Utf8Path(m_logPath).filename()) +
               " again: " + error.ErrorMessage();
    }
    m_firstByte.reset();
    m_newest = Utf8Text(Utf8Path(part).filename());
    PruneParts(m_logPath, m_policy.keepParts, m_policy.keepBytes);
    return {};
}

std::optional<uint64_t> ParseSize(std::string_view text, uint64_t plainUnit) {
    std::string t(text);
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (t == "off") return 0;
    const size_t digits = t.find_first_not_of("0123456789");
    const size_t count = digits == std::string::npos ? t.size() : digits;
    if (count == 0 || count > 15) return std::nullopt;
    const std::string unit = t.substr(count);
    uint64_t scale = 0;
    if (unit.empty())
        scale = plainUnit;
    else if (unit == "b")
        scale = 1;
    else if (unit == "k" || unit == "kb" || unit == "kib")
        scale = uint64_t{1} << 10;
    else if (unit == "m" || unit == "mb" || unit == "mib")
        scale = uint64_t{1} << 20;
    else if (unit == "g" || unit == "gb" || unit == "gib")
        scale = uint64_t{1} << 30;
    else
        return std::nullopt;
    const uint64_t number = std::stoull(t.substr(0, count));
    if (scale != 0 && number > UINT64_MAX / scale) return std::nullopt;
    return number * scale;
}

}  // namespace tarnwell
