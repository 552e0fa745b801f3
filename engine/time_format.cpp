#include "time_format.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace tarnwell {
namespace {

template <typename T>
bool ParseNumber(std::string_view text, T& value) {
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

UtcMicros UtcNow() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

std::string FormatUtc(UtcMicros t) {
    using namespace std::chrono;
    const sys_time<microseconds> time{microseconds(t)};
    const sys_days day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{time - day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%06lldZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()),
                  static_cast<long long>(clock.subseconds().count()));
    return text;
}

std::string FormatLocal(UtcMicros t, LocalPrecision precision) {
    // Toward the past, so that a moment before 1970 keeps its fraction.
    const auto floorDiv = [](int64_t a, int64_t b) { return a / b - (a % b < 0 ? 1 : 0); };
    const std::time_t seconds = static_cast<std::time_t>(floorDiv(t, 1'000'000));
    const bool micros = precision == LocalPrecision::Micros;
    const int64_t fraction =
        micros ? t - int64_t(seconds) * 1'000'000 : floorDiv(t, 1000) - int64_t(seconds) * 1000;
    std::tm local{};
    long offset = 0;  // seconds east of UTC
#ifdef _WIN32
    bool known = localtime_s(&local, &seconds) == 0;
    if (known) {
        std::tm copy = local;
        const std::time_t asUtc = _mkgmtime(&copy);
        known = asUtc != static_cast<std::time_t>(-1);
        offset = static_cast<long>(asUtc - seconds);
    }
#else
    // localtime_r reads the zone once, under the C library's own lock.
    const bool known = ::localtime_r(&seconds, &local) != nullptr;
    offset = local.tm_gmtoff;
#endif
    if (!known) {
        // Beyond what the zone's rules reach: the same moment in UTC, which
        // the offset says.
        offset = 0;
        using namespace std::chrono;
        const sys_seconds time{std::chrono::seconds(seconds)};
        const sys_days day = floor<days>(time);
        const year_month_day date{day};
        const hh_mm_ss clock{time - day};
        local.tm_year = static_cast<int>(date.year()) - 1900;
        local.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
        local.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
        local.tm_hour = static_cast<int>(clock.hours().count());
        local.tm_min = static_cast<int>(clock.minutes().count());
        local.tm_sec = static_cast<int>(clock.seconds().count());
    }
    // Old local mean times are off by seconds too; the stamp shows minutes.
    const long minutes = (offset < 0 ? -offset + 30 : offset + 30) / 60;
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%0*d%c%02ld:%02ld",
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec, micros ? 6 : 3, static_cast<int>(fraction),
                  offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return text;
}

std::optional<UtcMicros> ParseUtc(std::string_view s) {
    // Exactly the form FormatUtc writes: 2024-05-01T14:03:12.104233Z
    if (s.size() != 27 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
        s[16] != ':' || s[19] != '.' || s[26] != 'Z')
        return std::nullopt;
    int y = 0;
    unsigned mo = 0, d = 0, h = 0, mi = 0, se = 0;
    int64_t us = 0;
    if (!ParseNumber(s.substr(0, 4), y) || !ParseNumber(s.substr(5, 2), mo) ||
        !ParseNumber(s.substr(8, 2), d) || !ParseNumber(s.substr(11, 2), h) ||
        !ParseNumber(s.substr(14, 2), mi) || !ParseNumber(s.substr(17, 2), se) ||
        !ParseNumber(s.substr(20, 6), us))
        return std::nullopt;
    using namespace std::chrono;
    const year_month_day date{year(y), month(mo), day(d)};
    if (!date.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
    const auto t = sys_days(date) + hours(h) + minutes(mi) + seconds(se) + microseconds(us);
    return duration_cast<microseconds>(t.time_since_epoch()).count();
}

}  // namespace tarnwell
