#pragma once
// Where the program finds its help and writes its logs. Paths are UTF-8; on
// Windows they use backslashes.

#include <string>

namespace tarnwell {

// The folder that holds the program's executable.
std::string ProgramFolder();
// "Logs" in the program's folder for an unpacked or build-tree copy (its help
// beside it) that the user may write to; otherwise the user's data folder's
// "Logs" (user_folders.h), or empty, with `why`, when that folder is unknown.
// On Windows: "Logs" beside the program when the user may write there and the
// copy is not an installed one (no uninstall.exe beside it), otherwise
// %LOCALAPPDATA%\Tarnwell DataLogger\Logs; never empty.
std::string LogFolder(const std::string& programFolder = ProgramFolder(),
                      std::string* why = nullptr);
// The log folder, the separator, the port name's last path component, "port.txt".
std::string DefaultOutputFile(const std::string& logFolder, const std::string& portName);
// data_logger.html beside the program, else in the installed documentation.
std::string HelpFilePath(const std::string& programFolder = ProgramFolder());

class PortLogger;
struct DiscoveredPort;
struct DiscoveryRoots;

// What every discovered port's logger gets before its first start, in the
// window and headless alike: the name its settings may be stored under from
// before it had a stable one, the check that a device returning at its path is
// the same port, its stored settings, and the default output file in
// `logFolder` when none is stored (named after its stem where it has one).
// True when the store had settings for the port.
bool SetUpDiscoveredPort(PortLogger& logger, const DiscoveredPort& port,
                         const DiscoveryRoots& roots, const std::string& logFolder);

}  // namespace tarnwell
