#pragma once
// MqttCollector: a fleet's ports into one folder. It subscribes to
// `<prefix>/+/+/data` (QoS 1) under a fixed client id and a persistent
// session, so the broker keeps the messages while it is away, and writes each
// remote port's bytes into `<folder>/<host>/<port>.log` (the topic's escaped
// levels) with its time index beside it.
//
// The log's size is the resume point, so a restart neither loses nor doubles
// bytes: a message is written where its offset says. One that starts before
// the end is a repeat (QoS 1 delivers at least once), and only what lies past
// the end is written; one that starts after the end waits aside, up to
// kAsideLimit per port, until the bytes before it arrive. A gap that stays is
// reported once; the bytes after it are never written at a wrong place.
//
// The offsets are the port's stream offsets, which count on across the
// publisher's files. The collector's logs rotate and sync as the
// configuration says, as a port's log does. Once a log has rotated, the
// stream offset of its live file's first byte is kept beside it, in
// `<port>.log.stream`, with the live file's identity: written before and
// after every switch, so that a switch cut short by a crash is recognised.
//
// Threads: libmosquitto's network thread calls OnMessage; the thread that
// calls Run waits for a stop signal and writes the pending index records.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cfile.h"
#include "log_rotation.h"
#include "mqtt_config.h"
#include "mqtt_session.h"
#include "time_index.h"

struct mosquitto_message;

namespace tarnwell {

class MqttCollector {
public:
    using Reporter = std::function<void(const std::string&)>;
    static constexpr size_t kAsideLimit = 64u << 20;

    MqttCollector(MqttConfig config, std::string folder, Reporter report);
    ~MqttCollector();
    MqttCollector(const MqttCollector&) = delete;
    MqttCollector& operator=(const MqttCollector&) = delete;

    // Collects until SIGTERM, SIGINT or SIGHUP; returns the exit status.
    int Run();

    // One data message: `topic`, its payload and user properties.
    void OnMessage(const std::string& topic, const std::string& payload,
                   const std::map<std::string, std::string>& properties);

private:
    struct Aside {
        std::string bytes;
        UtcMicros first, last;
    };
    struct Target {
        CFile file;
        std::string path;
        uint64_t base = 0;  // the stream offset of the live file's first byte
        uint64_t size = 0;  // the stream's end: base and the live file's size
        LogRotation rotation;
        bool rotateFailing = false;
        std::optional<std::chrono::steady_clock::time_point> unsyncedSince;
        TimeIndexWriter index;
        std::map<uint64_t, Aside> aside;
        size_t asideBytes = 0;
        bool gapReported = false;
        uint64_t repeated = 0;  // bytes that arrived again and were dropped
        bool failed = false;
    };
    Target* Open(const std::string& host, const std::string& port);
    void Append(Target& target, const std::string& key, uint64_t offset, std::string_view bytes,
                UtcMicros first, UtcMicros last);
    void Rotate(Target& target, const std::string& key);
    void Sync(Target& target);
    // The earliest time a target's bytes must be on the disk.
    std::optional<std::chrono::steady_clock::time_point> NextSync() const;
    void HandleConnect(int reasonCode);
    void ReportOnce(const std::string& text);

    MqttConfig m_config;
    std::string m_folder;
    Reporter m_report;
    MosquittoClient m_client;
    mutable std::mutex m_mutex;
    std::map<std::string, std::unique_ptr<Target>> m_targets;  // by "host/port"
    std::string m_lastReport;
    bool m_everConnected = false;
};

// The folder --collect writes into without --into: `into` of the
// configuration, or "Fleet" in the log folder.
// Kept beside a collected log: the stream offset of the first byte of the
// live file with this device and inode. Nothing when none is kept.
struct StreamStart {
    uint64_t base = 0;
    uint64_t device = 0, inode = 0;
};
std::optional<StreamStart> LoadStreamStart(const std::string& logPath);
bool SaveStreamStart(const std::string& logPath, const StreamStart& start);

std::string DefaultCollectFolder(const MqttConfig& config, const std::string& logFolder);

}  // namespace tarnwell
