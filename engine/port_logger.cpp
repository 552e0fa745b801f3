#include "port_logger.h"

#include <algorithm>

#include "trace.h"

namespace tarnwell {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Nothing to read for a read's time-out: the line has gone quiet.
constexpr auto kQuietLine = std::chrono::milliseconds(kLoggerTimeouts.ReadTotalTimeoutConstant);
// The longest a read and its write take once data has been found: a read
// ends at its time-out, and the write and a loaded machine add a little.
constexpr auto kReadSpan = kQuietLine + std::chrono::milliseconds(50);
// Never emptied by the open itself: see StartLogging.
constexpr unsigned kLogOpenFlags =
    CFile::modeCreate | CFile::modeNoTruncate | CFile::shareDenyWrite | CFile::modeWrite;

}  // namespace

std::string SyncIntervalText(uint32_t ms) {
    for (const SyncChoice& c : kSyncChoices)
        if (c.ms == ms) return c.text;
    return "Within " + std::to_string(ms) + " ms";
}

PortLogger::PortLogger(std::string portName, bool shown, PortOwner& owner, int32_t listIndex)
    : m_owner(owner), m_portName(std::move(portName)), m_listIndex(listIndex), m_shown(shown) {
    SetDispatcher([this] { m_owner.DispatchMessages(); });
}

PortLogger::PortLogger(std::string portName, bool shown, PortOwner& owner, int32_t listIndex,
                       std::unique_ptr<SerialDevice> device)
    : SerialChannel(std::move(device)),
      m_owner(owner),
      m_portName(std::move(portName)),
      m_listIndex(listIndex),
      m_shown(shown) {
    SetDispatcher([this] { m_owner.DispatchMessages(); });
}

PortLogger::~PortLogger() {
    // The worker calls our hooks: it must be gone before our members are.
    if (IsOpen() || HasWorker()) Stop();
}

int PortLogger::Start(const LineSettings& line) {
    return StartLogging(line, false);
}

int PortLogger::StartLogging(const LineSettings& line, bool keepContents) {
    // Not while its stop is under way, nor while it logs or waits for its port.
    if (IsClosing() || IsOpen() || IsWaitingForPort()) return 0;
    if (HasWorker()) Close();  // reap a worker that ended when its device vanished
    const std::string path = OutputFilePath();
    if (NamesReservedDevice(path)) {
        // Windows would open the device of that name instead of a file.
        m_fileFailure = FileFailure::ReservedName;
        SetStatusText(kStatusReservedName);
        Post(WM_PORT_STATUS, m_listIndex, kPortFileError);
        return 0;
    }
    // Never emptied here: the port may yet refuse, and another logger may
    // hold the file.
    CFileException error;
    if (!m_file.Open(path, kLogOpenFlags, &error)) {
        m_fileFailure = FileFailureOf(error);
        SetStatusText(kStatusUnableFile);
        Post(WM_PORT_STATUS, m_listIndex, kPortFileError);
        return 0;
    }
    m_fileFailure = FileFailure::None;
    CountFile();
    m_writeFailing = false;
    m_rotateFailing = false;
    m_reopenPending.store(false);
    m_rotation.SetPolicy(Rotation());
    m_rotationChanged.store(false);
    // Before the worker exists; emptied or not, the first block stamps an empty file.
    m_rotation.Opened(path, m_bytesInFile.load());
    m_unsynced = false;
    m_idleDeadline.reset();
    m_recordSince.reset();
    {
        std::lock_guard lock(m_queueMutex);
        m_queued.clear();
        m_haveQueued.store(false);
    }
    // Offsets in a pipe or a terminal name no bytes anyone can find again.
    m_indexRun = m_timeIndexOn.load() && m_file.IsRegular();
    m_emptyOnBegin = !(m_append || keepContents);
    m_indexOnBegin = m_indexRun;
    m_startText = LineSettingsText(line);
    m_indexFailureReported.store(false);
    {
        std::lock_guard lock(m_statusMutex);
        m_indexFailureText.clear();
    }
    m_beginPending.store(true);

    const auto unableOpenPort = [&](std::string reason) {
        {
            // A refused open leaves no worker, so nothing was held.
            std::lock_guard lock(m_statusMutex);
            m_starting = false;
        }
        m_beginPending.store(false);
        m_indexRun = false;
        SetPortFailure(kStatusUnablePort, std::move(reason));
        Post(WM_PORT_STATUS, m_listIndex, kPortOpenError);
        m_file.Close();
        return 0;
    };
    {
        std::lock_guard lock(m_statusMutex);
        m_starting = true;
    }
    // Without its time-outs a read would not end when the line goes quiet,
    // and a quiet port would never sync or see a stop in time.
    if (!Open(m_portName, line, &kLoggerTimeouts)) {
        if (TimeoutsRefused())
            return unableOpenPort("read time-outs refused" +
                                  (LastError().Known() ? ": " + LastError().text : std::string()));
        const char* words = OpenFailureText(LastOpenFailure());
        return unableOpenPort(words ? words : LastError().text);
    }
    Post(WM_PORT_STATUS, m_listIndex, kPortStarted);
    BeginRunOnce();
    bool indexFailed;
    {
        // An index that failed at once says so after the start, not under it.
        // A worker that has already reported (its port failed or went away)
        // keeps its words: they are newer than the start's.
        std::lock_guard lock(m_statusMutex);
        indexFailed = !m_indexFailureText.empty() && m_heldReports.empty();
        if (m_heldReports.empty()) m_statusText = indexFailed ? m_indexFailureText : kStatusStarted;
    }
    if (indexFailed) Post(WM_PORT_STATUS, m_listIndex, kPortNotice);
    ReleaseHeldReports();
    return 1;
}

