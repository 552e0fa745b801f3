// The parts of publishing that need no broker: topic names, the private
// configuration, the acknowledged offsets and following a log with its index.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "acked_offset.h"
#include "file_size_limit.h"
#include "log_follower.h"
#include "mqtt_collector.h"
#include "mqtt_config.h"
#include "pty_pair.h"
#include "temp_dir.h"
#include "topic_names.h"
#include "wait_until.h"

// fstat, wrapped at link time (-Wl,--wrap=fstat) in this program: a test may
// have something happen right after the next look at a file's size, as a
// logger working beside the follower may at that moment.
namespace {
std::function<void()> g_afterNextFstat;
}
extern "C" int __real_fstat(int fd, struct stat* st);
extern "C" int __wrap_fstat(int fd, struct stat* st) {
    const int rc = __real_fstat(fd, st);
    if (g_afterNextFstat) std::exchange(g_afterNextFstat, nullptr)();
    return rc;
}

namespace tarnwell {
namespace {

using namespace test;
namespace fs = std::filesystem;

TEST(TopicNames, EscapeMakesOneSafeLevelAndComesBack) {
    const struct {
        std::string name, level;
    } cases[] = {
        {"ttyUSB0", "ttyUSB0"},
        {"/tmp/ttyV0", "%2Ftmp%2FttyV0"},
        {"usb-FTDI_FT232R+#1", "usb-FTDI_FT232R%2B%231"},
        {"50%", "50%25"},
        {"..", "%2E."},
        {".hidden", "%2Ehidden"},
        {"a.b", "a.b"},
        {std::string("tab\there\x7f", 9), "tab%09here%7F"},
        {"COM5 (Wine) é", "COM5 (Wine) é"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EscapeTopicLevel(c.name), c.level) << c.name;
        EXPECT_EQ(UnescapeTopicLevel(c.level), c.name) << c.level;
        EXPECT_TRUE(IsSafeLevel(c.level)) << c.level;
    }
    for (const char* unsafe : {"", ".", "..", ".x", "a/b", "+", "#"})
        EXPECT_FALSE(IsSafeLevel(unsafe)) << unsafe;
}

TEST(TopicNames, PortTopicsParseBackToTheirLevels) {
    const std::string topic = PortTopic("lab/floor1", "bench 7", "/dev/ttyS1", "data");
    EXPECT_EQ(topic, "lab/floor1/bench 7/%2Fdev%2FttyS1/data");
    const auto levels = ParsePortTopic(topic, "lab/floor1", "data");
    ASSERT_TRUE(levels);
    EXPECT_EQ(levels->host, "bench 7");
    EXPECT_EQ(levels->port, "%2Fdev%2FttyS1");
    for (const char* other : {"lab/floor1/h/p/status", "lab/floor1/h/data", "lab/floor10/h/p/data",
                              "lab/floor1/h/p/x/data", "lab/floor1//p/data"})
        EXPECT_FALSE(ParsePortTopic(other, "lab/floor1", "data")) << other;
}

struct ConfigFile : ::testing::Test {
    TempDir dir;
    std::string path = dir.File("mqtt.conf");
    void Write(const std::string& text,
               fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
        fs::remove(path);  // the last case's may be read-only
        WriteAll(path, text);
        fs::permissions(path, mode);
    }
};

TEST_F(ConfigFile, ReadsEveryKeyOfAPrivateFile) {
    const std::string secret = dir.File("secret");
    WriteAll(secret, "s3cret\nignored\n");
    fs::permissions(secret, fs::perms::owner_read);
    Write(
        "# broker\nenabled = yes\nhost = mqtt.lab\nport = 8883\nprefix = lab/a\n"
        "hostname = rig-1\nca_file = /ca.pem\ncert_file = /c.pem\nkey_file = /k.pem\n"
        "username = rig\npassword_file = " +
        secret +
        "\nclient_id = desk\ninto = /srv/fleet\n"
        "keepalive = 60\nrotatesize = 100M\nrotatedaily = yes\nkeepparts = 30\n"
        "keepsize = 2G\nsync = 2s\n");
    MqttConfig c;
    std::string error;
    ASSERT_EQ(LoadMqttConfig(path, c, error), ConfigLoad::Loaded) << error;
    EXPECT_TRUE(c.enabled);
    EXPECT_EQ(c.host, "mqtt.lab");
    EXPECT_EQ(c.port, 8883);
    EXPECT_EQ(c.prefix, "lab/a");
    EXPECT_EQ(c.hostName, "rig-1");
    EXPECT_TRUE(c.Tls());
    EXPECT_EQ(c.certFile, "/c.pem");
    EXPECT_EQ(c.password, "s3cret");
    EXPECT_EQ(c.clientId, "desk");
    EXPECT_EQ(c.into, "/srv/fleet");
    EXPECT_EQ(c.keepAlive, 60);
    EXPECT_EQ(c.collectRotation, (RotationPolicy{100u << 20, true, 30, 2ull << 30}));
    EXPECT_EQ(c.collectSyncMs, 2000u);

    MqttConfig absent;
    EXPECT_EQ(LoadMqttConfig(dir.File("none"), absent, error), ConfigLoad::Absent);
    EXPECT_FALSE(absent.enabled);
}

TEST_F(ConfigFile, RefusesWhatOthersCanReadAndWrongLines) {
    const struct {
        std::string text;
        fs::perms mode;
        std::string error;
    } cases[] = {
        {"enabled = yes\n", fs::perms::owner_read | fs::perms::group_read, "(mode 0440)"},
        {"enabled = yes\n", fs::perms::owner_all | fs::perms::others_write, "(mode 0702)"},
        {"enabled = maybe\n", fs::perms::owner_read, ":1: enabled is yes or no"},
        {"\nport = 0\n", fs::perms::owner_read, ":2: port is 1 to 65535"},
        {"prefix = a/#\n", fs::perms::owner_read, "without wildcards"},
        {"colour = red\n", fs::perms::owner_read, "unknown key 'colour'"},
        {"just words\n", fs::perms::owner_read, "expected 'key = value'"},
        {"password = x\n", fs::perms::owner_read, "a password needs a username"},
        {"cert_file = /c\n", fs::perms::owner_read, "cert_file and key_file go together"},
        {"username = u\npassword_file = /no/such/file\n", fs::perms::owner_read, "/no/such/file"},
        {"rotatesize = 12q\n", fs::perms::owner_read, "rotatesize is a size"},
        {"keepparts = -1\n", fs::perms::owner_read, "keepparts is a number"},
        {"sync = 2h\n", fs::perms::owner_read, "sync is milliseconds"},
        {"sync = 3601s\n", fs::perms::owner_read, "sync is milliseconds"},
    };
    for (const auto& c : cases) {
        Write(c.text, c.mode);
        MqttConfig config;
        std::string error;
        EXPECT_EQ(LoadMqttConfig(path, config, error), ConfigLoad::Refused) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " -> " << error;
        EXPECT_FALSE(config.enabled) << c.text;
    }
}

TEST_F(ConfigFile, RefusesAFileOfAnotherOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
    Write("enabled = yes\n");
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    MqttConfig config;
    std::string error;
    EXPECT_EQ(LoadMqttConfig(path, config, error), ConfigLoad::Refused);
    EXPECT_NE(error.find("belongs to another user"), std::string::npos) << error;
}

fs::perms ModeOf(const std::string& path) {
    return fs::status(path).permissions() & fs::perms::mask;
}
constexpr fs::perms kPrivate = fs::perms::owner_read | fs::perms::owner_write;

// --mqtt KEY=VALUE..., one after another on the same file: what the reader
// would refuse leaves the file as it was.
TEST_F(ConfigFile, MqttCommandStoresWhatTheReaderTakesAndRefusesTheRest) {
    Write("# my broker\nhost = old.lab\n", fs::perms::owner_read);
    const std::string unchanged = "";
    const struct {
        std::vector<std::string> words;
        int exit;
        std::string message;  // a part of the one line shown
        std::string file;     // after it; "" unchanged
    } cases[] = {
        {{"host=broker.lab", "port=8883", "window=yes"},
         0,
         "host, port, window stored",
         "# my broker\nhost = broker.lab\nport = 8883\nwindow = yes\n"},
        {{"port=70000"}, 2, "port=70000: port is 1 to 65535", unchanged},
        {{"colour=red"}, 2, "colour=red: unknown key 'colour'", unchanged},
        {{"colour="}, 2, "unknown key 'colour'", unchanged},
        {{"prefix=lab/+"}, 2, "without wildcards", unchanged},
        {{"enabled=perhaps"}, 2, "enabled is yes or no", unchanged},
        {{"just-words"}, 2, "'just-words' is not key=value", unchanged},
        {{"password=hunter2"}, 2, "shown to every user by ps", unchanged},
        {{"cert_file=/c.pem"}, 2, "cert_file and key_file go together", unchanged},
        {{"username=rig", "password_file=/no/such/secret"}, 2, "/no/such/secret", unchanged},
        // Later words win; an empty value takes the key out.
        {{"port=", "enabled=yes", "enabled=no", "host=b2"},
         0,
         "stored",
         "# my broker\nhost = b2\nwindow = yes\nenabled = no\n"},
    };
    std::string expected = ReadAll(path);
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& w : c.words) shown += " " + w;
        const MqttConfigureOutcome outcome = ConfigureMqtt(path, c.words);
        EXPECT_EQ(outcome.exitStatus, c.exit) << shown << ": " << outcome.message;
        EXPECT_NE(outcome.message.find(c.message), std::string::npos)
            << shown << ": " << outcome.message;
        EXPECT_EQ(outcome.message.find('\n'), std::string::npos) << outcome.message;
        EXPECT_EQ(outcome.message.find("hunter2"), std::string::npos) << outcome.message;
        if (!c.file.empty()) expected = c.file;
        EXPECT_EQ(ReadAll(path), expected) << shown;
        EXPECT_EQ(ModeOf(path), c.exit == 0 ? kPrivate : ModeOf(path)) << shown;
        MqttConfig read;
        std::string error;
        EXPECT_EQ(LoadMqttConfig(path, read, error), ConfigLoad::Loaded) << shown << error;
    }
    for (const auto& entry : fs::directory_iterator(dir.File("")))
        EXPECT_FALSE(entry.path().filename().string().starts_with("mqtt.conf."))
            << "left behind: " << entry.path();

