#pragma once
// PortLogger: the record of one serial port, and the join of its channel and
// its log writer.
//
// Threads: the owner thread constructs, starts, stops and destroys the logger
// and writes its flags, file name and settings. The channel's worker runs
// OnReceive (read the port, hand the block to the writer, count) and
// OnFailure, and reports to the port's observer (port_observer.h), which the
// one who shows the port owns. The counters are atomic; the status text and
// the file name are behind a mutex and handed out as copies. The log
// (log_writer.h, whose header says who may call what) is written only by the
// worker while it runs, and by the owner thread before it starts and after it
// has ended (Stop closes the channel first), or while the port is away and
// the worker waits for it. A device that goes away while logging leaves the
// file open: the logger says it waits, and when the same port comes back it
// logs on into the same file.
//
// The file: a start holds it for writing alone (a second logger of this or
// another copy is refused and changes nothing), takes the port, and only then
// empties it, when a start by the user with append off asks for that. Every
// other start keeps what the file holds. Blocks go at the file's end as it is
// then; "bytes in file" is the file's size, "bytes received" all that arrived.
//
// A change of file while the port logs is a switch between two blocks: the
// port stays open and nothing that arrives is lost. The worker makes it
// before its next block, or at once when the line is quiet (its wait is
// woken for it); while the port is away, the owner thread makes it. The file
// name changes once the new file is open; one that cannot be opened is
// reported and the logging goes on into the old file.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "frame_gap.h"
#include "log_writer.h"
#include "port_observer.h"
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
// Followed by ": " and why; logging goes on into the file it had.
inline constexpr const char* kStatusUnableSwitch = "Unable switch file";
// Followed by " " and the file's name: a switch was made.
inline constexpr const char* kStatusSwitched = "Logging into";

// The read time-outs the logger runs with: a read ends when its buffer is full
// or 300 ms after it was issued.
inline constexpr COMMTIMEOUTS kLoggerTimeouts{0, 0, 300, 0, 300};
// With a frame gap: a read returns what has arrived, at once, so it never
// runs on past a silence, and the next frame's first byte wakes the worker and
// is stamped as it comes (as `cat` reads). Whether a block begins a frame is
// the silence before it (frame_gap.h), not where a read ended.
inline constexpr COMMTIMEOUTS kFrameTimeouts{MAXDWORD, 0, 0, 0, 300};
// One read, one write and at most one report of the counts per block. 64 KiB rather
// than the line discipline's 4 KiB: a port at full speed pays the per-block
// work once per 64 KiB, and a read at serial rates still ends at its time-out.
// Only the pages a read fills become resident.
inline constexpr uint32_t kBlockSize = 65536;
// With a frame gap: how long the first of the held reads waits for the file
// (as long as a read without a gap may take), and the room a read is given at
// the least before the held ones are written.
inline constexpr auto kHoldFrames =
    std::chrono::milliseconds(kLoggerTimeouts.ReadTotalTimeoutConstant);
inline constexpr uint32_t kHeldRoom = 4096;

class PortLogger : public SerialChannel {
public:
    // Shown through `observer`, which outlives the logger.
    PortLogger(std::string portName, PortObserver& observer);
    // For a device of the caller's choosing (a wrapped one in tests).
    PortLogger(std::string portName, PortObserver& observer, std::unique_ptr<SerialDevice> device);
    // A record that nobody shows: loaded, saved or listed.
    explicit PortLogger(std::string portName);
    ~PortLogger() override;

