#include "port_logger.h"

#include <algorithm>

#include "trace.h"

namespace tarnwell {
namespace {

using SteadyClock = std::chrono::steady_clock;

uint64_t Packed(const FrameGap& gap) {
    return uint64_t{static_cast<uint8_t>(gap.unit)} << 32 | gap.thousandths;
}

FrameGap Unpacked(uint64_t packed) {
    return FrameGap{static_cast<FrameGap::Unit>(packed >> 32), static_cast<uint32_t>(packed)};
}

// The observer of every record that nobody shows: it keeps no state.
PortObserver& Unobserved() {
    static NoObserver none;
    return none;
}

}  // namespace

PortLogger::PortLogger(std::string portName, PortObserver& observer)
    : m_observer(observer), m_portName(std::move(portName)) {
    SetDispatcher([this] { m_observer.WhileStopping(); });
    m_writer.SetSyncInterval(kDefaultSyncMs);
    m_writer.SetNoticeSink([this](const LogNotice& notice) { OnLogNotice(notice); });
}

PortLogger::PortLogger(std::string portName, PortObserver& observer,
                       std::unique_ptr<SerialDevice> device)
    : SerialChannel(std::move(device)), m_observer(observer), m_portName(std::move(portName)) {
    SetDispatcher([this] { m_observer.WhileStopping(); });
    m_writer.SetSyncInterval(kDefaultSyncMs);
    m_writer.SetNoticeSink([this](const LogNotice& notice) { OnLogNotice(notice); });
}

PortLogger::PortLogger(std::string portName) : PortLogger(std::move(portName), Unobserved()) {}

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
    if (HasWorker()) {
        // Reap a worker that ended when its device vanished, or after a
        // RequestStop with no Stop yet: its log ends as a stop ends it.
        Close();
        m_writer.Close(true);
        EndRun();
    }
    const std::string path = OutputFilePath();
    if (NamesReservedDevice(path)) {
        // Windows would open the device of that name instead of a file.
        m_fileFailure = FileFailure::ReservedName;
        SetStatusText(kStatusReservedName);
        Report(kPortFileError);
        return 0;
    }
    // Never emptied here: the port may yet refuse, and another logger may
    // hold the file.
    LogWriter::Options options;
    options.index = m_timeIndexOn.load();
    options.empty = !(m_append || keepContents);
    options.startText = LineSettingsText(line);
    CFileException error;
    if (!m_writer.Open(path, options, &error)) {
        m_fileFailure = FileFailureOf(error);
        SetStatusText(kStatusUnableFile);
        Report(kPortFileError);
        return 0;
    }
    m_fileFailure = FileFailure::None;
    {
        std::lock_guard lock(m_statusMutex);
        m_indexFailureText.clear();
    }
    {
        // From here a change of file is a switch: the worker may hold the log.
        std::lock_guard lock(m_fileMutex);
        m_runHoldsLog = true;
    }

    const auto unableOpenPort = [&](std::string reason) {
        {
            // A refused open leaves no worker, so nothing was held.
            std::lock_guard lock(m_statusMutex);
            m_starting = false;
        }
        m_writer.Cancel();
        EndRun();
        SetPortFailure(kStatusUnablePort, std::move(reason));
        Report(kPortOpenError);
        return 0;
    };
    {
        std::lock_guard lock(m_statusMutex);
        m_starting = true;
    }
    // Without its time-outs a read would not end when the line goes quiet,
    // and a quiet port would never sync or see a stop in time.
    UpdateFrameTiming(line);
    if (!Open(m_portName, line, Framing().On() ? &kFrameTimeouts : &kLoggerTimeouts)) {
        if (TimeoutsRefused())
            return unableOpenPort("read time-outs refused" +
                                  (LastError().Known() ? ": " + LastError().text : std::string()));
        const char* words = OpenFailureText(LastOpenFailure());
        // A refused setting (a rate the device cannot run) says the driver's words too.
        if (words && LastOpenFailure() == OpenFailure::SettingsRefused && LastError().Known())
            return unableOpenPort(std::string(words) + ": " + LastError().text);
        return unableOpenPort(words ? words : LastError().text);
    }
    m_loggingSinceUtc.store(UtcNow());
    Report(kPortStarted);
    m_writer.BeginOnce();
    bool indexFailed;
    {
        // An index that failed at once says so after the start, not under it.
        // A worker that has already reported (its port failed or went away)
        // keeps its words: they are newer than the start's.
        std::lock_guard lock(m_statusMutex);
        indexFailed = !m_indexFailureText.empty() && m_heldReports.empty();
        if (m_heldReports.empty()) m_statusText = indexFailed ? m_indexFailureText : kStatusStarted;
    }
    if (indexFailed) Report(kPortNotice);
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
    Report(code);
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
        for (intptr_t code : held) Report(code);
    }
}

