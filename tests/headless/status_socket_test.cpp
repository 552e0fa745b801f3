// The status socket of a headless copy: one left behind by a copy that
// crashed is taken over, a path longer than a socket's address holds is
// refused with why, and a copy that closes without a word has not answered.
#include "status_socket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "temp_dir.h"

namespace tarnwell {
namespace {

using namespace test;
namespace fs = std::filesystem;

// Serves callers with `answer` until `done` says to stop.
void ServeUntil(StatusServer& server, const std::string& answer, const std::atomic<bool>& done) {
    while (!done) {
        pollfd p{server.Fd(), POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) server.Serve([&] { return answer; });
    }
}

AskResult AskWhile(StatusServer& server, const std::string& answer, const std::string& path,
                   std::string& got) {
    std::atomic<bool> done{false};
    std::thread serving([&] { ServeUntil(server, answer, done); });
    const AskResult result = AskRunningCopy(got, path);
    done = true;
    serving.join();
    return result;
}

TEST(StatusSocket, ASocketLeftByACrashedCopyIsTakenOver) {
    TempDir dir;
    const std::string path = dir.File("headless.sock");
    {
        // Bound and never removed: what a copy killed with SIGKILL leaves.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    ASSERT_TRUE(fs::is_socket(path));
    std::string got;
    EXPECT_EQ(AskRunningCopy(got, path), AskResult::NoCopy);
    {
        StatusServer server(path);
        std::string why;
        ASSERT_TRUE(server.Listen(why)) << why;
        EXPECT_EQ(AskWhile(server, "{\"ports\":[]}\n", path, got), AskResult::Answered);
        EXPECT_EQ(got, "{\"ports\":[]}\n");
    }
    EXPECT_FALSE(fs::exists(path)) << "removed when the copy ends";

    // Whatever else has the name is not the copy's to remove.
    WriteAll(path, "someone's file");
    StatusServer other(path);
    std::string why;
    EXPECT_FALSE(other.Listen(why));
    EXPECT_NE(why.find(path), std::string::npos) << why;
    EXPECT_EQ(ReadAll(path), "someone's file");
}

TEST(StatusSocket, AnEmptyAnswerIsNoAnswer) {
    TempDir dir;
    const std::string path = dir.File("headless.sock");
    StatusServer server(path);
    std::string why;
    ASSERT_TRUE(server.Listen(why)) << why;
    std::string got = "left over";
    EXPECT_EQ(AskWhile(server, "", path, got), AskResult::Refused);
    EXPECT_TRUE(got.empty());
}

// A socket's address holds 107 bytes of path and its zero: one more is
// refused, and said so, never cut short or written past the address.
TEST(StatusSocket, APathTooLongForTheAddressIsRefusedWithWhy) {
    TempDir dir;
    const size_t room = sizeof(sockaddr_un{}.sun_path) - 1;
    const std::string base = dir.File("");
    ASSERT_LT(base.size() + 20, room);
    for (const size_t length : {room, room + 1}) {
        SCOPED_TRACE(length);
        const std::string folder = base + std::string(length - base.size() - 12, 'f');
        fs::create_directories(folder);
        const std::string path = folder + "/" + std::string(11, 's');
        ASSERT_EQ(path.size(), length);
        StatusServer server(path);
        std::string why;
        const bool fits = length <= room;
        EXPECT_EQ(server.Listen(why), fits) << why;
        std::string got;
        if (fits) {
            EXPECT_EQ(AskWhile(server, "{}\n", path, got), AskResult::Answered);
        } else {
            EXPECT_NE(why.find("too long"), std::string::npos) << why;
            EXPECT_FALSE(fs::exists(path));
            EXPECT_EQ(AskRunningCopy(got, path), AskResult::NoCopy);
        }
    }
}

}  // namespace
}  // namespace tarnwell
