#pragma once
// The name the program goes by: its executable, its folders, and the word by
// which its own lines on standard error and in the journal name it.

namespace tarnwell {

inline constexpr const char* kProgramName = "tarnwell-datalogger";

}  // namespace tarnwell
