#include "log_writer.h"

#include <algorithm>

#include "gap_records.h"

namespace tarnwell {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Nothing to read for a read's time-out (300 ms): the line has gone quiet.
constexpr auto kQuietLine = std::chrono::milliseconds(300);
// The longest a read and its write take once data has been found: a read
// ends at its time-out, and the write and a loaded machine add a little.
constexpr auto kReadSpan = kQuietLine + std::chrono::milliseconds(50);

int64_t SizeOf(const CFile& file) {
    CFileStatus status;
    return file.GetStatus(status) ? status.m_size : 0;
}

SystemTime ToSystem(UtcMicros t) {
    return SystemTime(std::chrono::microseconds(t));
}

}  // namespace

LogWriter::~LogWriter() {
    DetachSyncer();
}

UtcMicros LogWriter::ClockNow() const {
    if (!m_clock) return UtcNow();
    return std::chrono::duration_cast<std::chrono::microseconds>(m_clock().time_since_epoch())
        .count();
}

bool LogWriter::Open(const std::string& path, const Options& options, CFileException* error) {
    if (NamesReservedDevice(path)) {
        // Windows would open the device of that name instead of a file.
        if (error) *error = CFileException(CFileException::badPath, path);
        return false;
    }
    if (!m_file.Open(path, kOpenFlags, error)) return false;
    CountFile();
    m_writeFailing = false;
    m_rotateFailing = false;
    m_ended = false;
    m_indexMissing = false;
    m_lastKind.reset();
    m_reopenPending.store(false);
    m_switchPending.store(false);
    m_rotation.SetPolicy(Rotation());
    m_rotationChanged.store(false);
    // Emptied or not, the first block stamps an empty file.
    m_rotation.Opened(path, m_size.load());
    m_unsynced = false;
    m_idleDeadline.reset();
    m_recordSince.reset();
    ClearQueue();
    // Offsets in a pipe or a terminal name no bytes anyone can find again.
    m_indexRun = options.index && m_file.IsRegular();
    m_emptyOnBegin = options.empty;
    m_startText = options.startText;
    m_indexFailureReported.store(false);
    m_beginPending.store(true);
    return true;
}

void LogWriter::BeginOnce(std::optional<UtcMicros> at) {
    if (!m_beginPending.load()) return;
    std::lock_guard lock(m_beginMutex);
    if (!m_beginPending.load()) return;
    const UtcMicros stamp = at.value_or(ClockNow());
    int64_t emptied = 0;
    if (m_emptyOnBegin && m_file.IsRegular()) {
        emptied = SizeOf(m_file);
        m_file.SetLength(0);
        CountFile();
    }
    if (m_indexRun) {
        // Continued with the log, repaired against it first (a crash may have
        // left it ahead of the disk); emptied with it.
        if (m_index.Open(m_file.GetFilePath(), !m_emptyOnBegin)) {
            if (m_startText)
                m_index.Event(static_cast<uint64_t>(m_size.load()), TimeRecordKind::Start,
                              *m_startText, stamp);
            if (emptied > 0)
                m_index.Event(0, TimeRecordKind::Emptied, std::to_string(emptied) + " bytes",
                              stamp);
        }
        NoteIndexFailure(true);
    }
    m_runStart.store(m_size.load());
    m_beginPending.store(false);
}

void LogWriter::Cancel() {
    m_beginPending.store(false);
    m_runStart.store(-1);
    m_indexRun = false;
    ClearQueue();
    m_file.Close();
}

void LogWriter::End(bool stopRecord) {
    if (!m_file.IsOpen() || m_ended) return;
    BeginOnce();
    EndFiles(stopRecord);
    m_ended = true;
}

void LogWriter::Close(bool stopRecord) {
    // A file that a reopen could not make again has already ended.
    if (m_file.IsOpen() && !m_ended) {
        BeginOnce();
        EndFiles(stopRecord);
    }
    m_ended = false;
    m_beginPending.store(false);
    m_runStart.store(-1);
    m_indexRun = false;
    // A switch not made by now is the caller's to make at its next open.
    m_switchPending.store(false);
    ClearQueue();
    m_file.Close();
}

