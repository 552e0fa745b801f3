#pragma once
// DiskSyncer: one thread for the whole process that puts the loggers' files on
// the disk within each one's sync interval, so that no worker ever waits for
// the disk and its journal while data flows.
//
// A logger attaches its files (the log and, where it keeps one, its index) and
// marks them after every write with the moment their oldest new bytes must be
// on the disk. A mark is a short lock and a comparison; one that brings the
// next deadline forward resets the thread's alarm (a timerfd, a waitable
// timer) without waking it, so the thread wakes only for a round. It rings a
// little before the earliest deadline (twice the last round's time), so the
// round has ended by then, and the round takes every dirty file along: ports
// whose deadlines fall apart still share their rounds. A round asks the system
// the cheapest way for the files it has (SyncMethod::Fewest): each file by
// itself (fdatasync) when there are few, else once per file system for all of
// it (syncfs on Linux, which covers every dirty file there, so any number of
// ports on one disk cost one call, but also writes out what other programs
// left there); Windows has only the first (FlushFileBuffers). Nothing dirty:
// no wake-up. The other methods are there to be measured against it.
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
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarnwell {

// How a round puts its files on the disk.
enum class SyncMethod {
    Fewest,           // each file when the round has few, else each file system once
    Volume,           // each file system once, every dirty file of it along
    EachFile,         // each file by itself, those due within a read of the earliest
    EachFileAligned,  // each file by itself, every dirty file at the earliest deadline
    RangeThenEach,    // as EachFileAligned, the writeback of all started first
};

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
    // For benchmarks: the method from the next round on.
    void SetMethod(SyncMethod method);

private:
    struct Taken {
        std::shared_ptr<Target> target;
        int64_t size;
    };
    void Run(uint64_t generation, intptr_t alarm);
    std::vector<Taken> TakeDue(Clock::time_point now, SyncMethod method);
    void SyncRound(std::vector<Taken>& taken, SyncMethod method);
    static void SyncEach(const std::vector<Taken>& group, bool startFirst = false);
    // The alarm set for `at` (none: disarmed), under the mutex.
    void SetAlarm(std::optional<Clock::time_point> at);

    std::mutex m_mutex;
    std::vector<std::shared_ptr<Target>> m_targets;
    // When the thread wakes next by itself: a mark due earlier sets the alarm sooner.
    Clock::time_point m_wakeAt = Clock::time_point::max();
    // The thread's alarm while it runs; -1 without one.
    intptr_t m_alarm = -1;
    // How long before a deadline a round begins.
    Clock::duration m_lead = std::chrono::milliseconds(20);
    SyncMethod m_method = SyncMethod::Fewest;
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
// Starts putting the file's data on the disk without waiting (sync_file_range);
// nothing where the system has no such call.
void StartWriteback(intptr_t handle);
// A timer the syncer's thread sleeps on, which any thread may set for another
// moment (or none) without waking it: -1 when there is none to be had.
intptr_t MakeAlarm();
void ReleaseAlarm(intptr_t alarm);
void SetAlarm(intptr_t alarm, std::optional<std::chrono::steady_clock::time_point> at);
// Until the alarm rings.
void WaitAlarm(intptr_t alarm);
std::string ErrorText(int error);
// Names the calling thread where the system shows thread names (top -H).
void NameThisThread();
}  // namespace disk_sync

}  // namespace tarnwell
