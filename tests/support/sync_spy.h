#pragma once
// When the program asks the system to put a file's data on the disk: every
// fdatasync since the last Reset, by the path of the file and the moment of
// the call, and every syncfs, by the file system it covers. Page cache
// survives a killed process, so only this shows that the bytes would also
// survive a power cut.
//
// It wraps fdatasync and syncfs at link time (-Wl,--wrap=..., which linking
// the tarnwell_sync_spy target adds), in the test programs that link it only.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tarnwell::test {

class SyncSpy {
public:
    using Clock = std::chrono::steady_clock;
    // The calls that put the file at `path` on the disk, in order: its own
    // (as its descriptor resolves) and those of its whole file system.
    static std::vector<Clock::time_point> Syncs(const std::string& path);
    // Every call of either kind, and the threads that made them.
    static size_t Calls();
    static size_t VolumeCalls();
    static std::vector<std::thread::id> Threads();
    // From now until Reset, a sync of the file at `path` fails with `error`,
    // as a disk that lost its writes reports it: fdatasync of that file and
    // syncfs of its file system alike.
    static void FailFor(const std::string& path, int error);
    static void Reset();
};

}  // namespace tarnwell::test
