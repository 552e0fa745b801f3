#pragma once
// MqttCollector: a fleet's ports into one folder. It subscribes to
// `<prefix>/+/+/data` and `<prefix>/+/+/gone` (QoS 1) under a fixed client
// id and a persistent session, so the broker keeps the messages while it is
// away, and writes each remote port's bytes into `<folder>/<host>/<port>.log`
// (the topic's escaped levels) with its time index beside it, each through a
// CollectedPort (collected_port.h): every byte where its stream offset says,
// gaps as holes that bytes arriving later fill, repeats dropped, conflicts
// kept out and said.
//
// It never stalls on a gap. What is missing is asked for on the port's
// request topic, `<prefix>/<host>/<port>/resend` (QoS 1, user properties
// `from`, `to` exclusive, `by` this collector's client id): the bench
// publishes those bytes again from its log on the data topic, and answers
// `<prefix>/<host>/<port>/gone` (`from`, `to`) for what it no longer holds,
// which is then lost for good. A request still open after `resend_wait` is
// made again, the wait doubling up to ten minutes; at most
// CollectedPort::kAskBytes in kAskRanges ranges are asked per port at a
// time. All are made again at each new connection, since the broker may have
// lost them.
//
// Descriptors: a log idle for kIdleClose is closed and opened again when a
// message comes; at most as many logs are open as the descriptor limit
// allows (each takes up to four, with the syncer's), the least recently used
// closed first; a log that cannot be opened is tried again at its next
// message and every few seconds, its bytes meanwhile missing like any
// others. Ports past `max_ports` in all or `max_ports_per_host` of one bench
// are left out, and said, so that whoever may publish cannot use the
// collector up.
//
// Its own status, retained: `<prefix>/.collector/<id>/status` says whether
// it runs (also as its last will), and `<prefix>/.collector/<id>/<host>/<port>`
// for each port how far it has collected, what is missing and lost, and when
// the last message came, at most every kStatusPace while data flows. A
// leading '.' is escaped in every bench's level, so no bench can name these.
//
// Threads: libmosquitto's network thread only hands on: each message, and
// what its connect and disconnect callbacks have to say, goes into a queue
// bounded by bytes. A writer thread of the collector's own, made with the
// collector, holds every log: it opens and writes them, wakes when a quiet
// log's last index record is due in its file or a request is due, makes the
// requests and publishes the statuses (libmosquitto takes a publish from any
// thread), and makes all the reports about the logs, so a slow disk never
// holds the network loop; the process's disk syncer puts what it wrote on
// the disk. When the queue is full the network thread waits, and with it the
// broker's deliveries: the broker keeps what the collector has not taken.
// What the queue holds is acknowledged already (see OnMessage). The thread
// that calls Run waits for a stop signal; at Run's end (and the collector's)
// everything queued is written, synced and closed. Reports never overlap.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "collected_port.h"
#include "mqtt_config.h"
#include "mqtt_session.h"
#include "topic_names.h"

struct mosquitto_message;
struct mosquitto;

namespace tarnwell {

class MqttCollector {
public:
    using Reporter = std::function<void(const std::string&)>;
    using Properties = std::map<std::string, std::string>;
    using Clock = std::chrono::steady_clock;
    // What may wait for the writer. It smooths a disk's hiccups; it is also
    // what a collector killed outright loses (acknowledged, not yet written),
    // so it is kept small: the broker holds the rest.
    static constexpr size_t kQueueLimit = 1u << 20;
    static constexpr auto kIdleClose = std::chrono::seconds(30);
    static constexpr auto kStatusPace = std::chrono::seconds(2);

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

    // One message (data or gone): `topic`, its payload and user properties,
    // handed on to the writer thread. Waits while the queue is full.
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

    // How many logs may be open at once.
    size_t OpenLimit() const { return m_openLimit; }

private:
    struct Message {
        std::string topic, payload;
        Properties properties;
    };
    struct Notice {
        std::string text;  // said once, not again while nothing else is
    };
    struct CloseAll {};
    // The subscriptions hold: requests go out, those made before again.
    struct Connected {};
    struct Disconnected {};
    // Run is stopping: the last statuses and the offline one.
    struct Farewell {};
    using Item = std::variant<Message, Notice, CloseAll, Connected, Disconnected, Farewell>;

    struct Target {
        std::string key;  // "host/port", the topic's levels
        std::string host;
        std::unique_ptr<CollectedPort> port;
        std::string resendTopic, statusTopic;
        Clock::time_point lastUse{};
        std::optional<Clock::time_point> retryOpen;  // could not be opened
        bool openFailed = false;
        uint64_t statusChanges = UINT64_MAX;  // port->Changes() when its status went out
        Clock::time_point statusSent{};
    };
    // The writer thread's: the targets and their logs.
    void WriterMain();
    void TakeBenchStatus(const PortTopicLevels& levels, const std::string& json);
    void Handle(Message& message);
    // The port of `host`/`port`, made if the limits allow; null when not.
    Target* Find(const std::string& host, const std::string& port, bool make);
    bool EnsureOpen(Target& target, Clock::time_point now);
    void CloseLeastRecent(const Target* keep);
    void AdoptKnownGaps();
    void SendRequests(Target& target, Clock::time_point now);
    void PublishStatus(Target& target, Clock::time_point now);
    void PublishCollectorStatus(bool online);
    // The earliest time the writer must wake, and what is due then.
    std::optional<Clock::time_point> NextDeadline() const;
    void SeeToDue(Clock::time_point now);
    void CloseTargets();
    // From the writer thread: false when there is no connection to publish on.
    bool PublishFromWriter(const std::string& topic, const std::string& payload, bool retain,
                           const std::vector<std::pair<std::string, std::string>>& userProperties,
                           int* mid = nullptr);

    // The network thread's.
    void OnConnect(int reasonCode);
    void OnSubscribe(int count, const int* grantedQos);
    void OnDisconnect(int result);
    void OnPublished(int mid);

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
    const std::string m_clientId;
    const std::string m_statusPrefix;  // <prefix>/.collector/<id>
    const size_t m_openLimit;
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

    // What the writer publishes on: set by Run while the client exists.
    std::mutex m_clientMutex;
    mosquitto* m_publishClient = nullptr;
    // The offline status's acknowledgement, which Run waits for.
    std::mutex m_farewellMutex;
    std::condition_variable m_farewellAcked;
    int m_farewellMid = -1;
    bool m_farewellDone = false;

    // The writer thread's.
    std::map<std::string, std::unique_ptr<Target>> m_targets;  // by "host/port"
    std::map<std::string, size_t> m_portsOfHost;
    bool m_online = false;                  // subscribed: requests and statuses go out
    bool m_farewell = false;                // the offline status is out: no more statuses
    std::set<std::string> m_namedRefusals;  // ports left out, the first few
    Clock::time_point m_nextStatus{};

    bool m_everSubscribed = false;  // the network thread's

    std::thread m_writer;  // last: started once everything above is made
};

// The folder --collect writes into without --into: `into` of the
// configuration, or "Fleet" in the log folder.
std::string DefaultCollectFolder(const MqttConfig& config, const std::string& logFolder);

}  // namespace tarnwell
