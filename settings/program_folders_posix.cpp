#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "program_folders.h"
#include "resource.h"
#include "store_paths.h"
#include "system_text.h"

namespace tarnwell {
namespace fs = std::filesystem;

std::string ProgramFolder() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : exe.parent_path().string();
}

std::string LogFolder(const std::string& programFolder) {
    // A copy that carries its help beside it is an unpacked or build-tree copy;
    // an installed one keeps its help in share/doc and its logs with the user.
    const bool portable = fs::exists(fs::path(programFolder) / res::kHelpFile);
    if (portable && ::access(programFolder.c_str(), W_OK) == 0) return programFolder + "/Logs";
    std::string base;
    if (std::string xdg = EnvironmentValue("XDG_DATA_HOME"); xdg.starts_with('/')) {
        base = xdg;
    } else {
        const std::string home = EnvironmentValue("HOME");
        base = (home.empty() ? "/tmp" : home) + "/.local/share";
    }
    return base + "/" + kProgramName + "/Logs";
}

std::string DefaultOutputFile(const std::string& logFolder, const std::string& portName) {
    std::string last = portName;
    if (auto slash = last.find_last_of('/'); slash != std::string::npos) last.erase(0, slash + 1);
    return logFolder + "/" + last + "port.txt";
}

std::string HelpFilePath(const std::string& programFolder) {
    const fs::path beside = fs::path(programFolder) / res::kHelpFile;
    if (fs::exists(beside)) return beside.string();
    // Installed: <prefix>/bin/program and <prefix>/share/doc/<name>/.
    const fs::path doc =
        fs::path(programFolder).parent_path() / "share/doc" / kProgramName / res::kHelpFile;
    return fs::exists(doc) ? doc.string() : beside.string();
}

}  // namespace tarnwell
