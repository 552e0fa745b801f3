#pragma once
// LogWriter: one log. It alone owns the live file, its time index beside it,
// the log's rotation, the sync marks it gives the process's syncer, the index
// record being coalesced and when that must reach its file, a reopen by name
// and a switch to another file. What happens to the stream goes into the
// index as records (a start and a stop, settings, a lost, awaited or returned
// port, a write that failed and the first one that worked again, a log
// emptied by a start or by another program).
//
// Threads. The owner (the thread that opens and closes the log) calls Open,
// BeginOnce, Close and Cancel. Between Open and Close one thread at a time
// holds the log, the writing thread (a port's worker, a collector's writer):
// it calls Write, Settle, Event, Sync, OnIdle and ApplyPending, and reads
// Path, IsRegular and LargestWholeWrite. The owner holds it before the
// writing thread exists and again once that has ended, for the stop record,
// the last sync and the close. Any thread may call Size, QueueEvent,
// RequestReopen, RequestSwitch, SwitchPending, SetRotation, Rotation and
// SetSyncInterval. The notices go to the sink on the thread whose call
// caused them.
//
// The start: Open takes the file for writing alone (a second writer of this
// or another copy of the program is refused and nothing changes), never
// emptying it, since the caller may yet give up (a port that refuses). The
// run then begins once, on whichever thread calls BeginOnce first, the owner
// right after the port opened or the writing thread before its first record,
// under a lock: the file is emptied when the options say so, the index
// opened (continued and repaired against the log, or emptied with it) and the
// start written. Neither a byte of this run is lost nor one of the last kept.
// Records that other threads cause meanwhile (a settings change) are queued
// with their time and offset and written by the holder before its next
// record, or by Close.
//
// Durability: while data flows the log's and the index's new bytes are on the
// disk within the sync interval of their read, and the writing thread never
// waits for the disk: after a write it marks its files for the process's
// syncer (disk_syncer.h) with that deadline, and the syncer's one thread puts
// them there. The index's record being coalesced is handed to its file in
// time for its deadline, or when the line goes quiet: IdleDeadline says when
// the writing thread must run OnIdle if nothing arrives (a read's time-out of
// quiet), so a quiet line wakes it once for that, a line that keeps sending
// never, and a quiet line with nothing held back not at all. Close, a
// rotation, a switch, a reopen and the interval 0 sync on the calling thread,
// at once; Sync does so on request (a port that went away).
//
// Rotation (log_rotation.h), a reopen and a switch happen between two blocks,
// on the writing thread, so a block is always whole in one file. A rotation
// closes the index, renames it with its log and begins both afresh (an index
// the folder refuses then, out of inodes, is said once and tried again before
// each block); a start that empties empties only the live file, the parts
// stay. A reopen (asked
// for by another thread after logrotate renamed the file) opens the same
// name again, made if need be. A switch opens the new file first (kept as it
// is, appended to), and only then ends the old one with its stop record and
// its sync: a file that cannot be opened, or that another writer holds,
// leaves the blocks going into the old one. A request that arrives while
// nothing is written (a quiet line) is made at the next block or when the
// owner of the writing thread calls ApplyPending (a port's worker from
// OnIdle, after its wait was woken).
//
// Failures never throw and never stop the writing: each comes out once as a
// notice (a failing stretch of writes is one notice, not one per block) and
// its end as another.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cfile.h"
#include "disk_syncer.h"
#include "log_rotation.h"
#include "sync_interval.h"
#include "time_index.h"

namespace tarnwell {

// What a log writer has to tell its user, in one shape.
struct LogNotice {
    enum class Kind {
        IndexFailed,      // the index is written no further until the next open; text: why
        IndexNote,        // the index was opened, and its user should hear of it once; text: what
        IndexRecovered,   // a new live file's index, missing, could be made after all
        WriteFailed,      // a block did not reach the log; text: the file layer's words
        WriteRecovered,   // the first block after a failing stretch is in
        Rotating,         // the live file, `size` bytes, is about to become the part `path`
        Rotated,          // it did: the live file starts afresh
        RotateFailed,     // text: why; blocks go on into the live file
        RotateRecovered,  // a rotation worked again
        SwitchFailed,     // text: why; blocks go on into the file as it was
        Switched,         // blocks go into `path` from now on
    };
    Kind kind = Kind::IndexFailed;
    std::string text{};
    // Switched, SwitchFailed: the file asked for; Rotating, Rotated: the part.
    std::string path{};
    // Rotating, Rotated: the bytes the part holds.
    int64_t size = 0;
    // IndexFailed, IndexNote: while the run began, before the caller has said it started.
    bool beginning = false;
};
using LogNoticeSink = std::function<void(const LogNotice&)>;

class LogWriter {
public:
    // Created when missing, never emptied by the open, one writer at a time.
    static constexpr unsigned kOpenFlags =
        CFile::modeCreate | CFile::modeNoTruncate | CFile::shareDenyWrite | CFile::modeWrite;

