// The collecting program against a real broker, with benches of the test's
// own that answer its resend requests as publishers do (test_bench.h): a
// collector started after the benches, with and without --history; gaps
// from a broker that forgot everything, from a queue that dropped messages,
// from a full disk and from a log that could not be opened, each filled by a
// resend; forty-four ports with 64 descriptors; forged bytes that conflict;
// and the broker ACL of the manual's recipe, under which a bench cannot
// write another's topics. Its own retained status and last will too.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <memory>

#include "gap_records.h"
#include "random_bytes.h"
#include "spawned_program.h"
#include "test_bench.h"
#include "test_broker.h"
#include "time_index.h"

namespace tarnwell {
namespace {

using namespace test;
namespace fs = std::filesystem;

struct CollectorFleet : ::testing::Test {
    TempDir dir;
    std::map<std::string, std::string> env = PrivateEnvironment(dir);
    int spawned = 0;
    const std::string into = dir.File("fleet");

    // mqtt.conf in `config` (a folder of XDG_CONFIG_HOME's kind): the test's
    // broker, and requests asked again after a second.
    std::string Configure(const TestBroker& broker, const std::string& extra = {},
                          const std::string& config = "config") {
        const std::string path = dir.File(config + "/tarnwell-datalogger/mqtt.conf");
        fs::create_directories(fs::path(path).parent_path());
        WriteAll(path, "host = 127.0.0.1\nport = " + std::to_string(broker.Port()) +
                           "\nprefix = lab\nclient_id = collector\nresend_wait = 1\n" + extra);
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
        return dir.File(config);
    }
    // --collect into `folder`, with the configuration in `config`; `wrapper`
    // runs it (prlimit with its limits).
    std::unique_ptr<SpawnedProgram> Collector(std::vector<std::string> more = {},
                                              const std::string& folder = {},
                                              const std::string& config = {},
                                              std::vector<std::string> wrapper = {}) {
        std::map<std::string, std::string> e = env;
        if (!config.empty()) e["XDG_CONFIG_HOME"] = config;
        std::vector<std::string> args = {"--collect", "--into", folder.empty() ? into : folder};
        args.insert(args.end(), more.begin(), more.end());
        std::string program = TARNWELL_PROGRAM;
        if (!wrapper.empty()) {
            program = wrapper.front();
            args.insert(args.begin(), TARNWELL_PROGRAM);
            args.insert(args.begin(), wrapper.begin() + 1, wrapper.end());
        }
        auto p = std::make_unique<SpawnedProgram>(program, args, e,
                                                  dir.File("run" + std::to_string(spawned++)));
        EXPECT_TRUE(p->Started());
        EXPECT_TRUE(WaitUntil([&] { return Says(*p, "collecting lab/+/+/data"); })) << p->Err();
        return p;
    }
    static bool Says(const SpawnedProgram& p, const std::string& text) {
        return p.Err().find(text) != std::string::npos;
    }
    static bool Stop(std::unique_ptr<SpawnedProgram>& p) {
        p->Signal(SIGTERM);
        const bool ok = p->WaitForExit() && p->Exited(0);
        EXPECT_TRUE(ok) << p->Err();
        return ok;
    }
    std::string Collected(const std::string& host, const std::string& port,
                          const std::string& folder = {}) const {
        return (folder.empty() ? into : folder) + "/" + host + "/" + port + ".log";
    }
    // Waits until the collected log holds the bench's stream, byte for byte.
    bool Whole(const TestBench& bench, const std::string& host, const std::string& port,
               std::chrono::seconds deadline = std::chrono::seconds(30)) const {
        const std::string log = Collected(host, port);
        const bool whole = WaitUntil([&] { return ReadAll(log) == bench.Stream(port); }, deadline);
        EXPECT_TRUE(whole) << log << ": " << FileSize(log) << " bytes of "
                           << bench.Stream(port).size();
        if (whole) {
            EXPECT_TRUE(GapsOf(ReadTimeIndex(TimeIndexPath(log)).records).missing.Empty()) << log;
        }
        return whole;
    }
};

bool RetainedHas(const TestBroker& broker, const std::string& topic,
                 const std::vector<std::string>& parts) {
    return WaitUntil([&] {
        const std::string status = Retained(broker, topic);
        for (const std::string& part : parts)
            if (status.find(part) == std::string::npos) return false;
        return true;
    });
}

TEST_F(CollectorFleet, LateCollectorsBeginAtTheFirstByteOrWithHistoryGetWhatTheBenchHolds) {
    TestBroker broker(dir);
    TestBench bench(broker.Port(), "lab", "benchA");
    ASSERT_TRUE(bench.Ready());
    // Nobody collects yet: the broker keeps nothing of this.
    ASSERT_TRUE(bench.Send("ttyS0", RandomBytes(100000, 1)));
    const std::string late = Configure(broker, "client_id = late\n", "late");
    const std::string history = Configure(broker, "client_id = history\n", "history");
    auto plain = Collector({}, dir.File("plain"), late);
    auto full = Collector({"--history"}, into, history);
    // The bench's oldest part was pruned: it holds its stream from 30000 on.
    bench.Forget("ttyS0", 30000);
    ASSERT_TRUE(bench.Send("ttyS0", RandomBytes(50000, 2)));
    const std::string stream = bench.Stream("ttyS0");

    const std::string plainLog = Collected("benchA", "ttyS0", dir.File("plain"));
    EXPECT_TRUE(WaitUntil([&] { return ReadAll(plainLog) == stream.substr(100000); }))
        << FileSize(plainLog) << plain->Err();
    EXPECT_TRUE(Says(*plain, "collecting from byte 100000 of the stream")) << plain->Err();
    EXPECT_EQ(GapsOf(ReadTimeIndex(TimeIndexPath(plainLog)).records).streamBegins, 100000u);

    const std::string fullLog = Collected("benchA", "ttyS0");
    EXPECT_TRUE(WaitUntil([&] {
        return ReadAll(fullLog) == std::string(30000, '\0') + stream.substr(30000);
    })) << FileSize(fullLog)
        << full->Err();
    EXPECT_TRUE(WaitUntil([&] {
        return Says(*full, "bytes 0 to 30000 (30000 bytes) are no longer held by the bench");
    })) << full->Err();
    ByteRanges lost;
    lost.Add({0, 30000});
    EXPECT_EQ(GapsOf(ReadTimeIndex(TimeIndexPath(fullLog)).records).lost, lost);
    // Only the collector with history asked, for the bytes before its first
    // message (again only if a loaded machine kept the answer past a second).
    const std::vector<TestBench::Request> requests = bench.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].from, 0u);
    EXPECT_EQ(requests[0].to, 100000u);
    for (const TestBench::Request& r : requests) {
        EXPECT_EQ(r.port, "ttyS0");
        EXPECT_LE(r.to, 100000u);
        EXPECT_EQ(r.by, "history");
    }

