// USB adapters named by their udev links, in trees of the test's own whose
// device nodes are links to pseudo-terminals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <vector>

#include "port_discovery.h"
#include "port_logger.h"
#include "port_roster.h"
#include "port_watcher.h"
#include "pty_pair.h"
#include "queue_owner.h"
#include "registry.h"
#include "store_paths.h"
#include "temp_dir.h"
#include "usb_tree.h"

namespace tarnwell {
namespace {

using namespace test;
namespace fs = std::filesystem;

struct Identity : ::testing::Test {
    TempDir dir;
    UsbTree usb{dir.Path()};
    DiscoveryRoots& roots = usb.roots;
    QueueOwner owner;

    void SetUp() override { ::setenv("XDG_CONFIG_HOME", dir.File("config").c_str(), 1); }
    void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }

    static std::string ById(const std::string& product, const std::string& serial) {
        return UsbTree::ById(product, serial);
    }
    static std::string ByPath(const std::string& socket) { return UsbTree::ByPath(socket); }
    // Returns the adapter's by-id path.
    std::string Plug(const std::string& kernel, const std::string& socket,
                     const std::string& product, const std::string& serial) {
        usb.Plug(kernel, socket, product, serial);
        return usb.IdPath(product, serial);
    }
    void Unplug(const std::string& kernel, const std::string& socket, const std::string& product,
                const std::string& serial) {
        usb.Unplug(kernel, socket, product, serial);
    }
    void StoreKey(const std::string& port, const std::string& values) {
        const std::string path = UserStorePath();
        fs::create_directories(fs::path(path).parent_path());
        WriteAll(path, ReadAll(path) +
                           "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Orvane\\Daxwell\\" + port +
                           "]\n" + values + "\n");
    }
    std::unique_ptr<PortLogger> LoggerFor(const DiscoveredPort& port) {
        auto l = std::make_unique<PortLogger>(port.name, false, owner, 0);
        l->SetFormerName(port.kernelName);
        l->LoadSettings();
        return l;
    }
    const DiscoveredPort* Find(const std::vector<DiscoveredPort>& ports, const std::string& name) {
        for (const auto& p : ports)
            if (p.name == name) return &p;
        return nullptr;
    }
};

TEST_F(Identity, RenumberedAdapterKeepsItsSettingsAndFile) {
    const std::string a = Plug("ttyUSB0", "1-1", "FT232R", "A1B2");
    {
        auto ports = DiscoverSerialPorts(roots);
        ASSERT_EQ(ports.size(), 1u);
        EXPECT_EQ(ports[0].name, a);
        EXPECT_EQ(ports[0].kernelName, "ttyUSB0");
        EXPECT_EQ(ports[0].displayName, "ttyUSB0 FT232R");
        EXPECT_EQ(ports[0].description, "ttyUSB0 FT232R, serial number A1B2");
        EXPECT_EQ(ports[0].devicePath, a);
        auto l = LoggerFor(ports[0]);
        l->Settings().baudRate = 19200;
        l->SetOutputFileName("/logs/a.txt");
        l->SetLoggingWanted(1);
        l->SaveSettings();
    }
    // After a replug behind another adapter, A is ttyUSB1 and B has its old name.
    Unplug("ttyUSB0", "1-1", "FT232R", "A1B2");
    const std::string b = Plug("ttyUSB0", "1-2", "CP2102", "B9");
    Plug("ttyUSB1", "1-1", "FT232R", "A1B2");
    const auto ports = DiscoverSerialPorts(roots);
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].name, b);
    EXPECT_EQ(ports[1].name, a);
    EXPECT_EQ(ports[1].displayName, "ttyUSB1 FT232R");
    auto la = LoggerFor(ports[1]), lb = LoggerFor(ports[0]);
    EXPECT_EQ(la->Settings().baudRate, 19200);
    EXPECT_EQ(la->OutputFileName(), "/logs/a.txt");
    EXPECT_EQ(la->LoggingWanted(), 1);
    EXPECT_EQ(lb->Settings().baudRate, 9600) << "B does not get A's settings";
    EXPECT_EQ(lb->OutputFileName(), "");
    EXPECT_EQ(lb->LoggingWanted(), 0);
}

TEST_F(Identity, AUdevNameRegisteredByHandIsListedOnce) {
    const std::string a = Plug("ttyUSB0", "1-1", "FT232R", "A1");
    WriteAll(roots.machineStore,
             "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Hardware\\DeviceMap\\SerialComm]\n\"gps\"=\"" + a +
                 "\"\n\"v\"=\"/tmp/ttyV0\"\n");
    auto ports = DiscoverSerialPorts(roots);
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].name, a);
    EXPECT_EQ(ports[1].name, "/tmp/ttyV0");
    // Unplugged, it is still registered: listed, absent.
    Unplug("ttyUSB0", "1-1", "FT232R", "A1");
    ports = DiscoverSerialPorts(roots);
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].name, a);
    EXPECT_FALSE(ports[0].present);
}