void LogWriter::EndFiles(bool stopRecord) {
    DetachSyncer();
    // A last try, so the stop is recorded with what came before it.
    if (m_indexMissing) OpenLiveIndex();
    m_indexMissing = false;
    if (m_index.IsOpen()) {
        WriteQueuedRecords();
        // Cut by another program since the last block: the stop is at its new end.
        if (const int64_t now = SizeOf(m_file); stopRecord && now < m_size.load()) {
            m_index.Event(static_cast<uint64_t>(now), TimeRecordKind::Emptied,
                          std::to_string(m_size.load()) + " bytes, by another program");
            m_size.store(now);
        }
        if (stopRecord) m_index.Event(static_cast<uint64_t>(m_size.load()), TimeRecordKind::Stop);
        SyncNow();
        m_index.Close();
        NoteIndexFailure();
    } else if (m_syncMs.load() != kSyncOff) {
        m_file.Sync();
    }
    m_unsynced = false;
    m_idleDeadline.reset();
    m_recordSince.reset();
}

void LogWriter::ClearQueue() {
    std::lock_guard lock(m_queueMutex);
    m_queued.clear();
    m_haveQueued.store(false);
}

// The file's own size: true also after another program emptied it.
void LogWriter::CountFile() {
    m_size.store(m_file.IsRegular() ? SizeOf(m_file) : 0);
}

void LogWriter::Notify(LogNotice notice) {
    // A rotation that works is no report of its own: it leaves a failing
    // stretch as it was.
    if (notice.kind != LogNotice::Kind::Rotating && notice.kind != LogNotice::Kind::Rotated) {
        m_lastKind = notice.kind;
        m_lastText = notice.text;
    }
    if (m_sink) m_sink(notice);
}

// The same failure as the last notice said, in the same stretch.
bool LogWriter::Repeats(LogNotice::Kind kind, const std::string& text) const {
    return m_lastKind == kind && m_lastText == text;
}

void LogWriter::NoteIndexFailure(bool beginning) {
    if (std::string note = m_index.TakeNote(); !note.empty())
        Notify({LogNotice::Kind::IndexNote, std::move(note), {}, 0, beginning});
    if (!m_index.Failed() || m_indexFailureReported.exchange(true)) return;
    Notify({LogNotice::Kind::IndexFailed, m_index.FailureText(), {}, 0, beginning});
}

