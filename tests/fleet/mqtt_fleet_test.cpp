// Publishing and collecting through a real broker: headless copies log
// virtual ports and publish them, a collecting copy writes them back into
// files, and the broker, the publisher and the collector are stopped and
// started under them. Every copy runs with private settings and stores.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "acked_offset.h"
#include "collected_log.h"
#include "log_rotation.h"
#include "pty_pair.h"
#include "spawned_program.h"
#include "test_broker.h"
#include "time_index.h"
#include "topic_names.h"

namespace tarnwell {
namespace {

using namespace test;
namespace fs = std::filesystem;

struct Fleet : ::testing::Test {
    TempDir dir;
    std::map<std::string, std::string> env = PrivateEnvironment(dir);
    std::string machine = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Hardware\\DeviceMap\\SerialComm]\n";
    std::string store = "REGEDIT4\n";
    int spawned = 0;
    const std::string host = "bench-7";
    const std::string into = dir.File("fleet");

    // A registered virtual port, stored as logging into `log` with append on,
    // so a restarted copy continues the same file.
    std::string Port(const std::string& name, const PtyPair& pty, const std::string& log,
                     const std::string& extra = {}) {
        const std::string path = dir.File(name);
        fs::create_symlink(pty.SlavePath(), path);
        machine += "\"" + name + "\"=\"" + path + "\"\n";
        WriteAll(dir.File("machine.reg"), machine);
        store += "\n[HKEY_CURRENT_USER\\Software\\Orvane\\Daxwell\\" + path +
                 "]\n\"logging\"=dword:00000001\n\"append\"=dword:00000001\n\"file\"=\"" + log +
                 "\"\n\"flowctrl\"=dword:00000000\n\"baudrate\"=dword:0001c200\n" + extra;
        fs::create_directories(dir.File("config/tarnwell-datalogger"));
        WriteAll(dir.File("config/tarnwell-datalogger/user.reg"), store);
        return path;
    }
    void Configure(const std::string& text,
                   fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
        const std::string path = dir.File("config/tarnwell-datalogger/mqtt.conf");
        fs::create_directories(fs::path(path).parent_path());
        WriteAll(path, text);
        fs::permissions(path, mode);
    }
    std::string BrokerConf(const TestBroker& broker) const {
        return "enabled = yes\nhost = 127.0.0.1\nport = " + std::to_string(broker.Port()) +
               "\nprefix = lab/floor1\nhostname = " + host + "\n";
    }
    std::unique_ptr<SpawnedProgram> Run(std::vector<std::string> args) {
        auto p = std::make_unique<SpawnedProgram>(TARNWELL_PROGRAM, args, env,
                                                  dir.File("run" + std::to_string(spawned++)));
        EXPECT_TRUE(p->Started());
        return p;
    }
    std::unique_ptr<SpawnedProgram> Publisher() { return Run({"--headless"}); }
    std::unique_ptr<SpawnedProgram> Collector() { return Run({"--collect", "--into", into}); }
    static bool Says(const SpawnedProgram& p, const std::string& text) {
        return p.Err().find(text) != std::string::npos;
    }
    static bool Stop(std::unique_ptr<SpawnedProgram>& p) {
        p->Signal(SIGTERM);
        const bool ok = p->WaitForExit() && p->Exited(0);
        EXPECT_TRUE(ok) << p->Err();
        return ok;
    }
    // Where the collector writes a port of this test's host.
    std::string Collected(const std::string& port) const {
        return into + "/" + EscapeTopicLevel(host) + "/" + EscapeTopicLevel(port) + ".log";
    }
};

TEST_F(Fleet, CollectedLogsStayByteExactThroughOutagesAndRestarts) {
    TestBroker broker(dir);
    Configure(BrokerConf(broker));
    PtyPair pty[3];
    std::string name[3], log[3], sent[3];
    for (int i = 0; i < 3; ++i)
        name[i] =
            Port("ttyF" + std::to_string(i), pty[i], dir.File("f" + std::to_string(i) + ".log"));
    for (int i = 0; i < 3; ++i) log[i] = dir.File("f" + std::to_string(i) + ".log");
    uint32_t seed = 1;
    const auto send = [&](size_t size) {
        for (int i = 0; i < 3; ++i) {
            const std::string part = RandomBytes(size + 1000 * i, seed++);
            ASSERT_TRUE(pty[i].Send(part));
            sent[i] += part;
        }
    };
    const auto logged = [&] {
        for (int i = 0; i < 3; ++i)
            if (FileSize(log[i]) != sent[i].size()) return false;
        return true;
    };
    const auto collected = [&] {
        for (int i = 0; i < 3; ++i)
            if (FileSize(Collected(name[i])) != sent[i].size()) return false;
        return true;
    };

    auto collector = Collector();
    ASSERT_TRUE(WaitUntil([&] { return Says(*collector, "collecting lab/floor1/+/+/data"); }))
        << collector->Err();
    auto publisher = Publisher();
    ASSERT_TRUE(WaitUntil([&] { return Says(*publisher, "mqtt: connected to 127.0.0.1"); }))
        << publisher->Err();
    // What reaches a port before it is opened is not the logger's to keep.
    ASSERT_TRUE(WaitUntil([&] {
        for (int i = 0; i < 3; ++i)
            if (!Says(*publisher, name[i] + ": Logging started")) return false;
        return true;
    })) << publisher->Err();
    send(150 * 1024);
    ASSERT_TRUE(WaitUntil(collected)) << publisher->Err() << collector->Err();

    // The broker goes away for a few seconds: logging goes on, publishing waits.
    broker.Stop();
    ASSERT_TRUE(WaitUntil([&] { return Says(*publisher, "mqtt: lost the broker"); }))
        << publisher->Err();
    for (int round = 0; round < 3; ++round) {
        send(20 * 1024);
        ASSERT_TRUE(WaitUntil(logged));
        std::this_thread::sleep_for(std::chrono::seconds(1));  // the outage's length
    }
    ASSERT_TRUE(broker.Start());
    send(40 * 1024);
    ASSERT_TRUE(WaitUntil(collected)) << publisher->Err() << collector->Err();

    // The collector stops while bytes arrive, and misses what comes meanwhile.
    send(80 * 1024);
    ASSERT_TRUE(Stop(collector));
    send(60 * 1024);
    ASSERT_TRUE(WaitUntil(logged));
    collector = Collector();

    // The publisher restarts with offsets older than what the broker took (as
    // after a crash before it saved them): it publishes those bytes again, and
    // the collector drops the repeats.
    const fs::path state = dir.File("home/.local/state/tarnwell-datalogger/mqtt");
    const fs::path older = dir.File("older-offsets");
    ASSERT_TRUE(WaitUntil([&] {
        for (int i = 0; i < 3; ++i)
            if (!fs::exists(state / EscapeTopicLevel(name[i]))) return false;
        return true;
    }));
    fs::copy(state, older);
    send(70 * 1024);
    ASSERT_TRUE(WaitUntil(logged));
    ASSERT_TRUE(WaitUntil(collected)) << publisher->Err() << collector->Err();
    ASSERT_TRUE(Stop(publisher));
    fs::copy(older, state, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    publisher = Publisher();
    ASSERT_TRUE(WaitUntil([&] { return Says(*publisher, "Logging started"); })) << publisher->Err();
    send(30 * 1024);
    ASSERT_TRUE(WaitUntil(collected, std::chrono::seconds(60)))
        << publisher->Err() << collector->Err();
    ASSERT_TRUE(WaitUntil(logged));

    // Retained: the host is online, and each port's status says what it does.
    EXPECT_EQ(Retained(broker, "lab/floor1/bench-7/status"),
              "{\"online\":true,\"program\":\"tarnwell-datalogger\"}\n");
    const std::string status =
        Retained(broker, "lab/floor1/bench-7/" + EscapeTopicLevel(name[1]) + "/status");
    for (const std::string& part :
         {"\"port\":\"" + name[1] + "\"", std::string("\"status\":\"Logging started\""),
          std::string("\"logging\":true"), std::string("\"settings\":\"115200,8,N,1,None\""),
          "\"file\":\"" + log[1] + "\""})
        EXPECT_NE(status.find(part), std::string::npos) << part << " in " << status;

    ASSERT_TRUE(Stop(publisher));
    EXPECT_EQ(Retained(broker, "lab/floor1/bench-7/status"), "{\"online\":false}\n");
    EXPECT_NE(Retained(broker, "lab/floor1/bench-7/" + EscapeTopicLevel(name[1]) + "/status")
                  .find("\"published\":" + std::to_string(sent[1].size()) + ","),
              std::string::npos);
    ASSERT_TRUE(Stop(collector));
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(ReadAll(log[i]) == sent[i]) << name[i] << ": logged " << FileSize(log[i]);
        EXPECT_TRUE(ReadAll(Collected(name[i])) == sent[i])
            << name[i] << ": collected " << FileSize(Collected(name[i])) << " of "
            << sent[i].size();
        ExpectIndexCovers(Collected(name[i]));
    }
    // The restart with older offsets did repeat bytes, and none reached a file.
    EXPECT_TRUE(Says(*collector, "bytes that arrived again were dropped")) << collector->Err();
    EXPECT_FALSE(Says(*collector, "have not arrived")) << collector->Err();
}

// A port whose log rotates every 200 KiB while it streams: the publisher
// reads each part to its end and goes on in the new live file, also when
// several switches happened while the broker was away or the publisher was
// stopped, and the collector's log, rotating at its own size and restarted,
// holds every byte once.
TEST_F(Fleet, RotatedPartsAreFollowedAcrossTheSwitch) {
    TestBroker broker(dir);
    // The collector's logs rotate too, at other places, and sync each message.
    const std::string collecting = "rotatesize = 300k\nsync = 0\n";
    Configure(BrokerConf(broker) + collecting);
    PtyPair pty;
    const std::string log = dir.File("r.log");
    const std::string name = Port("ttyR", pty, log, "\"rotatekb\"=dword:000000c8\n");
    std::string sent;
    uint32_t seed = 40;
    const auto logged = [&] {
        uint64_t size = FileSize(log);
        for (const std::string& part : ListParts(log)) size += FileSize(part);
        return size == sent.size();
    };
    // Streams until the log has become `parts` parts in all.
    const auto streamUntil = [&](size_t parts) {
        while (ListParts(log).size() < parts) {
            const std::string chunk = RandomBytes(40 * 1024, seed++);
            if (!pty.Send(chunk)) return false;
            sent += chunk;
            if (!WaitUntil(logged)) return false;
        }
        return true;
    };
    const auto collectedSize = [&] {
        uint64_t size = FileSize(Collected(name));
        for (const std::string& part : ListParts(Collected(name))) size += FileSize(part);
        return size;
    };
    const auto collected = [&] { return collectedSize() == sent.size(); };

    auto collector = Collector();
    ASSERT_TRUE(WaitUntil([&] { return Says(*collector, "collecting"); })) << collector->Err();
    auto publisher = Publisher();
    ASSERT_TRUE(WaitUntil([&] {
        return Says(*publisher, "mqtt: connected to") && Says(*publisher, "Logging started");
    })) << publisher->Err();
    ASSERT_TRUE(streamUntil(2)) << publisher->Err();
    ASSERT_TRUE(WaitUntil(collected))
        << collectedSize() << " of " << sent.size() << publisher->Err() << collector->Err();

    // Two switches while the broker is away.
    broker.Stop();
    ASSERT_TRUE(WaitUntil([&] { return Says(*publisher, "mqtt: lost the broker"); }))
        << publisher->Err();
    ASSERT_TRUE(streamUntil(4)) << publisher->Err();
    ASSERT_TRUE(broker.Start());
    ASSERT_TRUE(WaitUntil(collected, std::chrono::seconds(60)))
        << collectedSize() << " of " << sent.size() << publisher->Err() << collector->Err();

    // The publisher stops and the port goes on logging alone into two more
    // parts: the restarted publisher takes up the part it had reached.
    // The collector restarts too, after its own log has rotated: it goes on
    // at the stream's end, not at its live file's.
    ASSERT_GE(ListParts(Collected(name)).size(), 1u);
    ASSERT_TRUE(Stop(collector));
    ASSERT_TRUE(Stop(publisher));
    Configure(BrokerConf(broker) + collecting + "enabled = no\n");
    auto alone = Publisher();
    ASSERT_TRUE(WaitUntil([&] { return Says(*alone, "Logging started"); })) << alone->Err();
    ASSERT_TRUE(streamUntil(6)) << alone->Err();
    ASSERT_TRUE(Stop(alone));
    EXPECT_FALSE(Says(*alone, "mqtt: connected")) << alone->Err();
    Configure(BrokerConf(broker) + collecting);
    collector = Collector();
    ASSERT_TRUE(WaitUntil([&] { return Says(*collector, "collecting"); })) << collector->Err();
    publisher = Publisher();
    ASSERT_TRUE(WaitUntil([&] { return Says(*publisher, "Logging started"); })) << publisher->Err();
    ASSERT_TRUE(streamUntil(7)) << publisher->Err();
    ASSERT_TRUE(WaitUntil(collected, std::chrono::seconds(60)))
        << collectedSize() << " of " << sent.size() << publisher->Err() << collector->Err();
    ASSERT_TRUE(Stop(publisher));
    ASSERT_TRUE(Stop(collector));

    std::string parts;
    for (const std::string& part : ListParts(log)) parts += ReadAll(part);
    EXPECT_TRUE(parts + ReadAll(log) == sent);
    std::string gathered;
    const std::vector<std::string> collectedParts = ListParts(Collected(name));
    EXPECT_GE(collectedParts.size(), 3u);
    for (const std::string& part : collectedParts) {
        gathered += ReadAll(part);
        ExpectIndexCovers(part);
    }
    gathered += ReadAll(Collected(name));
    EXPECT_TRUE(gathered == sent) << gathered.size() << " collected of " << sent.size();
    ExpectIndexCovers(Collected(name));
    EXPECT_FALSE(Says(*collector, "have not arrived")) << collector->Err();
}

TEST_F(Fleet, RefusedLoginIsReportedOnceAndLoggingGoesOn) {
    TestBroker broker(dir, {.user = "bench", .password = "right"});
    const std::string secret = dir.File("config/tarnwell-datalogger/secret");
    fs::create_directories(fs::path(secret).parent_path());
    WriteAll(secret, "wrong\n");
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
    Configure(BrokerConf(broker) + "username = bench\npassword_file = " + secret + "\n");
    PtyPair pty;
    const std::string log = dir.File("r.log");
    Port("ttyR", pty, log);

    auto publisher = Publisher();
    ASSERT_TRUE(WaitUntil([&] { return Says(*publisher, "refused the connection"); }))
        << publisher->Err();
    ASSERT_TRUE(WaitUntil([&] { return Says(*publisher, "Logging started"); })) << publisher->Err();
    const std::string data = RandomBytes(50000, 3);
    ASSERT_TRUE(pty.Send(data));
    ASSERT_TRUE(WaitUntil([&] { return FileSize(log) == data.size(); }));
    // The broker is asked again and again; the journal says it once.
    std::this_thread::sleep_for(std::chrono::seconds(2));  // a few reconnect attempts
    ASSERT_TRUE(Stop(publisher));
    EXPECT_TRUE(ReadAll(log) == data);
    size_t lines = 0;
    for (const std::string& line : publisher->ErrLines())
        if (line.find("refused the connection") != std::string::npos) {
            ++lines;
            EXPECT_NE(line.find(" mqtt: the broker 127.0.0.1:" + std::to_string(broker.Port()) +
                                " refused the connection: "),
                      std::string::npos)
                << line;
            EXPECT_NE(line.find("logging goes on"), std::string::npos) << line;
        }
    EXPECT_EQ(lines, 1u) << publisher->Err();
}

TEST_F(Fleet, AConfigurationOthersCanReadIsRefusedAndLoggingGoesOn) {
    TestBroker broker(dir);
    Configure(BrokerConf(broker) + "password = x\nusername = y\n",
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    PtyPair pty;
    const std::string log = dir.File("m.log");
    Port("ttyM", pty, log);
    auto publisher = Publisher();
    ASSERT_TRUE(WaitUntil([&] { return Says(*publisher, "Logging started"); })) << publisher->Err();
    ASSERT_TRUE(pty.Send("still logged"));
    ASSERT_TRUE(WaitUntil([&] { return ReadAll(log) == "still logged"; }));
    ASSERT_TRUE(Stop(publisher));
    EXPECT_TRUE(Says(*publisher, "refused, others may read or change it (mode 0640)"))
        << publisher->Err();
    EXPECT_TRUE(Says(*publisher, "publishing off")) << publisher->Err();
    EXPECT_FALSE(Says(*publisher, "connected to"));
}

TEST_F(Fleet, PublishesAndCollectsOverTlsWithTheTestCa) {
    TestBroker broker(dir, {.user = {}, .password = {}, .tls = true});
    Configure("enabled = yes\nhost = localhost\nport = " + std::to_string(broker.Port()) +
              "\nprefix = lab/floor1\nhostname = " + host + "\nca_file = " + broker.File("ca.crt") +
              "\n");
    PtyPair pty;
    const std::string log = dir.File("t.log");
    const std::string name = Port("ttyT", pty, log);
    auto collector = Collector();
    ASSERT_TRUE(WaitUntil([&] { return Says(*collector, "collecting"); })) << collector->Err();
    auto publisher = Publisher();
    ASSERT_TRUE(WaitUntil([&] { return Says(*publisher, "connected to localhost"); }))
        << publisher->Err();
    EXPECT_TRUE(Says(*publisher, "(TLS)"));
    const std::string data = RandomBytes(200000, 9);
    ASSERT_TRUE(pty.Send(data));
    ASSERT_TRUE(WaitUntil([&] { return FileSize(Collected(name)) == data.size(); }))
        << publisher->Err() << collector->Err();
    ASSERT_TRUE(Stop(publisher));
    ASSERT_TRUE(Stop(collector));
    EXPECT_TRUE(ReadAll(Collected(name)) == data);
}

// Changes stored while a headless copy publishes: new line settings and a new
// file reach the port's retained status at once, and what arrives after the
// file change is published from the new file; a changed mqtt.conf (through
// --mqtt) restarts the publisher under its new prefix.
TEST_F(Fleet, LiveChangesArePublishedAndTheNewFileIsFollowed) {
    TestBroker broker(dir);
    Configure(BrokerConf(broker));
    PtyPair pty;
    const std::string first = dir.File("l1.log"), second = dir.File("l2.log");
    const std::string name = Port("ttyL", pty, first);
    const std::string topic = "lab/floor1/bench-7/" + EscapeTopicLevel(name) + "/status";
    auto collector = Collector();
    ASSERT_TRUE(WaitUntil([&] { return Says(*collector, "collecting"); })) << collector->Err();
    auto publisher = Publisher();
    // Bytes sent before the port is open would not be logged.
    ASSERT_TRUE(WaitUntil([&] {
        return Says(*publisher, "mqtt: connected to") && Says(*publisher, "Logging started");
    })) << publisher->Err();
    const std::string before = RandomBytes(30000, 21);
    ASSERT_TRUE(pty.Send(before));
    ASSERT_TRUE(WaitUntil([&] { return FileSize(Collected(name)) == before.size(); }))
        << publisher->Err() << collector->Err();

    const auto statusHas = [&](const std::string& part) {
        return WaitUntil([&] { return Retained(broker, topic).find(part) != std::string::npos; });
    };
    auto set = Run({"--set", name, "baud=9600"});
    ASSERT_TRUE(set->WaitForExit() && set->Exited(0)) << set->Err();
    ASSERT_TRUE(WaitUntil([&] { return Says(*publisher, "settings 9600"); })) << publisher->Err();
    EXPECT_TRUE(statusHas("\"settings\":\"9600,8,N,1,None\"")) << Retained(broker, topic);

    set = Run({"--set", name, "file=" + second});
    ASSERT_TRUE(set->WaitForExit() && set->Exited(0)) << set->Err();
    ASSERT_TRUE(WaitUntil([&] { return Says(*publisher, "file " + second); })) << publisher->Err();
    EXPECT_TRUE(statusHas("\"file\":\"" + second + "\"")) << Retained(broker, topic);
    const std::string after = RandomBytes(20000, 22);
    ASSERT_TRUE(pty.Send(after));
    ASSERT_TRUE(WaitUntil([&] { return FileSize(second) == after.size(); }));
    // The publisher follows the new file, whose bytes continue the port's
    // stream: the broker has acknowledged them after the old file's, and the
    // collector has them after the old file's too.
    const std::string state =
        dir.File("home/.local/state/tarnwell-datalogger/mqtt/") + EscapeTopicLevel(name);
    EXPECT_TRUE(WaitUntil([&] {
        const auto acked = LoadAckedOffset(state);
        return acked && acked->log == second && acked->offset == before.size() + after.size() &&
               acked->base == before.size();
    })) << publisher->Err();
    EXPECT_TRUE(WaitUntil([&] { return ReadAll(Collected(name)) == before + after; }))
        << FileSize(Collected(name)) << " collected\n"
        << publisher->Err() << collector->Err();

    // Back to the first file, which the port appends to: what it held is in
    // the stream already, and only the new bytes follow.
    set = Run({"--set", name, "file=" + first});
    ASSERT_TRUE(set->WaitForExit() && set->Exited(0)) << set->Err();
    ASSERT_TRUE(WaitUntil([&] { return Says(*publisher, "file " + first); })) << publisher->Err();
    const std::string again = RandomBytes(15000, 23);
    ASSERT_TRUE(pty.Send(again));
    ASSERT_TRUE(WaitUntil([&] { return FileSize(first) == before.size() + again.size(); }));
    EXPECT_TRUE(WaitUntil([&] {
        return FileSize(Collected(name)) >= before.size() + after.size() + again.size();
    })) << FileSize(Collected(name))
        << " collected\n"
        << publisher->Err() << collector->Err();
    EXPECT_TRUE(ReadAll(Collected(name)) == before + after + again)
        << FileSize(Collected(name)) << " collected of "
        << before.size() + after.size() + again.size();

    set = Run({"--disable", name});
    ASSERT_TRUE(set->WaitForExit() && set->Exited(0)) << set->Err();
    EXPECT_TRUE(statusHas("\"logging\":false")) << Retained(broker, topic);

    // The broker settings change under the running copy.
    auto mqtt = Run({"--mqtt", "prefix=lab/floor2"});
    ASSERT_TRUE(mqtt->WaitForExit() && mqtt->Exited(0)) << mqtt->Err();
    ASSERT_TRUE(WaitUntil([&] { return Says(*publisher, "publishing starts again"); }))
        << publisher->Err();
    EXPECT_NE(Retained(broker, "lab/floor2/bench-7/" + EscapeTopicLevel(name) + "/status")
                  .find("\"logging\":false"),
              std::string::npos);
    EXPECT_EQ(Retained(broker, "lab/floor1/bench-7/status"), "{\"online\":false}\n");
    ASSERT_TRUE(Stop(publisher));
    ASSERT_TRUE(Stop(collector));
}

// A copy killed outright: the broker publishes its last wills, which say the
// host is offline and each port no longer logs. While it ran, a port's
// counters followed the bytes without a change of status.
TEST_F(Fleet, AKilledCopysPortsSayTheyNoLongerLog) {
    TestBroker broker(dir);
    Configure(BrokerConf(broker));
    PtyPair pty;
    const std::string log = dir.File("k.log");
    const std::string name = Port("ttyK", pty, log);
    const std::string topic = "lab/floor1/bench-7/" + EscapeTopicLevel(name) + "/status";
    auto publisher = Publisher();
    ASSERT_TRUE(WaitUntil([&] {
        return Says(*publisher, "mqtt: connected to") && Says(*publisher, "Logging started");
    })) << publisher->Err();
    const std::string data = RandomBytes(850000, 41);
    ASSERT_TRUE(pty.Send(data));
    const std::string counted = "\"received\":" + std::to_string(data.size()) +
                                ",\"inFile\":" + std::to_string(data.size());
    EXPECT_TRUE(WaitUntil([&] {
        return Retained(broker, topic).find(counted) != std::string::npos;
    })) << Retained(broker, topic);
    EXPECT_NE(Retained(broker, topic).find("\"logging\":true"), std::string::npos);
    publisher->Signal(SIGKILL);
    ASSERT_TRUE(publisher->WaitForExit());
    EXPECT_TRUE(WaitUntil([&] {
        return Retained(broker, topic).find("\"logging\":false,\"online\":false") !=
               std::string::npos;
    })) << Retained(broker, topic);
    EXPECT_EQ(Retained(broker, "lab/floor1/bench-7/status"), "{\"online\":false}\n");
}

#if TARNWELL_HAS_WINDOW
// The window publishes when mqtt.conf says so; a headless copy started beside
// it leaves publishing to it, and logs all the same.
TEST_F(Fleet, TheWindowPublishesAndAHeadlessCopyBesideItLeavesThatToIt) {
    TestBroker broker(dir);
    Configure(BrokerConf(broker) + "window = yes\n");
    PtyPair pty;
    const std::string log = dir.File("w.log");
    const std::string name = Port("ttyW", pty, log);
    const std::string topic = "lab/floor1/bench-7/" + EscapeTopicLevel(name) + "/status";
    auto collector = Collector();
    ASSERT_TRUE(WaitUntil([&] { return Says(*collector, "collecting"); })) << collector->Err();
    env["QT_QPA_PLATFORM"] = "offscreen";
    auto window = Run({});
    ASSERT_TRUE(WaitUntil([&] { return Says(*window, "mqtt: connected to"); })) << window->Err();
    const std::string data = RandomBytes(40000, 31);
    ASSERT_TRUE(pty.Send(data));
    ASSERT_TRUE(WaitUntil([&] { return FileSize(Collected(name)) == data.size(); }))
        << window->Err() << collector->Err();
    EXPECT_TRUE(ReadAll(Collected(name)) == data);
    EXPECT_TRUE(WaitUntil([&] {
        return Retained(broker, topic).find("\"status\":\"Logging started\"") != std::string::npos;
    })) << Retained(broker, topic);

    env.erase("QT_QPA_PLATFORM");
    auto headless = Publisher();
    ASSERT_TRUE(WaitUntil([&] { return Says(*headless, "publishing left to process"); }))
        << headless->Err();
    EXPECT_FALSE(Says(*headless, "connected to"));
    ASSERT_TRUE(Stop(headless));

    // SIGTERM: the window quits as "Yes" does, keeping the port's flag for the
    // next start; its last word is published.
    ASSERT_TRUE(Stop(window));
    EXPECT_NE(Retained(broker, topic).find("\"status\":\"Logging stopped\""), std::string::npos)
        << Retained(broker, topic);
    EXPECT_EQ(Retained(broker, "lab/floor1/bench-7/status"), "{\"online\":false}\n");
    ASSERT_TRUE(Stop(collector));
}
#endif

}  // namespace
}  // namespace tarnwell
