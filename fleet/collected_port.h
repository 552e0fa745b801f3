#pragma once
// CollectedPort: one remote port's collected log, as the collector's writer
// thread keeps it. Its file's byte N is the stream's byte base + N (the
// stream offset of the live file's first byte, kept in `<log>.stream` once
// the log has rotated or began late), so every byte goes where its offset
// says, whatever order the messages come in:
//
// - at the log's end: appended;
// - past the end: the bytes between are a gap. The file grows by a hole
//   (zeros, no disk taken) with a `missing` gap record (gap_records.h), and
//   the bytes follow at their place; the gap is asked for again (a resend
//   request, see TakeRequests) and one report names it;
// - into a gap: written in place, recorded `filled`, also when the gap lies in
//   a part the log has rotated into since;
// - over bytes the log holds: a repeat (QoS 1 delivers at least once) when
//   they are the same, dropped; a conflict when they differ: the log keeps
//   its bytes, the conflict is reported and counted, and none of that
//   message is taken, never is it a repeat.
//
// Missing bytes are bounded in what they hold, not in how many: a hole costs
// no memory and no disk. At most kMaxMissing separate gaps are kept; past
// that the oldest is given up as lost, and said. A message that would open
// a gap of more than kMaxLeap bytes is left out, and said. Bytes that could
// not be written (a full disk, no descriptor for the file) are missing like
// any other and asked for again, so a full disk is a gap that a resend fills
// once there is room. Bytes the bench says are gone for good are recorded
// `lost` and no longer asked for.
//
// The bench's own status says how far its broker has taken the stream. Bytes
// before that which have not come while the log stood still for a resend wait
// were lost on the way (a broker that lost its queue, a bridge's short queue):
// without this a quiet port's last messages would be missing unseen until its
// next bytes came. They are a gap at the log's end, asked for like any other.
//
// A port never seen before starts where its first message does: the log
// begins at that stream offset (a `before` gap record and `<log>.stream`
// say so), or, with `history`, at offset 0 with everything before that
// message asked for.
//
// Missing and lost ranges (stream offsets) and where the log began are kept
// in `<log>.gaps`, written and synced before any byte past a new gap can
// reach the disk, so a crash never turns a hole into bytes that look
// collected; its absence means none of them.
//
// Threads: the collector's writer thread alone, which also opens and closes
// it; a closed port keeps its state in memory and can still be asked for.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gap_records.h"
#include "log_writer.h"

namespace tarnwell {

// Kept beside a collected log: the stream offset of the first byte of the
// live file with this device and inode. Nothing when none is kept.
struct StreamStart {
    uint64_t base = 0;
    uint64_t device = 0, inode = 0;
};
std::optional<StreamStart> LoadStreamStart(const std::string& logPath);
bool SaveStreamStart(const std::string& logPath, const StreamStart& start);

class CollectedPort {
public:
    using Reporter = std::function<void(const std::string&)>;
    using Clock = std::chrono::steady_clock;

    struct Settings {
        RotationPolicy rotation;
        uint32_t syncMs = kSyncOff;
        bool history = false;
        // The first wait for a resend before asking again; doubled after
        // each wait without progress, up to kLongestWait.
        std::chrono::seconds resendWait{30};
    };
    static constexpr size_t kMaxMissing = 256;
    static constexpr uint64_t kMaxLeap = uint64_t(1) << 40;
    // Asked for and not arrived yet, per port.
    static constexpr uint64_t kAskBytes = 64u << 20;
    static constexpr size_t kAskRanges = 16;
    static constexpr auto kLongestWait = std::chrono::minutes(10);
    // Lost ranges named in the status (the bytes are counted all the same).
    static constexpr size_t kNamedLost = 64;

    // `name` ("host/port") begins its reports.
    CollectedPort(std::string name, std::string path, Settings settings, Reporter report);
    ~CollectedPort();
    CollectedPort(const CollectedPort&) = delete;
    CollectedPort& operator=(const CollectedPort&) = delete;

    // Opens the log (its folder made if need be) and takes up where its
    // stream stands; false with `why` (and `error`) when it cannot be opened,
    // which may be tried again.
    bool Open(std::string& why, int* systemError = nullptr);
    // Saves the state, syncs and closes the log; what it knows is kept.
    void Close();
    bool IsOpen() const { return m_writer.IsOpen(); }
    // Takes up the state file without opening the log: a port with gaps
    // from an earlier run is asked for them before it sends anything.
    void Adopt();
    // Known once opened or adopted: the state file was read.
    bool Known() const { return m_known; }

