// The headless copy as a systemd service: what it tells the service manager
// (readiness, the status line of systemctl status, watchdog pings, stopping)
// through a notify socket the test binds, as there may be no systemd running;
// the notifier's rate and pace on a clock of the test's; and the system calls
// and socket kinds it uses, which the units' filters must all allow.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "command_output.h"
#include "pty_pair.h"
#include "service_notify.h"
#include "spawned_program.h"
#include "temp_dir.h"
#include "test_broker.h"
#include "wait_until.h"

namespace tarnwell {
namespace {

using namespace test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = ServiceNotifier::Clock;

// --- The notifier on the test's clock -------------------------------------

struct Notifier : ::testing::Test {
    std::vector<std::string> sent;
    Clock::time_point t0 = Clock::now();
    ServiceNotifier Make(std::chrono::microseconds watchdog = {}) {
        return ServiceNotifier([this](const std::string& m) { sent.push_back(m); }, watchdog);
    }
};

TEST_F(Notifier, ReadinessCarriesTheStatusAndAChangeWithinASecondWaitsForIt) {
    ServiceNotifier n = Make();
    n.Ready("1 port logging", t0);
    EXPECT_EQ(sent, (std::vector<std::string>{"READY=1\nSTATUS=1 port logging"}));
    EXPECT_EQ(n.Tick(t0), -1) << "nothing due";

    // The same text again is no news.
    n.Status("1 port logging", t0 + 100ms);
    // Three changes within the second: held back, and only the newest goes.
    n.Status("0 ports logging; waiting for ttyUSB0", t0 + 200ms);
    n.Status("1 port logging", t0 + 300ms);  // back to what was sent: nothing to send
    EXPECT_EQ(n.Tick(t0 + 400ms), -1);
    n.Status("0 ports logging; failing: ttyUSB0", t0 + 500ms);
    n.Status("0 ports logging; waiting for ttyUSB0", t0 + 600ms);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(n.Tick(t0 + 700ms), 300) << "until a second after the last";
    EXPECT_EQ(n.Tick(t0 + 1000ms), -1);
    EXPECT_EQ(sent.back(), "STATUS=0 ports logging; waiting for ttyUSB0");
    EXPECT_EQ(sent.size(), 2u);

    // A change after a quiet second goes at once.
    n.Status("1 port logging", t0 + 2500ms);
    EXPECT_EQ(sent.back(), "STATUS=1 port logging");
    // Stopping is said at once, whatever the rate; a status stays one line.
    n.Stopping("stopping\nnow");
    EXPECT_EQ(sent.back(), "STOPPING=1\nSTATUS=stopping now");
}

TEST_F(Notifier, PingsAtHalfTheWatchdogIntervalOnlyWhenTheLoopComesRound) {
    ServiceNotifier n = Make(10s);
    EXPECT_EQ(n.Tick(t0), 5000);
    EXPECT_EQ(sent, (std::vector<std::string>{"WATCHDOG=1"}));
    EXPECT_EQ(n.Tick(t0 + 4900ms), 100);
    EXPECT_EQ(sent.size(), 1u);
    // A loop that comes round late pings late: the pings are its own, and
    // one that hangs leaves the service manager without them.
    EXPECT_EQ(n.Tick(t0 + 9000ms), 5000);
    EXPECT_EQ(sent.size(), 2u);
    // The sleep is the shorter of the ping's and a held status's.
    n.Ready("a", t0 + 9000ms);
    n.Status("b", t0 + 9500ms);
    EXPECT_EQ(n.Tick(t0 + 9600ms), 400);
}

TEST(ServiceStatus, SaysWhatLogsWaitsAndFails) {
    using S = ServicePortState;
    const struct {
        std::vector<ServicePort> ports;
        const char* text;
    } cases[] = {
        {{}, "no serial ports found"},
        {{{"ttyS0", S::Off}}, "no port is set to log (tarnwell-datalogger --enable PORT)"},
        {{{"ttyUSB0", S::Logging}, {"ttyS0", S::Off}}, "1 port logging"},
        {{{"ttyUSB0", S::Logging}, {"ttyUSB1", S::Logging}, {"/tmp/ttyV0", S::Waiting}},
         "2 ports logging; waiting for /tmp/ttyV0"},
        {{{"ttyS4", S::Failing}}, "0 ports logging; failing: ttyS4"},
        {{{"a", S::Waiting},
          {"b", S::Waiting},
          {"c", S::Waiting},
          {"d", S::Waiting},
          {"e", S::Waiting},
          {"f", S::Failing}},
         "0 ports logging; waiting for a, b, c and 2 more; failing: f"},
    };
    for (const auto& c : cases) EXPECT_EQ(ServiceStatusText(c.ports), c.text);
}

// --- The program under a service manager of the test's ----------------------

// A unix datagram socket where the program's notify messages arrive, each
// with the time it was read.
class NotifySocket {
public:
    explicit NotifySocket(std::string path) : m_path(std::move(path)) {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", m_path.c_str());
        m_bound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~NotifySocket() { ::close(m_fd); }
    bool Bound() const { return m_bound; }
    const std::string& Path() const { return m_path; }

    struct Message {
        std::string text;
        Clock::time_point at;
    };
    // Reads until a message that `match` takes arrives; false after 20 s.
    // Reads what arrives for `span`.
    void Collect(Clock::duration span) {
        const auto end = Clock::now() + span;
        WaitFor([&](const std::string&) { return false; }, nullptr, end);
    }
    template <typename Match>
    bool WaitFor(Match match, std::string* found = nullptr,
                 Clock::time_point end = Clock::now() + 20s) {
        while (Clock::now() < end) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            char text[4096];
            const ssize_t n = ::recv(m_fd, text, sizeof text, 0);
            if (n <= 0) continue;
            messages.push_back({std::string(text, static_cast<size_t>(n)), Clock::now()});
            if (match(messages.back().text)) {
                if (found) *found = messages.back().text;
                return true;
            }
        }
        return false;
    }
    std::vector<Message> messages;

private:
    std::string m_path;
    int m_fd = -1;
    bool m_bound = false;
};

struct Service : ::testing::Test {
    TempDir dir;
    std::map<std::string, std::string> env = PrivateEnvironment(dir);
    std::string machine = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Hardware\\DeviceMap\\SerialComm]\n";
    std::string store = "REGEDIT4\n";

