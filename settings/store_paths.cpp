#include "store_paths.h"

#include <cstdlib>
#include <vector>

#include "system_text.h"
#include "user_folders.h"

namespace tarnwell {

std::string UserStorePath() {
    const std::string folder = UserFolder(UserFolderKind::Config);
    return folder.empty() ? folder : folder + "/user.reg";
}

std::string MachineStorePath() {
    if (std::string env = EnvironmentValue("TARNWELL_MACHINE_REG"); !env.empty()) return env;
    return std::string("/etc/") + kProgramName + "/machine.reg";
}

}  // namespace tarnwell
