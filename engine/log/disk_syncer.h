#pragma once
// DiskSyncer: one thread for the whole process that puts the loggers' files on
// the disk within each one's sync interval, so that no worker ever waits for
// the disk and its journal while data flows.
//
// A logger attaches its files (the log and, where it keeps one, its index) and
// marks them after every write with the moment their oldest new bytes must be
// on the disk. A mark is a short lock and a comparison; it wakes the thread
// only when it brings its next deadline forward. The thread sleeps until the
// earliest deadline, then asks the system once per file system for everything
// of it (syncfs on Linux, which covers every dirty file there, so any number of
// ports on one disk cost one call per interval), or per file where the system
// has no such call (FlushFileBuffers on Windows). Nothing dirty: no wake-up.
//
// Lifetimes: the syncer works on duplicates of the caller's handles, closed by
// Detach, which waits for a sync that is using them. A caller detaches before
// it closes or replaces its files, so no sync outlives them and no lock or
// share mode is held a moment longer than the caller holds it.
//
// A sync that fails is tried again file by file, so the failure is pinned to
// its file: the log's is not reported (as a log sync has never been), the
// index's is handed to the caller through TakeIndexFailure, for its worker.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarnwell {

class DiskSyncer {
public:
    using Clock = std::chrono::steady_clock;

    class Target {
    public:
        // The log's size at the last mark that a sync has covered.
        int64_t DurableSize() const { return m_durable.load(); }
        // Why the index could not be put on the disk, once per failure.
        std::optional<std::string> TakeIndexFailure();

    private:
        friend class DiskSyncer;
        // Held while a sync uses the handles; Detach closes them under it.
        std::mutex m_handlesMutex;
        intptr_t m_log = -1;
        intptr_t m_index = -1;
        uint64_t m_volume = 0;
        std::string m_indexFailure;  // behind m_handlesMutex
        std::atomic<bool> m_indexFailed{false};
        std::atomic<int64_t> m_durable{0};
        // Behind the syncer's mutex.
        std::optional<Clock::time_point> m_due;
        int64_t m_marked = 0;
    };

    // The process's syncer; its thread runs from an attach to the last detach.
    static DiskSyncer& Process();

    DiskSyncer() = default;
    ~DiskSyncer();
    DiskSyncer(const DiskSyncer&) = delete;
    DiskSyncer& operator=(const DiskSyncer&) = delete;

    // Takes duplicates of the handles (a descriptor, or a HANDLE's value; -1
    // for an index that is not kept). Null when they cannot be duplicated
    // (no descriptor left): the caller then syncs by itself.
    std::shared_ptr<Target> Attach(intptr_t log, intptr_t index);
    // Stops syncing the target and closes its duplicates, after a sync that
    // is using them; the target is left as null.
    void Detach(std::shared_ptr<Target>& target);
    // The target's files hold new bytes, the log `size` bytes in all, that
    // must be on the disk by `due`.
    void Mark(Target& target, Clock::time_point due, int64_t size);

private:
    struct Taken {
        std::shared_ptr<Target> target;
        int64_t size;
    };
    void Run(uint64_t generation);
    std::vector<Taken> TakeDue(Clock::time_point now);
    static void SyncEach(const std::vector<Taken>& group);

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<std::shared_ptr<Target>> m_targets;
    // When the thread wakes next by itself: a mark due earlier wakes it.
    Clock::time_point m_wakeAt = Clock::time_point::max();
    // The thread serves while the generation it was started with lasts.
    uint64_t m_generation = 0;
    std::thread m_thread;
};

// The system's calls, one file per platform. Errors are the system's codes
// (errno, GetLastError); 0 is success.
namespace disk_sync {
// One sync of a file system puts every file of it on the disk (syncfs).
extern const bool kWholeVolume;
// A duplicate of a handle, or -1.
intptr_t Duplicate(intptr_t handle);
void Release(intptr_t handle);
// The file system a file lies on; the same number for every file of it.
uint64_t VolumeOf(intptr_t handle);
int SyncVolume(intptr_t anyFileOfIt);
int SyncFile(intptr_t handle);
std::string ErrorText(int error);
// Names the calling thread where the system shows thread names (top -H).
void NameThisThread();
}  // namespace disk_sync

}  // namespace tarnwell