    // What each collector has, retained for a dashboard.
    EXPECT_TRUE(RetainedHas(broker, "lab/.collector/late/benchA/ttyS0",
                            {"\"begins\":100000", "\"offset\":150000", "\"whole\":150000",
                             "\"missingBytes\":0", "\"lastMessage\":\"20"}))
        << Retained(broker, "lab/.collector/late/benchA/ttyS0");
    EXPECT_TRUE(RetainedHas(broker, "lab/.collector/history/benchA/ttyS0",
                            {"\"begins\":0", "\"offset\":150000", "\"lost\":[[0,30000]]",
                             "\"lostBytes\":30000", "\"missing\":[]"}))
        << Retained(broker, "lab/.collector/history/benchA/ttyS0");
    EXPECT_TRUE(RetainedHas(broker, "lab/.collector/late/status", {"\"online\":true"}));
    // Killed: the broker says so by the will; stopped: the collector itself.
    plain->Signal(SIGKILL);
    ASSERT_TRUE(plain->WaitForExit());
    EXPECT_TRUE(RetainedHas(broker, "lab/.collector/late/status", {"{\"online\":false}"}));
    ASSERT_TRUE(Stop(full));
    EXPECT_EQ(Retained(broker, "lab/.collector/history/status"), "{\"online\":false}\n");
}