    // A registered port in the test's folder, stored as logging into `log`.
    std::string Port(const std::string& name, const std::string& log) {
        const std::string path = dir.File(name);
        machine += "\"" + name + "\"=\"" + path + "\"\n";
        WriteAll(dir.File("machine.reg"), machine);
        store += "\n[HKEY_CURRENT_USER\\Software\\Orvane\\Daxwell\\" + path +
                 "]\n\"logging\"=dword:00000001\n\"append\"=dword:00000001\n\"file\"=\"" + log +
                 "\"\n\"flowctrl\"=dword:00000000\n\"baudrate\"=dword:0001c200\n";
        fs::create_directories(dir.File("config/tarnwell-datalogger"));
        WriteAll(dir.File("config/tarnwell-datalogger/user.reg"), store);
        return path;
    }
    static bool Status(const std::string& m, const std::string& text) {
        return m == "STATUS=" + text || m.ends_with("\nSTATUS=" + text);
    }
};

TEST_F(Service, TellsReadinessStatusChangesWatchdogPingsAndStopping) {
    PtyPair a, b;
    const std::string pa = Port("ttyA", dir.File("a.log")),
                      pb = Port("ttyLater", dir.File("b.log")),
                      pc = Port("ttyNotATerminal", dir.File("c.log"));
    fs::create_symlink(a.SlavePath(), pa);
    WriteAll(pc, "");  // a plain file: no line settings to set, the start fails
    NotifySocket notify(dir.File("notify.sock"));
    ASSERT_TRUE(notify.Bound());
    auto e = env;
    e["NOTIFY_SOCKET"] = notify.Path();
    e["WATCHDOG_USEC"] = "2000000";
    SpawnedProgram p(TARNWELL_PROGRAM, {"--headless"}, e, dir.File("run"));
    ASSERT_TRUE(p.Started());

    std::string ready;
    ASSERT_TRUE(
        notify.WaitFor([](const std::string& m) { return m.starts_with("READY=1"); }, &ready))
        << p.Err();
    EXPECT_EQ(ready, "READY=1\nSTATUS=1 port logging; waiting for " + pb + "; failing: " + pc);

    // The awaited port appears and logs; the one that failed is switched off.
    fs::create_symlink(b.SlavePath(), pb);
    EXPECT_TRUE(notify.WaitFor([&](const std::string& m) {
        return Status(m, "2 ports logging; failing: " + pc);
    })) << p.Err();
    SpawnedProgram off(TARNWELL_PROGRAM, {"--disable", pc}, env, dir.File("off"));
    ASSERT_TRUE(off.WaitForExit());
    EXPECT_TRUE(off.Exited(0)) << off.Err();
    EXPECT_TRUE(notify.WaitFor([&](const std::string& m) { return Status(m, "2 ports logging"); }))
        << p.Err();
    // A port that goes away waits for its device.
    fs::remove(pa);
    a.CloseMaster();
    EXPECT_TRUE(notify.WaitFor([&](const std::string& m) {
        return Status(m, "1 port logging; waiting for " + pa);
    })) << p.Err();

    // Pings at half the interval over a few seconds: never the full interval
    // apart, which is when the service manager would end the copy.
    notify.Collect(4500ms);
    p.Signal(SIGTERM);
    std::string stopping;
    EXPECT_TRUE(notify.WaitFor([](const std::string& m) { return m.starts_with("STOPPING=1"); },
                               &stopping));
    EXPECT_TRUE(stopping.starts_with("STOPPING=1\nSTATUS=stopping")) << stopping;
    ASSERT_TRUE(p.WaitForExit());
    EXPECT_TRUE(p.Exited(0)) << p.Err();

    std::vector<Clock::time_point> pings;
    for (const auto& m : notify.messages)
        if (m.text == "WATCHDOG=1") pings.push_back(m.at);
    ASSERT_GE(pings.size(), 2u);
    const auto span = std::chrono::duration<double>(pings.back() - pings.front()).count();
    EXPECT_GE(pings.size(), static_cast<size_t>(span / 2) + 1) << span << " s";
    EXPECT_LE(pings.size(), static_cast<size_t>(span / 0.5) + 2) << "flooding: " << span << " s";
    for (size_t i = 1; i < pings.size(); ++i)
        EXPECT_LT(pings[i] - pings[i - 1], 2s) << "ping " << i;
}

// A watchdog interval meant for another process (WATCHDOG_PID) is not ours.
TEST_F(Service, NoPingsForAWatchdogOfAnotherProcess) {
    NotifySocket notify(dir.File("notify.sock"));
    ASSERT_TRUE(notify.Bound());
    auto e = env;
    e["NOTIFY_SOCKET"] = notify.Path();
    e["WATCHDOG_USEC"] = "200000";
    e["WATCHDOG_PID"] = "1";
    SpawnedProgram p(TARNWELL_PROGRAM, {"--headless"}, e, dir.File("run"));
    ASSERT_TRUE(notify.WaitFor([](const std::string& m) { return m.starts_with("READY=1"); }))
        << p.Err();
    notify.Collect(1s);
    p.Signal(SIGTERM);
    ASSERT_TRUE(p.WaitForExit());
    for (const auto& m : notify.messages) EXPECT_NE(m.text, "WATCHDOG=1");
}

// --- What the units' filters must allow ------------------------------------

// systemd's system call groups, each with its calls and the groups it holds.
std::map<std::string, std::set<std::string>> SyscallGroups(const std::string& listing) {
    std::map<std::string, std::set<std::string>> groups;
    std::string group;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("@")) group = line;
        const size_t at = line.find_first_not_of(' ');
        if (group.empty() || at != 4 || line[at] == '#') continue;
        groups[group].insert(line.substr(at));
    }
    return groups;
}

