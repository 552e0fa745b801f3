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

std::optional<AckedOffset> LoadAckedOffset(const std::string& file);
bool SaveAckedOffset(const std::string& file, const AckedOffset& acked);

}  // namespace tarnwell