    // A file others may read is not made private behind the user's back:
    // its password may already be out.
    Write("host = a\n", kPrivate | fs::perms::others_read);
    const MqttConfigureOutcome open = ConfigureMqtt(path, {"host=b"});
    EXPECT_EQ(open.exitStatus, 2);
    EXPECT_NE(open.message.find("chmod 600"), std::string::npos) << open.message;
    EXPECT_EQ(ReadAll(path), "host = a\n");

    // None yet, not even its folder: made private from the start.
    const std::string fresh = dir.File("new/tarnwell-datalogger/mqtt.conf");
    EXPECT_EQ(ConfigureMqtt(fresh, {"enabled=yes"}).exitStatus, 0);
    EXPECT_EQ(ReadAll(fresh), "enabled = yes\n");
    EXPECT_EQ(ModeOf(fresh), kPrivate);
    EXPECT_EQ(ModeOf(fs::path(fresh).parent_path().string()), fs::perms::owner_all);
}

TEST_F(ConfigFile, MqttCommandReadsThePasswordFromStandardInputOnly) {
    Write("");
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    ASSERT_EQ(::write(pipe[1], "s3cret word\n", 12), 12);
    ::close(pipe[1]);
    const MqttConfigureOutcome outcome =
        ConfigureMqtt(path, {"username=rig", "password=-"}, pipe[0]);
    ::close(pipe[0]);
    ASSERT_EQ(outcome.exitStatus, 0) << outcome.message;
    EXPECT_EQ(outcome.message.find("s3cret"), std::string::npos) << outcome.message;
    MqttConfig read;
    std::string error;
    ASSERT_EQ(LoadMqttConfig(path, read, error), ConfigLoad::Loaded) << error;
    EXPECT_EQ(read.password, "s3cret word");
    EXPECT_EQ(ModeOf(path), kPrivate);

    // Nothing on standard input: nothing stored.
    ASSERT_EQ(::pipe(pipe), 0);
    ::close(pipe[1]);
    EXPECT_EQ(ConfigureMqtt(path, {"password=-"}, pipe[0]).exitStatus, 2);
    ::close(pipe[0]);
    EXPECT_NE(ReadAll(path).find("password = s3cret word\n"), std::string::npos);
}

