// The lock that keeps a second headless copy from logging the same ports.
#include "instance_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "headless_runner.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace tarnwell {
namespace {

using test::Env;

TEST(InstanceLock, LivesBesideTheStoreWhateverTheRuntimeFolder) {
    Env config("XDG_CONFIG_HOME", "/home/u/.config");
    for (const char* runtime :
         {"/run/user/1000", "/tmp/other", static_cast<const char*>(nullptr), "", "relative/run"}) {
        Env r("XDG_RUNTIME_DIR", runtime);
        EXPECT_EQ(HeadlessLockPath(), "/home/u/.config/tarnwell-datalogger/headless.lock");
    }
}

TEST(InstanceLock, OneHolderAtATimeAndFreeAgainOnceReleased) {
    test::TempDir dir;
    const std::string path = dir.File("run/tarnwell-datalogger/headless.lock");
    std::string why;
    {
        InstanceLock first(path);
        ASSERT_TRUE(first.Acquire(why)) << why;
        InstanceLock second(path);
        EXPECT_FALSE(second.Acquire(why));
        EXPECT_NE(why.find("already running (process " + std::to_string(::getpid()) + ")"),
                  std::string::npos)
            << why;
    }
    InstanceLock again(path);
    EXPECT_TRUE(again.Acquire(why)) << why;

    // A lock that cannot be made says so instead of pretending.
    test::WriteAll(dir.File("file"), "x");
    InstanceLock blocked(dir.File("file/sub/headless.lock"));
    EXPECT_FALSE(blocked.Acquire(why));
    EXPECT_NE(why.find("cannot create the lock file"), std::string::npos) << why;
}

}  // namespace
}  // namespace tarnwell
