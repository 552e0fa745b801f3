// The folder watch on a machine whose inotify watches are used up, seen through
// the wait for a vanished port that is built on it.
#include "folder_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "port_presence.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace tarnwell {
namespace {

using namespace test;

// The wait for a vanished port on a machine whose inotify watches are used up
// (the instance works, every watch is refused): the path is looked at once a
// second instead, and the port made again is seen.
TEST(PortPresenceWatch, ARefusedWatchStillSeesThePortMadeAgain) {
    TempDir dir;
    const std::string path = dir.File("ttyV0");
    WriteAll(path, "");
    WatchCalls calls = SystemWatchCalls();
    calls.addWatch = [](int, const char*, uint32_t) {
        errno = ENOSPC;
        return -1;
    };
    auto presence = CreateWatchingPortPresence(calls);
    presence->Remember(path);
    std::filesystem::remove(path);
    presence->Arm(path);
    std::atomic<int> returned{-1};
    std::thread waiter([&] { returned = presence->WaitForReturn() ? 1 : 0; });
    WriteAll(path, "");
    EXPECT_TRUE(WaitUntil([&] { return returned.load() != -1; }, std::chrono::seconds(5)))
        << "the wait never looked at the path";
    presence->Cancel();
    waiter.join();
    EXPECT_EQ(returned.load(), 1);
    presence->Disarm();
}

}  // namespace
}  // namespace tarnwell
