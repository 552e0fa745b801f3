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
#include "port_settings_store.h"
#include "port_watcher.h"
#include "pty_pair.h"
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
        auto l = std::make_unique<PortLogger>(port.name);
        l->SetFormerName(port.kernelName);
        PortSettingsStore().Load(*l);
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
        l->Settings().bitsPerSecond = 19200;
        l->SetOutputFileName("/logs/a.txt");
        l->SetLoggingWanted(1);
        PortSettingsStore().Save(*l);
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
    EXPECT_EQ(la->Settings().bitsPerSecond, 19200);
    EXPECT_EQ(la->OutputFileName(), "/logs/a.txt");
    EXPECT_EQ(la->LoggingWanted(), 1);
    EXPECT_EQ(lb->Settings().bitsPerSecond, 9600) << "B does not get A's settings";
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
    l2->Settings().bitsPerSecond = 300;
    PortSettingsStore().Save(*l2);
    EXPECT_EQ(LoggerFor(ports[3])->Settings().bitsPerSecond, 9600);
    EXPECT_EQ(LoggerFor(ports[2])->Settings().bitsPerSecond, 300);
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
        EXPECT_EQ(l->Settings().bitsPerSecond, 57600);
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
    EXPECT_EQ(other->Settings().bitsPerSecond, 9600);
    EXPECT_EQ(other->LoggingWanted(), 0);

    // A stable key wins over a kernel-name key of the same adapter.
    StoreKey("ttyUSB0", "\"baudrate\"=dword:00000064");
    Unplug("ttyUSB0", "1-2", "CP2102", "B1");
    Plug("ttyUSB0", "1-1", "FT232R", "A1");
    ports = DiscoverSerialPorts(roots);
    EXPECT_EQ(LoggerFor(ports[0])->Settings().bitsPerSecond, 57600);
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

}  // namespace
}  // namespace tarnwell