std::string PortLogger::OutputFileName() const {
    std::lock_guard lock(m_fileMutex);
    return m_outputFileName;
}

void PortLogger::SetOutputFileName(std::string name) {
    SwitchFile(std::move(name));
}

std::string PortLogger::OutputFilePath() const {
    return PathOf(OutputFileName());
}

std::string PortLogger::PathOf(const std::string& name) const {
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

bool PortLogger::SwitchFile(std::string name) {
    std::string path = PathOf(name);
    {
        std::lock_guard lock(m_fileMutex);
        if (!m_runHoldsLog) {
            const bool changed = name != m_outputFileName;
            m_outputFileName = std::move(name);
            return changed;
        }
        const std::string& latest = m_switches.empty() ? m_outputFileName : m_switches.back().name;
        if (name == latest) return false;
        m_switches.push_back({std::move(name), path});
    }
    m_writer.RequestSwitch(std::move(path));
    if (IsWaitingForPort()) {
        // The worker waits for its port and runs no hook meanwhile: the switch
        // is made here, and a port that returns meanwhile waits for it.
        std::lock_guard hold(m_hookMutex);
        if (IsWaitingForPort()) m_writer.ApplyPending();
    }
    // A quiet line's worker makes it at once rather than at the next block.
    WakeWorker();
    return true;
}

void PortLogger::EndRun() {
    m_loggingSinceUtc.store(0);
    std::lock_guard lock(m_fileMutex);
    m_runHoldsLog = false;
    if (!m_switches.empty()) m_outputFileName = m_switches.back().name;
    m_switches.clear();
}

void PortLogger::OnLogNotice(const LogNotice& notice) {
    using Kind = LogNotice::Kind;
    switch (notice.kind) {
        case Kind::IndexFailed: {
            std::string text = std::string(kStatusIndexFailed) + ": " + notice.text;
            {
                std::lock_guard lock(m_statusMutex);
                m_indexFailureText = text;
            }
            // As the run begins, the start reports it after its own report.
            if (!notice.beginning) ReportStatus(kPortNotice, std::move(text));
            break;
        }
        case Kind::IndexNote:
            // Held while the run begins, so the start's report does not hide it.
            if (TraceOn()) Trace(m_portName, "time index", notice.text);
            ReportStatus(kPortNotice, notice.text);
            break;
        case Kind::WriteFailed:
            if (TraceOn()) Trace(m_portName, "write to the file failed", notice.text);
            ReportStatus(kPortWriteError, notice.text);
            break;
        case Kind::WriteRecovered:
            if (TraceOn()) Trace(m_portName, "writes to the file resumed");
            ReportStatus(kPortResumed, kStatusResumed);
            break;
        case Kind::RotateFailed:
            ReportStatus(kPortWriteError, std::string(kStatusUnableRotate) + ": " + notice.text);
            break;
        case Kind::RotateRecovered:
        case Kind::IndexRecovered:
            ReportStatus(kPortResumed, kStatusResumed);
            break;
        case Kind::Rotating:
        case Kind::Rotated:
            break;
        case Kind::SwitchFailed:
        case Kind::Switched: {
            // The request this answers, and those it overtook, are done.
            std::string name;
            {
                std::lock_guard lock(m_fileMutex);
                auto it =
                    std::find_if(m_switches.rbegin(), m_switches.rend(),
                                 [&](const SwitchRequest& r) { return r.path == notice.path; });
                name = it == m_switches.rend() ? notice.path : it->name;
                if (it != m_switches.rend()) m_switches.erase(m_switches.begin(), it.base());
                if (notice.kind == Kind::Switched) m_outputFileName = name;
            }
            if (TraceOn())
                Trace(m_portName,
                      notice.kind == Kind::Switched ? "switched to another file"
                                                    : "could not switch to another file",
                      name + (notice.text.empty() ? "" : ": " + notice.text));
            if (notice.kind == Kind::Switched)
                ReportStatus(kPortSwitched, std::string(kStatusSwitched) + " " + name);
            else
                ReportStatus(kPortWriteError,
                             std::string(kStatusUnableSwitch) + ": " + name + ": " + notice.text);
            break;
        }
    }
}

void PortLogger::NoteLineChange() {
    if (!IsOpen() && !IsWaitingForPort()) return;
    const LineSettings line = Line();
    UpdateFrameTiming(line);
    m_writer.QueueEvent(TimeRecordKind::Settings, LineSettingsText(line));
}

FrameGap PortLogger::Framing() const {
    return Unpacked(m_framing.load());
}

void PortLogger::SetFraming(const FrameGap& gap) {
    const bool wasOn = Framing().On();
    m_framing.store(Packed(gap));
    // A stop under way reads what is left with time-outs of its own.
    if (IsClosing() || (!IsOpen() && !IsWaitingForPort())) return;
    UpdateFrameTiming(Line());
    // A read under way ends at the time-outs it began with.
    if (gap.On() != wasOn) SetTimeouts(gap.On() ? kFrameTimeouts : kLoggerTimeouts);
}

void PortLogger::UpdateFrameTiming(const LineSettings& line) {
    const FrameGap gap = Framing();
    m_characterNs.store(CharacterTime(line).count());
    m_frameGapNs.store(GapDuration(gap, line).count());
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

void PortLogger::Settle(bool wrote, SteadyClock::time_point firstRead) {
    // A stop syncs at once, after the worker's last block.
    if (!StopRequested()) m_writer.Settle(wrote, firstRead);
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
    // The worker has ended: the log is this thread's now.
    WriteHeld();
    m_writer.Close(true);
    EndRun();
    SetStatusText(kStatusStopped);
    m_statusCode.store(kPortNotice);
}

std::optional<SteadyClock::time_point> PortLogger::IdleDeadline() {
    std::lock_guard hold(m_hookMutex);
    // A switch asked for while the line is quiet: now.
    if (m_writer.SwitchPending()) return SteadyClock::now();
    // Held reads are data still on its way to the writer, which must not take
    // the line for quiet meanwhile: their write, within a read's span, settles
    // it as a block does.
    if (!m_heldReads.empty()) return m_heldDue;
    return m_writer.IdleDeadline();
}

void PortLogger::OnIdle() {
    std::lock_guard hold(m_hookMutex);
    if (m_heldReads.empty()) return m_writer.OnIdle();
    WriteHeld();
    m_observer.OnPortData(false);
}

void PortLogger::OnStopped() {
    std::lock_guard hold(m_hookMutex);
    // On the worker: ports that stop together put their files on the disk together.
    WriteHeld();
    m_writer.End(true);
}

void PortLogger::OnReceive(uint32_t queued) {
    std::lock_guard hold(m_hookMutex);
    // The wait for data ended just now: the first byte is read at once, even
    // when the read then waits for more. On a busy line the device slept
    // through the arrival and says when the line went on.
    const UtcMicros waitEndedUtc = m_writer.ClockNow();
    const auto waitEnded = SteadyClock::now();
    // Never before the previous block's last byte, which that read took.
    const auto arrival = TakeArrival();
    const auto firstRead = arrival ? std::max(*arrival, m_lastRead) : waitEnded;
    const UtcMicros firstTime =
        waitEndedUtc -
        std::chrono::duration_cast<std::chrono::microseconds>(waitEnded - firstRead).count();
    const auto gap = std::chrono::nanoseconds(m_frameGapNs.load());
    // A pipe or a terminal has no index to keep frames in: its blocks go on at once.
    if (gap.count() > 0 && m_writer.IsRegular())
        return ReceiveFrame(firstRead, firstTime, waitEnded, waitEndedUtc, gap, queued);
    WriteHeld();
    char buffer[kBlockSize];
    // Into a pipe only as much as it takes whole: a block is in the output
    // whole or not at all, and the counts say which.
    const uint32_t asked = std::min(kBlockSize, m_writer.LargestWholeWrite());
    const uint32_t n = Read(buffer, asked);
    // Everything that arrived, whether the file takes it or not.
    m_bytesReceived.fetch_add(n);
    if (n == 0) {
        Settle(false, firstRead);
        return;
    }
    const UtcMicros lastTime = m_writer.ClockNow();
    m_lastByteUtc.store(lastTime);
    m_lastRead = SteadyClock::now();
    const bool wrote = m_writer.Write(buffer, n, firstTime, lastTime);
    // The view gets the read's times as the index does, and where it went.
    m_recent.Append(buffer, n, SteadyClock::now(), firstTime, lastTime,
                    wrote && m_writer.IsRegular() ? m_writer.Size() - n : -1);
    // The bytes received go on while the file fails, and the counts with them.
    m_observer.OnPortData(n == asked && InputQueued() > 0);
    Settle(wrote, firstRead);
}

void PortLogger::ReceiveFrame(SteadyClock::time_point firstRead, UtcMicros firstTime,
                              SteadyClock::time_point waitEnded, UtcMicros waitEndedUtc,
                              std::chrono::nanoseconds gap, uint32_t queued) {
    // Not zeroed: only the pages that reads fill become resident.
    if (!m_held) m_held.reset(new char[kBlockSize]);
    if (kBlockSize - m_heldBytes < kHeldRoom) WriteHeld();
    char* const buffer = m_held.get() + m_heldBytes;
    const uint32_t room = kBlockSize - m_heldBytes;
    // What the device said it holds, and no more: an immediate read that
    // asks for more asks again until the queue is empty, one more call at
    // every arrival. What came meanwhile wakes the next wait at once.
    const uint32_t n = Read(buffer, queued > 0 ? std::min(queued, room) : room);
    m_bytesReceived.fetch_add(n);
    if (n == 0) {
        if (m_heldReads.empty()) Settle(false, firstRead);
        return;
    }
    const auto previous =
        m_lastRead == SteadyClock::time_point{} ? std::nullopt : std::optional(m_lastRead);
    const bool begins =
        BeginsFrame(previous, firstRead, n, std::chrono::nanoseconds(m_characterNs.load()), gap);
    // One look at the clock for the read's end, on both time lines.
    m_lastRead = SteadyClock::now();
    const UtcMicros lastTime =
        waitEndedUtc +
        std::chrono::duration_cast<std::chrono::microseconds>(m_lastRead - waitEnded).count();
    m_lastByteUtc.store(lastTime);
    if (m_heldReads.empty()) {
        m_heldSince = firstRead;
        m_heldDue = firstRead + kHoldFrames;
    }
    m_heldReads.push_back(
        {n, firstTime, lastTime, begins ? BlockJoin::NewFrame : BlockJoin::SameFrame});
    m_heldBytes += n;
    // The counts are reported with the write, as a read without a gap
    // reports them at its end: the window wakes no more often than then.
    if (m_lastRead < m_heldDue && kBlockSize - m_heldBytes >= kHeldRoom) return;
    WriteHeld();
    m_observer.OnPortData(n == room && InputQueued() > 0);
}

void PortLogger::WriteHeld() {
    if (m_heldReads.empty()) return;
    // The live view takes them with the file, as it takes a read's bytes at
    // its end without a gap.
    m_recent.Append(m_held.get(), m_heldBytes, SteadyClock::now());
    const bool wrote = m_writer.Write(m_held.get(), m_heldBytes, m_heldReads);
    m_heldReads.clear();
    m_heldBytes = 0;
    Settle(wrote, m_heldSince);
}

void PortLogger::OnFailure(int code) {
    // The worker cannot go on with this device. Let go of it now and say so;
    // the file keeps everything written so far. Stop reaps the worker.
    std::lock_guard hold(m_hookMutex);
    ReleaseDevice();
    WriteHeld();
    const std::string what = code == kFailureMaskRefused ? "the port refused to report its events"
                                                         : "the wait for the port's events failed";
    const DeviceError why = LossReason();
    m_writer.Event(TimeRecordKind::PortLost, why.Known() ? what + ": " + why.text : what);
    m_writer.Close(false);
    EndRun();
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
    std::lock_guard hold(m_hookMutex);
    WriteHeld();
    m_writer.Event(TimeRecordKind::PortLost, "the device went away");
    return true;
}

void PortLogger::OnPortWaiting() {
    std::lock_guard hold(m_hookMutex);
    m_writer.Event(TimeRecordKind::Waiting);
    // What it sent before it went is on the disk before the line goes quiet.
    m_writer.Sync();
    // A switch asked for as the port went: the owner thread sees no wait yet.
    m_writer.ApplyPending();
    ReportStatus(kPortLost, kStatusWaiting);
}

bool PortLogger::OnPortReturning() {
    return !m_returnCheck || m_returnCheck();
}

void PortLogger::OnPortReturned() {
    std::lock_guard hold(m_hookMutex);
    m_writer.Event(TimeRecordKind::Resumed);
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
