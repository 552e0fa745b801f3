#include "user_folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "program_name.h"
#include "system_text.h"

namespace tarnwell {
namespace {

// Unset and empty alike mean no value, as the folders' rules say.
std::optional<std::string> Variable(const char* name) {
    if (std::string value = EnvironmentValue(name); !value.empty()) return value;
    return std::nullopt;
}

bool Absolute(const std::optional<std::string>& path) {
    return path && !path->empty() && path->front() == '/';
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> PasswdHome() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 4096);
    passwd entry{};
    passwd* found = nullptr;
    int rc;
    while ((rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) ==
               ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (rc != 0 || !found || !found->pw_dir) return std::nullopt;
    return std::string(found->pw_dir);
}

struct Rule {
    std::optional<std::string> UserEnvironment::*variable;
    const char* variableName;
    const char* underHome;
};

Rule RuleOf(UserFolderKind kind) {
    switch (kind) {
        case UserFolderKind::Config:
            return {&UserEnvironment::xdgConfigHome, "XDG_CONFIG_HOME", "/.config"};
        case UserFolderKind::Data:
            return {&UserEnvironment::xdgDataHome, "XDG_DATA_HOME", "/.local/share"};
        case UserFolderKind::State:
            break;
    }
    return {&UserEnvironment::xdgStateHome, "XDG_STATE_HOME", "/.local/state"};
}

}  // namespace

UserEnvironment ThisUserEnvironment() {
    UserEnvironment env;
    env.home = Variable("HOME");
    env.xdgConfigHome = Variable("XDG_CONFIG_HOME");
    env.xdgDataHome = Variable("XDG_DATA_HOME");
    env.xdgStateHome = Variable("XDG_STATE_HOME");
    // Only asked for when it decides: a lookup may go to the network (NSS).
    if (!Absolute(env.home)) env.passwdHome = PasswdHome();
    return env;
}

std::string UserFolderOf(UserFolderKind kind, const UserEnvironment& env, std::string* why) {
    const Rule rule = RuleOf(kind);
    const std::string name = std::string("/") + kProgramName;
    if (const std::optional<std::string>& base = env.*rule.variable; Absolute(base))
        return *base + name;
    if (Absolute(env.home)) return *env.home + rule.underHome + name;
    if (Absolute(env.passwdHome) && IsFolder(*env.passwdHome))
        return *env.passwdHome + rule.underHome + name;
    if (why) {
        *why = std::string("cannot tell where this user's files go: neither ") + rule.variableName +
               " nor HOME is set to an absolute path, and ";
        *why += env.passwdHome && !env.passwdHome->empty()
                    ? "the home folder in the password database, " + *env.passwdHome +
                          ", is not a folder"
                    : std::string("the password database gives this user no home folder");
        *why += "; set HOME";
    }
    return {};
}

std::string UserFolder(UserFolderKind kind, std::string* why) {
    return UserFolderOf(kind, ThisUserEnvironment(), why);
}

}  // namespace tarnwell
