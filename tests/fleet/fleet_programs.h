#pragma once
// The real program in the fleet tests' many copies: a logging machine (a
// headless copy with a folder of its own, its own settings, stores and
// virtual ports that the test feeds) and a collecting one, with conditions
// over all their files.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pty_pair.h"
#include "spawned_program.h"
#include "topic_names.h"

namespace tarnwell::test {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr int kPorts = 4;

// Conditions over hundreds of files, checked ten times a second: often
// enough, and light on a machine that runs fifty copies.
template <typename Predicate>
inline bool WaitFor(Predicate pred, seconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

inline bool Says(const SpawnedProgram& p, const std::string& text, size_t times = 1) {
    const std::string err = p.Err();
    size_t found = 0;
    for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1))
        if (++found >= times) return true;
    return false;
}

// One logging machine: its folder, its ports and what was fed to them, and
// the headless copy.
struct Bench {
    std::string host;
    fs::path root;
    PtyPair pty[kPorts];
    std::string port[kPorts], log[kPorts], sent[kPorts];
    std::unique_ptr<SpawnedProgram> program;

    // Publishing to the broker at `brokerPort` under `prefix`.
    Bench(int n, const fs::path& folder, int brokerPort, const std::string& prefix)
        : host("bench-" + std::to_string(100 + n).substr(1)), root(folder / host) {
        fs::create_directories(root / "config/tarnwell-datalogger");
        std::string machine = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Hardware\\DeviceMap\\SerialComm]\n";
        std::string store = "REGEDIT4\n";
        for (int i = 0; i < kPorts; ++i) {
            port[i] = (root / ("ttyS" + std::to_string(i))).string();
            log[i] = (root / ("port" + std::to_string(i) + ".log")).string();
            fs::create_symlink(pty[i].SlavePath(), port[i]);
            machine += "\"ttyS" + std::to_string(i) + "\"=\"" + port[i] + "\"\n";
            store += "\n[HKEY_CURRENT_USER\\Software\\Orvane\\Daxwell\\" + port[i] +
                     "]\n\"logging\"=dword:00000001\n\"file\"=\"" + log[i] +
                     "\"\n\"flowctrl\"=dword:00000000\n\"baudrate\"=dword:0001c200\n";
        }
        WriteAll((root / "machine.reg").string(), machine);
        WriteAll((root / "config/tarnwell-datalogger/user.reg").string(), store);
        const std::string conf = (root / "config/tarnwell-datalogger/mqtt.conf").string();
        WriteAll(conf, "enabled = yes\nhost = 127.0.0.1\nport = " + std::to_string(brokerPort) +
                           "\nprefix = " + prefix + "\nhostname = " + host + "\n");
        fs::permissions(conf, fs::perms::owner_read | fs::perms::owner_write);
    }
    void Start() {
        program = std::make_unique<SpawnedProgram>(
            TARNWELL_PROGRAM, std::vector<std::string>{"--headless"}, PrivateEnvironment(root),
            (root / "run").string());
    }
    bool Ready() const {
        return Says(*program, "mqtt: connected to") && Says(*program, ": Logging started", kPorts);
    }
    bool Feed(size_t size, uint32_t seed) {
        for (int i = 0; i < kPorts; ++i) {
            const std::string part = RandomBytes(size, seed * kPorts + static_cast<uint32_t>(i));
            if (!pty[i].Send(part)) return false;
            sent[i] += part;
        }
        return true;
    }
    std::string Collected(const std::string& into, int i) const {
        return into + "/" + EscapeTopicLevel(host) + "/" + EscapeTopicLevel(port[i]) + ".log";
    }
    bool Logged() const {
        for (int i = 0; i < kPorts; ++i)
            if (FileSize(log[i]) != sent[i].size()) return false;
        return true;
    }
    // Every byte fed is in the collected logs: their sizes first, then
    // their bytes, since a gap waiting to be filled reads as zeros.
    bool CollectedAll(const std::string& into) const {
        for (int i = 0; i < kPorts; ++i)
            if (FileSize(Collected(into, i)) != sent[i].size()) return false;
        for (int i = 0; i < kPorts; ++i)
            if (ReadAll(Collected(into, i)) != sent[i]) return false;
        return true;
    }
    std::string Sizes(const std::string& into) const {
        std::string out = host + ":";
        for (int i = 0; i < kPorts; ++i)
            out += " " + std::to_string(FileSize(log[i])) + "/" +
                   std::to_string(FileSize(Collected(into, i))) + " of " +
                   std::to_string(sent[i].size());
        return out + "\n";
    }
};

// A collecting copy with a folder of its own, on the broker at `brokerPort`;
// `extra`: more lines of its mqtt.conf.
inline std::unique_ptr<SpawnedProgram> StartCollector(const fs::path& root, int brokerPort,
                                                      const std::string& prefix,
                                                      const std::string& into,
                                                      const std::string& extra = {}) {
    fs::create_directories(root / "config/tarnwell-datalogger");
    const std::string conf = (root / "config/tarnwell-datalogger/mqtt.conf").string();
    WriteAll(conf, "host = 127.0.0.1\nport = " + std::to_string(brokerPort) +
                       "\nprefix = " + prefix + "\n" + extra);
    fs::permissions(conf, fs::perms::owner_read | fs::perms::owner_write);
    WriteAll((root / "machine.reg").string(), "REGEDIT4\n");
    return std::make_unique<SpawnedProgram>(TARNWELL_PROGRAM,
                                            std::vector<std::string>{"--collect", "--into", into},
                                            PrivateEnvironment(root), (root / "run").string());
}

}  // namespace tarnwell::test
