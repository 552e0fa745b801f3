#pragma once
// Log rotation: a live file that is closed, renamed after the time of its first
// byte and begun afresh under its configured name, so the path people follow
// (`tail -F`) and the stored file name stay valid while the history is bounded.
//
// Names: a part of "port.txt" is "port-YYYYMMDD-HHMMSS.txt", the local time of
// its first byte (the time the index gives that byte); its time index goes
// with it ("port-...txt.times"). Name order is arrival order, so the parts in
// the order of their names followed by the live file hold every byte exactly
// once, whatever the clock does: a part whose stamp would not come after the
// newest part's (the hour repeated when the clocks go back, a clock set back)
// is named one second after that part instead, and the names run ahead of the
// clock until it has caught up with them; the index keeps the true times. The
// form stays the same, so the names sort alike for every reader, `ls` and a
// shell's `*` in any locale. A switch never happens within the second of the
// live file's first byte, so each part has a second of its own. A name that
// is taken all the same (a folder someone made) is not suffixed: the switch
// is refused, the logger says why once and logs on into the live file.
//
// The history: after each switch the oldest parts go (a part and its index
// together), in name order, which is arrival order, until at most the given
// count and bytes remain. Only names of this log's own pattern are ever
// deleted.
//
// Threads: a LogRotation belongs to the log's writing thread, which asks it
// before every block; nothing here waits, wakes or polls. The times come from
// the blocks the writer is given, so a test's clock is the writer's.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cfile.h"

namespace tarnwell {

struct RotationPolicy {
    uint64_t maxBytes = 0;   // switch before a block would take the file past this; 0: never
    bool daily = false;      // switch at the first block after local midnight
    uint32_t keepParts = 0;  // at most this many parts; 0: no limit
    uint64_t keepBytes = 0;  // at most this many bytes of parts and their indexes; 0: no limit

    bool Rotates() const { return maxBytes != 0 || daily; }
    bool operator==(const RotationPolicy&) const = default;
};

// A size as people type it: digits and a binary unit (b, k, m or g, also as
// kb/kib and so on, in any letter case), or "off" for none (0). A number
// without a unit counts in `plainUnit` bytes. Nothing for any other text, for
// more than 15 digits, or for a size past what 64 bits hold.
std::optional<uint64_t> ParseSize(std::string_view text, uint64_t plainUnit = 1);

using SystemTime = std::chrono::system_clock::time_point;
using RotationClock = std::function<SystemTime()>;

// "<folder>/<stem>-YYYYMMDD-HHMMSS<ext>" for `logPath`, in local time; when
// that would not sort after `newest` (the file name of the newest part, empty
// for none), the second after it (see the header).
std::string PartPath(const std::string& logPath, SystemTime firstByte,
                     const std::string& newest = {});
// Whether `fileName` (no folder) is a part of `logPath` by its pattern.
bool IsPartName(const std::string& logPath, const std::string& fileName);
// The parts of `logPath` beside it, full paths, in name order: oldest first.
std::vector<std::string> ListParts(const std::string& logPath);
// Deletes the oldest parts (with their indexes) beyond the limits; the number
// of parts deleted.
size_t PruneParts(const std::string& logPath, uint32_t keepParts, uint64_t keepBytes);
// The first midnight in local time after `t`.
SystemTime NextLocalMidnight(SystemTime t);

class LogRotation {
public:
    LogRotation();

    void SetPolicy(const RotationPolicy& policy) { m_policy = policy; }
    const RotationPolicy& Policy() const { return m_policy; }

    // The live file at `logPath` is open with `size` bytes in it. The time of
    // a kept first byte comes from the file's time index (its first data
    // record, or else its first record), or else from when the file was
    // made, the nearest that is known.
    void Opened(const std::string& logPath, int64_t size);
    // Whether to switch before `count` bytes whose first arrived at `first`
    // go into the live file, which holds `size` bytes now.
    bool Due(int64_t size, uint32_t count, SystemTime first) const;
    // A block whose first byte arrived at `first` went into the live file at
    // offset `at`: a block at its start stamps the part.
    void Wrote(int64_t at, SystemTime first);

    // Closes `file`, renames it and its index to the part's name and opens the
    // live name again, empty, with `openFlags`. Empty on success; otherwise why
    // not, with `file` open on the live file as it was.
    std::string Switch(CFile& file, unsigned openFlags);
    // The part's name that the next switch takes.
    std::string NextPartPath();

private:
    RotationPolicy m_policy;
    std::string m_logPath;
    std::optional<SystemTime> m_firstByte;
    SystemTime m_midnight;  // the first after the first byte
    // The file name of the newest part, looked for once a switch needs it.
    std::optional<std::string> m_newest;
};

}  // namespace tarnwell
