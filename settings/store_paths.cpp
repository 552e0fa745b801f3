#include "store_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "system_text.h"

namespace tarnwell {
namespace {

std::string HomeFolder() {
    if (std::string home = EnvironmentValue("HOME"); !home.empty()) return home;
    // The account's own entry, read into buffers of ours: getpwuid's is shared.
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir)
        return found->pw_dir;
    return "/tmp";
}

}  // namespace

std::string UserStorePath() {
    std::string base;
    // XDG says a relative value is to be ignored.
    if (std::string xdg = EnvironmentValue("XDG_CONFIG_HOME"); xdg.starts_with('/'))
        base = xdg;
    else
        base = HomeFolder() + "/.config";
    return base + "/" + kProgramName + "/user.reg";
}

std::string MachineStorePath() {
    if (std::string env = EnvironmentValue("TARNWELL_MACHINE_REG"); !env.empty()) return env;
    return std::string("/etc/") + kProgramName + "/machine.reg";
}

}  // namespace tarnwell