// Gaps the collector cannot prevent: the broker lost what it held for the
// collector, or dropped what did not fit its queue. The next message shows
// the gap; a resend fills it.
TEST_F(CollectorFleet, WhatTheBrokerLostWhileTheCollectorWasAwayIsAskedForAndFilled) {
    const struct {
        const char* what;
        std::string brokerConf;
        bool restartBroker;
    } cases[] = {
        {"a broker restarted without persistence", "persistence false\n", true},
        {"a queue of ten messages", "max_queued_messages 10\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(into);
        TempDir brokerDir;
        TestBroker broker(brokerDir, {}, c.brokerConf);
        Configure(broker);
        TestBench bench(broker.Port(), "lab", "benchB");
        ASSERT_TRUE(bench.Ready());
        auto collector = Collector();
        ASSERT_TRUE(bench.Send("ttyS1", RandomBytes(40000, 3)));
        ASSERT_TRUE(Whole(bench, "benchB", "ttyS1"));
        ASSERT_TRUE(Stop(collector));
        // Taken by the broker for the collector's session while it is away.
        ASSERT_TRUE(bench.Send("ttyS1", RandomBytes(30 * 4096, 4), 4096));
        if (c.restartBroker) {
            broker.Stop();
            ASSERT_TRUE(WaitUntil([&] { return !bench.Subscribed(); }));
            ASSERT_TRUE(broker.Start());
            ASSERT_TRUE(bench.Ready());
        }
        collector = Collector();
        ASSERT_TRUE(bench.Send("ttyS1", RandomBytes(20000, 5)));
        ASSERT_TRUE(Whole(bench, "benchB", "ttyS1")) << collector->Err();
        EXPECT_TRUE(Says(*collector, "have not arrived")) << collector->Err();
        EXPECT_TRUE(WaitUntil([&] { return Says(*collector, "the log is whole again"); }))
            << collector->Err();
        ASSERT_TRUE(Stop(collector));
    }
}

// A port's last messages lost on the way and the port quiet after them: the
// bench's status says how far its broker took the stream, and the collector
// asks for the rest, in a run that saw the port and in one that did not yet.
TEST_F(CollectorFleet, ALostTailIsAskedForWhenTheBenchsStatusSaysItWasPublished) {
    TempDir brokerDir;
    TestBroker broker(brokerDir);
    Configure(broker);
    TestBench bench(broker.Port(), "lab", "benchT");
    ASSERT_TRUE(bench.Ready());
    auto collector = Collector();
    ASSERT_TRUE(bench.Send("ttyS1", RandomBytes(40000, 3)));
    ASSERT_TRUE(Whole(bench, "benchT", "ttyS1"));
    const auto published = [&] {
        return "{\"port\":\"ttyS1\",\"logging\":true,\"published\":" +
               std::to_string(bench.Stream("ttyS1").size()) + ",\"time\":\"x\"}";
    };
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "a collector that had not seen the port since its start" : "");
        if (restart) {
            ASSERT_TRUE(Stop(collector));
        }
        bench.Skip("ttyS1", RandomBytes(5000, restart ? 5 : 4));
        if (restart) collector = Collector();
        ASSERT_TRUE(bench.Publish("lab/benchT/ttyS1/status", published(), {}));
        ASSERT_TRUE(Whole(bench, "benchT", "ttyS1")) << collector->Err();
    }
    EXPECT_TRUE(Says(*collector, "have not arrived")) << collector->Err();
    // A status that claims no more than the log holds asks for nothing.
    ASSERT_TRUE(bench.Publish("lab/benchT/ttyS1/status", published(), {}));
    ASSERT_TRUE(Stop(collector));
    EXPECT_EQ(ReadAll(Collected("benchT", "ttyS1")), bench.Stream("ttyS1"));
}

