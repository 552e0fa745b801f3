// The watch that tells the window and the headless runner when a port may
// have come or gone, on a device tree of the test's own.
#include "port_watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "port_discovery.h"
#include "pty_pair.h"
#include "refusing_watch_calls.h"
#include "temp_dir.h"
#include "usb_tree.h"

namespace tarnwell {
namespace {

using namespace test;
namespace fs = std::filesystem;

struct Watcher : ::testing::Test {
    TempDir dir;
    UsbTree usb{dir.Path()};
    DiscoveryRoots& roots = usb.roots;

    void SetUp() override { ::setenv("XDG_CONFIG_HOME", dir.File("config").c_str(), 1); }
    void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }

    void Plug(const std::string& kernel, const std::string& socket, const std::string& product,
              const std::string& serial) {
        usb.Plug(kernel, socket, product, serial);
    }
    void Unplug(const std::string& kernel, const std::string& socket, const std::string& product,
                const std::string& serial) {
        usb.Unplug(kernel, socket, product, serial);
    }
};

bool Readable(int fd, int timeoutMs = 3000) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) == 1;
}

TEST_F(Watcher, SeesPortsComeAndGoAndIgnoresOtherFiles) {
    const std::string shared = dir.File("shared");
    fs::create_directories(shared);
    DiscoveredPort virt;
    virt.name = virt.devicePath = shared + "/ttyV0";
    PortWatcher watcher(roots);
    ASSERT_GE(watcher.Fd(), 0);
    watcher.WatchPorts({virt});

    // The first adapter makes /dev/serial and its folders.
    Plug("ttyUSB0", "1-1", "FT232R", "A1");
    ASSERT_TRUE(Readable(watcher.Fd()));
    EXPECT_TRUE(watcher.ReadChanges());
    EXPECT_FALSE(watcher.ReadChanges()) << "nothing more";

    WriteAll(shared + "/unrelated.tmp", "x");
    ASSERT_TRUE(Readable(watcher.Fd()));
    EXPECT_FALSE(watcher.ReadChanges()) << "other files beside a virtual port";
    PtyPair pty;
    fs::create_symlink(pty.SlavePath(), virt.name);
    ASSERT_TRUE(Readable(watcher.Fd()));
    EXPECT_TRUE(watcher.ReadChanges());

    // The last adapter takes the folders with it; the next one brings them back.
    Unplug("ttyUSB0", "1-1", "FT232R", "A1");
    fs::remove_all(dir.File("dev/serial"));
    ASSERT_TRUE(Readable(watcher.Fd()));
    EXPECT_TRUE(watcher.ReadChanges());
    Plug("ttyUSB1", "1-1", "FT232R", "A1");
    ASSERT_TRUE(Readable(watcher.Fd()));
    EXPECT_TRUE(watcher.ReadChanges());
    fs::remove(fs::path(roots.serialById) / UsbTree::ById("FT232R", "A1"));
    ASSERT_TRUE(Readable(watcher.Fd()));
    EXPECT_TRUE(watcher.ReadChanges()) << "the by-id folder is watched again";

    WriteAll(roots.machineStore, "REGEDIT4\n");
    ASSERT_TRUE(Readable(watcher.Fd()));
    EXPECT_TRUE(watcher.ReadChanges()) << "a port registered while running";
}

// A watch the system refuses makes the watcher look once a second instead, so
// a port plugged in then is still seen.
TEST_F(Watcher, LooksEverySecondWhenTheSystemRefusesAWatch) {
    for (const bool noInstance : {false, true}) {
        SCOPED_TRACE(noInstance ? "no inotify instance" : "no inotify watch");
        PortWatcher watcher(roots, RefusingWatchCalls(ENOSPC, noInstance));
        ASSERT_GE(watcher.Fd(), 0);
        Plug(noInstance ? "ttyUSB1" : "ttyUSB0", "1-1", "FT232R", "A1");
        ASSERT_TRUE(Readable(watcher.Fd())) << "the watcher never looked";
        EXPECT_TRUE(watcher.ReadChanges());
        Unplug(noInstance ? "ttyUSB1" : "ttyUSB0", "1-1", "FT232R", "A1");
    }
}