void PortLogger::ReportStatus(intptr_t code, std::string text) {
    {
        std::lock_guard lock(m_statusMutex);
        m_statusText = std::move(text);
        if (m_starting) {
            m_heldReports.push_back(code);
            return;
        }
    }
    Post(WM_PORT_STATUS, m_listIndex, code);
}

void PortLogger::ReleaseHeldReports() {
    // Never posted under the lock: an owner may read the status in its handler.
    // The mark is cleared only when nothing is held, so a report the worker
    // makes meanwhile is held too and cannot overtake an older one.
    for (;;) {
        std::vector<intptr_t> held;
        {
            std::lock_guard lock(m_statusMutex);
            if (m_heldReports.empty()) {
                m_starting = false;
                return;
            }
            held.swap(m_heldReports);
        }
        for (intptr_t code : held) Post(WM_PORT_STATUS, m_listIndex, code);
    }
}

std::string PortLogger::OutputFilePath() const {
    const std::string& name = m_outputFileName;
#ifdef _WIN32
    // A drive ("C:..."), a root ("\\server", "\\folder") or a device path.
    const bool absolute = (name.size() >= 2 && name[1] == ':') ||
                          (!name.empty() && (name[0] == '\\' || name[0] == '/'));
    const char separator = '\\';
#else
    const bool absolute = !name.empty() && name[0] == '/';
    const char separator = '/';
#endif
    if (absolute || name.empty() || m_logFolder.empty()) return name;
    const bool ends = m_logFolder.back() == '/' || m_logFolder.back() == separator;
    return m_logFolder + (ends ? "" : std::string(1, separator)) + name;
}

void PortLogger::BeginRunOnce() {
    if (!m_beginPending.load()) return;
    std::lock_guard lock(m_beginMutex);
    if (!m_beginPending.load()) return;
    int64_t emptied = 0;
    if (m_emptyOnBegin) {
        CFileStatus status;
        if (m_file.IsRegular() && m_file.GetStatus(status)) emptied = status.m_size;
        if (m_file.IsRegular()) m_file.SetLength(0);
        CountFile();
    }
    if (m_indexOnBegin) {
        // Continued with the log, repaired against it first (a crash may have
        // left it ahead of the disk); emptied with it.
        const std::string path = m_file.GetFilePath();
        if (m_index.Open(path, !m_emptyOnBegin)) {
            m_index.Event(static_cast<uint64_t>(m_bytesInFile.load()), TimeRecordKind::Start,
                          m_startText);
            if (emptied > 0)
                m_index.Event(0, TimeRecordKind::Emptied, std::to_string(emptied) + " bytes");
        }
        NoteIndexFailure(false);  // the start reports it after its own report
    }
    m_beginPending.store(false);
}

void PortLogger::WriteQueuedRecords() {
    if (!m_haveQueued.load()) return;
    std::vector<TimeRecord> records;
    {
        std::lock_guard lock(m_queueMutex);
        records.swap(m_queued);
        m_haveQueued.store(false);
    }
    for (const TimeRecord& r : records) m_index.Event(r.offset, r.kind, r.text, r.time);
    NoteIndexFailure();
}

