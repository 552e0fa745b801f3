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
// Threads: the owner thread (the headless runner's) calls Start, UpdatePort
// and Stop. The publisher's own thread reads the logs and publishes;
// libmosquitto's network thread calls back on connect, disconnect and each
// acknowledgement. Both share the port table under one mutex. Status lines go
// through the reporter, from either thread.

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

#include "log_follower.h"
#include "mqtt_config.h"
#include "mqtt_session.h"

namespace tarnwell {

class PortLogger;

// What the retained status message of a port says.
struct PortSnapshot {
    std::string port;  // the store key
    std::string log;   // the output file
    std::string status;
    int64_t code = 0;  // the last status report's code (kPortStarted, ...), 0 none
    bool logging = false;
    int64_t bytesReceived = 0;
    int64_t bytesInFile = 0;
    std::string settings;  // "115200,8,N,1,None"
};

// Read on the owner thread, which owns the logger's file name and settings.
PortSnapshot SnapshotOf(const PortLogger& logger, int64_t code);

class MqttPublisher {
public:
    using Reporter = std::function<void(const std::string&)>;
    // At most this many messages of one port wait for their acknowledgement.
    static constexpr size_t kWindow = 32;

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
    };
    struct Port {
        PortSnapshot snapshot;
        std::string dataTopic, statusTopic, stateFile;
        std::unique_ptr<LogFollower> follower;
        std::vector<InFlight> inFlight;  // in publishing order
        uint64_t acked = 0;
        uint64_t saved = UINT64_MAX;  // the offset the state file holds
        bool statusDirty = true;
        bool refusedReported = false;
        std::chrono::steady_clock::time_point statusSent;
        uint64_t ackedInStatus = 0;
    };

    void HandleConnect(int reasonCode);
    void HandleDisconnect(int rc);
    void HandlePublished(int mid, int reasonCode);
    void Run();
    void Wake();
    // Under m_mutex. True when something was published.
    bool Pump();
    void FollowLog(Port& port);
    void PublishStatus(Port& port);
    void SaveOffsets(bool all);
    bool Drained();
    void WatchFolder(const std::string& log);
    void ReportOnce(std::string& last, const std::string& text);

    MqttConfig m_config;
    Reporter m_report;
    MosquittoClient m_client;
    std::string m_hostStatusTopic;
    std::thread m_thread;
    int m_wakeFd = -1;
    int m_lockFd = -1;  // PublisherLockPath(), held while publishing
    bool m_leftToAnother = false;
    int m_watchFd = -1;  // inotify on the logs' folders; -1: reading on a timer
    std::set<std::string> m_watched;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;  // an acknowledgement arrived
    std::map<std::string, Port> m_ports;
    std::map<int, std::string> m_midPort;  // data messages waiting for their ack
    int m_offlineMid = -1;
    bool m_offlineAcked = false;
    bool m_connected = false;
    bool m_stopping = false;
    std::chrono::steady_clock::time_point m_drainUntil;
    std::chrono::steady_clock::time_point m_lastSave;
    std::string m_lastConnectReport;
    bool m_everConnected = false;
};

}  // namespace tarnwell
