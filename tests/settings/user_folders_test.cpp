// Where the user's files go, from the environment and the password database:
// the XDG variable of each folder, then HOME, then the password database's
// home, and otherwise no folder and a reason, never one relative to wherever
// the program was started.
#include "user_folders.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "temp_dir.h"

namespace tarnwell {
namespace {

using test::TempDir;

TEST(UserFolders, EachFolderFollowsItsVariableThenHomeThenThePasswordDatabase) {
    TempDir dir;  // a home that exists, for the password database's entry
    const std::string home = dir.Path().string();
    using K = UserFolderKind;
    const struct {
        const char* what;
        UserEnvironment env;
        std::string config, data, state;  // empty: unknown
    } cases[] = {
        {"all three variables",
         {"/home/u", "/xdg/config", "/xdg/data", "/xdg/state", home},
         "/xdg/config/tarnwell-datalogger",
         "/xdg/data/tarnwell-datalogger",
         "/xdg/state/tarnwell-datalogger"},
        {"only HOME",
         {"/home/u", {}, {}, {}, home},
         "/home/u/.config/tarnwell-datalogger",
         "/home/u/.local/share/tarnwell-datalogger",
         "/home/u/.local/state/tarnwell-datalogger"},
        {"one variable, HOME for the others",
         {"/home/u", {}, "/xdg/data", {}, {}},
         "/home/u/.config/tarnwell-datalogger",
         "/xdg/data/tarnwell-datalogger",
         "/home/u/.local/state/tarnwell-datalogger"},
        {"relative and empty variables are not folders",
         {"/home/u", "relative/config", "", ".", {}},
         "/home/u/.config/tarnwell-datalogger",
         "/home/u/.local/share/tarnwell-datalogger",
         "/home/u/.local/state/tarnwell-datalogger"},
        {"no HOME: the password database's home",
         {{}, {}, {}, {}, home},
         home + "/.config/tarnwell-datalogger",
         home + "/.local/share/tarnwell-datalogger",
         home + "/.local/state/tarnwell-datalogger"},
        {"a relative HOME counts as none",
         {".", {}, {}, {}, home},
         home + "/.config/tarnwell-datalogger",
         home + "/.local/share/tarnwell-datalogger",
         home + "/.local/state/tarnwell-datalogger"},
        {"neither, and the database's home is no folder",
         {{}, {}, {}, {}, "/nonexistent"},
         "",
         "",
         ""},
        {"neither, and no entry in the database", {{}, {}, {}, {}, {}}, "", "", ""},
        {"an empty HOME and a relative database home", {"", {}, {}, {}, "home"}, "", "", ""},
        {"a variable without a home",
         {{}, "/xdg/config", {}, {}, {}},
         "/xdg/config/tarnwell-datalogger",
         "",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::pair<K, std::string> expected[] = {
            {K::Config, c.config}, {K::Data, c.data}, {K::State, c.state}};
        for (const auto& [kind, folder] : expected) {
            std::string why;
            EXPECT_EQ(UserFolderOf(kind, c.env, &why), folder);
            EXPECT_EQ(why.empty(), !folder.empty()) << why;
        }
    }
}

// The reason names what the user can set, and what the database said.
TEST(UserFolders, AnUnknownFolderSaysWhatToSet) {
    std::string why;
    EXPECT_EQ(UserFolderOf(UserFolderKind::Config, {{}, {}, {}, {}, "/nonexistent"}, &why), "");
    EXPECT_EQ(why,
              "cannot tell where this user's files go: neither XDG_CONFIG_HOME nor HOME is set "
              "to an absolute path, and the home folder in the password database, "
              "/nonexistent, is not a folder; set HOME");
    EXPECT_EQ(UserFolderOf(UserFolderKind::State, {}, &why), "");
    EXPECT_EQ(why,
              "cannot tell where this user's files go: neither XDG_STATE_HOME nor HOME is set "
              "to an absolute path, and the password database gives this user no home folder; "
              "set HOME");
}

}  // namespace
}  // namespace tarnwell
