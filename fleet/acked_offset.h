#pragma once
// How far the broker has acknowledged a port's log: one small file per port,
// replaced whole (written beside, then renamed), so a crash leaves the old
// offset or the new one, never a torn file. An offset older than the truth
// only costs repeats, which a subscriber drops by their offsets.

#include <cstdint>
#include <optional>
#include <string>

namespace tarnwell {

// The offset is the port's stream offset (see LogFollower). It lies in the
// file that was found under `log`, identified by device and inode when
// known, whose first byte is at stream offset `base`.
struct AckedOffset {
    std::string log;
    uint64_t offset = 0;
    uint64_t base = 0;
    std::optional<uint64_t> device, inode;
};

// mqtt in the user's state folder (user_folders.h); empty, with `why`, when
// that folder is unknown.
std::string AckedOffsetFolder(std::string* why = nullptr);

// Beside that folder: held by the one copy that publishes for this user. Two
// publishers would share the state files and the broker session, each
// throwing the other off. Empty, with `why`, as the folder.
std::string PublisherLockPath(std::string* why = nullptr);

std::optional<AckedOffset> LoadAckedOffset(const std::string& file);
bool SaveAckedOffset(const std::string& file, const AckedOffset& acked);

}  // namespace tarnwell
