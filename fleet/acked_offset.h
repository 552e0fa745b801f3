#pragma once
// How far the broker has acknowledged a port's log: one small file per port,
// replaced whole (written beside, then renamed), so a crash leaves the old
// offset or the new one, never a torn file. An offset older than the truth
// only costs repeats, which a subscriber drops by their offsets.

#include <cstdint>
#include <optional>
#include <string>

namespace tarnwell {

struct AckedOffset {
    std::string log;  // the log the offset is in
    uint64_t offset = 0;
};

// ${XDG_STATE_HOME:-$HOME/.local/state}/tarnwell-datalogger/mqtt
std::string AckedOffsetFolder();

// Beside that folder: held by the one copy that publishes for this user. Two
// publishers would share the state files and the broker session, each
// throwing the other off.
std::string PublisherLockPath();

std::optional<AckedOffset> LoadAckedOffset(const std::string& file);
bool SaveAckedOffset(const std::string& file, const AckedOffset& acked);

}  // namespace tarnwell
