// The watch a running headless copy keeps on its store and its mqtt.conf: a
// file replaced whole (as the registry layer saves), one edited in place (an
// editor, echo >>) and one made where there was none are seen; the lock and
// temporary files beside it are not.
#include "config_file_watch.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <filesystem>
#include <fstream>

#include "temp_dir.h"

namespace tarnwell {
namespace {

using namespace test;
namespace fs = std::filesystem;

bool Readable(const ConfigFileWatch& watch) {
    pollfd p{watch.Fd(), POLLIN, 0};
    return ::poll(&p, 1, 2000) == 1;
}

TEST(ConfigFileWatch, SeesEveryWayTheStoreIsWrittenAndNothingElse) {
    TempDir dir;
    const std::string store = dir.File("cfg/tarnwell-datalogger/user.reg");
    ConfigFileWatch watch(store);
    ASSERT_GE(watch.Fd(), 0) << "inotify on this machine";
    EXPECT_TRUE(fs::is_directory(fs::path(store).parent_path())) << "the folder is made";
    EXPECT_FALSE(watch.Changed());

    const struct {
        const char* what;
        void (*write)(const std::string& store);
        bool seen;
    } cases[] = {
        {"made", [](const std::string& s) { WriteAll(s, "REGEDIT4\n"); }, true},
        {"edited in place",
         [](const std::string& s) { std::ofstream(s, std::ios::app) << "; note\n"; }, true},
        {"replaced",
         [](const std::string& s) {
             WriteAll(s + ".tmp1", "REGEDIT4\n\n[HKEY_CURRENT_USER\\K]\n");
             fs::rename(s + ".tmp1", s);
         },
         true},
        {"its lock file", [](const std::string& s) { WriteAll(s + ".lock", ""); }, false},
        {"another file", [](const std::string& s) { WriteAll(s + ".XXXX", "x"); }, false},
        {"removed", [](const std::string& s) { fs::remove(s); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.write(store);
        if (c.seen) {
            ASSERT_TRUE(Readable(watch));
        }
        EXPECT_EQ(watch.Changed(), c.seen);
        EXPECT_FALSE(watch.Changed()) << "told once";
    }
}

}  // namespace
}  // namespace tarnwell