void PortLogger::IndexEvent(TimeRecordKind kind, std::string_view text) {
    BeginRunOnce();
    if (!m_index.IsOpen()) return;
    WriteQueuedRecords();
    m_index.Event(static_cast<uint64_t>(m_bytesInFile.load()), kind, text);
    NoteIndexFailure();
}

void PortLogger::NoteIndexFailure(bool post) {
    if (!m_index.Failed() || m_indexFailureReported.exchange(true)) return;
    std::string text = std::string(kStatusIndexFailed) + ": " + m_index.FailureText();
    {
        std::lock_guard lock(m_statusMutex);
        m_indexFailureText = text;
    }
    if (post) ReportStatus(kPortNotice, std::move(text));
}

void PortLogger::QueueEvent(TimeRecordKind kind, std::string text) {
    if (!m_indexRun) return;
    TimeRecord r;
    r.kind = kind;
    r.time = r.readEnd = UtcNow();
    r.offset = static_cast<uint64_t>(m_bytesInFile.load());
    r.text = std::move(text);
    std::lock_guard lock(m_queueMutex);
    m_queued.push_back(std::move(r));
    m_haveQueued.store(true);
}

void PortLogger::NoteLineChange() {
    if (!IsOpen() && !IsWaitingForPort()) return;
    QueueEvent(TimeRecordKind::Settings, LineSettingsText(Line()));
}

template <typename Value>
int PortLogger::ChangeLine(int (SerialChannel::*set)(Value), Value value) {
    const int ok = (this->*set)(value);
    if (ok) NoteLineChange();
    return ok;
}

int PortLogger::SetBaudRate(uint32_t baudRate) {
    return ChangeLine(&SerialChannel::SetBaudRate, baudRate);
}
int PortLogger::SetByteSize(DataBits dataBits) {
    return ChangeLine(&SerialChannel::SetByteSize, dataBits);
}
int PortLogger::SetParity(Parity parity) {
    return ChangeLine(&SerialChannel::SetParity, parity);
}
int PortLogger::SetStopBits(StopBits stopBits) {
    return ChangeLine(&SerialChannel::SetStopBits, stopBits);
}
int PortLogger::SetFlowControl(FlowControl flowControl) {
    return ChangeLine(&SerialChannel::SetFlowControl, flowControl);
}

void PortLogger::SyncNow() {
    const uint32_t ms = m_syncMs.load();
    if (ms != kSyncOff) {
        // The log first: on the disk the index never runs ahead of it.
        m_file.Sync();
        m_index.Sync();
    } else {
        m_index.Flush();
    }
    m_unsynced = false;
    m_idleDeadline.reset();
    m_recordSince.reset();
    m_linesSeen = m_index.LinesWritten();
    NoteIndexFailure();
}

void PortLogger::MarkUnsynced(SteadyClock::time_point due) {
    DiskSyncer& syncer = DiskSyncer::Process();
    if (!m_syncTarget) m_syncTarget = syncer.Attach(m_file.NativeHandle(), m_index.NativeHandle());
    // Without a descriptor to spare for the syncer, the worker syncs by itself.
    if (!m_syncTarget) return SyncNow();
    syncer.Mark(*m_syncTarget, due, m_bytesInFile.load());
}

void PortLogger::DetachSyncer() {
    TakeSyncFailure();
    DiskSyncer::Process().Detach(m_syncTarget);
}

void PortLogger::TakeSyncFailure() {
    if (!m_syncTarget) return;
    if (auto reason = m_syncTarget->TakeIndexFailure()) {
        m_index.SyncFailed(*reason);
        NoteIndexFailure();
    }
}