void LogWriter::WriteQueuedRecords() {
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

void LogWriter::QueueEvent(TimeRecordKind kind, std::string text) {
    if (!m_indexRun) return;
    TimeRecord r;
    r.kind = kind;
    r.time = r.readEnd = UtcNow();
    r.offset = static_cast<uint64_t>(m_size.load());
    r.text = std::move(text);
    std::lock_guard lock(m_queueMutex);
    m_queued.push_back(std::move(r));
    m_haveQueued.store(true);
}

void LogWriter::Event(TimeRecordKind kind, std::string_view text) {
    BeginOnce();
    // What happened to the port begins a new stretch: a failure that goes on
    // after it is said again.
    m_lastKind.reset();
    if (!m_index.IsOpen()) return;
    WriteQueuedRecords();
    m_index.Event(static_cast<uint64_t>(m_size.load()), kind, text);
    NoteIndexFailure();
}

RotationPolicy LogWriter::Rotation() const {
    std::lock_guard lock(m_requestMutex);
    return m_rotationPolicy;
}

void LogWriter::SetRotation(const RotationPolicy& policy) {
    std::lock_guard lock(m_requestMutex);
    m_rotationPolicy = policy;
    m_rotationChanged.store(true);
}

void LogWriter::RequestSwitch(std::string path) {
    std::lock_guard lock(m_requestMutex);
    m_switchTo = std::move(path);
    m_switchPending.store(true);
}

bool LogWriter::Write(const void* data, uint32_t count, UtcMicros first, UtcMicros last,
                      BlockJoin join) {
    const BlockTimes read{count, first, last, join};
    return Write(data, count, std::span(&read, 1));
}

bool LogWriter::Write(const void* data, uint32_t count, std::span<const BlockTimes> reads) {
    const UtcMicros first = reads.empty() ? ClockNow() : reads.front().firstTime;
    BeginOnce(first);
    WriteQueuedRecords();
    m_blockFirst = first;
    PrepareBlock(count, first);
    m_blockFirst.reset();
    const int64_t expected = m_size.load();
    const auto countWrite = [this] {
        if (!m_file.IsRegular())
            m_size.fetch_add(m_file.Written());
        else if (CFileStatus status; m_file.GetStatus(status))
            m_size.store(status.m_size);
    };
    try {
        m_file.Write(data, count);
    } catch (const CFileException& e) {
        countWrite();
        return NoteWriteFailure(e, first);
    }
    countWrite();
    const int64_t at = m_file.WrittenAt();
    // Known whether the log rotates or not: a rotation switched on later
    // names the part after the first byte all the same.
    if (at >= 0) m_rotation.Wrote(at, ToSystem(first));
    if (at >= 0 && at < expected && m_index.IsOpen())
        // Another program cut the file: the block went at its new end.
        m_index.Event(static_cast<uint64_t>(at), TimeRecordKind::Emptied,
                      std::to_string(expected) + " bytes, by another program", first);
    NoteWriteWorked(std::max<int64_t>(at, 0), first);
    if (at >= 0) m_index.Data(static_cast<uint64_t>(at), reads);
    NoteUnindexed(first, reads.empty() ? first : reads.back().readEnd);
    NoteIndexFailure();
    return true;
}

void LogWriter::NoteUnindexed(UtcMicros first, UtcMicros last) {
    if (!m_indexMissing) return;
    // Recorded once the index can be made.
    if (!m_unindexed) m_unindexed = TimeRecord{TimeRecordKind::Data, first, last, 0, 0, {}};
    m_unindexed->count = static_cast<uint64_t>(m_size.load());
    m_unindexed->readEnd = std::max(m_unindexed->readEnd, last);
}

bool LogWriter::NoteWriteFailure(const CFileException& e, UtcMicros first) {
    char message[255];
    std::string text = e.GetErrorMessage(message, sizeof message) ? message : "File error";
    // One notice per failing stretch, not one per block.
    if (m_writeFailing && Repeats(LogNotice::Kind::WriteFailed, text)) return false;
    m_writeFailing = true;
    if (m_index.IsOpen()) {
        m_index.Event(static_cast<uint64_t>(m_size.load()), TimeRecordKind::WriteFailed, text,
                      first);
        NoteIndexFailure();
    }
    Notify({LogNotice::Kind::WriteFailed, std::move(text)});
    return false;
}

void LogWriter::NoteWriteWorked(int64_t at, UtcMicros first) {
    if (!m_writeFailing) return;
    // Once, when the first block after a failing stretch is in.
    m_writeFailing = false;
    if (m_index.IsOpen())
        m_index.Event(static_cast<uint64_t>(at), TimeRecordKind::WriteRecovered, {}, first);
    Notify({LogNotice::Kind::WriteRecovered, {}});
}

bool LogWriter::Leave(uint64_t count, UtcMicros first, UtcMicros last) {
    BeginOnce(first);
    WriteQueuedRecords();
    if (!m_file.IsRegular() || count == 0) return false;
    // A hole is a block as far as rotation goes: the file it begins is where it lies.
    m_blockFirst = first;
    PrepareBlock(static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX)), first);
    m_blockFirst.reset();
    const int64_t at = m_size.load();
    try {
        m_file.Extend(static_cast<int64_t>(count));
    } catch (const CFileException& e) {
        CountFile();
        return NoteWriteFailure(e, first);
    }
    CountFile();
    m_rotation.Wrote(at, ToSystem(first));
    NoteWriteWorked(at, first);
    m_index.Event(static_cast<uint64_t>(at), TimeRecordKind::Gap,
                  GapText({GapNote::State::Missing, count, 0}), first);
    m_index.Data(static_cast<uint64_t>(at), count, first, last);
    NoteUnindexed(first, last);
    NoteIndexFailure();
    return true;
}