    struct Options {
        // Keep a time index beside a regular file.
        bool index = true;
        // Empty the file (and its index) as the run begins.
        bool empty = false;
        // The start record's text; none writes no start record.
        std::optional<std::string> startText;
    };

    LogWriter() = default;
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    void SetNoticeSink(LogNoticeSink sink) { m_sink = std::move(sink); }
    // The clock the writer's user stamps its blocks with (ClockNow), and so
    // the clock of the parts' names and of midnight, which come from those
    // stamps; set before Open. The system's unless a test gives its own.
    void SetRotationClock(RotationClock clock) { m_clock = std::move(clock); }
    // Any thread: that clock's time now.
    UtcMicros ClockNow() const;

    // Owner: takes `path` (see the header's start). False with `error` filled
    // when it cannot be opened; nothing is then changed.
    bool Open(const std::string& path, const Options& options, CFileException* error = nullptr);
    // Owner or holder: begins the run once (see the header's start). The
    // start record is stamped `at` when given (a block's first byte, read
    // before the holder got here), or now.
    void BeginOnce(std::optional<UtcMicros> at = std::nullopt);
    // Owner, the writing thread gone: the queued records, the stop record
    // when asked, the last sync and the close.
    void Close(bool stopRecord);
    // Holder, as its last act: what Close would write and sync, done on the
    // holder's thread, so that many logs that stop together reach the disk
    // together; Close then only closes.
    void End(bool stopRecord);
    // Owner: lets go of a file whose run never began (the port refused): the
    // file and its index are left as they were.
    void Cancel();
    bool IsOpen() const { return m_file.IsOpen(); }

    // Holder: the block goes at the file's end; `first` and `last` are when
    // its first and last bytes were read, `join` how it joins the index's
    // record. False when it did not reach the file (the notice says why).
    bool Write(const void* data, uint32_t count, UtcMicros first, UtcMicros last,
               BlockJoin join = BlockJoin::ByPause);
    // Holder: a block of several reads at once (their counts add up to
    // `count`), each with its own times in the index, in one write.
    bool Write(const void* data, uint32_t count, std::span<const BlockTimes> reads);
    // Holder, after each block or read that found nothing: keeps the index and
    // the disk within their bounds. `firstRead` is when the block's first
    // byte was read.
    void Settle(bool wrote, std::chrono::steady_clock::time_point firstRead);
    // Holder: an event at the log's end, now.
    void Event(TimeRecordKind kind, std::string_view text = {});
    // Holder, for a log whose bytes may come out of order (a collected
    // stream, gap_records.h): `count` bytes that have not arrived. The file
    // grows by a hole (zeros, no disk where holes are kept), rotated first if
    // due as for a block; the index gets a `missing` gap record and a data
    // record over the hole stamped `first` to `last`. False, with the notice
    // of a failed write, when the file cannot grow.
    bool Leave(uint64_t count, UtcMicros first, UtcMicros last);
    // Holder: bytes of a hole arrived: into the live file at `offset`, inside
    // what it holds, recorded as `filled` (with when the first was read and
    // the last read ended), never as a data record, so the index keeps its
    // records in the log's order. False as for Write, also when the range
    // lies past the end.
    bool WriteAt(uint64_t offset, const void* data, uint32_t count, UtcMicros first,
                 UtcMicros last);
    // Holder: an event at `offset` of the log (at most its end), now.
    void EventAt(uint64_t offset, TimeRecordKind kind, std::string_view text);
    // Holder: what the files hold is put on the disk now, if anything is new.
    void Sync();
    // Holder: when OnIdle must run if nothing arrives.
    std::optional<std::chrono::steady_clock::time_point> IdleDeadline() const {
        return m_idleDeadline;
    }
    // Holder: the deadline passed with nothing written: the record being
    // coalesced goes to its file, and a pending reopen or switch is made.
    void OnIdle();
    // Holder: a pending reopen or switch, now.
    void ApplyPending();

    // Any thread: the event is written by the holder before its next record.
    void QueueEvent(TimeRecordKind kind, std::string text);
    // Any thread: the file is closed and opened again by its name before the
    // next block.
    void RequestReopen() { m_reopenPending.store(true); }
    // Any thread: the blocks go into `path` from the next block on.
    void RequestSwitch(std::string path);
    // Any thread: a switch waits for the holder.
    bool SwitchPending() const { return m_switchPending.load(); }

    // Any thread: applied by the holder from its next block on.
    RotationPolicy Rotation() const;
    void SetRotation(const RotationPolicy& policy);
    // Any thread: milliseconds; kSyncOff for none.
    uint32_t SyncInterval() const { return m_syncMs.load(); }
    void SetSyncInterval(uint32_t ms) { m_syncMs.store(ms); }