void PortLogger::Settle(bool wrote, SteadyClock::time_point firstRead) {
    // A stop syncs at once, after the worker's last block. A pipe or a
    // terminal has neither an index nor anything to put on a disk.
    if (StopRequested() || !m_file.IsRegular()) return;
    const uint32_t ms = m_syncMs.load();
    if (wrote && ms != kSyncOff) m_unsynced = true;
    if (ms == 0) {
        if (m_unsynced || m_index.HasPending()) SyncNow();
        return;
    }
    // Any line the index wrote took its coalesced record along; a record
    // pending after that began with this block.
    const bool indexWrote = m_index.LinesWritten() != m_linesSeen;
    m_linesSeen = m_index.LinesWritten();
    bool unsynced = wrote || indexWrote;
    auto oldest = firstRead;
    if (indexWrote && m_recordSince) oldest = std::min(oldest, *m_recordSince);
    if (!m_index.HasPending())
        m_recordSince.reset();
    else if (indexWrote || !m_recordSince)
        m_recordSince = firstRead;
    const auto now = SteadyClock::now();
    std::optional<SteadyClock::time_point> flushBy;
    if (ms != kSyncOff) {
        TakeSyncFailure();
        const auto interval = std::chrono::milliseconds(ms);
        if (m_recordSince) {
            // The next block may take a read's span to come: a record that
            // would then reach its file too late for its sync goes now.
            flushBy = *m_recordSince + interval - kReadSpan;
            if (now >= *flushBy) {
                oldest = std::min(oldest, *m_recordSince);
                m_index.Flush();
                m_linesSeen = m_index.LinesWritten();
                m_recordSince.reset();
                flushBy.reset();
                unsynced = true;
                NoteIndexFailure();
            }
        }
        if (unsynced) MarkUnsynced(oldest + interval);
    }
    if (!m_index.HasPending()) {
        m_idleDeadline.reset();
        return;
    }
    // The channel's wait ends at the next byte or here; only a line that has
    // gone quiet wakes the worker, to hand the record to its file.
    m_idleDeadline = flushBy ? std::min(now + kQuietLine, *flushBy) : now + kQuietLine;
}

void PortLogger::OnIdle() {
    if (!m_idleDeadline) return;
    m_idleDeadline.reset();
    if (!m_index.HasPending()) return;
    const auto since = m_recordSince.value_or(SteadyClock::now());
    m_index.Flush();
    m_linesSeen = m_index.LinesWritten();
    m_recordSince.reset();
    NoteIndexFailure();
    const uint32_t ms = m_syncMs.load();
    if (ms != kSyncOff) MarkUnsynced(since + std::chrono::milliseconds(ms));
}

void PortLogger::FinishIndex(bool stopped) {
    DetachSyncer();
    BeginRunOnce();
    if (m_index.IsOpen()) {
        WriteQueuedRecords();
        if (stopped)
            m_index.Event(static_cast<uint64_t>(m_bytesInFile.load()), TimeRecordKind::Stop);
        SyncNow();
        m_index.Close();
        NoteIndexFailure();
    } else if (m_syncMs.load() != kSyncOff) {
        m_file.Sync();
    }
    m_unsynced = false;
    std::lock_guard lock(m_queueMutex);
    m_queued.clear();
    m_haveQueued.store(false);
}

// The file's own size: true also after another program emptied it.
void PortLogger::CountFile() {
    CFileStatus status;
    if (m_file.IsRegular())
        m_bytesInFile.store(m_file.GetStatus(status) ? status.m_size : 0);
    else
        m_bytesInFile.store(0);
}

int PortLogger::StartWithSettings() {
    return Start(LineFromIndices(m_settings));
}

int PortLogger::ResumeWithSettings() {
    return StartLogging(LineFromIndices(m_settings), true);
}

void PortLogger::Stop() {
    // Channel first: its Close returns only after the worker has ended, so no
    // write can reach the file once it is closed.
    Close();
    if (IsClosing()) return;  // a stop already under way further up the stack
    // The worker has ended: the index and the file are this thread's now.
    if (m_file.IsOpen()) FinishIndex(true);
    m_indexRun = false;
    m_file.Close();
    SetStatusText(kStatusStopped);
}

