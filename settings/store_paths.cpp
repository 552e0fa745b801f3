#include "store_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace tarnwell {
namespace {

std::string HomeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/tmp";
}

}  // namespace

std::string UserStorePath() {
    std::string base;
    // XDG says a relative value is to be ignored.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
        base = xdg;
    else
        base = HomeFolder() + "/.config";
    return base + "/" + kProgramName + "/user.reg";
}

std::string MachineStorePath() {
    if (const char* env = std::getenv("TARNWELL_MACHINE_REG"); env && *env) return env;
    return std::string("/etc/") + kProgramName + "/machine.reg";
}

}  // namespace tarnwell
