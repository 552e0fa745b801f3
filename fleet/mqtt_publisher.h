#pragma once
// MqttPublisher: publishes every port of a headless copy to a broker. The log
// is the queue: it follows each port's log and time index and remembers how
// far the broker has acknowledged (QoS 1), per port, in a small state file. A
// broker that is down, slow or restarted only delays: publishing goes on from
// the acknowledged offset, in order. The loggers never wait for it.
//
// Each data message is one logged block (one index record, at most 64 KiB),
// the bytes as they are, with MQTT 5 user properties:
//   offset  the stream offset of the block's first byte (decimal): it counts on
//           across the port's files, rotated parts and changes of file alike
//           (see LogFollower)
//   count   its length
//   first   the time its first byte was read (ISO 8601 UTC, microseconds)
//   last    when the read that took its last byte ended (not when that byte
//           came: a read waits for more, up to its time-out)
//
// Resending: a collector that misses bytes asks on `<prefix>/<host>/<port>/resend`
// (QoS 1, user properties `from`, `to` exclusive, `by`). The publisher
// publishes that range again from the log and its parts, found through the
// port's stream map (stream_map.h), as data messages of the usual form, and
// for what no longer exists one message on `.../gone` with `from` and `to`.
// A resend has its own small window beside the live stream's, so neither
// starves the other, and never moves the acknowledged offset.
//
// Threads: the owner thread (the headless runner's) calls Start, UpdatePort
// and Stop. The publisher's own thread reads the logs and publishes; the
// network thread (MqttNetwork) calls back on connect, disconnect, each
// acknowledgement and each request. Both share the port table under one
// mutex. Status lines go through the reporter, from either thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "acked_offset.h"
#include "log_follower.h"
#include "mqtt_config.h"
#include "mqtt_session.h"
#include "port_wills.h"
#include "stream_map.h"

namespace tarnwell {

class PortLogger;

struct PortCounters {
    int64_t received = 0;
    int64_t inFile = 0;
    bool operator==(const PortCounters&) const = default;
};

// What the retained status message of a port says.
struct PortSnapshot {
    std::string port;  // the store key
    std::string log;   // the output file, as the logger opens it
    std::string status;
    int64_t code = 0;  // the last status report's code (kPortStarted, ...), 0 none
    bool logging = false;
    int64_t bytesReceived = 0;
    int64_t bytesInFile = 0;
    std::string settings;  // "115200,8,N,1,None"
    // Where the port's bytes begin in `log` (PortLogger::RunStart), -1 while
    // it does not log: a new file is followed from there.
    int64_t runStart = -1;
    // The counters as they are now, read on the publisher's thread while data
    // flows. None (the logger does not run): the two above.
    std::function<PortCounters()> counters;
};

// Read on the owner thread, which owns the logger's file name and settings.
// The counters of a running logger are read later from `logger`, which its
// owner keeps until Stop returns or until it hands on a snapshot taken after
// the logger stopped.
PortSnapshot SnapshotOf(const PortLogger& logger, int64_t code);

class MqttPublisher {
public:
    using Reporter = std::function<void(const std::string&)>;
    // At most this many messages of one port wait for their acknowledgement.
    static constexpr size_t kWindow = 32;
    // And this many of a resend, beside them.
    static constexpr size_t kResendWindow = 8;
    // Ranges asked for again and not yet answered, per port.
    static constexpr size_t kMaxWanted = 256;