void PortLogger::OnReceive(uint32_t) {
    // The wait for data ended just now: the first byte is read at once, even
    // when the read then waits for more. On a busy line the device slept
    // through the arrival and says when the line went on.
    const UtcMicros waitEndedUtc = UtcNow();
    const auto waitEnded = SteadyClock::now();
    // Never before the previous block's last byte, which that read took.
    const auto arrival = TakeArrival();
    const auto firstRead = arrival ? std::max(*arrival, m_lastRead) : waitEnded;
    const UtcMicros firstTime =
        waitEndedUtc -
        std::chrono::duration_cast<std::chrono::microseconds>(waitEnded - firstRead).count();
    char buffer[kBlockSize];
    // Into a pipe only as much as it takes whole: a block is in the output
    // whole or not at all, and the counts say which.
    const uint32_t asked = std::min(kBlockSize, m_file.LargestWholeWrite());
    const uint32_t n = Read(buffer, asked);
    // Everything that arrived, whether the file takes it or not.
    m_bytesReceived.fetch_add(n);
    if (n == 0) {
        Settle(false, firstRead);
        return;
    }
    const UtcMicros lastTime = UtcNow();
    m_lastRead = SteadyClock::now();
    m_recent.Append(buffer, n, std::chrono::steady_clock::now());
    BeginRunOnce();
    WriteQueuedRecords();
    const bool rotating = m_rotation.Policy().Rotates() || m_rotationChanged.load();
    const SystemTime arrived = rotating ? m_rotation.Now() : SystemTime{};
    const int64_t sizeBefore = PrepareBlock(n, arrived);
    bool wrote = false;
    const auto countWrite = [this] {
        CFileStatus status;
        if (!m_file.IsRegular())
            m_bytesInFile.fetch_add(m_file.Written());
        else if (m_file.GetStatus(status))
            m_bytesInFile.store(status.m_size);
    };
    try {
        m_file.Write(buffer, n);
        countWrite();
        wrote = true;
        if (m_rotation.Policy().Rotates()) m_rotation.Wrote(sizeBefore, arrived);
        const int64_t at = m_file.WrittenAt();
        if (m_writeFailing) {
            // Once, when the first block after a failing stretch is in.
            m_writeFailing = false;
            if (TraceOn()) Trace(m_portName, "writes to the file resumed");
            if (m_index.IsOpen())
                m_index.Event(static_cast<uint64_t>(std::max<int64_t>(at, 0)),
                              TimeRecordKind::WriteRecovered, {}, firstTime);
            ReportStatus(kPortResumed, kStatusResumed);
        }
        if (at >= 0) m_index.Data(static_cast<uint64_t>(at), n, firstTime, lastTime);
        NoteIndexFailure();
    } catch (const CFileException& e) {
        countWrite();
        char message[255];
        std::string text = e.GetErrorMessage(message, sizeof message) ? message : kStatusFileError;
        // One report per failing stretch, not one per block.
        const bool changed = !m_writeFailing || text != StatusText();
        if (changed && m_index.IsOpen()) {
            m_index.Event(static_cast<uint64_t>(m_bytesInFile.load()), TimeRecordKind::WriteFailed,
                          text, firstTime);
            NoteIndexFailure();
        }
        m_writeFailing = true;
        if (changed && TraceOn()) Trace(m_portName, "write to the file failed", text);
        if (changed)
            ReportStatus(kPortWriteError, std::move(text));
        else
            SetStatusText(std::move(text));
    }
    PostCounts(n, asked);
    Settle(wrote, firstRead);
}

RotationPolicy PortLogger::Rotation() const {
    std::lock_guard lock(m_rotationMutex);
    return m_rotationPolicy;
}

void PortLogger::SetRotation(const RotationPolicy& policy) {
    std::lock_guard lock(m_rotationMutex);
    m_rotationPolicy = policy;
    m_rotationChanged.store(true);
}

int64_t PortLogger::PrepareBlock(uint32_t count, SystemTime now) {
    if (m_reopenPending.exchange(false)) ReopenFile();
    if (m_rotationChanged.exchange(false)) m_rotation.SetPolicy(Rotation());
    // Nothing asked of the file when it does not rotate: the block costs what it did.
    if (!m_rotation.Policy().Rotates() || !m_file.IsRegular()) return 0;
    CFileStatus status;
    const int64_t size = m_file.GetStatus(status) ? status.m_size : 0;
    if (!m_rotation.Due(size, count, now)) return size;
    RotateFile();
    return m_bytesInFile.load();
}

void PortLogger::RotateFile() {
    // The part is on the disk before it gets its name, and its index is whole.
    SyncNow();
    DetachSyncer();
    const bool indexed = m_index.IsOpen();
    m_index.Close();
    const std::string why = m_rotation.Switch(m_file, kLogOpenFlags);
    CountFile();
    if (indexed && m_index.Open(m_file.GetFilePath(), !why.empty()) && why.empty())
        m_index.Event(0, TimeRecordKind::Start, m_startText);
    NoteIndexFailure();
    if (why.empty()) {
        if (m_rotateFailing) {
            m_rotateFailing = false;
            ReportStatus(kPortResumed, kStatusResumed);
        }
        return;
    }
    // Logging goes on into the live file; said once, not at every block.
    std::string text = std::string(kStatusUnableRotate) + ": " + why;
    const bool changed = !m_rotateFailing || text != StatusText();
    m_rotateFailing = true;
    if (changed) ReportStatus(kPortWriteError, std::move(text));
}