// A disk that fills: what arrives meanwhile is missing, not dropped; once
// there is room, it is asked for and written where it belongs.
TEST_F(CollectorFleet, AFullDiskIsAGapThatAResendFillsOnceThereIsRoom) {
    TestBroker broker(dir);
    Configure(broker);
    TestBench bench(broker.Port(), "lab", "benchC");
    ASSERT_TRUE(bench.Ready());
    auto collector = Collector();
    // The collector's files may not grow past 150 kB, as on a full disk.
    rlimit limit{};
    ASSERT_EQ(::prlimit(collector->Pid(), RLIMIT_FSIZE, nullptr, &limit), 0);
    const rlimit full{150000, limit.rlim_max};
    ASSERT_EQ(::prlimit(collector->Pid(), RLIMIT_FSIZE, &full, nullptr), 0);
    ASSERT_TRUE(bench.Send("ttyS2", RandomBytes(400000, 6)));
    ASSERT_TRUE(WaitUntil([&] { return Says(*collector, "benchC/ttyS2: cannot write"); }))
        << collector->Err();
    // Asked for while the disk is full: the answers do not fit either.
    ASSERT_TRUE(WaitUntil([&] { return !bench.Requests().empty(); })) << collector->Err();
    EXPECT_LE(FileSize(Collected("benchC", "ttyS2")), 150000u);
    const rlimit room{limit.rlim_max, limit.rlim_max};
    ASSERT_EQ(::prlimit(collector->Pid(), RLIMIT_FSIZE, &room, nullptr), 0);
    ASSERT_TRUE(bench.Send("ttyS2", RandomBytes(10000, 7)));
    ASSERT_TRUE(Whole(bench, "benchC", "ttyS2")) << collector->Err();
    EXPECT_TRUE(Says(*collector, "benchC/ttyS2: writing again")) << collector->Err();

    // Full again, and stopped so: the next run asks for what is missing at
    // once, before the bench sends anything.
    const rlimit fullAgain{FileSize(Collected("benchC", "ttyS2")) + 20000, limit.rlim_max};
    ASSERT_EQ(::prlimit(collector->Pid(), RLIMIT_FSIZE, &fullAgain, nullptr), 0);
    const size_t requests = bench.Requests().size();
    ASSERT_TRUE(bench.Send("ttyS2", RandomBytes(100000, 8)));
    ASSERT_TRUE(WaitUntil([&] { return bench.Requests().size() > requests; }));
    ASSERT_TRUE(Stop(collector));
    ASSERT_LT(FileSize(Collected("benchC", "ttyS2")), bench.Stream("ttyS2").size());
    EXPECT_TRUE(Says(*collector, "have not arrived; asked for again at the next start"))
        << collector->Err();
    collector = Collector();
    ASSERT_TRUE(Whole(bench, "benchC", "ttyS2")) << collector->Err();
    ASSERT_TRUE(Stop(collector));
}

// 64 descriptors and 44 ports: idle logs are closed and opened again as
// their messages come; a log that cannot be opened at all (its folder is a
// file) is tried again, and its bytes asked for once it opens.
TEST_F(CollectorFleet, LogsBeyondTheDescriptorsAreClosedAndOpenedAgainAndAFailedOpenRetried) {
    TestBroker broker(dir);
    Configure(broker);
    TestBench bench(broker.Port(), "lab", "benchD"), blocked(broker.Port(), "lab", "benchE");
    ASSERT_TRUE(bench.Ready());
    ASSERT_TRUE(blocked.Ready());
    fs::create_directories(into);
    WriteAll(into + "/benchE", "not a folder");
    auto collector = Collector({}, {}, {}, {"/usr/bin/prlimit", "--nofile=64"});
    constexpr int kPorts = 44;
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < kPorts; ++i)
            ASSERT_TRUE(bench.Send("ttyU" + std::to_string(i), RandomBytes(6000, 100 * round + i)));
    ASSERT_TRUE(blocked.Send("ttyV", RandomBytes(30000, 8)));
    for (int i = 0; i < kPorts; ++i)
        ASSERT_TRUE(Whole(bench, "benchD", "ttyU" + std::to_string(i))) << collector->Err();
    for (const std::string& line : collector->ErrLines())
        EXPECT_FALSE(line.find("benchD/") != std::string::npos &&
                     line.find("cannot") != std::string::npos)
            << line;
    ASSERT_TRUE(WaitUntil([&] { return Says(*collector, "benchE/ttyV: cannot write"); }))
        << collector->Err();
    fs::remove(into + "/benchE");
    ASSERT_TRUE(Whole(blocked, "benchE", "ttyV")) << collector->Err();
    ASSERT_TRUE(Stop(collector));
}

