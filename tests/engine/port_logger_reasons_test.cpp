// The reasons a logger gives after "Unable open port" and "Unable read port",
// on a scripted device: refusals a pseudo-terminal cannot be made to give.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "observed_logger.h"
#include "port_logger.h"
#include "queue_owner.h"
#include "scripted_device.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace tarnwell {
namespace {

using test::ObservedLogger;

using test::ScriptedDevice;
using test::WaitUntil;

// What the user sees for each refusal: the status text the manual lists, the
// system's words after it, and a port and a file left as they were.
TEST(ScriptedLogger, EachRefusalOfThePortSaysWhy) {
    struct Case {
        const char* what;
        std::function<void(ScriptedDevice::Shared&)> refuse;
        int started;
        const char* status;
        std::string reason;
        std::vector<intptr_t> codes;  // in the order posted
    };
    const std::string words = "A device attached to the system is not functioning";
    const Case cases[] = {
        {"open",
         [](ScriptedDevice::Shared& d) { d.refuseOpens = 1; },
         0,
         kStatusUnablePort,
         words,
         {kPortOpenError}},
        // Without its time-outs a read would never end on a quiet line: the
        // start fails rather than log a port that never syncs or stops in time.
        {"time-outs",
         [](ScriptedDevice::Shared& d) { d.refuseTimeouts = true; },
         0,
         kStatusUnablePort,
         "read time-outs refused: " + words,
         {kPortOpenError}},
        {"events",
         [](ScriptedDevice::Shared& d) { d.refuseMask = true; },
         1,
         kStatusPortLost,
         words,
         {kPortStarted, kPortFailed}},
    };
    test::TempDir dir;
    const std::string file = dir.File("log.txt");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::QueueOwner owner;
        auto dev = std::make_shared<ScriptedDevice::Shared>();
        dev->reason = DeviceError{31, words};
        c.refuse(*dev);
        ObservedLogger logger("COM9", true, owner, 2, std::make_unique<ScriptedDevice>(dev));
        logger.SetOutputFileName(file);
        test::WriteAll(file, "kept");

        EXPECT_EQ(logger.Start(LineSettings{}), c.started);
        ASSERT_TRUE(WaitUntil([&] { return logger.StatusText() == c.status; }))
            << logger.StatusText();
        EXPECT_EQ(logger.PortFailureReason(), c.reason);
        ASSERT_TRUE(WaitUntil([&] { return owner.StatusCodes().size() >= c.codes.size(); }));
        EXPECT_EQ(owner.StatusCodes(), c.codes);
        EXPECT_FALSE(logger.IsOpen()) << "the port is let go";
        logger.Stop();
        if (c.started == 0) {
            EXPECT_EQ(test::ReadAll(file), "kept") << "a refused start empties nothing";
        }
    }
}

// A worker that reads before the logger's time-outs are in force reads with
// whatever the device had (a quiet line would never end its read), and one
// whose device fails at once would have the start blame the time-outs.
TEST(ScriptedLogger, TheTimeOutsAreInForceBeforeTheWorkerAsksForEvents) {
    test::QueueOwner owner;
    auto dev = std::make_shared<ScriptedDevice::Shared>();
    dev->timeoutsAfterMask = true;
    ObservedLogger logger("COM9", true, owner, 2, std::make_unique<ScriptedDevice>(dev));
    test::TempDir dir;
    logger.SetOutputFileName(dir.File("log.txt"));
    ASSERT_EQ(logger.Start(LineSettings{}), 1);
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard lock(dev->mutex);
        return dev->mask != 0;
    }));
    {
        std::lock_guard lock(dev->mutex);
        EXPECT_EQ(dev->timeoutsAtMask.ReadTotalTimeoutConstant,
                  kLoggerTimeouts.ReadTotalTimeoutConstant);
        EXPECT_EQ(dev->timeoutsAtMask.ReadIntervalTimeout, kLoggerTimeouts.ReadIntervalTimeout);
        dev->timeoutsAfterMask = false;
    }
    logger.Stop();
}

}  // namespace
}  // namespace tarnwell
