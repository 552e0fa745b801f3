#include <unistd.h>

#include <filesystem>

#include "program_folders.h"
#include "program_name.h"
#include "resource.h"
#include "system_text.h"
#include "user_folders.h"

namespace tarnwell {
namespace fs = std::filesystem;

std::string ProgramFolder() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : exe.parent_path().string();
}

std::string LogFolder(const std::string& programFolder, std::string* why) {
    // A copy that carries its help beside it is an unpacked or build-tree copy;
    // an installed one keeps its help in share/doc and its logs with the user.
    // A program folder this user may not look into is not theirs to log in.
    std::error_code ec;
    const bool portable = fs::exists(fs::path(programFolder) / res::kHelpFile, ec);
    if (portable && ::access(programFolder.c_str(), W_OK) == 0) return programFolder + "/Logs";
    const std::string data = UserFolder(UserFolderKind::Data, why);
    return data.empty() ? data : data + "/Logs";
}

std::string DefaultOutputFile(const std::string& logFolder, const std::string& portName) {
    std::string last = portName;
    if (auto slash = last.find_last_of('/'); slash != std::string::npos) last.erase(0, slash + 1);
    return logFolder + "/" + last + "port.txt";
}

std::string HelpFilePath(const std::string& programFolder) {
    const fs::path beside = fs::path(programFolder) / res::kHelpFile;
    std::error_code ec;
    if (fs::exists(beside, ec)) return beside.string();
    // Installed: <prefix>/bin/program and <prefix>/share/doc/<name>/.
    const fs::path doc =
        fs::path(programFolder).parent_path() / "share/doc" / kProgramName / res::kHelpFile;
    return fs::exists(doc, ec) ? doc.string() : beside.string();
}

}  // namespace tarnwell