    // The bytes of a message at `offset`; the log is open.
    void Put(uint64_t offset, std::string_view bytes, UtcMicros first, UtcMicros last);
    // A message that arrived and could not be taken (its log would not open).
    void Missed(ByteRange range);
    // The bench no longer holds `range`.
    void Gone(ByteRange range);
    // The bench's broker has taken the stream up to `offset`.
    void Published(uint64_t offset, Clock::time_point now);
    // The log has stood still short of what was published for a resend
    // wait; OpenTail (the log open) makes the rest a gap.
    bool TailDue(Clock::time_point now);
    void OpenTail();

    // The ranges to ask the bench for now; they count as asked from here on.
    std::vector<ByteRange> TakeRequests(Clock::time_point now);
    // When TakeRequests has something to say; nothing when nothing is missing.
    std::optional<Clock::time_point> NextRequest() const;
    // Requests may have been lost (a reconnect): what is asked goes out again now.
    void AskAgainNow();

    // When the log must be seen to if nothing arrives (also when a
    // published tail is due), and seeing to it.
    std::optional<Clock::time_point> IdleDeadline() const;
    void OnIdle(Clock::time_point now);

    struct Status {
        uint64_t begins = 0;  // the stream offset of the log's first byte
        uint64_t end = 0;     // how far the stream has been collected
        uint64_t whole = 0;   // every byte before this is in the log (or lost)
        ByteRanges missing, lost;
        uint64_t missingBytes = 0, lostBytes = 0;
        uint64_t repeated = 0, conflicts = 0;
        UtcMicros lastRead = 0;     // when the bench read the last byte that came
        UtcMicros lastMessage = 0;  // when its message came
    };
    Status CurrentStatus() const;
    // Changes whenever the status would.
    uint64_t Changes() const { return m_changes; }
    const std::string& Path() const { return m_path; }
    const std::string& Name() const { return m_name; }

private:
    // A rotated part of the log and the stream offset of its first byte.
    struct Part {
        std::string path;
        uint64_t base = 0, size = 0;
    };
    std::vector<Part> Parts() const;
    uint64_t End() const;

    void Begin(uint64_t offset);
    bool Leap(ByteRange hole, UtcMicros first);
    void Fill(ByteRange range, std::string_view bytes, UtcMicros first, UtcMicros last);
    // The log holds `bytes` at `range` (or cannot tell); a conflict when not.
    bool Matches(ByteRange range, std::string_view bytes);
    bool ReadStream(ByteRange range, std::string& out) const;
    // Writes bytes or a lost record into the file (live or part) that holds `range`.
    bool WriteInPlace(ByteRange range, const char* bytes, UtcMicros first, UtcMicros last);
    void Arrived(ByteRange range);
    // What to ask for next, when there is room for it.
    std::optional<ByteRange> NextPiece() const;
    void MarkLost(ByteRange range, const std::string& why);
    void SaveState(bool now);
    void LoadState();
    void OnLogNotice(const LogNotice& notice);
    void Changed() { ++m_changes; }

    const std::string m_name, m_path;
    const Settings m_settings;
    const Reporter m_report;
    LogWriter m_writer;

    bool m_known = false;  // the state is loaded
    bool m_openedOnce = false;
    bool m_fresh = false;   // no byte of the stream was ever collected here
    uint64_t m_base = 0;    // the stream offset of the live file's first byte
    uint64_t m_begins = 0;  // of the log's first byte
    uint64_t m_end = 0;     // End() as it was when the log closed
    UtcMicros m_lastTime = 0;
    ByteRanges m_missing, m_lost;
    uint64_t m_lostBytes = 0;     // all lost, also those no longer named
    ByteRanges m_missedUnopened;  // arrived while the log would not open
    uint64_t m_repeated = 0, m_conflicts = 0, m_before = 0;
    UtcMicros m_lastRead = 0, m_lastMessage = 0;
    uint64_t m_changes = 0;
    bool m_gapsSaid = false;        // "not arrived" was said and "whole again" not yet
    uint64_t m_conflictSaidTo = 0;  // a conflict that goes on is said once
    bool m_beforeSaid = false;
    bool m_indexFailed = false;
    bool m_reopenWanted = false;

    // Resend requests.
    ByteRanges m_asked;
    Clock::time_point m_nextAsk{};
    std::chrono::seconds m_wait{0};

    // Published by the bench and not collected: how far, and where the log
    // stood when it last moved.
    uint64_t m_publishedTo = 0;
    uint64_t m_tailEnd = 0;
    Clock::time_point m_tailSince{};

    // The state file, when it has changed and need not be on the disk at once.
    std::optional<Clock::time_point> m_saveDue;
};

}  // namespace tarnwell