// Typed at a terminal, the password is not shown as it is typed.
TEST_F(ConfigFile, MqttCommandNeverEchoesAPasswordTypedAtATerminal) {
    Write("username = rig\n");
    PtyPair pty;
    const int terminal = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    const auto echoing = [&] {
        termios t{};
        ::tcgetattr(terminal, &t);
        return (t.c_lflag & ECHO) != 0;
    };
    // As a shell leaves it: lines, echoed.
    termios typing{};
    ::tcgetattr(terminal, &typing);
    typing.c_lflag |= ECHO | ICANON;
    ::tcsetattr(terminal, TCSANOW, &typing);
    ASSERT_TRUE(echoing());
    MqttConfigureOutcome outcome;
    std::thread command([&] { outcome = ConfigureMqtt(path, {"password=-"}, terminal); });
    ASSERT_TRUE(WaitUntil([&] { return !echoing(); }));
    ASSERT_TRUE(pty.Send("typed-secret\n"));
    command.join();
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.message;
    EXPECT_TRUE(echoing()) << "the terminal is left as it was";
    std::string shown;
    char buffer[256];
    ::fcntl(pty.Master(), F_SETFL, ::fcntl(pty.Master(), F_GETFL) | O_NONBLOCK);
    for (ssize_t n; (n = ::read(pty.Master(), buffer, sizeof buffer)) > 0;)
        shown.append(buffer, size_t(n));
    EXPECT_EQ(shown.find("typed-secret"), std::string::npos) << shown;
    ::close(terminal);
    MqttConfig read;
    std::string error;
    ASSERT_EQ(LoadMqttConfig(path, read, error), ConfigLoad::Loaded) << error;
    EXPECT_EQ(read.password, "typed-secret");
}