TEST_F(Identity, TwoAdaptersOfOneModelStayApart) {
    // With serial numbers: two by-id links. Without: one by-id name for both,
    // so each is named by its USB socket.
    const std::string s1 = Plug("ttyUSB0", "1-1", "FT232R", "S1");
    const std::string s2 = Plug("ttyUSB1", "1-2", "FT232R", "S2");
    Plug("ttyUSB2", "1-3", "USB2.0-Serial", "");
    Plug("ttyUSB3", "1-4", "USB2.0-Serial", "");
    const auto ports = DiscoverSerialPorts(roots);
    ASSERT_EQ(ports.size(), 4u);
    EXPECT_EQ(ports[0].name, s1);
    EXPECT_EQ(ports[1].name, s2);
    EXPECT_EQ(ports[2].name, roots.serialByPath + "/" + ByPath("1-3"));
    EXPECT_EQ(ports[3].name, roots.serialByPath + "/" + ByPath("1-4"));
    EXPECT_EQ(ports[2].displayName, "ttyUSB2 USB2.0-Serial");
    EXPECT_EQ(ports[3].displayName, "ttyUSB3 USB2.0-Serial");
    EXPECT_EQ(ports[2].description, "ttyUSB2 USB2.0-Serial, in USB socket 1-3");
    EXPECT_EQ(ports[3].description, "ttyUSB3 USB2.0-Serial, in USB socket 1-4");

    auto l2 = LoggerFor(ports[2]);
    l2->Settings().baudRate = 300;
    l2->SaveSettings();
    EXPECT_EQ(LoggerFor(ports[3])->Settings().baudRate, 9600);
    EXPECT_EQ(LoggerFor(ports[2])->Settings().baudRate, 300);
}

TEST_F(Identity, OldStoreKeyedByKernelNameIsTakenOver) {
    StoreKey("ttyUSB0", "\"baudrate\"=dword:0000e100\n\"logging\"=dword:00000001");
    StoreKey("ttyS0", "\"baudrate\"=dword:00000960");
    const std::string a = Plug("ttyUSB0", "1-1", "FT232R", "A1");
    auto ports = DiscoverSerialPorts(roots);
    ASSERT_EQ(ports.size(), 1u);
    {
        // Moved as it is read: a headless copy, which never saves, must not
        // leave it for the next adapter that is ttyUSB0.
        auto l = LoggerFor(ports[0]);
        EXPECT_EQ(l->Settings().baudRate, 57600);
        EXPECT_EQ(l->LoggingWanted(), 1);
    }
    RegistryFile store(UserStorePath(), kCurrentUser);
    EXPECT_EQ(store.OpenKey("Software\\Orvane\\Daxwell\\ttyUSB0"), nullptr)
        << "the old key moved to the stable one";
    EXPECT_NE(store.OpenKey("Software\\Orvane\\Daxwell\\" + a), nullptr);
    EXPECT_NE(store.OpenKey("Software\\Orvane\\Daxwell\\ttyS0"), nullptr) << "others stay";

    // Another adapter that is ttyUSB0 now does not inherit anything.
    Unplug("ttyUSB0", "1-1", "FT232R", "A1");
    Plug("ttyUSB0", "1-2", "CP2102", "B1");
    ports = DiscoverSerialPorts(roots);
    auto other = LoggerFor(ports[0]);
    EXPECT_EQ(other->Settings().baudRate, 9600);
    EXPECT_EQ(other->LoggingWanted(), 0);

    // A stable key wins over a kernel-name key of the same adapter.
    StoreKey("ttyUSB0", "\"baudrate\"=dword:00000064");
    Unplug("ttyUSB0", "1-2", "CP2102", "B1");
    Plug("ttyUSB0", "1-1", "FT232R", "A1");
    ports = DiscoverSerialPorts(roots);
    EXPECT_EQ(LoggerFor(ports[0])->Settings().baudRate, 57600);
}

TEST_F(Identity, PortsWithoutAUsbIdentityKeepTheirNames) {
    // A serial port of the board, a USB adapter udev has not linked yet, and
    // a by-id link that leads nowhere.
    fs::create_directories(dir.Path() / "sys/devices/platform/serial8250/ttyS0");
    fs::create_directories(fs::path(roots.sysClassTty) / "ttyS0");
    fs::create_directory_symlink(dir.Path() / "sys/devices/platform/serial8250/ttyS0",
                                 fs::path(roots.sysClassTty) / "ttyS0/device");
    Plug("ttyUSB0", "1-1", "FT232R", "A1");
    fs::remove(fs::path(roots.serialById) / ById("FT232R", "A1"));
    fs::create_symlink("../../ttyUSB7", fs::path(roots.serialById) / ById("Gone", "X"));
    auto ports = DiscoverSerialPorts(roots);
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].name, roots.dev + "/ttyS0");
    EXPECT_EQ(ports[0].displayName, "ttyS0");
    EXPECT_FALSE(ports[0].identityPending);
    EXPECT_EQ(ports[1].name, roots.dev + "/ttyUSB0") << "an adapter with a serial waits for by-id";
    EXPECT_TRUE(ports[1].identityPending);

    // In the system's own device folder a kernel port is its plain name.
    DiscoveryRoots system = roots;
    system.dev = "/dev";
    ports = DiscoverSerialPorts(system);
    EXPECT_EQ(ports[0].name, "ttyS0");
    EXPECT_EQ(ports[0].devicePath, "/dev/ttyS0");
}