void PortLogger::ReopenFile() {
    // Another program renamed or removed the file: what follows goes to a file
    // of the configured name again, made if need be.
    SyncNow();
    DetachSyncer();
    const bool indexed = m_index.IsOpen();
    m_index.Close();
    m_file.Close();
    CFileException error;
    if (!m_file.Open(OutputFilePath(), kLogOpenFlags, &error)) {
        // Tried again before the next block; this one's write reports the failure.
        m_reopenPending.store(true);
        return;
    }
    CountFile();
    m_rotation.Opened(OutputFilePath(), m_bytesInFile.load());
    // A new, empty log gets a new index: what its name held described the old one.
    const bool continued = m_bytesInFile.load() > 0;
    if (indexed && m_index.Open(m_file.GetFilePath(), continued))
        m_index.Event(static_cast<uint64_t>(m_bytesInFile.load()), TimeRecordKind::Start,
                      m_startText);
    NoteIndexFailure();
}

void PortLogger::PostCounts(uint32_t n, uint32_t asked) {
    // The bytes received go on while the file fails, and the window shows them.
    if (!m_shown.load()) return;
    // In a flood (a full block, and more already waiting) the window wakes for
    // counts a person can follow, not for every block. A block that nothing
    // waits behind always posts, so the last counts always arrive: the flood's
    // next block is at most one read away.
    const auto now = std::chrono::steady_clock::now();
    const bool flood = n == asked && InputQueued() > 0;
    if (flood && now - m_lastDataPost < kFloodRefresh) return;
    if (!m_dataPosted.exchange(true)) {
        m_lastDataPost = now;
        Post(WM_PORT_DATA, 0, 0);
    }
}

void PortLogger::OnFailure(int code) {
    // The worker cannot go on with this device. Let go of it now and say so;
    // the file keeps everything written so far. Stop reaps the worker.
    ReleaseDevice();
    const std::string what = code == kFailureMaskRefused ? "the port refused to report its events"
                                                         : "the wait for the port's events failed";
    const DeviceError why = LossReason();
    IndexEvent(TimeRecordKind::PortLost, why.Known() ? what + ": " + why.text : what);
    FinishIndex(false);
    m_file.Close();
    // The system's words where it gave some, as a terminal program shows them.
    {
        std::lock_guard lock(m_statusMutex);
        m_portFailure = why.Known() ? why.text : what;
    }
    ReportStatus(kPortFailed, kStatusPortLost);
}

bool PortLogger::OnPortVanished() {
    // Not a failure of ours: the row keeps its place, the file stays open, and
    // the channel waits for the port without costing anything.
    IndexEvent(TimeRecordKind::PortLost, "the device went away");
    return true;
}

void PortLogger::OnPortWaiting() {
    IndexEvent(TimeRecordKind::Waiting);
    // What it sent before it went is on the disk before the line goes quiet.
    if (m_index.IsOpen() || m_unsynced) SyncNow();
    ReportStatus(kPortLost, kStatusWaiting);
}

bool PortLogger::OnPortReturning() {
    return !m_returnCheck || m_returnCheck();
}

void PortLogger::OnPortReturned() {
    IndexEvent(TimeRecordKind::Resumed);
    ReportStatus(kPortResumed, kStatusResumed);
}

std::string PortLogger::StatusText() const {
    std::lock_guard lock(m_statusMutex);
    return m_statusText;
}

void PortLogger::SetStatusText(std::string text) {
    std::lock_guard lock(m_statusMutex);
    m_statusText = std::move(text);
}

void PortLogger::SetPortFailure(const char* status, std::string reason) {
    std::lock_guard lock(m_statusMutex);
    m_statusText = status;
    m_portFailure = std::move(reason);
}

std::string PortLogger::PortFailureReason() const {
    std::lock_guard lock(m_statusMutex);
    return m_portFailure;
}

}  // namespace tarnwell
