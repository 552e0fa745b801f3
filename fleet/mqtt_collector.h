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
// publisher's files. Each collected log is one LogWriter (log_writer.h), as a
// port's log is: its file, its time index, its rotation and its syncs at the
// interval the configuration gives. Once a log has rotated, the stream offset
// of its live file's first byte is kept beside it, in `<port>.log.stream`,
// with the live file's identity: written before and after every switch, so
// that a switch cut short by a crash is recognised.
//
// Threads: libmosquitto's network thread only hands on: each message, and
// what its connect and disconnect callbacks have to say, goes into a queue
// bounded by bytes. A writer thread of the collector's own, made with the
// collector, holds every log: it opens and writes them, wakes when a quiet
// log's last index record is due in its file, and makes all the reports
// about them, so a slow disk never holds the network loop; the process's
// disk syncer puts what it wrote on the disk. When the queue is full the
// network thread waits, and with it the broker's deliveries: the broker
// keeps what the collector has not taken. What the queue holds is
// acknowledged already (see OnMessage). The thread that calls Run waits for
// a stop signal; at Run's end (and the collector's) everything queued is
// written, synced and closed. Reports never overlap.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "log_writer.h"
#include "mqtt_config.h"
#include "mqtt_session.h"

struct mosquitto_message;

namespace tarnwell {

class MqttCollector {
public:
    using Reporter = std::function<void(const std::string&)>;
    using Properties = std::map<std::string, std::string>;
    static constexpr size_t kAsideLimit = 64u << 20;
    // What may wait for the writer. It smooths a disk's hiccups; it is also
    // what a collector killed outright loses (acknowledged, not yet written),
    // so it is kept small: the broker holds the rest.
    static constexpr size_t kQueueLimit = 1u << 20;

    // Starts the writer thread. `queueLimit`: the bytes (topics and
    // payloads) handed on and not yet written; one message larger than it
    // still goes through alone.
    MqttCollector(MqttConfig config, std::string folder, Reporter report,
                  size_t queueLimit = kQueueLimit);
    // Writes what is queued, closes the logs and ends the writer thread.
    ~MqttCollector();
    MqttCollector(const MqttCollector&) = delete;
    MqttCollector& operator=(const MqttCollector&) = delete;

    // Collects until SIGTERM, SIGINT or SIGHUP; returns the exit status.
    int Run();

    // One data message: `topic`, its payload and user properties, handed on
    // to the writer thread. Waits while the queue is full.
    void OnMessage(std::string topic, std::string payload, Properties properties);

    // Returns once everything handed on so far is written.
    void Drain();

    // Messages handed on and not yet written (the one being written too).
    struct Backlog {
        size_t messages = 0;
        size_t bytes = 0;
        bool full = false;  // a caller of OnMessage waits for room
    };
    Backlog Queued() const;

private:
    struct Message {
        std::string topic, payload;
        Properties properties;
    };
    struct Notice {
        std::string text;  // said once, not again while nothing else is
    };
    struct CloseAll {};
    using Item = std::variant<Message, Notice, CloseAll>;

    struct Aside {
        std::string bytes;
        UtcMicros first, last;
    };
    struct Target {
        LogWriter writer;
        uint64_t base = 0;  // the stream offset of the live file's first byte
        std::map<uint64_t, Aside> aside;
        size_t asideBytes = 0;
        bool gapReported = false;
        uint64_t repeated = 0;  // bytes that arrived again and were dropped
        bool failed = false;
        // The stream's end: the parts before the live file, and what it holds.
        uint64_t End() const { return base + static_cast<uint64_t>(writer.Size()); }
    };
    // The writer thread's: the targets and their logs.
    void WriterMain();
    void Handle(Message& message);
    Target* Open(const std::string& host, const std::string& port);
    void Append(Target& target, const std::string& key, uint64_t offset, std::string_view bytes,
                UtcMicros first, UtcMicros last);
    void OnLogNotice(Target& target, const std::string& key, const LogNotice& notice);
    // The earliest time a quiet log must be seen to, and seeing to those due.
    std::optional<std::chrono::steady_clock::time_point> IdleDeadline() const;
    void IdleDue(std::chrono::steady_clock::time_point now);
    void CloseTargets();

    // The network thread's.
    void OnConnect(int reasonCode);
    void OnSubscribe(int grantedQos);
    void OnDisconnect(int result);

    // Into the queue without waiting; `waitForRoom` holds the caller while
    // the queue is full.
    void Push(Item item, bool waitForRoom);
    // Writes what is queued and closes every log; their reports come first.
    void FinishWriting();
    void SetStopping(bool stopping);
    void Report(const std::string& text);
    void ReportOnce(const std::string& text);

    const MqttConfig m_config;
    const std::string m_folder;
    const Reporter m_report;
    const size_t m_queueLimit;
    MosquittoClient m_client;

    std::mutex m_reportMutex;
    std::string m_lastReport;

    mutable std::mutex m_queueMutex;
    std::condition_variable m_work;  // the writer: an item, or the end
    std::condition_variable m_room;  // the callers: room, or all written
    std::deque<Item> m_queue;
    size_t m_queuedBytes = 0;
    size_t m_queuedMessages = 0;
    size_t m_waitingForRoom = 0;
    bool m_writing = false;   // the writer holds an item taken from the queue
    bool m_stopping = false;  // the network is being stopped: nothing waits
    bool m_quit = false;

    std::map<std::string, std::unique_ptr<Target>> m_targets;  // by "host/port"
    bool m_everSubscribed = false;                             // the network thread's

    std::thread m_writer;  // last: started once everything above is made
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
