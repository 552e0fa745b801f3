#pragma once
// PortLogger: the record of one serial port and the engine that logs it.
//
// Threads: the owner thread constructs, starts, stops and destroys the logger
// and writes its flags, file name and settings. The channel's worker runs
// OnReceive (read the port, write the file, count) and OnFailure. The counters
// and the shown flag are atomic; the status text is behind a mutex and handed
// out as a copy. The file is written only by the worker and closed only after
// the worker has ended (Stop closes the channel first) or by the worker itself.
// A device that goes away while logging leaves the file open: the logger says
// it waits, and when the same port comes back it logs on into the same file.
//
// The file: a start holds it for writing alone (a second logger of this or
// another copy is refused and changes nothing), takes the port, and only then
// empties it, when a start by the user with append off asks for that. Every
// other start keeps what the file holds. Blocks go at the file's end as it is
// then; "bytes in file" is the file's size, "bytes received" all that arrived.
//
// The time index (time_index.h) beside a regular file: its writer is used by
// one thread at a time. A start hands it over with the file: whichever of the
// owner thread (right after the port opened) or the worker (before its first
// record) runs BeginRunOnce opens it and writes the start, under a lock; from
// then on only the worker writes it, until Stop has reaped the worker and the
// owner thread writes the stop and closes it. Records that the owner thread
// causes meanwhile (a settings change) are queued with their time and offset
// and written by the worker before its next record, or by Stop.
//
// Durability: while data flows the log's and the index's new bytes are on the
// disk within the sync interval of their read, and no worker waits for the
// disk: after a write the worker marks its files for the process's syncer
// (disk_syncer.h) with that deadline, and the syncer's one thread puts them
// there. The index's record being coalesced is handed to its file in time for
// its deadline, or when the line goes quiet: the worker gives the channel a
// deadline for its wait (a read's time-out of quiet), so a quiet line wakes
// it once for that, a line that keeps sending never, and a quiet line with
// nothing held back not at all. A stop, a lost port, a rotation and the
// interval 0 sync on the logger's own thread, at once.
//
// Rotation (log_rotation.h) happens on the worker between two blocks, so a
// block is always whole in one part or in the live file, and the index is
// closed, renamed with its log and begun afresh with it. A start without
// append empties only the live file; the parts stay. A reopen asked for by
// another thread (a signal after logrotate renamed the file) is also done by
// the worker, before the next block: an idle port costs nothing for it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cfile.h"
#include "disk_syncer.h"
#include "log_rotation.h"
#include "port_owner.h"
#include "recent_bytes.h"
#include "serial_channel.h"
#include "sync_interval.h"
#include "time_index.h"

namespace tarnwell {

inline constexpr const char* kStatusReady = "Ready to start";
inline constexpr const char* kStatusUnableFile = "Unable open file";
inline constexpr const char* kStatusUnablePort = "Unable open port";
inline constexpr const char* kStatusStarted = "Logging started";
inline constexpr const char* kStatusStopped = "Logging stopped";
inline constexpr const char* kStatusPortLost = "Unable read port";
inline constexpr const char* kStatusWaiting = "Waiting for port";
inline constexpr const char* kStatusResumed = "Logging resumed";
inline constexpr const char* kStatusFileError = "File error";
// Followed by ": " and why; logging goes on into the live file.
inline constexpr const char* kStatusUnableRotate = "Unable rotate file";
inline constexpr const char* kStatusReservedName =
    "Unable open file: the name is reserved for a device";
// Followed by ": " and the reason; logging goes on without the index.
inline constexpr const char* kStatusIndexFailed = "Time index not written";

// The read time-outs the logger runs with: a read ends when its buffer is full
// or 300 ms after it was issued.
inline constexpr COMMTIMEOUTS kLoggerTimeouts{0, 0, 300, 0, 300};
// One read, one write and at most one WM_PORT_DATA per block. 64 KiB rather
// than the line discipline's 4 KiB: a port at full speed pays the per-block
// work once per 64 KiB, and a read at serial rates still ends at its time-out.
// Only the pages a read fills become resident.
inline constexpr uint32_t kBlockSize = 65536;
// While a flood goes on, the window is told of new counts at most this often.
inline constexpr std::chrono::milliseconds kFloodRefresh{40};

class PortLogger : public SerialChannel {
public:
    PortLogger(std::string portName, bool shown, PortOwner& owner, int32_t listIndex);
    // For a device of the caller's choosing (a wrapped one in tests).
    PortLogger(std::string portName, bool shown, PortOwner& owner, int32_t listIndex,
               std::unique_ptr<SerialDevice> device);
    ~PortLogger() override;