TEST(AckedOffsets, SurviveARoundTripAndRefuseATornFile) {
    TempDir dir;
    const std::string file = dir.File("state/port");
    EXPECT_FALSE(LoadAckedOffset(file));
    ASSERT_TRUE(SaveAckedOffset(file, {"/var/log/a b.log", 123456789012ull, 0, {}, {}}));
    auto back = LoadAckedOffset(file);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->log, "/var/log/a b.log");
    EXPECT_EQ(back->offset, 123456789012ull);
    EXPECT_EQ(back->base, 0u);
    EXPECT_FALSE(back->inode);
    EXPECT_FALSE(fs::exists(file + ".new"));
    // The stream's place: the file that holds the offset, and where it began.
    ASSERT_TRUE(SaveAckedOffset(file, {"/var/log/p.log", 900, 700, 2049, 131077}));
    back = LoadAckedOffset(file);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->log, "/var/log/p.log");
    EXPECT_EQ(back->offset, 900u);
    EXPECT_EQ(back->base, 700u);
    EXPECT_EQ(back->device, 2049u);
    EXPECT_EQ(back->inode, 131077u);
    for (const char* torn : {"offset 12", "offset 12\nlog /x", "offset x\nlog /x\n", "",
                             "offset 12\nbase 1\nfile 3\nlog /x\n", "base 1\nlog /x\n",
                             "offset 12\nbase 1\nfile 3:4\n"}) {
        WriteAll(file, torn);
        EXPECT_FALSE(LoadAckedOffset(file)) << torn;
    }
}