// Forged bytes over what the log holds: a conflict, said, and the log keeps
// its own; the true stream goes on.
TEST_F(CollectorFleet, AnOverlapWithOtherBytesIsReportedAndTheFirstKept) {
    TestBroker broker(dir);
    Configure(broker);
    TestBench bench(broker.Port(), "lab", "benchF");
    ASSERT_TRUE(bench.Ready());
    auto collector = Collector();
    ASSERT_TRUE(bench.Send("ttyS3", RandomBytes(20000, 9)));
    ASSERT_TRUE(Whole(bench, "benchF", "ttyS3"));
    ASSERT_TRUE(bench.Publish("lab/benchF/ttyS3/data", "EVILEVIL", {{"offset", "15000"}}));
    ASSERT_TRUE(bench.Send("ttyS3", RandomBytes(5000, 10)));
    ASSERT_TRUE(Whole(bench, "benchF", "ttyS3"));
    EXPECT_TRUE(Says(*collector, "benchF/ttyS3: bytes 15000 to 15008 arrived with other content"))
        << collector->Err();
    EXPECT_FALSE(Says(*collector, "whole again"));
    ASSERT_TRUE(Stop(collector));
}

// The manual's ACL: each bench writes only under its own name, the collector
// reads everything and writes requests and its status. A bench that forges
// another's bytes or answers is refused by the broker; the gap a bench's own
// lost message made is asked for and filled under the same ACL.
TEST_F(CollectorFleet, UnderTheRecipesAclABenchCannotWriteAnothersTopics) {
    const std::string passwd = dir.File("passwd"), acl = dir.File("acl");
    for (const char* user : {"benchA", "benchB", "collector"}) {
        const std::string command = std::string("mosquitto_passwd -b ") +
                                    (fs::exists(passwd) ? "" : "-c ") + "'" + passwd + "' " + user +
                                    " pw-" + user + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    fs::permissions(passwd, fs::perms::owner_read | fs::perms::owner_write);
    WriteAll(acl,
             "user collector\ntopic read lab/#\ntopic write lab/+/+/resend\n"
             "topic write lab/.collector/#\n\n"
             "pattern write lab/%u/#\npattern read lab/%u/+/resend\n");
    // mosquitto 2.0.11 drops a client whose publish it refused while
    // max_queued_messages is 0 (its "unlimited"): a limit keeps B connected.
    TestBroker broker(dir, {},
                      "allow_anonymous false\npassword_file " + passwd + "\nacl_file " + acl +
                          "\nmax_queued_messages 100000\n");
    Configure(broker, "username = collector\npassword = pw-collector\n");
    TestBench a(broker.Port(), "lab", "benchA", "benchA", "pw-benchA");
    TestBench b(broker.Port(), "lab", "benchB", "benchB", "pw-benchB");
    ASSERT_TRUE(a.Ready());
    ASSERT_TRUE(b.Ready());
    auto collector = Collector();
    ASSERT_TRUE(a.Send("ttyS0", RandomBytes(20000, 11)));
    ASSERT_TRUE(Whole(a, "benchA", "ttyS0"));

    // B, under A's name: bytes past A's end, bytes over them, a false answer.
    ASSERT_TRUE(b.Publish("lab/benchA/ttyS0/data", "EVILEVIL", {{"offset", "20000"}}));
    ASSERT_TRUE(b.Publish("lab/benchA/ttyS0/data", "EVILEVIL", {{"offset", "100"}}));
    ASSERT_TRUE(b.Publish("lab/benchA/ttyS0/gone", {}, {{"from", "0"}, {"to", "20000"}}));
    EXPECT_EQ(b.Refused(), 3u);
    // B under its own name is collected.
    ASSERT_TRUE(b.Send("ttyS0", RandomBytes(3000, 12)));
    ASSERT_TRUE(Whole(b, "benchB", "ttyS0"));
    EXPECT_EQ(b.Refused(), 3u);

    // A's own message lost on the way: asked for by the collector, answered by A.
    a.Skip("ttyS0", RandomBytes(7000, 13));
    ASSERT_TRUE(a.Send("ttyS0", RandomBytes(4000, 14)));
    ASSERT_TRUE(Whole(a, "benchA", "ttyS0")) << collector->Err();
    ASSERT_FALSE(a.Requests().empty());
    EXPECT_EQ(a.Requests()[0].from, 20000u);
    EXPECT_EQ(a.Requests()[0].to, 27000u);
    EXPECT_FALSE(Says(*collector, "other content")) << collector->Err();
    EXPECT_FALSE(Says(*collector, "no longer held")) << collector->Err();
    EXPECT_NE(Retained(broker, "lab/.collector/collector/status", " -u collector -P pw-collector")
                  .find("\"online\":true"),
              std::string::npos);
    ASSERT_TRUE(Stop(collector));
}

}  // namespace
}  // namespace tarnwell