    // The user's start: 1 started, 0 not; the outcome is also reported to
    // the observer. Without append the file is emptied, once the port is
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
    // Whole: the worker drains what had arrived and writes the stop record
    // and the last sync, then the file closes. An owner that stops many
    // ports asks each with RequestStop first, so they drain and sync
    // together, and then stops each.
    void Stop();
    // For a port whose logging flag is set but whose device is not there yet:
    // the status says it is awaited. The owner resumes it when it appears.
    void AwaitPort() {
        SetStatusText(kStatusWaiting);
        m_statusCode.store(kPortLost);
    }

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
    // The stored wish to log, kept through a failed start; IsOpen says whether it logs.
    bool LoggingWanted() const { return m_logging; }
    void SetLoggingWanted(bool logging) { m_logging = logging; }
    int32_t Append() const { return m_append; }
    void SetAppend(int32_t append) { m_append = append; }
    // As the user typed it and as it is stored: the file the port logs into,
    // or that its next start opens. A relative name is opened in the log
    // folder, not in whatever the current folder is.
    std::string OutputFileName() const;
    // For a logger that does not log (loading, a start's own name); on one
    // that logs, as SwitchFile.
    void SetOutputFileName(std::string name);
    // The file changes: at once when the port does not log; while it logs,
    // between two blocks (see the header), and the name changes once the new
    // file is open. Reported with kPortSwitched, or with kPortWriteError and
    // "Unable switch file: name: why" when it cannot be opened.
    // A switch asked for as the logging stops becomes the next start's file.
    // True when this asks for a change that is not already under way.
    bool SwitchFile(std::string name);
    void SetLogFolder(std::string folder) { m_logFolder = std::move(folder); }
    // The file a start opens.
    std::string OutputFilePath() const;
    // When the file rotates; applied by the worker from its next block on.
    RotationPolicy Rotation() const { return m_writer.Rotation(); }
    void SetRotation(const RotationPolicy& policy) { m_writer.SetRotation(policy); }
    // The clock the blocks are stamped with, in the index and so in the
    // parts' names; set before the first start.
    void SetRotationClock(RotationClock clock) { m_writer.SetRotationClock(std::move(clock)); }
    // Closes the file and opens it again by its name before the next block:
    // callable from any thread.
    void RequestReopen() { m_writer.RequestReopen(); }
    PortSettings& Settings() { return m_settings; }
    const PortSettings& Settings() const { return m_settings; }

    // Stored per port; the next start uses the index setting, a running port
    // the new interval at once.
    bool TimeIndexOn() const { return m_timeIndexOn.load(); }
    void SetTimeIndexOn(bool on) { m_timeIndexOn.store(on); }
    uint32_t SyncIntervalMs() const { return m_writer.SyncInterval(); }
    void SetSyncIntervalMs(uint32_t ms) { m_writer.SetSyncInterval(ms); }
    // Stored per port: the silence that begins a new index record (off: the
    // index's own pauses). A running port takes it from its next block on.
    FrameGap Framing() const;
    void SetFraming(const FrameGap& gap);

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
    // The code of the report that set the status text now (port_observer.h):
    // 0 once stopped or for a notice; kPortLost while the port is awaited.
    intptr_t StatusCode() const { return m_statusCode.load(); }
    // Whether the port waits for its device: away while it logged, or awaited
    // since its start (the status then reads kStatusWaiting either way).
    bool Awaiting() const { return IsWaitingForPort() || StatusCode() == kPortLost; }
    // When the last byte arrived, and since when the port logs without a
    // stop or failure between (microseconds since 1970, UTC); 0 for never.
    int64_t LastByteTime() const { return m_lastByteUtc.load(); }
    int64_t LoggingSince() const { return m_loggingSinceUtc.load(); }
    // Counted in 64 bits: a 32-bit count turns negative after 2 GiB.
    int64_t BytesReceived() const { return m_bytesReceived.load(); }
    int64_t BytesInFile() const { return m_writer.Size(); }
    // Where this run's bytes begin in the file it logs into (see
    // LogWriter::RunStart); -1 while it does not log.
    int64_t RunStart() const { return m_writer.RunStart(); }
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
    std::optional<std::chrono::steady_clock::time_point> IdleDeadline() override;
    void OnIdle() override;
    void OnStopped() override;

private:
    int StartLogging(const LineSettings& line, bool keepContents);
    template <typename Value>
    int ChangeLine(int (SerialChannel::*set)(Value), Value value);
    void SetStatusText(std::string text);
    // For the worker's reports: the status and its report, held back while a
    // start is under way so that they follow the start's own report.
    void ReportStatus(intptr_t code, std::string text);
    // The start's end: posts the held reports in order and lets the next ones go.
    void ReleaseHeldReports();
    void SetPortFailure(const char* status, std::string reason);
    std::string PathOf(const std::string& name) const;
    // The log has ended (a stop, a failure): a switch still asked for names
    // the next start's file.
    void EndRun();
    // The writer's notices as the port's status.
    void OnLogNotice(const LogNotice& notice);
    void NoteLineChange();
    // The gap and the character time as the worker measures them, for the
    // line in force.
    void UpdateFrameTiming(const LineSettings& line);
    // Worker: after a block or a read that found nothing.
    void Settle(bool wrote, std::chrono::steady_clock::time_point firstRead);
    // Worker, with a frame gap: the read (of the `queued` bytes the device
    // said it holds) is stamped and held with the reads before it, and they
    // reach the file together (see m_held).
    void ReceiveFrame(std::chrono::steady_clock::time_point firstRead, UtcMicros firstTime,
                      std::chrono::steady_clock::time_point waitEnded, UtcMicros waitEndedUtc,
                      std::chrono::nanoseconds gap, uint32_t queued);
    // Worker, or the owner once it has ended: the held reads into the file.
    void WriteHeld();
    void Report(intptr_t code) {
        m_statusCode.store(code);
        m_observer.OnPortStatus(code);
    }