    // The user's start: 1 started, 0 not; the outcome is also posted as
    // WM_PORT_STATUS. Without append the file is emptied, once the port is
    // open. A start while the port logs, or while its stop is still waiting for
    // the worker, is refused and changes nothing: the worker may still write
    // the file. A refused start leaves the file as it was.
    int Start(const LineSettings& line);
    // Start with the stored line settings.
    int StartWithSettings();
    // StartWithSettings that keeps the file's contents whatever the append flag
    // says: for every start that the user did not make (a resume at launch, a
    // port that appears or comes back).
    int ResumeWithSettings();
    void Stop();
    // For a port whose logging flag is set but whose device is not there yet:
    // the status says it is awaited. The owner resumes it when it appears.
    void AwaitPort() { SetStatusText(kStatusWaiting); }

    // Asked on the worker when the port's path was made again: false when the
    // device there now is another port (a different adapter in the same USB
    // socket). Set before the first start.
    void SetReturnCheck(std::function<bool()> check) { m_returnCheck = std::move(check); }

    // The name this port was stored under before it had a stable one (its
    // kernel name): the settings store takes those settings over when the
    // port has none under its own name.
    void SetFormerName(std::string name) { m_formerName = std::move(name); }
    const std::string& FormerName() const { return m_formerName; }

    const std::string& PortName() const { return m_portName; }
    int32_t ListIndex() const { return m_listIndex; }

    bool IsShown() const { return m_shown.load(); }
    // A change of the shown port starts the posting afresh: the window reads
    // the counters itself when it shows a port.
    void SetShown(bool shown) {
        m_dataPosted.store(false);
        m_shown.store(shown);
    }
    // The window has handled the last WM_PORT_DATA: the next block may post
    // another. Called before the window reads the counters, so a block counted
    // after that read always posts again and the last counts always arrive.
    void AcknowledgeData() { m_dataPosted.store(false); }
    // The stored wish to log, kept through a failed start; IsOpen says whether it logs.
    int32_t LoggingWanted() const { return m_logging; }
    void SetLoggingWanted(int32_t logging) { m_logging = logging; }
    int32_t Append() const { return m_append; }
    void SetAppend(int32_t append) { m_append = append; }
    // As the user typed it and as it is stored; a relative name is opened in
    // the log folder, not in whatever the current folder is.
    const std::string& OutputFileName() const { return m_outputFileName; }
    void SetOutputFileName(std::string name) { m_outputFileName = std::move(name); }
    void SetLogFolder(std::string folder) { m_logFolder = std::move(folder); }
    // The file a start opens.
    std::string OutputFilePath() const;
    // When the file rotates; applied by the worker from its next block on.
    RotationPolicy Rotation() const;
    void SetRotation(const RotationPolicy& policy);
    // The clock rotation names parts and finds midnight with; set before the
    // first start.
    void SetRotationClock(RotationClock clock) { m_rotation.SetClock(std::move(clock)); }
    // Closes the file and opens it again by its name before the next block:
    // callable from any thread.
    void RequestReopen() { m_reopenPending.store(true); }
    PortSettings& Settings() { return m_settings; }
    const PortSettings& Settings() const { return m_settings; }

    // Stored per port; the next start uses the index setting, a running port
    // the new interval at once.
    bool TimeIndexOn() const { return m_timeIndexOn.load(); }
    void SetTimeIndexOn(bool on) { m_timeIndexOn.store(on); }
    uint32_t SyncIntervalMs() const { return m_syncMs.load(); }
    void SetSyncIntervalMs(uint32_t ms) { m_syncMs.store(ms); }

    // The channel's setters, which also note the change in the time index.
    int SetBaudRate(uint32_t baudRate);
    int SetByteSize(DataBits dataBits);
    int SetParity(Parity parity);
    int SetStopBits(StopBits stopBits);
    int SetFlowControl(FlowControl flowControl);

    std::string StatusText() const;
    // The words after "Unable open port: " or "Unable read port: ": why the
    // last start could not open the port, or why the device was lost, in the
    // system's words where no shorter ones are known. Empty when unknown.
    std::string PortFailureReason() const;
    // Why the last start could not open the file, where it is known.
    FileFailure LastFileFailure() const { return m_fileFailure; }
    // Counted in 64 bits: a 32-bit count turns negative after 2 GiB.
    int64_t BytesReceived() const { return m_bytesReceived.load(); }
    int64_t BytesInFile() const { return m_bytesInFile.load(); }
    // The newest bytes received and the receive rate, for a live view: what the
    // file was given, read from the port once.
    const RecentBytes& Recent() const { return m_recent; }

protected:
    void OnReceive(uint32_t queued) override;
    void OnFailure(int code) override;
    bool OnPortVanished() override;
    void OnPortWaiting() override;
    bool OnPortReturning() override;
    void OnPortReturned() override;
    std::optional<std::chrono::steady_clock::time_point> IdleDeadline() override {
        return m_idleDeadline;
    }
    void OnIdle() override;

private:
    int StartLogging(const LineSettings& line, bool keepContents);
    template <typename Value>
    int ChangeLine(int (SerialChannel::*set)(Value), Value value);
    void SetStatusText(std::string text);
    // For the worker's reports: the status and its WM_PORT_STATUS, held back
    // while a start is under way so that they follow the start's own report.
    void ReportStatus(intptr_t code, std::string text);
    // The start's end: posts the held reports in order and lets the next ones go.
    void ReleaseHeldReports();
    void SetPortFailure(const char* status, std::string reason);
    void BeginRunOnce();
    void CountFile();
    // Worker only: before a block of `count` bytes; the file's size before it.
    int64_t PrepareBlock(uint32_t count, SystemTime now);
    void RotateFile();
    void ReopenFile();
    // The holder of the index writer's calls (see the header's contract).
    void WriteQueuedRecords();
    void IndexEvent(TimeRecordKind kind, std::string_view text = {});
    void NoteIndexFailure(bool post = true);
    void QueueEvent(TimeRecordKind kind, std::string text);
    void NoteLineChange();
    // Worker: after a block, keeps the index and the disk within their bounds.
    void Settle(bool wrote, std::chrono::steady_clock::time_point firstRead);
    void SyncNow();
    // Worker: the files hold new bytes that must be on the disk by `due`.
    void MarkUnsynced(std::chrono::steady_clock::time_point due);
    // Before the files are closed or replaced: the syncer lets go of them.
    void DetachSyncer();
    void TakeSyncFailure();
    void PostCounts(uint32_t n, uint32_t asked);
    // Owner thread, after the worker: the stop record, the last sync, the close.
    void FinishIndex(bool stopped);
    void Post(uint32_t message, uintptr_t wParam, intptr_t lParam) {
        m_owner.PostMessage(message, wParam, lParam);
    }