// A save cut short by a full disk leaves the file it was to replace as it was.
TEST(OffsetFiles, AShortWriteNeverTakesTheOldFilesPlace) {
    TempDir dir;
    const std::string state = dir.File("state/port"), log = dir.File("port.log");
    ASSERT_TRUE(SaveAckedOffset(state, {"/var/log/p.log", 900, 700, 2049, 131077}));
    ASSERT_TRUE(SaveStreamStart(log, {4096, 2049, 131077}));
    const struct {
        const char* what;
        std::string path;
        std::function<bool()> save;
    } cases[] = {
        {"the acknowledged offset", state,
         [&] {
             return SaveAckedOffset(state, {"/var/log/p.log", 123456789, 700, 2049, 131077});
         }},
        {"the stream's start", log + ".stream",
         [&] {
             return SaveStreamStart(log, {123456789, 2049, 131078});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = ReadAll(c.path);
        EXPECT_EQ(WithFileSizeLimit(16, c.save), false) << "the save says it failed";
        EXPECT_EQ(ReadAll(c.path), before);
        EXPECT_FALSE(fs::exists(c.path + ".new"));
    }
    EXPECT_EQ(LoadAckedOffset(state)->offset, 900u);
    EXPECT_EQ(LoadStreamStart(log)->base, 4096u);
}

struct Follower : ::testing::Test {
    TempDir dir;
    std::string log = dir.File("port.txt");
    std::string index = TimeIndexPath(log);
    void AppendTo(const std::string& path, const std::string& text) {
        WriteAll(path, ReadAll(path) + text);
    }
    static std::string Data(UtcMicros t, uint64_t offset, uint64_t count, UtcMicros span) {
        return FormatRecord({TimeRecordKind::Data, t, t + span, offset, count, {}});
    }
};

TEST_F(Follower, BlocksFollowTheIndexRecordsAndATornLineWaits) {
    const UtcMicros t0 = 1714572192104233;
    WriteAll(log, std::string(300, 'a'));
    WriteAll(index, std::string(kTimeIndexHeader) + "\n" + Data(t0, 0, 100, 5) +
                        Data(t0 + 1000, 100, 200, 7).substr(0, 20));
    LogFollower f(log, 0);
    auto b = f.Next(64 * 1024, t0 + 10);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->offset, 0u);
    EXPECT_EQ(b->bytes.size(), 100u);
    EXPECT_EQ(b->firstTime, t0);
    EXPECT_EQ(b->readEnd, t0 + 5);
    // The second record's line is torn: its bytes wait for it.
    EXPECT_FALSE(f.Next(64 * 1024, t0 + 20));
    AppendTo(index, Data(t0 + 1000, 100, 200, 7).substr(20));
    // A block is capped, and a record's rest carries the record's times.
    b = f.Next(150, t0 + 30);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->offset, 100u);
    EXPECT_EQ(b->bytes.size(), 150u);
    EXPECT_EQ(b->firstTime, t0 + 1000);
    b = f.Next(150, t0 + 30);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->offset, 250u);
    EXPECT_EQ(b->bytes.size(), 50u);
    EXPECT_EQ(b->readEnd, t0 + 1007);
    EXPECT_FALSE(f.Next());

    // Bytes whose record never comes go out, stamped when read, after a grace.
    AppendTo(log, "xyz");
    EXPECT_FALSE(f.Next(64 * 1024, t0 + 100));
    b = f.Next(64 * 1024, t0 + 100 + LogFollower::kIndexGrace);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->bytes, "xyz");
    EXPECT_EQ(b->firstTime, t0 + 100 + LogFollower::kIndexGrace);

    // Rewinding reads the same bytes with the same times again.
    f.Rewind(100);
    b = f.Next(64 * 1024, t0);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->offset, 100u);
    EXPECT_EQ(b->bytes.size(), 200u);
    EXPECT_EQ(b->firstTime, t0 + 1000);
}

// An index that began later than its log: the bytes before its first record
// go out stamped when they were read, and stop where the record begins.
TEST_F(Follower, BytesBeforeTheFirstRecordStopWhereItBegins) {
    const UtcMicros t0 = 1714572192104233;
    WriteAll(log, std::string(100, 'u') + std::string(200, 's'));
    WriteAll(index, std::string(kTimeIndexHeader) + "\n" + Data(t0, 100, 200, 5));
    LogFollower f(log, 0);
    auto b = f.Next(64 * 1024, t0 + 50);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->offset, 0u);
    EXPECT_EQ(b->bytes, std::string(100, 'u'));
    EXPECT_EQ(b->firstTime, t0 + 50);
    b = f.Next(64 * 1024, t0 + 60);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->offset, 100u);
    EXPECT_EQ(b->bytes, std::string(200, 's'));
    EXPECT_EQ(b->firstTime, t0);
    EXPECT_EQ(b->readEnd, t0 + 5);
}

TEST_F(Follower, WithoutAnIndexBytesGoOutInChunksAsTheyAreRead) {
    LogFollower f(log, 0);
    EXPECT_FALSE(f.Next());  // no log yet
    const std::string bytes(150 * 1024, '\xff');
    WriteAll(log, bytes);
    std::string got;
    uint64_t expected = 0;
    while (auto b = f.Next(64 * 1024, 42)) {
        EXPECT_EQ(b->offset, expected);
        EXPECT_LE(b->bytes.size(), 64u * 1024);
        EXPECT_EQ(b->firstTime, 42);
        expected += b->bytes.size();
        got += b->bytes;
    }
    EXPECT_TRUE(got == bytes);

    // An emptied log is read again from its beginning, says so once, and
    // its bytes go on in the stream after the old ones.
    WriteAll(log, "new");
    EXPECT_FALSE(f.Next());
    EXPECT_TRUE(f.TakeEmptied());
    EXPECT_FALSE(f.TakeEmptied());
    auto b = f.Next();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->offset, bytes.size());
    EXPECT_EQ(b->bytes, "new");

    // Another output file: the old one is read to its end, then the new one
    // continues the stream.
    const std::string next = dir.File("port.2.txt");
    WriteAll(next, "part two");
    AppendTo(log, "!");
    f.MoveTo(next);
    EXPECT_EQ(f.Path(), next);
    b = f.Next();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->bytes, "!");
    b = f.Next();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->offset, bytes.size() + 4);
    EXPECT_EQ(b->bytes, "part two");
    EXPECT_TRUE(f.CaughtUp());
}

