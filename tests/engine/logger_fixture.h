#pragma once
// A logger on a port of the test's own, writing into a folder of the test's
// own, for the logger suites of both platforms.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "observed_logger.h"
#include "port_logger.h"
#include "queue_owner.h"
#include "temp_dir.h"
#include "test_port.h"
#include "wait_until.h"

namespace tarnwell::test {

struct Logger : ::testing::Test {
    TempDir dir;
    TestPort pty;
    QueueOwner owner;
    std::string file = dir.File("log.txt");
    std::unique_ptr<ObservedLogger> logger = Make(true);

    std::unique_ptr<ObservedLogger> Make(bool shown, const std::string& port = "") {
        auto l =
            std::make_unique<ObservedLogger>(port.empty() ? pty.Name() : port, shown, owner, 4);
        l->SetOutputFileName(file);
        return l;
    }
    // Exactly `n` bytes in the file once the worker has caught up; Wine's
    // serial calls can take a while to deliver a megabyte.
    bool Logged(int64_t n) {
        return WaitUntil([&] { return logger->BytesInFile() >= n; }, std::chrono::seconds(60)) &&
               logger->BytesInFile() == n;
    }
};

}  // namespace tarnwell::test