TEST_F(Identity, WhatIsBehindALinkNow) {
    Plug("ttyUSB0", "1-1", "USB2.0-Serial", "");
    const std::string socket = roots.serialByPath + "/" + ByPath("1-1");
    EXPECT_EQ(IdentityBehind(socket, roots), socket);
    EXPECT_EQ(IdentityBehind("/tmp/ttyV0", roots), "/tmp/ttyV0") << "not a udev link";

    // The socket now holds an adapter with a serial number: a port of its own.
    Unplug("ttyUSB0", "1-1", "USB2.0-Serial", "");
    const std::string other = Plug("ttyUSB1", "1-1", "FT232R", "Z9");
    EXPECT_EQ(IdentityBehind(socket, roots), other);
    fs::remove(other);
    EXPECT_NE(IdentityBehind(socket, roots), socket) << "its by-id link is still to come";

    fs::remove(socket);
    fs::create_symlink("../../ttyUSB5", socket);
    EXPECT_EQ(IdentityBehind(socket, roots), "") << "a link that leads nowhere";
}

TEST(Roster, ChangesKeepTheOrderAndAppendNewPorts) {
    const auto port = [](std::string name, bool present = true, bool pending = false) {
        DiscoveredPort p;
        p.name = p.displayName = std::move(name);
        p.present = present;
        p.identityPending = pending;
        return p;
    };
    using K = PortRoster::ChangeKind;
    PortRoster roster;
    roster.Add(port("a"));
    roster.Add(port("v", false));  // registered, not made yet
    roster.Add(port("dup"));
    roster.Add(port("dup"));

    auto changes = roster.Update({port("dup"), port("a"), port("dup"), port("v", false)});
    EXPECT_TRUE(changes.empty());

    auto b = port("b");
    b.displayName = "ttyUSB3 B";
    changes = roster.Update({port("v"), port("dup"), b, port("p", true, true)});
    ASSERT_EQ(changes.size(), 4u);
    EXPECT_EQ(changes[0].kind, K::Vanished);
    EXPECT_EQ(changes[0].index, 0u);
    EXPECT_EQ(changes[1].kind, K::Returned);
    EXPECT_EQ(changes[1].index, 1u);
    EXPECT_EQ(changes[2].kind, K::Vanished);
    EXPECT_EQ(changes[2].index, 3u) << "the second of two equal names";
    EXPECT_EQ(changes[3].kind, K::Added);
    EXPECT_EQ(changes[3].index, 4u);
    EXPECT_EQ(roster.Size(), 5u) << "a port udev has not named yet is not added";
    EXPECT_FALSE(roster.Present(0));
    EXPECT_EQ(roster.Port(4).displayName, "ttyUSB3 B");

    b.displayName = "ttyUSB9 B";
    changes = roster.Update({port("a"), b});
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0].kind, K::Returned);
    EXPECT_EQ(changes[1].kind, K::Vanished);
    EXPECT_EQ(changes[2].kind, K::Vanished);
    EXPECT_EQ(roster.Port(4).displayName, "ttyUSB9 B") << "a renumbered port shows its new name";
}

bool Readable(int fd, int timeoutMs = 3000) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) == 1;
}

TEST_F(Identity, WatcherSeesPortsComeAndGoAndIgnoresOtherFiles) {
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
    fs::remove(fs::path(roots.serialById) / ById("FT232R", "A1"));
    ASSERT_TRUE(Readable(watcher.Fd()));
    EXPECT_TRUE(watcher.ReadChanges()) << "the by-id folder is watched again";

    WriteAll(roots.machineStore, "REGEDIT4\n");
    ASSERT_TRUE(Readable(watcher.Fd()));
    EXPECT_TRUE(watcher.ReadChanges()) << "a port registered while running";
}

// Watch calls in which the system refuses every watch with `error`, as a
// machine whose inotify watches other programs have used up does; with
// `noInstance` it refuses the instance itself.
WatchCalls Refusing(int error, bool noInstance = false) {
    WatchCalls calls = SystemWatchCalls();
    calls.addWatch = [error](int, const char*, uint32_t) {
        errno = error;
        return -1;
    };
    if (noInstance)
        calls.init = [](int) {
            errno = EMFILE;
            return -1;
        };
    return calls;
}

// A watch the system refuses makes the watcher look once a second instead, so
// a port plugged in then is still seen.
TEST_F(Identity, WatcherLooksEverySecondWhenTheSystemRefusesAWatch) {
    for (const bool noInstance : {false, true}) {
        SCOPED_TRACE(noInstance ? "no inotify instance" : "no inotify watch");
        PortWatcher watcher(roots, Refusing(ENOSPC, noInstance));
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
TEST_F(Identity, WatcherSeesTheMachineStoreWrittenInPlace) {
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
TEST_F(Identity, WatcherIgnoresOtherTerminalsBesideRegisteredOnes) {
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
