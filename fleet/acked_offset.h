#pragma once
// How far the broker has acknowledged a port's log: one small file per port.
// The publisher keeps it open and writes each new offset into whichever of
// its two slots does not hold the newest one, a slot being a checked record,
// so a crash or a full disk leaves the old offset or the new one, never a torn
// file, and a save costs one write: no new file and rename each second. An
// offset older than the truth only costs repeats, which a subscriber drops by
// their offsets.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "log_follower.h"

namespace tarnwell {

// The offset is the port's stream offset (see LogFollower). It lies in the
// stretch of the file that was found under `log`, identified by device and
// inode when known, which began at stream offset `base` and file offset
// `start`; `tail` tells whether the file still holds the bytes before it.
struct AckedOffset {
    std::string log;
    uint64_t offset = 0;
    uint64_t base = 0;
    std::optional<uint64_t> device, inode;
    uint64_t start = 0;
    std::optional<ByteTail> tail{};
};

// mqtt in the user's state folder (user_folders.h); empty, with `why`, when
// that folder is unknown.
std::string AckedOffsetFolder(std::string* why = nullptr);

// Beside that folder: held by the one copy that publishes for this user. Two
// publishers would share the state files and the broker session, each
// throwing the other off. Empty, with `why`, as the folder.
std::string PublisherLockPath(std::string* why = nullptr);

// The file of a port in `folder`: its name as a topic level, which is safe as
// a file name; one too long for a file system is cut and told apart by a
// hash of the whole (a '%' before a character that is no hex digit never
// comes out of the escaping).
std::string PortStateFile(const std::string& folder, const std::string& port);

// Reads the newest whole slot, or a file of the earlier formats (replaced
// whole, "offset N" first).
std::optional<AckedOffset> LoadAckedOffset(const std::string& file);
// Writes a file of one slot beside `file` and renames it over it.
bool SaveAckedOffset(const std::string& file, const AckedOffset& acked);

// The publisher's handle on one port's file: opened at the first save and
// kept open. Used by one thread at a time.
class AckedOffsetFile {
public:
    explicit AckedOffsetFile(std::string path) : m_path(std::move(path)) {}
    ~AckedOffsetFile();
    AckedOffsetFile(const AckedOffsetFile&) = delete;
    AckedOffsetFile& operator=(const AckedOffsetFile&) = delete;

    const std::string& Path() const { return m_path; }
    std::optional<AckedOffset> Load() const {
        return m_path.empty() ? std::nullopt : LoadAckedOffset(m_path);
    }
    // False when the offset could not be written; the file then still holds
    // the one saved before.
    bool Save(const AckedOffset& acked);

private:
    bool OpenForSlots();

    std::string m_path;
    int m_fd = -1;
    uint64_t m_sequence = 0;  // of the newest slot
    int m_newest = 0;         // the slot that holds it
};

}  // namespace tarnwell
