// The headless runner in this process on a USB tree of the test's own: what an
// earlier version stored under a kernel name goes to one adapter only, even
// though a headless copy never saves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "headless_runner.h"
#include "registry.h"
#include "store_paths.h"
#include "temp_dir.h"
#include "usb_tree.h"
#include "wait_until.h"

namespace tarnwell {
namespace {

using namespace test;
namespace fs = std::filesystem;

constexpr const char* kKeys = "Software\\Orvane\\Daxwell\\";

// Runs a HeadlessRunner on its own thread, its status lines into a file, until
// it is stopped as a service is: by SIGTERM, here sent to that thread alone.
class RunnerThread {
public:
    RunnerThread(const DiscoveryRoots& roots, const TempDir& dir)
        : m_statusPath(dir.File("status.txt")) {
        m_statusFd = ::open(m_statusPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        HeadlessConfig config;
        config.roots = roots;
        config.logFolder = dir.File("logs");
        config.statusFd = m_statusFd;
        m_thread = std::thread([this, config] { m_exit = HeadlessRunner(config).Run(); });
    }
    ~RunnerThread() {
        Stop();
        if (m_statusFd >= 0) ::close(m_statusFd);
    }
    int Stop() {
        if (m_thread.joinable()) {
            ::pthread_kill(m_thread.native_handle(), SIGTERM);
            m_thread.join();
        }
        return m_exit;
    }
    std::string Status() const { return ReadAll(m_statusPath); }
    // A status line "<time> <port>: <text>" has been written.
    bool Reported(const std::string& port, const std::string& text) const {
        return Status().find(" " + port + ": " + text + "\n") != std::string::npos;
    }
    bool ReportedAny(const std::string& port) const {
        return Status().find(" " + port + ": ") != std::string::npos;
    }

private:
    std::string m_statusPath;
    int m_statusFd = -1;
    int m_exit = -1;
    std::thread m_thread;
};

struct AdapterTakeover : ::testing::Test {
    TempDir dir;
    UsbTree usb{dir.Path()};

    void SetUp() override { ::setenv("XDG_CONFIG_HOME", dir.File("config").c_str(), 1); }
    void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }

    bool HasKey(const std::string& port) const {
        return RegistryFile(UserStorePath(), kCurrentUser).OpenKey(kKeys + port) != nullptr;
    }
};

// Adapter A takes the kernel-name key and logs into its file; A is pulled, B
// arrives as ttyUSB0, A comes back as ttyUSB1. B must not inherit A's key and
// file, or A's return would write over B's bytes at its own offset.
TEST_F(AdapterTakeover, AKernelNameKeyIsTakenOnceByOneAdapter) {
    const std::string log = dir.File("gps.log");
    fs::create_directories(fs::path(UserStorePath()).parent_path());
    WriteAll(UserStorePath(), "REGEDIT4\n\n[HKEY_CURRENT_USER\\" + std::string(kKeys) +
                                  "ttyUSB0]\n\"logging\"=dword:00000001\n\"file\"=\"" + log +
                                  "\"\n\"append\"=dword:00000001\n\"flowctrl\"=dword:00000000\n");
    PtyPair& a = usb.Plug("ttyUSB0", "1-1", "FT232R", "A1");
    const std::string portA = usb.IdPath("FT232R", "A1"), portB = usb.IdPath("CP2102", "B1");

    RunnerThread runner(usb.roots, dir);
    ASSERT_TRUE(WaitUntil([&] { return runner.Reported(portA, "Logging started"); }))
        << runner.Status();
    EXPECT_FALSE(HasKey("ttyUSB0")) << "taken over at once, not at a save that never comes";
    EXPECT_TRUE(HasKey(portA));
    ASSERT_TRUE(a.Send("A before;"));
    ASSERT_TRUE(WaitUntil([&] { return ReadAll(log) == "A before;"; }));

    usb.Unplug("ttyUSB0", "1-1", "FT232R", "A1");
    ASSERT_TRUE(WaitUntil([&] { return runner.Reported(portA, kStatusWaiting); }))
        << runner.Status();
    PtyPair& b = usb.Plug("ttyUSB0", "1-2", "CP2102", "B1");
    ASSERT_TRUE(WaitUntil([&] { return runner.ReportedAny(portB); })) << runner.Status();
    EXPECT_TRUE(runner.Reported(portB, "appeared; not set to log")) << runner.Status();
    ASSERT_TRUE(b.Send("B's own bytes"));

    PtyPair& again = usb.Plug("ttyUSB1", "1-1", "FT232R", "A1");
    ASSERT_TRUE(WaitUntil([&] { return runner.Reported(portA, "Logging resumed"); }))
        << runner.Status();
    ASSERT_TRUE(again.Send("A after"));
    ASSERT_TRUE(WaitUntil([&] { return ReadAll(log).size() >= 16; })) << runner.Status();
    EXPECT_EQ(runner.Stop(), 0);
    EXPECT_EQ(ReadAll(log), "A before;A after") << runner.Status();
    EXPECT_FALSE(HasKey(portB)) << "the headless copy never saves";
}

}  // namespace
}  // namespace tarnwell
