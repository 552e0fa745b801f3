#pragma once
// Where this user's files go on Linux: the one place that says so. Every path
// of the program's own under the user's home is one of these folders and a
// name in it.
//
//   config  ${XDG_CONFIG_HOME:-HOME/.config}/tarnwell-datalogger
//           user.reg (the settings), mqtt.conf (the broker), and the running
//           headless copy's headless.sock and headless.lock
//   data    ${XDG_DATA_HOME:-HOME/.local/share}/tarnwell-datalogger
//           Logs, for a copy that keeps no logs beside itself
//   state   ${XDG_STATE_HOME:-HOME/.local/state}/tarnwell-datalogger
//           mqtt/ (what the broker acknowledged) and mqtt.lock
//
// A variable counts only when it holds an absolute path; a relative one is
// ignored, as the XDG rules say. HOME is $HOME when that is absolute, else the
// home folder that the password database gives the user when it is a folder
// (a service account's /nonexistent is not). Without either the folder is
// unknown: callers say why and stop, and nothing is ever written relative to
// the current folder.
//
// There is no runtime folder: the socket and the lock stay beside the store
// they belong to, because a copy started from cron or a plain su has no
// XDG_RUNTIME_DIR, or another user's, and must still meet the copy that
// logs with the same settings.
//
// Windows keeps settings in the registry and logs under %LOCALAPPDATA%
// (program_folders_win.cpp); none of this is built there.

#include <optional>
#include <string>

namespace tarnwell {

enum class UserFolderKind { Config, Data, State };

// What the rule reads. Each variable as the environment holds it, nothing when
// it is unset; `passwdHome` is the home of the user's entry in the password
// database, nothing when there is no entry.
struct UserEnvironment {
    std::optional<std::string> home, xdgConfigHome, xdgDataHome, xdgStateHome;
    std::optional<std::string> passwdHome;
};

// The process's environment and its real user's entry, read anew on each
// call (the program never changes its environment; tests do, between runs).
UserEnvironment ThisUserEnvironment();

// The program's folder of `kind` under `env`: "<base>/tarnwell-datalogger".
// Empty when neither the variable nor a home names a base, with `why` (when
// given) saying so in one line that tells the user what to set.
std::string UserFolderOf(UserFolderKind kind, const UserEnvironment& env,
                         std::string* why = nullptr);

// The same for this process.
std::string UserFolder(UserFolderKind kind, std::string* why = nullptr);

}  // namespace tarnwell