bool LogWriter::WriteAt(uint64_t offset, const void* data, uint32_t count, UtcMicros first,
                        UtcMicros last) {
    BeginOnce();
    WriteQueuedRecords();
    if (!m_file.IsRegular() || offset + count > static_cast<uint64_t>(m_size.load())) return false;
    try {
        m_file.WriteAt(static_cast<int64_t>(offset), data, count);
    } catch (const CFileException& e) {
        return NoteWriteFailure(e, first);
    }
    NoteWriteWorked(static_cast<int64_t>(offset), first);
    m_index.Event(offset, TimeRecordKind::Gap,
                  GapText({GapNote::State::Filled, count, std::max<UtcMicros>(last - first, 0)}),
                  first);
    NoteIndexFailure();
    return true;
}

void LogWriter::EventAt(uint64_t offset, TimeRecordKind kind, std::string_view text) {
    BeginOnce();
    m_lastKind.reset();
    if (!m_index.IsOpen()) return;
    WriteQueuedRecords();
    m_index.Event(std::min(offset, static_cast<uint64_t>(m_size.load())), kind, text);
    NoteIndexFailure();
}

void LogWriter::ApplyPending() {
    BeginOnce();
    if (m_reopenPending.exchange(false)) ReopenFile();
    if (m_switchPending.exchange(false)) {
        std::string path;
        {
            std::lock_guard lock(m_requestMutex);
            path = std::move(m_switchTo);
        }
        SwitchFile(path);
    }
}

void LogWriter::PrepareBlock(uint32_t count, UtcMicros first) {
    ApplyPending();
    if (m_rotationChanged.exchange(false)) m_rotation.SetPolicy(Rotation());
    if (m_indexMissing) OpenLiveIndex();
    // Nothing asked of the file when it does not rotate: the block costs what it did.
    if (!m_rotation.Policy().Rotates() || !m_file.IsRegular()) return;
    if (m_rotation.Due(SizeOf(m_file), count, ToSystem(first))) RotateFile();
}

void LogWriter::RotateFile() {
    // The part is on the disk before it gets its name, and its index is whole.
    SyncNow();
    DetachSyncer();
    const bool indexed = m_index.IsOpen();
    m_index.Close();
    // A user that keeps its own record of the parts (where a stream continues)
    // writes it before the rename and after it.
    const std::string part = m_rotation.NextPartPath();
    const int64_t partSize = SizeOf(m_file);
    Notify({LogNotice::Kind::Rotating, {}, part, partSize});
    const std::string why = m_rotation.Switch(m_file, kOpenFlags);
    CountFile();
    if (why.empty()) {
        m_runStart.store(0);
        Notify({LogNotice::Kind::Rotated, {}, part, partSize});
        if (std::exchange(m_rotateFailing, false)) Notify({LogNotice::Kind::RotateRecovered, {}});
        // After the recovery, so that a missing index is the last word. Also
        // when the last index had failed: the new log is a fresh start.
        m_indexMissing = false;
        if (m_indexRun) OpenLiveIndex();
        return;
    }
    // The live file goes on, and its index with it.
    if (indexed) m_index.Open(m_file.GetFilePath(), true);
    NoteIndexFailure();
    // Logging goes on into the live file; said once, not at every block.
    if (m_rotateFailing && Repeats(LogNotice::Kind::RotateFailed, why)) return;
    m_rotateFailing = true;
    Notify({LogNotice::Kind::RotateFailed, why});
}

void LogWriter::OpenLiveIndex() {
    const std::string& path = m_file.GetFilePath();
    if (!m_index.Open(path, false)) {
        // The folder may have no inode to spare just now: said once, and
        // tried again before each block until it works.
        if (!m_indexMissing) {
            m_indexMissing = true;
            m_missingSince = StartStamp();
            m_unindexed.reset();
            // The new log's own failure, said once even after an older one.
            m_indexFailureReported.store(false);
        }
        NoteIndexFailure();
        return;
    }
    if (m_startText)
        m_index.Event(0, TimeRecordKind::Start, *m_startText,
                      m_indexMissing ? m_missingSince : StartStamp());
    // What went into the log meanwhile, as one record of its first and last reads.
    if (m_indexMissing && m_unindexed && m_unindexed->count > 0)
        m_index.Data(0, m_unindexed->count, m_unindexed->time, m_unindexed->readEnd);
    m_indexMissing = false;
    m_unindexed.reset();
    NoteIndexFailure();
    if (!m_index.Failed() && m_indexFailureReported.exchange(false))
        Notify({LogNotice::Kind::IndexRecovered, {}});
}