    // Any thread: the file's size (what a regular file holds, what went into
    // a pipe or a terminal), counted in 64 bits.
    int64_t Size() const { return m_size.load(); }
    // Any thread: where the bytes of this run begin in the file they go into
    // now: its size when the run began, the switch was made, the file was
    // opened again by name, or 0 after a rotation. -1 while no run holds a
    // file. A reader of the log that sees the file change knows from it which
    // bytes of the new file are the run's.
    int64_t RunStart() const { return m_runStart.load(); }
    // Holder or owner.
    const std::string& Path() const { return m_file.GetFilePath(); }
    bool IsRegular() const { return m_file.IsRegular(); }
    uint32_t LargestWholeWrite() const { return m_file.LargestWholeWrite(); }
    // This run keeps an index.
    bool Indexed() const { return m_indexRun; }

private:
    void CountFile();
    void Notify(LogNotice notice);
    bool Repeats(LogNotice::Kind kind, const std::string& text) const;
    // A block that failed or worked, for the notices and records of a failing stretch.
    bool NoteWriteFailure(const CFileException& e, UtcMicros first);
    void NoteWriteWorked(int64_t at, UtcMicros first);
    void NoteIndexFailure(bool beginning = false);
    void WriteQueuedRecords();
    void ClearQueue();
    // Before a block of `count` bytes whose first arrived at `first`.
    void PrepareBlock(uint32_t count, UtcMicros first);
    void RotateFile();
    // A block or hole that reached the log while its index is missing.
    void NoteUnindexed(UtcMicros first, UtcMicros last);
    // The new live file's index, or its retry (see m_indexMissing).
    void OpenLiveIndex();
    // A start record's time: the block's first byte's, or now.
    UtcMicros StartStamp() const { return m_blockFirst.value_or(ClockNow()); }
    void ReopenFile();
    void SwitchFile(const std::string& path);
    // Ends the index (its stop record when asked) and puts the files on the disk.
    void EndFiles(bool stopRecord);
    void SyncNow();
    void MarkUnsynced(std::chrono::steady_clock::time_point due);
    void DetachSyncer();
    void TakeSyncFailure();

    CFile m_file;
    TimeIndexWriter m_index;
    std::atomic<int64_t> m_size{0};
    std::atomic<int64_t> m_runStart{-1};
    LogNoticeSink m_sink;
    std::atomic<uint32_t> m_syncMs{1000};

    // The run's beginning, done once by the owner or the holder.
    std::mutex m_beginMutex;
    std::atomic<bool> m_beginPending{false};
    bool m_emptyOnBegin = false;  // set before the holder exists
    bool m_indexRun = false;      // set before the holder exists
    std::optional<std::string> m_startText;

    std::mutex m_queueMutex;
    std::vector<TimeRecord> m_queued;
    std::atomic<bool> m_haveQueued{false};
    std::atomic<bool> m_indexFailureReported{false};

    // Holder only: the last notice given, so a failing stretch says so once;
    // an event of the holder's starts a new stretch.
    std::optional<LogNotice::Kind> m_lastKind;
    std::string m_lastText;
    bool m_writeFailing = false;
    bool m_rotateFailing = false;
    // Holder only: while a block is being written, when its first byte
    // arrived: a start record that a rotation, a reopen or a switch writes
    // before it is stamped no later.
    std::optional<UtcMicros> m_blockFirst;
    // Holder only: a rotation's new live file has no index yet (the folder
    // refused it, out of inodes): tried again before each block and at the
    // stop, with the start stamped when the live file began and one record
    // for the blocks written meanwhile.
    bool m_indexMissing = false;
    UtcMicros m_missingSince = 0;
    std::optional<TimeRecord> m_unindexed;
    // The holder ended the files; the owner's Close closes them.
    bool m_ended = false;

    // Holder only: the durability bookkeeping (see the header).
    bool m_unsynced = false;
    std::optional<std::chrono::steady_clock::time_point> m_idleDeadline;
    std::optional<std::chrono::steady_clock::time_point> m_recordSince;
    uint64_t m_linesSeen = 0;
    // The syncer's hold on the files; made at the first mark, dropped before
    // they close or change.
    std::shared_ptr<DiskSyncer::Target> m_syncTarget;

    mutable std::mutex m_requestMutex;
    RotationPolicy m_rotationPolicy;  // behind m_requestMutex
    std::atomic<bool> m_rotationChanged{false};
    std::string m_switchTo;  // behind m_requestMutex
    std::atomic<bool> m_switchPending{false};
    std::atomic<bool> m_reopenPending{false};
    LogRotation m_rotation;  // holder only
    RotationClock m_clock;   // set before Open; none: the system's
};

}  // namespace tarnwell
