#include "store_paths.h"

#include <cstdlib>

#include "user_folders.h"

namespace tarnwell {

std::string UserStorePath() {
    const std::string folder = UserFolder(UserFolderKind::Config);
    return folder.empty() ? folder : folder + "/user.reg";
}

std::string MachineStorePath() {
    if (const char* env = std::getenv("TARNWELL_MACHINE_REG"); env && *env) return env;
    return std::string("/etc/") + kProgramName + "/machine.reg";
}

}  // namespace tarnwell