// The machine store written where it is, not renamed over: a port registered
// that way appears too. Each write is seen once it is complete, after the
// creation of the file or of its folder has been read.
TEST_F(Watcher, SeesTheMachineStoreWrittenInPlace) {
    const std::string registered = "REGEDIT4\n\n\"vport0\"=\"/tmp/ttyV0\"\n";
    struct Case {
        const char* name;
        bool storeThere;
        bool folderThere;
        int flags;  // how the writer opens the store
    };
    const Case cases[] = {
        {"a line appended", true, true, O_WRONLY | O_APPEND},
        {"cat new > store", true, true, O_WRONLY | O_TRUNC},
        {"cat > a missing store", false, true, O_WRONLY | O_CREAT | O_TRUNC},
        {"a missing folder and store", false, false, O_WRONLY | O_CREAT | O_TRUNC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path store = dir.File(std::string("machine-") + c.name) + "/machine.reg";
        DiscoveryRoots r = roots;
        r.machineStore = store.string();
        if (c.folderThere) fs::create_directories(store.parent_path());
        if (c.storeThere) WriteAll(store.string(), "REGEDIT4\n");
        PortWatcher watcher(r);
        ASSERT_GE(watcher.Fd(), 0);
        if (!c.folderThere) {
            fs::create_directories(store.parent_path());
            ASSERT_TRUE(Readable(watcher.Fd()));
            EXPECT_TRUE(watcher.ReadChanges()) << "the store's folder appeared";
        }
        const int fd = ::open(store.c_str(), c.flags | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        if (c.flags & O_CREAT) {
            ASSERT_TRUE(Readable(watcher.Fd()));
            EXPECT_TRUE(watcher.ReadChanges()) << "the store appeared, empty";
        }
        ASSERT_EQ(::write(fd, registered.data(), registered.size()),
                  static_cast<ssize_t>(registered.size()));
        ::close(fd);
        ASSERT_TRUE(Readable(watcher.Fd())) << "the finished write was not seen";
        EXPECT_TRUE(watcher.ReadChanges());
    }
}

// Ports registered by their /dev/pts paths, open and quiet: the terminals
// other programs make and remove beside them wake nobody, while one of the
// ports going away still does.
TEST_F(Watcher, IgnoresOtherTerminalsBesideRegisteredOnes) {
    std::vector<std::unique_ptr<PtyPair>> ours;
    std::vector<DiscoveredPort> ports;
    for (int i = 0; i < 16; ++i) {
        ours.push_back(std::make_unique<PtyPair>());
        DiscoveredPort port;
        port.name = port.devicePath = ours.back()->SlavePath();
        ports.push_back(port);
    }
    PortWatcher watcher(roots);
    ASSERT_GE(watcher.Fd(), 0);
    watcher.WatchPorts(ports);
    while (Readable(watcher.Fd(), 0)) watcher.ReadChanges();

    int wakeUps = 0;
    for (int i = 0; i < 20; ++i) {
        auto other = std::make_unique<PtyPair>();
        if (Readable(watcher.Fd(), 0)) ++wakeUps, watcher.ReadChanges();
        other.reset();
        if (Readable(watcher.Fd(), 0)) ++wakeUps, watcher.ReadChanges();
    }
    EXPECT_EQ(wakeUps, 0);
    EXPECT_FALSE(Readable(watcher.Fd(), 200));

    ours[5].reset();
    ASSERT_TRUE(Readable(watcher.Fd())) << "a registered terminal went unseen";
    EXPECT_TRUE(watcher.ReadChanges());
}

}  // namespace
}  // namespace tarnwell