    PortOwner& m_owner;
    CFile m_file;
    std::atomic<int64_t> m_bytesInFile{0};
    std::atomic<int64_t> m_bytesReceived{0};
    const std::string m_portName;
    const int32_t m_listIndex;
    std::atomic<bool> m_shown;
    // A WM_PORT_DATA is posted and not yet handled: at most one is ever queued,
    // so the window draws as fast as it can and never falls behind.
    std::atomic<bool> m_dataPosted{false};
    int32_t m_logging = 0;
    int32_t m_append = 0;
    std::string m_outputFileName;
    std::string m_logFolder;
    FileFailure m_fileFailure = FileFailure::None;  // owner thread only
    // A start by the user without append empties the file once the port is
    // open, or the worker does before its first write, whichever comes first:
    // neither a byte of this run is lost nor one of the last run kept. The
    // index is opened and its start written the same way.
    std::atomic<bool> m_beginPending{false};
    bool m_emptyOnBegin = false;  // set before the worker starts
    bool m_indexOnBegin = false;  // set before the worker starts
    std::string m_startText;      // set before the worker starts
    std::mutex m_beginMutex;

    TimeIndexWriter m_index;
    std::atomic<bool> m_timeIndexOn{true};
    std::atomic<uint32_t> m_syncMs{kDefaultSyncMs};
    bool m_indexRun = false;  // owner thread: this run keeps an index
    std::mutex m_queueMutex;
    std::vector<TimeRecord> m_queued;  // events from the owner thread
    std::atomic<bool> m_haveQueued{false};
    std::atomic<bool> m_indexFailureReported{false};
    std::string m_indexFailureText;  // behind m_statusMutex
    // Worker only: a block was written since this thread last synced the
    // files itself (the syncer's rounds aside).
    bool m_unsynced = false;
    // Worker only: when the index's coalesced record goes to its file if
    // nothing arrives.
    std::optional<std::chrono::steady_clock::time_point> m_idleDeadline;
    // Worker only: when the first block of the index's coalesced record was
    // read, and the index's line count at the last look.
    std::optional<std::chrono::steady_clock::time_point> m_recordSince;
    uint64_t m_linesSeen = 0;
    // Worker only: when the last block's read ended.
    std::chrono::steady_clock::time_point m_lastRead{};
    // The syncer's hold on the files; made at the first mark, dropped before
    // they close. Used by whichever thread holds the files.
    std::shared_ptr<DiskSyncer::Target> m_syncTarget;
    mutable std::mutex m_statusMutex;
    std::string m_statusText = kStatusReady;
    std::string m_portFailure;  // behind m_statusMutex
    // From the open until the start has posted its own report: a worker that
    // fails at once must not be overtaken by "started". Behind m_statusMutex.
    bool m_starting = false;
    std::vector<intptr_t> m_heldReports;
    // The user's choice, as stored; the channel holds the settings in force.
    PortSettings m_settings;
    bool m_writeFailing = false;                           // worker only, once started
    std::chrono::steady_clock::time_point m_lastDataPost;  // worker only
    // The owner's choice; the worker takes a copy when it changed.
    mutable std::mutex m_rotationMutex;
    RotationPolicy m_rotationPolicy;
    std::atomic<bool> m_rotationChanged{false};
    LogRotation m_rotation;        // worker only, once started
    bool m_rotateFailing = false;  // worker only, once started
    std::atomic<bool> m_reopenPending{false};
    std::string m_formerName;
    std::function<bool()> m_returnCheck;
    RecentBytes m_recent;
};

}  // namespace tarnwell
