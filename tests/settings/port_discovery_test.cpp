// Port discovery from a sysfs-like tree and a machine store of the test's own.
#include "port_discovery.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "temp_dir.h"

namespace tarnwell {
namespace {

using namespace test;
namespace fs = std::filesystem;

struct Discovery : ::testing::Test {
    TempDir dir;
    DiscoveryRoots roots{dir.File("sys/class/tty"), dir.File("machine.reg")};

    // A tty entry; `type` < 0 leaves the type attribute out.
    void Tty(const std::string& name, bool device, int type = -1) {
        const fs::path entry = fs::path(roots.sysClassTty) / name;
        fs::create_directories(entry);
        if (device) {
            fs::create_directories(dir.Path() / "devices" / name);
            fs::create_directory_symlink(dir.Path() / "devices" / name, entry / "device");
        }
        if (type >= 0) WriteAll((entry / "type").string(), std::to_string(type) + "\n");
    }
    void Machine(const std::string& values) {
        WriteAll(roots.machineStore,
                 "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Hardware\\DeviceMap\\SerialComm]\n" + values);
    }
};

TEST_F(Discovery, KernelPortsInNaturalOrderThenTheDeviceMap) {
    Tty("ttyS10", true, 4);
    Tty("ttyS1", true, 0);  // a placeholder: no UART behind it
    Tty("ttyS2", true, 4);
    Tty("ttyS0", true, 4);
    Tty("ttyUSB0", true);
    Tty("ttyACM0", true);
    Tty("tty0", false);
    Tty("console", false);
    const std::string n99(99, 'a'), n100(100, 'b');
    Machine(
        "\"vport0\"=\"/tmp/ttyV0\"\n"
        "\"COM3\"=\"COM3\"\n"
        "\"long\"=\"" +
        n100 +
        "\"\n"
        "\"ok\"=\"" +
        n99 +
        "\"\n"
        "\"empty\"=\"\"\n"
        "\"dup\"=\"COM3\"\n"
        "\"" +
        std::string(255, 'n') +
        "\"=\"too long a name\"\n"
        "\"raw\"=hex(1):41,42\n");
    std::vector<std::string> ports{"already there"};
    EXPECT_EQ(EnumerateSerialPorts(ports, roots), 11u);
    const std::vector<std::string> want = {
        "already there", "ttyACM0", "ttyS0", "ttyS2", "ttyS10", "ttyUSB0",
        "/tmp/ttyV0",    "COM3",    n99,     "",      "COM3",   "AB"};
    EXPECT_EQ(ports, want);
}

// The list shows a virtual port by the name it is registered under; the
// port's name, which the store's key follows, stays its path.
TEST_F(Discovery, RegisteredPortsShowTheNameTheyAreRegisteredUnder) {
    Tty("ttyS0", true, 4);
    Machine("\"vport0\"=\"/tmp/ttyV0\"\n@=\"/tmp/ttyV1\"\n");
    const std::vector<DiscoveredPort> ports = DiscoverSerialPorts(roots);
    ASSERT_EQ(ports.size(), 3u);
    const std::pair<const char*, const char*> want[] = {
        {"ttyS0", "ttyS0"}, {"/tmp/ttyV0", "vport0"}, {"/tmp/ttyV1", "/tmp/ttyV1"}};
    for (size_t i = 0; i < ports.size(); ++i) {
        EXPECT_EQ(ports[i].displayName, want[i].second) << i;
        EXPECT_TRUE(ports[i].description.empty()) << i;
    }
    EXPECT_EQ(ports[1].name, "/tmp/ttyV0");
    EXPECT_EQ(ports[1].devicePath, "/tmp/ttyV0");
    EXPECT_EQ(ports[2].name, "/tmp/ttyV1") << "no name to show: the path";
}

TEST_F(Discovery, NothingToFind) {
    std::vector<std::string> ports;
    EXPECT_EQ(EnumerateSerialPorts(ports, roots), 0u) << "no sysfs tree, no machine store";
    Machine("");
    EXPECT_EQ(EnumerateSerialPorts(ports, roots), 0u) << "a device map without values";
    WriteAll(roots.machineStore, "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Other]\n\"a\"=\"COM1\"\n");
    EXPECT_EQ(EnumerateSerialPorts(ports, roots), 0u) << "no device-map key";
    EXPECT_TRUE(ports.empty());
}

TEST_F(Discovery, MachineStoreFromTheEnvironment) {
    ::setenv("TARNWELL_MACHINE_REG", roots.machineStore.c_str(), 1);
    EXPECT_EQ(SystemDiscoveryRoots().machineStore, roots.machineStore);
    ::unsetenv("TARNWELL_MACHINE_REG");
    EXPECT_EQ(SystemDiscoveryRoots().machineStore, "/etc/tarnwell-datalogger/machine.reg");
}

TEST(NaturalOrder, NumbersCompareAsNumbers) {
    const std::pair<const char*, const char*> less[] = {
        {"ttyS2", "ttyS10"},  {"ttyS0", "ttyS1"},
        {"ttyACM0", "ttyS0"}, {"ttyS9", "ttyUSB0"},
        {"a", "a0"},          {"x99999999999999999999", "x100000000000000000000"},
    };
    for (auto [a, b] : less) {
        EXPECT_TRUE(NaturalLess(a, b)) << a << " < " << b;
        EXPECT_FALSE(NaturalLess(b, a)) << b << " < " << a;
    }
    EXPECT_FALSE(NaturalLess("ttyS1", "ttyS1"));
    // Leading zeros add nothing to a number.
    EXPECT_TRUE(NaturalLess("ttyUSB01", "ttyUSB2"));
    EXPECT_FALSE(NaturalLess("ttyUSB2", "ttyUSB01"));
    EXPECT_TRUE(NaturalLess("ttyUSB009", "ttyUSB10"));
}

}  // namespace
}  // namespace tarnwell
