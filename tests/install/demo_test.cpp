// The demo's virtual ports are found as registered ports and log what they send.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <sstream>

#include "port_discovery.h"
#include "port_logger.h"
#include "temp_dir.h"
#include "wait_until.h"

extern char** environ;

namespace tarnwell {
namespace {

using namespace test;
namespace fs = std::filesystem;

struct Feeder {
    pid_t pid = -1;
    Feeder(const std::string& kind, const std::string& link) {
        const std::string script = std::string(TARNWELL_SOURCE_DIR) + "/scripts/demo_feeder.py";
        const char* argv[] = {"python3", script.c_str(), kind.c_str(), link.c_str(), nullptr};
        posix_spawnp(&pid, "python3", nullptr, nullptr, const_cast<char**>(argv), environ);
    }
    ~Feeder() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

bool ValidNmea(const std::string& line) {
    if (line.size() < 6 || line[0] != '$') return false;
    const auto star = line.rfind('*');
    if (star == std::string::npos || star + 3 > line.size()) return false;
    unsigned sum = 0;
    for (size_t i = 1; i < star; ++i) sum ^= static_cast<unsigned char>(line[i]);
    return std::stoul(line.substr(star + 1, 2), nullptr, 16) == sum;
}

TEST(Demo, VirtualPortsAreDiscoveredAndLogWhatTheySend) {
    TempDir dir;
    const std::string gps = dir.File("tty-gps"), meter = dir.File("tty-meter");
    Feeder a("gps", gps), b("meter", meter);
    ASSERT_TRUE(WaitUntil([&] { return fs::is_symlink(gps) && fs::is_symlink(meter); }));
    WriteAll(dir.File("machine.reg"),
             "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Hardware\\DeviceMap\\SerialComm]\n"
             "\"demo-gps\"=\"" +
                 gps + "\"\n\"demo-meter\"=\"" + meter + "\"\n");
    std::vector<std::string> ports;
    EXPECT_EQ(EnumerateSerialPorts(ports, {dir.File("no-sysfs"), dir.File("machine.reg")}), 2u);
    EXPECT_EQ(ports, (std::vector<std::string>{gps, meter}));

    PortLogger gpsLogger(gps), meterLogger(meter);
    gpsLogger.SetOutputFileName(dir.File("gps.log"));
    meterLogger.SetOutputFileName(dir.File("meter.log"));
    ASSERT_EQ(gpsLogger.StartWithSettings(), 1);
    ASSERT_EQ(meterLogger.StartWithSettings(), 1);
    const auto lines = [&](const char* file) {
        std::vector<std::string> out;
        std::istringstream in(ReadAll(dir.File(file)));
        for (std::string l; std::getline(in, l);)
            if (!l.empty() && l.back() == '\r') out.push_back(l.substr(0, l.size() - 1));
        return out;
    };
    ASSERT_TRUE(
        WaitUntil([&] { return lines("gps.log").size() >= 4 && lines("meter.log").size() >= 2; }));
    gpsLogger.Stop();
    meterLogger.Stop();
    for (const std::string& l : lines("gps.log")) EXPECT_TRUE(ValidNmea(l)) << l;
    EXPECT_TRUE(lines("gps.log")[0].starts_with("$GPGGA,"));
    for (const std::string& l : lines("meter.log"))
        EXPECT_NE(l.find(" T=+"), std::string::npos) << l;
}

}  // namespace
}  // namespace tarnwell
