#pragma once
// When the program asks the system to put a file's data on the disk: every
// fdatasync since the last Reset, by the path of the file and the moment of
// the call. Page cache survives a killed process, so only this shows that the
// bytes would also survive a power cut.
//
// It wraps fdatasync at link time (-Wl,--wrap=fdatasync, which linking the
// tarnwell_sync_spy target adds), in the test programs that link it only.

#include <chrono>
#include <string>
#include <vector>

namespace tarnwell::test {

class SyncSpy {
public:
    using Clock = std::chrono::steady_clock;
    // The calls on the file at `path` (as its descriptor resolves), in order.
    static std::vector<Clock::time_point> Syncs(const std::string& path);
    static void Reset();
};

}  // namespace tarnwell::test
