#pragma once
// The stamp that starts the program's lines on standard error (FormatLocal):
// its pattern for a regex, and the moment it names.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace tarnwell::test {

// "2027-01-04T19:11:55.915-05:00"
inline const std::string kStampPattern = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)";

// Microseconds since 1970 in UTC: the local time less its offset.
inline std::optional<int64_t> StampUtc(const std::string& stamp) {
    int y, mo, d, h, mi, s, ms, oh, om;
    char sign;
    int used = 0;
    if (std::sscanf(stamp.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c%2d:%2d%n", &y, &mo, &d, &h, &mi,
                    &s, &ms, &sign, &oh, &om, &used) != 10 ||
        used != 29 || (sign != '+' && sign != '-'))
        return std::nullopt;
    using namespace std::chrono;
    const year_month_day date{year(y), month(unsigned(mo)), day(unsigned(d))};
    if (!date.ok()) return std::nullopt;
    const auto offset = (sign == '-' ? -1 : 1) * (hours(oh) + minutes(om));
    const auto local = sys_days(date) + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms);
    return duration_cast<microseconds>((local - offset).time_since_epoch()).count();
}

}  // namespace tarnwell::test