// The logger's switch, as it makes it: the live file and its index renamed
// to a part, then the live name made again.
struct Rotating : Follower {
    int parts = 0;
    UtcMicros t = 1714572192000000;
    std::string sent;
    void Log(const std::string& bytes) {
        const uint64_t at = fs::exists(log) ? fs::file_size(log) : 0;
        if (!fs::exists(index)) WriteAll(index, std::string(kTimeIndexHeader) + "\n");
        AppendTo(log, bytes);
        AppendTo(index, Data(t, at, bytes.size(), 3));
        t += 1000;
        sent += bytes;
    }
    std::string Rotate() {
        const std::string part =
            dir.File("port-20240501-1403" + std::to_string(10 + parts++) + ".txt");
        fs::rename(log, part);
        fs::rename(index, TimeIndexPath(part));
        WriteAll(log, "");
        return part;
    }
    // Everything the follower gives now, checked to follow on without a gap.
    std::string Drain(LogFollower& f, uint64_t& next) {
        std::string got;
        while (auto b = f.Next(64 * 1024, t)) {
            EXPECT_EQ(b->offset, next);
            next += b->bytes.size();
            got += b->bytes;
        }
        return got;
    }
};

TEST_F(Rotating, TheStreamRunsOnAcrossPartsAndTheirTimesComeFromTheirIndexes) {
    LogFollower f(log, 0);
    uint64_t next = 0;
    std::string got;
    Log("first,");
    // Read up to the end, then the switch: the rest of the part comes first.
    got += Drain(f, next);
    Log("rest of the first.");
    const std::string firstPart = Rotate();
    Log("second");
    auto b = f.Next(64 * 1024, t);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->bytes, "rest of the first.");
    EXPECT_EQ(b->firstTime, t - 2000);  // the part's own index
    b = f.Next(64 * 1024, t);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->offset, 24u);
    EXPECT_EQ(b->bytes, "second");
    EXPECT_EQ(b->firstTime, t - 1000);
    next = 30;
    got = sent;

    // Two switches while nothing was read: the part between is not skipped.
    Log("third");
    const std::string secondPart = Rotate();
    Log("fourth");
    Rotate();
    Log("live");
    EXPECT_FALSE(f.CaughtUp());
    Drain(f, next);
    EXPECT_EQ(next, sent.size());
    EXPECT_TRUE(f.CaughtUp());

    // Where an offset lies, by the file's identity and the stream's offset
    // at its start; a follower made from it resumes there, and reads on
    // through the later parts and the live file.
    const StreamPlace place = f.PlaceOf(27);
    EXPECT_EQ(place.base, 24u);
    EXPECT_EQ(place.identity, IdentityOf(secondPart));
    LogFollower resumed(log, 27, place);
    uint64_t at = 27;
    EXPECT_EQ(Drain(resumed, at), sent.substr(27));
    // An offset at the very start of that part resumes in the part too.
    LogFollower atStart(log, 24, place);
    at = 24;
    EXPECT_EQ(Drain(atStart, at), sent.substr(24));
    f.ForgetBefore(27);
    EXPECT_EQ(f.PlaceOf(0).base, 24u);

    // A place whose file is gone: the live file goes on from the offset.
    LogFollower lost(log, 5, {dir.File("gone.txt"), FileIdentity{1, 2}, 0});
    b = lost.Next(64 * 1024, t);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->offset, 5u);
    EXPECT_EQ(b->bytes, "live");
    (void)firstPart;
}

// The logger's last block and its switch come right after the follower saw
// the file's size: those bytes are read before the file that follows.
TEST_F(Rotating, BytesWrittenJustBeforeTheSwitchAreReadFirst) {
    LogFollower f(log, 0);
    uint64_t next = 0;
    Log("first,");
    EXPECT_EQ(Drain(f, next), "first,");
    g_afterNextFstat = [&] {
        Log("the last of the first.");
        Rotate();
        Log("second");
    };
    EXPECT_EQ(Drain(f, next), "the last of the first.second");
    EXPECT_FALSE(g_afterNextFstat) << "the size was looked at";
}

}  // namespace
}  // namespace tarnwell