    MqttPublisher(MqttConfig config, Reporter report);
    ~MqttPublisher();
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    // Starts connecting and the publishing thread; false (reported) when the
    // client cannot be set up, or when another copy of this user publishes
    // already (LeftToAnother() then). A broker that is not there yet is no failure.
    bool Start();
    bool LeftToAnother() const { return m_leftToAnother; }
    // A port's new state: its status message follows, and its log is followed.
    void UpdatePort(const PortSnapshot& snapshot);
    // Publishes what the logs hold for at most `drain`, saves the offsets,
    // says the host is offline and disconnects.
    void Stop(std::chrono::milliseconds drain = std::chrono::seconds(3));

private:
    struct InFlight {
        int mid;
        uint64_t end;
        bool acked;
        ByteTail tail;  // of the block's end
    };
    struct Sent {
        std::string port;
        bool resend = false;
    };
    struct Port {
        PortSnapshot snapshot;
        std::string level;  // the port's topic level
        std::string dataTopic, statusTopic, goneTopic;
        std::unique_ptr<AckedOffsetFile> state;
        std::unique_ptr<StreamMap> map;
        std::unique_ptr<LogFollower> follower;
        // The live name's folder and the file names its events come under.
        struct {
            std::string path, folder, log, index;
        } names;
        std::string pendingLog;          // a new file whose run has not begun yet
        std::vector<InFlight> inFlight;  // in publishing order
        uint64_t acked = 0;
        std::optional<ByteTail> ackedTail;
        uint64_t saved = UINT64_MAX;  // the offset the state file holds
        bool more = true;             // the log may hold more than was read
        bool indexChanged = true;     // and its index more records
        bool statusDirty = true;
        bool refusedReported = false;
        std::chrono::steady_clock::time_point statusSent;
        uint64_t ackedInStatus = 0;
        PortCounters countersInStatus;
        // Asked for again: ranges not yet answered, merged, and who asked.
        std::map<uint64_t, uint64_t> wanted;
        std::string wantedBy;
        std::unique_ptr<LogFollower> resender;  // reading one piece of them
        uint64_t resendTo = 0;                  // that piece's end
        size_t resendInFlight = 0;
    };

    void HandleConnect(int reasonCode);
    void HandleDisconnect(int rc);
    void HandleFailure(const std::string& why);
    void HandlePublished(int mid, int reasonCode);
    void HandleRequest(const std::string& topic, const std::map<std::string, std::string>& props);
    void HandleRequestsRefused(int reasonCode);
    void Run();
    void Wake();
    // Under m_mutex. True when something was published.
    bool Pump();
    void PumpLive(const std::string& name, Port& port);
    void PumpResend(const std::string& name, Port& port);
    bool PublishBlock(const std::string& name, Port& port, const LogBlock& block, bool resend);
    void PublishGone(Port& port, uint64_t from, uint64_t to);
    void FollowLog(Port& port);
    void PublishStatus(Port& port);
    PortCounters CountersOf(const Port& port) const;
    void SaveOffsets(bool all);
    bool Drained();
    void WatchFolder(const std::string& log);
    void ApplyFolderEvents(const char* buffer, size_t size);
    void ReportOnce(std::string& last, const std::string& text);
    std::string StatusJson(const Port& port) const;

    MqttConfig m_config;
    Reporter m_report;
    MosquittoClient m_client;
    MqttNetwork m_network;
    std::unique_ptr<PortWills> m_wills;
    std::string m_hostStatusTopic, m_hostLevel;
    std::thread m_thread;
    int m_wakeFd = -1;
    int m_lockFd = -1;  // PublisherLockPath(), held while publishing
    bool m_leftToAnother = false;
    int m_watchFd = -1;                    // inotify on the logs' folders; -1: reading on a timer
    std::map<int, std::string> m_watched;  // watch descriptor: folder
    bool m_everyWatch = true;              // every folder has a watch

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;  // an acknowledgement arrived
    std::map<std::string, Port> m_ports;
    std::map<int, Sent> m_midPort;  // data messages waiting for their ack
    bool m_requestsRefusedReported = false;
    int m_offlineMid = -1;
    bool m_offlineAcked = false;
    bool m_connected = false;
    bool m_stopping = false;
    std::chrono::steady_clock::time_point m_drainUntil;
    std::chrono::steady_clock::time_point m_lastSave;
    std::chrono::steady_clock::time_point m_lastSweep;
    std::string m_lastConnectReport;
    bool m_everConnected = false;
};

}  // namespace tarnwell