    PortObserver& m_observer;
    LogWriter m_writer;
    std::atomic<int64_t> m_bytesReceived{0};
    std::atomic<intptr_t> m_statusCode{0};
    std::atomic<int64_t> m_lastByteUtc{0};
    std::atomic<int64_t> m_loggingSinceUtc{0};
    const std::string m_portName;
    bool m_logging = false;
    int32_t m_append = 0;
    // The name, and the switches asked for and not yet made (the newest
    // last), behind m_fileMutex; so is whether a run holds the log.
    mutable std::mutex m_fileMutex;
    std::string m_outputFileName;
    struct SwitchRequest {
        std::string name, path;
    };
    std::vector<SwitchRequest> m_switches;
    bool m_runHoldsLog = false;
    std::string m_logFolder;
    // Held by the worker in its hooks that use the log, and by the owner
    // thread while it switches the file of a port that is away.
    std::mutex m_hookMutex;
    FileFailure m_fileFailure = FileFailure::None;  // owner thread only
    std::atomic<bool> m_timeIndexOn{true};
    // Worker only: when the last block's read ended.
    std::chrono::steady_clock::time_point m_lastRead{};
    // The stored frame gap, packed (unit, thousandths), for any thread; the
    // worker reads the gap and the character time in nanoseconds (0: off).
    std::atomic<uint64_t> m_framing{0};
    std::atomic<int64_t> m_frameGapNs{0};
    std::atomic<int64_t> m_characterNs{0};
    // With a frame gap the worker wakes at each arrival, as `cat` does, so
    // that each frame is stamped when it came; but a write per arrival would
    // cost more than `cat` pays. The reads wait here, each with its times,
    // and reach the file in one write once the first of them is a read's
    // time-out old (as long as a read without a gap holds its bytes), when
    // they fill most of a block, before the worker writes an event (a lost
    // port, a failure) and at the stop. Worker only, and the owner's once the
    // worker has ended. A block's room, made at the first frame.
    std::unique_ptr<char[]> m_held;
    uint32_t m_heldBytes = 0;
    std::vector<BlockTimes> m_heldReads;
    std::chrono::steady_clock::time_point m_heldSince{}, m_heldDue{};
    mutable std::mutex m_statusMutex;
    std::string m_statusText = kStatusReady;
    std::string m_portFailure;  // behind m_statusMutex
    // Why the index failed as the run began; the start says it after its own
    // report. Behind m_statusMutex.
    std::string m_indexFailureText;
    // From the open until the start has posted its own report: a worker that
    // fails at once must not be overtaken by "started". Behind m_statusMutex.
    bool m_starting = false;
    std::vector<intptr_t> m_heldReports;
    // The user's choice, as stored; the channel holds the settings in force.
    PortSettings m_settings;
    std::string m_formerName;
    std::function<bool()> m_returnCheck;
    RecentBytes m_recent;
};

}  // namespace tarnwell
