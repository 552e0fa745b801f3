// The watch a running headless copy keeps on its store and its mqtt.conf: a
// file replaced whole (as the registry layer saves), one edited in place (an
// editor, echo >>) and one made where there was none are seen; the lock and
// temporary files beside it are not.
#include "config_file_watch.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "refusing_watch_calls.h"
#include "temp_dir.h"
#include "wait_until.h"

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

// A store that is a link into a folder of its own (configuration management)
// is replaced there, where the link points: the watch sees that too, and
// still nothing else in either folder.
TEST(ConfigFileWatch, SeesALinkedStoreReplacedWhereTheLinkPoints) {
    TempDir dir;
    const std::string store = dir.File("cfg/tarnwell-datalogger/user.reg");
    const std::string target = dir.File("managed/user.reg");
    fs::create_directories(fs::path(store).parent_path());
    fs::create_directories(fs::path(target).parent_path());
    WriteAll(target, "REGEDIT4\n");
    fs::create_symlink(target, store);
    ConfigFileWatch watch(store);
    ASSERT_GE(watch.Fd(), 0) << "inotify on this machine";
    EXPECT_FALSE(watch.Changed());
    WriteAll(target + ".tmp1", "REGEDIT4\n\n[HKEY_CURRENT_USER\\K]\n");
    fs::rename(target + ".tmp1", target);
    ASSERT_TRUE(Readable(watch));
    EXPECT_TRUE(watch.Changed());
    WriteAll(dir.File("managed/other.reg"), "x");
    EXPECT_FALSE(watch.Changed());
}

// On a machine whose inotify watches or instances are used up, the store is
// looked at on a timer that makes the descriptor readable: a loop that other
// descriptors keep waking (its poll never times out) still sees the change.
TEST(ConfigFileWatch, WithoutInotifyATimerStillTellsOfAChange) {
    for (const bool noInstance : {false, true}) {
        SCOPED_TRACE(noInstance ? "no inotify instance" : "no inotify watch");
        TempDir dir;
        const std::string store = dir.File("cfg/user.reg");
        ConfigFileWatch watch(store, RefusingWatchCalls(ENOSPC, noInstance));
        ASSERT_GE(watch.Fd(), 0);
        EXPECT_EQ(watch.TimeoutMs(), -1) << "nothing left for the owner to time";
        WriteAll(store, "REGEDIT4\n");
        // Something else that is always ready, as a ticking port watcher is.
        const int busy = ::eventfd(1, EFD_CLOEXEC);
        bool seen = false;
        EXPECT_TRUE(WaitUntil([&] {
            pollfd fds[2] = {{busy, POLLIN, 0}, {watch.Fd(), POLLIN, 0}};
            if (::poll(fds, 2, 100) > 0 && (fds[1].revents & POLLIN)) seen = watch.Changed();
            return seen;
        }));
        ::close(busy);
        EXPECT_FALSE(watch.Changed()) << "told once";
    }
}

}  // namespace
}  // namespace tarnwell