void LogWriter::ReopenFile() {
    // Another program renamed or removed the file: what follows goes to a file
    // of the configured name again, made if need be.
    SyncNow();
    DetachSyncer();
    const bool indexed = m_index.IsOpen();
    m_index.Close();
    const std::string path = m_file.GetFilePath();
    m_file.Close();
    if (!m_file.Open(path, kOpenFlags)) {
        // Tried again before the next block; this one's write reports the failure.
        m_reopenPending.store(true);
        return;
    }
    CountFile();
    m_runStart.store(m_size.load());
    m_rotation.Opened(path, m_size.load());
    // A new, empty log gets a new index: what its name held described the old one.
    const bool continued = m_size.load() > 0;
    if (indexed && m_index.Open(path, continued) && m_startText)
        m_index.Event(static_cast<uint64_t>(m_size.load()), TimeRecordKind::Start, *m_startText,
                      StartStamp());
    NoteIndexFailure();
}

void LogWriter::SwitchFile(const std::string& path) {
    if (path == m_file.GetFilePath()) {
        // Back to the file it has (a change undone before it was made).
        Notify({LogNotice::Kind::Switched, {}, path});
        return;
    }
    // The new file first: one that cannot be had leaves everything as it was.
    CFile next;
    CFileException error;
    const bool reserved = NamesReservedDevice(path);
    if (reserved || !next.Open(path, kOpenFlags, &error)) {
        const char* words = reserved ? FileFailureText(FileFailure::ReservedName)
                                     : FileFailureText(FileFailureOf(error));
        Notify({LogNotice::Kind::SwitchFailed, words ? words : error.ErrorMessage(), path});
        return;
    }
    // The old file ends as a stop would end it; its failures were its own.
    const bool indexed = m_indexRun;
    EndFiles(true);
    m_file.Swap(next);
    next.Close();
    CountFile();
    m_runStart.store(m_size.load());
    m_writeFailing = false;
    m_rotateFailing = false;
    m_indexMissing = false;
    m_rotation.Opened(path, m_size.load());
    // Kept as it is, as every start that nobody asked to empty keeps it.
    m_indexRun = indexed && m_file.IsRegular();
    m_indexFailureReported.store(false);
    if (m_indexRun && m_index.Open(path, true) && m_startText)
        m_index.Event(static_cast<uint64_t>(m_size.load()), TimeRecordKind::Start, *m_startText,
                      StartStamp());
    NoteIndexFailure();
    Notify({LogNotice::Kind::Switched, {}, path});
}

void LogWriter::SyncNow() {
    if (m_syncMs.load() != kSyncOff) {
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

void LogWriter::Sync() {
    if (m_index.IsOpen() || m_unsynced) SyncNow();
}

void LogWriter::MarkUnsynced(SteadyClock::time_point due) {
    DiskSyncer& syncer = DiskSyncer::Process();
    if (!m_syncTarget) m_syncTarget = syncer.Attach(m_file.NativeHandle(), m_index.NativeHandle());
    // Without a descriptor to spare for the syncer, the holder syncs by itself.
    if (!m_syncTarget) return SyncNow();
    syncer.Mark(*m_syncTarget, due, m_size.load());
}

void LogWriter::DetachSyncer() {
    TakeSyncFailure();
    DiskSyncer::Process().Detach(m_syncTarget);
}

void LogWriter::TakeSyncFailure() {
    if (!m_syncTarget) return;
    if (auto reason = m_syncTarget->TakeIndexFailure()) {
        m_index.SyncFailed(*reason);
        NoteIndexFailure();
    }
}

void LogWriter::Settle(bool wrote, SteadyClock::time_point firstRead) {
    // A pipe or a terminal has neither an index nor anything to put on a disk.
    if (!m_file.IsRegular()) return;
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
    // The wait ends at the next byte or here; only a line that has gone quiet
    // wakes the holder, to hand the record to its file.
    m_idleDeadline = flushBy ? std::min(now + kQuietLine, *flushBy) : now + kQuietLine;
}

void LogWriter::OnIdle() {
    ApplyPending();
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

}  // namespace tarnwell