std::set<std::string> Expand(const std::map<std::string, std::set<std::string>>& groups,
                             const std::string& name) {
    if (!name.starts_with("@")) return {name};
    std::set<std::string> calls;
    if (auto g = groups.find(name); g != groups.end())
        for (const std::string& member : g->second) calls.merge(Expand(groups, member));
    return calls;
}

// Standard output alone.
std::string Capture(const std::string& command) {
    return CommandOutput(command + " 2>/dev/null");
}

// The units allow @system-service without @privileged and @resources, and
// sockets of AF_UNIX, AF_INET and AF_INET6; a call outside them would fail
// with EPERM under systemd. The copy, traced through what it does in service
// (a port logging at a stored rate, a rate changed while it runs, the port
// lost and back, SIGUSR1, --status, publishing to a broker, notify messages
// with the watchdog), uses nothing else.
TEST_F(Service, UsesOnlyTheSystemCallsAndSocketsTheUnitsAllow) {
    const std::string strace = Capture("command -v strace 2>/dev/null");
    if (strace.empty() || Capture("command -v systemd-analyze 2>/dev/null").empty())
        GTEST_SKIP() << "strace or systemd-analyze missing";
    if (std::system("strace -f -qq -o /dev/null true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "this machine lets no process be traced";
    const auto groups = SyscallGroups(Capture("systemd-analyze syscall-filter 2>/dev/null"));
    std::set<std::string> allowed = Expand(groups, "@system-service");
    ASSERT_FALSE(allowed.empty());
    for (const char* denied : {"@privileged", "@resources"})
        for (const std::string& call : Expand(groups, denied)) allowed.erase(call);
    // Always allowed by systemd (systemd.exec(5)).
    for (const char* call :
         {"execve", "exit", "exit_group", "getrlimit", "rt_sigreturn", "sigreturn"})
        allowed.insert(call);

    PtyPair a;
    const std::string log = dir.File("a.log");
    const std::string pa = Port("ttyA", log);
    TestBroker broker(dir);
    WriteAll(dir.File("config/tarnwell-datalogger/mqtt.conf"),
             "enabled = yes\nhost = 127.0.0.1\nport = " + std::to_string(broker.Port()) +
                 "\nprefix = lab\nhostname = bench\n");
    fs::permissions(dir.File("config/tarnwell-datalogger/mqtt.conf"),
                    fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(a.SlavePath(), pa);
    NotifySocket notify(dir.File("notify.sock"));
    auto e = env;
    e["NOTIFY_SOCKET"] = notify.Path();
    e["WATCHDOG_USEC"] = "1000000";
    const std::string trace = dir.File("trace.txt");
    SpawnedProgram p(strace.substr(0, strace.find('\n')),
                     {"-f", "-qq", "-o", trace, TARNWELL_PROGRAM, "--headless"}, e,
                     dir.File("run"));
    ASSERT_TRUE(notify.WaitFor([](const std::string& m) { return m.starts_with("READY=1"); }))
        << p.Err();
    const std::string pid = ReadAll(dir.File("config/tarnwell-datalogger/headless.lock"));
    ASSERT_FALSE(pid.empty());
    const auto run = [&](std::vector<std::string> args) {
        SpawnedProgram c(TARNWELL_PROGRAM, args, env, dir.File("cmd"));
        EXPECT_TRUE(c.WaitForExit() && c.Exited(0)) << c.Err();
    };
    ASSERT_TRUE(WaitUntil([&] {
        a.Send("x");
        return FileSize(log) > 0;
    }));
    run({"--set", pa, "baud=57600"});
    ASSERT_TRUE(WaitUntil([&] { return a.State().baud == 57600u; }));
    run({"--status", "--json"});
    ::kill(std::stoi(pid), SIGUSR1);
    fs::remove(pa);
    a.CloseMaster();
    PtyPair back;
    fs::create_symlink(back.SlavePath(), pa);
    const size_t before = FileSize(log);
    ASSERT_TRUE(WaitUntil([&] {
        back.Send("y");
        return FileSize(log) > before;
    })) << p.Err();
    ASSERT_TRUE(WaitUntil([&] {
        return ReadAll(broker.File("broker.log")).find("New client connected") != std::string::npos;
    })) << "the publisher reached the broker";
    ::kill(std::stoi(pid), SIGTERM);
    ASSERT_TRUE(p.WaitForExit(60s));

    std::set<std::string> used, families;
    const std::regex call("^\\d+\\s+(?:<\\.\\.\\. )?([a-z0-9_]+)(?:\\(| resumed>)");
    const std::regex family("socket\\((AF_[A-Z0-9]+)");
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, call)) used.insert(m[1]);
        if (std::regex_search(line, m, family)) families.insert(m[1]);
    }
    ASSERT_TRUE(used.count("ioctl") && used.count("sendmsg")) << "the trace holds the service";
    for (const std::string& c : used) EXPECT_TRUE(allowed.count(c)) << c << " is filtered out";
    for (const std::string& f : families)
        EXPECT_TRUE(f == "AF_UNIX" || f == "AF_INET" || f == "AF_INET6") << f;
    EXPECT_TRUE(families.count("AF_INET")) << "the broker was reached";
}

}  // namespace
}  // namespace tarnwell
