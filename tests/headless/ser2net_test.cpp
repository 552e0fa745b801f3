// A port on another machine, the way existing tools already serve it: ser2net
// there serves the serial device on TCP, socat here turns the connection back
// into a pseudo-terminal at a fixed path, and that path is a registered
// virtual port. Here both ends run on the loopback; the far device is a
// pseudo-terminal the test writes into.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "pty_pair.h"
#include "spawned_program.h"

namespace tarnwell {
namespace {

using namespace test;
namespace fs = std::filesystem;

std::string Tool(const char* name) {
    for (const char* folder : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/", "/usr/local/bin/"})
        if (::access((std::string(folder) + name).c_str(), X_OK) == 0)
            return folder + std::string(name);
    return {};
}

// A loopback port nobody listens on now.
int FreeTcpPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

struct NetworkPort : ::testing::Test {
    TempDir dir;
    std::map<std::string, std::string> env = PrivateEnvironment(dir);
    std::string ser2net = Tool("ser2net"), socat = Tool("socat");
    PtyPair farDevice;  // the serial device on the other machine
    int tcpPort = FreeTcpPort();
    std::string link = dir.File("ttyNET0");
    std::string log = dir.File("net.log");
    std::unique_ptr<SpawnedProgram> server, bridge;
    int runs = 0;

    void SetUp() override {
        if (ser2net.empty() || socat.empty()) GTEST_SKIP() << "ser2net or socat missing";
        ASSERT_GT(tcpPort, 0);
        WriteAll(dir.File("ser2net.yaml"),
                 "connection: &far\n"
                 "  accepter: tcp,127.0.0.1," +
                     std::to_string(tcpPort) +
                     "\n"
                     "  connector: serialdev," +
                     farDevice.SlavePath() +
                     ",115200n81,local\n"
                     "  options:\n"
                     "    kickolduser: true\n"
                     "    mdns: false\n");
        WriteAll(dir.File("machine.reg"),
                 "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Hardware\\DeviceMap\\SerialComm]\n"
                 "\"net0\"=\"" +
                     link + "\"\n");
        fs::create_directories(dir.File("config/tarnwell-datalogger"));
        WriteAll(dir.File("config/tarnwell-datalogger/user.reg"),
                 "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Orvane\\Daxwell\\" + link +
                     "]\n\"logging\"=dword:00000001\n\"file\"=\"" + log +
                     "\"\n\"baudrate\"=dword:0001c200\n\"flowctrl\"=dword:00000000\n");
    }
    void TearDown() override { StopBridge(); }

    std::unique_ptr<SpawnedProgram> Spawn(const std::string& program,
                                          const std::vector<std::string>& args) {
        auto p = std::make_unique<SpawnedProgram>(program, args, env,
                                                  dir.File("run" + std::to_string(runs++)));
        EXPECT_TRUE(p->Started()) << program;
        return p;
    }
    // ser2net there, then socat here, which retries until ser2net listens and
    // makes the link once it is connected.
    void StartBridge() {
        server = Spawn(ser2net,
                       {"-n", "-u", "-P", dir.File("ser2net.pid"), "-c", dir.File("ser2net.yaml")});
        bridge =
            Spawn(socat, {"pty,link=" + link + ",rawer",
                          "tcp:127.0.0.1:" + std::to_string(tcpPort) + ",retry=200,interval=0.05"});
        ASSERT_TRUE(WaitUntil([&] { return fs::exists(link); })) << bridge->Err();
    }
    void StopBridge() {
        for (auto* p : {&bridge, &server}) {
            if (!*p) continue;
            (*p)->Signal(SIGTERM);
            EXPECT_TRUE((*p)->WaitForExit());
            p->reset();
        }
    }
    std::unique_ptr<SpawnedProgram> Headless() { return Spawn(TARNWELL_PROGRAM, {"--headless"}); }
    static size_t Count(const SpawnedProgram& p, const std::string& what) {
        size_t n = 0;
        const std::string err = p.Err();
        for (size_t at = err.find(what); at != std::string::npos; at = err.find(what, at + 1)) ++n;
        return n;
    }
};

TEST_F(NetworkPort, LogsAStreamFromTheFarMachineByteExact) {
    StartBridge();
    auto logger = Headless();
    ASSERT_TRUE(WaitUntil([&] { return Count(*logger, link + ": Logging started") == 1; }))
        << logger->Err();
    const std::string stream = RandomBytes(256 * 1024, 11);
    ASSERT_TRUE(farDevice.Send(stream));
    ASSERT_TRUE(WaitUntil([&] { return FileSize(log) >= stream.size(); })) << FileSize(log);
    logger->Signal(SIGTERM);
    ASSERT_TRUE(logger->WaitForExit());
    EXPECT_TRUE(logger->Exited(0)) << logger->Err();
    EXPECT_TRUE(ReadAll(log) == stream) << FileSize(log) << " bytes";
}

TEST_F(NetworkPort, ResumesByItselfWhenSer2netAndSocatRestart) {
    StartBridge();
    auto logger = Headless();
    ASSERT_TRUE(WaitUntil([&] { return Count(*logger, link + ": Logging started") == 1; }))
        << logger->Err();
    const std::string before = RandomBytes(64 * 1024, 21), after = RandomBytes(64 * 1024, 22);
    ASSERT_TRUE(farDevice.Send(before));
    ASSERT_TRUE(WaitUntil([&] { return FileSize(log) >= before.size(); }));

    // Both ends restart, as after a reboot of the far machine or a network
    // outage: socat's pseudo-terminal goes away and comes back at the same path.
    StopBridge();
    ASSERT_TRUE(WaitUntil([&] { return Count(*logger, link + ": ") >= 2; })) << logger->Err();
    StartBridge();
    ASSERT_TRUE(WaitUntil([&] { return Count(*logger, link + ": Logging resumed") == 1; }))
        << logger->Err();
    ASSERT_TRUE(farDevice.Send(after));
    ASSERT_TRUE(WaitUntil([&] { return FileSize(log) >= before.size() + after.size(); }))
        << FileSize(log) << "\n"
        << logger->Err();
    logger->Signal(SIGTERM);
    ASSERT_TRUE(logger->WaitForExit());
    EXPECT_TRUE(logger->Exited(0)) << logger->Err();
    EXPECT_TRUE(ReadAll(log) == before + after) << FileSize(log) << " bytes";
}

}  // namespace
}  // namespace tarnwell
