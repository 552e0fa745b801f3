// The log tools in the Windows program's build: the same files in, the same
// bytes out, through the Windows file calls. The capture is checked by reading
// its records back here (tshark checks it on Linux).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "log_tools.h"
#include "temp_dir.h"
#include "time_index.h"

namespace tarnwell {
namespace {

using test::TempDir;

// The program's file names are UTF-8; a plain std::string path would be read
// in the ANSI code page here.
std::filesystem::path U8(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
std::string ReadAll(const std::string& path) {
    std::ifstream in(U8(path), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void WriteAll(const std::string& path, const std::string& data) {
    std::ofstream(U8(path), std::ios::binary | std::ios::trunc) << data;
}

constexpr UtcMicros kT0 = 1714572192000000;  // 2024-05-01T14:03:12Z

uint32_t Le32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return v;
}
uint32_t Be32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return v;
}

class LogToolsWindows : public ::testing::Test {
protected:
    void SetUp() override {
        TimeIndexWriter writer;
        ASSERT_TRUE(writer.Open(Log(), false));
        writer.Event(0, TimeRecordKind::Start, "115200,8,N,1,None", kT0 - 1'000'000);
        std::string log;
        for (int i = 0; i < 3; ++i) {
            const std::string burst(i == 1 ? 100'000 : 50, static_cast<char>('a' + i));
            writer.Data(log.size(), burst.size(), kT0 + i * 1'000'000, kT0 + i * 1'000'000 + 500);
            writer.Flush();
            log += burst;
        }
        writer.Event(log.size(), TimeRecordKind::Stop, {}, kT0 + 5'000'000);
        writer.Close();
        WriteAll(Log(), log);
        m_log = log;
    }
    int Run(std::vector<std::string> args) {
        args.insert(args.begin(), "tarnwell-datalogger.exe");
        std::vector<const char*> argv;
        for (const std::string& a : args) argv.push_back(a.c_str());
        const auto cl = ParseLogToolCommandLine(static_cast<int>(argv.size()), argv.data());
        EXPECT_TRUE(cl);
        return cl ? RunLogTool(*cl, "tarnwell-datalogger") : -1;
    }
    // A name with letters beyond any one code page.
    std::string Log() const { return m_dir.File("messung-\xc3\xa9\xce\xb1.log"); }
    TempDir m_dir;
    std::string m_log;
};

TEST_F(LogToolsWindows, SliceAndTimesWriteTheirFiles) {
    ASSERT_EQ(Run({"--slice", Log(), "--from", "2024-05-01T14:03:13Z", "-o", m_dir.File("s.bin")}),
              kExitOk);
    EXPECT_TRUE(ReadAll(m_dir.File("s.bin")) == m_log.substr(50));
    ASSERT_EQ(Run({"--times", Log(), "-o", m_dir.File("t.txt")}), kExitOk);
    EXPECT_NE(ReadAll(m_dir.File("t.txt")).find("2024-05-01 14:03:13.000000  data"),
              std::string::npos)
        << ReadAll(m_dir.File("t.txt"));
    EXPECT_EQ(Run({"--slice", Log(), "--from", "2024-05-01Z", "-o", Log()}), kExitFailure);
    EXPECT_TRUE(ReadAll(Log()) == m_log);
}

TEST_F(LogToolsWindows, PcapHoldsEveryBlockAtItsTime) {
    ASSERT_EQ(Run({"--pcap", Log(), "-o", m_dir.File("c.pcap")}), kExitOk);
    const std::string pcap = ReadAll(m_dir.File("c.pcap"));
    ASSERT_GE(pcap.size(), 24u);
    EXPECT_EQ(Le32(pcap, 0), 0xa1b2c3d4u);
    EXPECT_EQ(Le32(pcap, 20), kLinkTypeRtacSerial);
    std::string payload;
    std::vector<uint8_t> events;
    for (size_t at = 24; at < pcap.size();) {
        ASSERT_LE(at + 16 + kRtacHeaderSize, pcap.size());
        const uint32_t length = Le32(pcap, at + 8);
        ASSERT_LE(length, kPcapSnapLength);
        const std::string packet = pcap.substr(at + 16, length);
        EXPECT_EQ(Be32(packet, 0), Le32(pcap, at));
        EXPECT_EQ(Be32(packet, 4), Le32(pcap, at + 4));
        events.push_back(static_cast<uint8_t>(packet[8]));
        payload += packet.substr(kRtacHeaderSize);
        at += 16 + length;
    }
    EXPECT_EQ(events, (std::vector<uint8_t>{0x00, 0x02, 0x02, 0x02, 0x02, 0x06}));
    EXPECT_TRUE(payload == m_log);
}

}  // namespace
}  // namespace tarnwell
