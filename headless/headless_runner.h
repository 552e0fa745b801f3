#pragma once
// HeadlessRunner: the program without a window, for a service or a board with
// no display. The same store and discovery as the window: every discovered port
// gets a logger with its stored settings, and every port whose stored logging
// flag is set starts. It logs until SIGTERM, SIGINT or SIGHUP, then stops every
// logger cleanly. It never writes the store: the window and the command line
// record what the user wants logged.
//
// The store is watched: what --set, --enable, --disable, the window or an
// editor writes there is applied as the window applies a change. A port whose
// flag is set now starts as the window's Start does (the append flag decides
// whether its file is emptied), one whose flag is cleared stops with its file
// complete, changed line settings go to the running port through the logger's
// setters (one the device refuses is said, and the port keeps its own), and a
// new file name is a switch between two blocks. A value out of range is
// refused as --set refuses it. A store that is gone, emptied or no store at
// all changes nothing, and neither does a readable store without the key of a
// port that logs: the settings in force stay until it reads again.
//
// Ports come and go by the window's rules: one that appears while it runs is
// added and starts if its stored flag is set; one that vanishes keeps its
// logger, and a logging port waits for its device and resumes by itself.
//
// Threads: the thread that calls Run is the owner thread of every logger. It
// builds, starts and stops them and writes every status line. Workers only post
// (PostMessage queues and wakes the owner), so lines never interleave.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config_file_watch.h"
#include "mqtt_publisher.h"
#include "port_discovery.h"
#include "port_logger.h"
#include "port_owner.h"
#include "port_roster.h"
#include "port_watcher.h"
#include "service_notify.h"
#include "status_socket.h"

namespace tarnwell {

struct HeadlessConfig {
    DiscoveryRoots roots = SystemDiscoveryRoots();
    std::string logFolder;                          // for the default output files
    int statusFd = 2;                               // where the status lines go
    std::string statusSocket = StatusSocketPath();  // where --status asks
    // The broker configuration; publishing runs when it says `enabled = yes`,
    // and starts again whenever the file changes.
    std::string mqttConfigPath;
};

class HeadlessRunner : public PortOwner {
public:
    explicit HeadlessRunner(HeadlessConfig config);
    ~HeadlessRunner() override;

    // Logs until a stop signal arrives; returns the exit status. The stop
    // signals are blocked in the calling thread before any worker exists, so
    // every thread inherits the block and only Run sees them.
    int Run();

    // PortOwner
    void PostMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override;
    void DispatchMessages() override;

private:
    struct Message {
        uint32_t message;
        uintptr_t wParam;
        intptr_t lParam;
    };

    // The watches on the machine's ports, the store and mqtt.conf.
    void StartWatches();
    void BuildPortList();
    void AddPort(size_t index, bool appeared);
    void OnPortsChanged();
    void OnPortStatus(uintptr_t index, intptr_t code);
    void OnStoreChanged();
    // Whether the store reads as one now; says once when it stops doing so
    // (the settings in force are kept) and once when it does again.
    bool StoreReadable();
    // Applies what the store says now to logger `index`.
    void ApplyStoredSettings(size_t index);
    // Stops every port at once: each drains what its driver holds and syncs
    // beside the others, then each is reaped and reported.
    void StopAll();
    bool WaitForInput(int timeoutMs);  // false when a stop signal arrived
    void Report(const std::string& who, const std::string& text);
    // A status line with its time on the status descriptor, escaped.
    void WritePlain(const std::string& who, const std::string& text);
    // A status line about a port; under systemd's journal it carries the
    // port, the status code and the file as fields of their own.
    void ReportPort(const PortLogger& logger, const std::string& text, intptr_t code);
    size_t IndexOf(const PortLogger& logger) const;
    // The answer to --status: every port with what it does now.
    std::string StatusDocument() const;
    // The line `systemctl status` shows: which ports log, wait and fail.
    std::string ServiceStatus() const;
    void StartPublisher();
    // mqtt.conf was written: the publisher starts again with what it says now.
    void OnMqttConfigChanged();
    void Publish(const PortLogger& logger, int64_t code);

    HeadlessConfig m_config;
    int m_signalFd = -1;
    int m_wakeFd = -1;
    std::mutex m_queueMutex;
    std::deque<Message> m_queue;
    // Row i posts logger i's reports here; declared first, so the rows
    // outlive the loggers, which report until they have stopped.
    std::vector<std::unique_ptr<PostingObserver>> m_rows;
    std::vector<std::unique_ptr<PortLogger>> m_loggers;
    // Entry i is logger i.
    PortRoster m_roster;
    std::unique_ptr<PortWatcher> m_portWatcher;
    std::unique_ptr<ConfigFileWatch> m_storeWatch;
    std::unique_ptr<ConfigFileWatch> m_mqttWatch;
    std::unique_ptr<StatusServer> m_statusServer;
    bool m_toJournal = false;  // standard error is systemd's journal
    // The store could not be read at the last look (said once).
    bool m_storeTrouble = false;
    // Entry i for logger i: its key was missing at the last look (said once),
    // and the stored values out of range that were last said.
    std::vector<bool> m_keyGoneSaid;
    std::vector<std::string> m_refusedSaid;
    bool m_stopping = false;
    // The publisher reports from its own threads too: one line at a time.
    std::mutex m_reportMutex;
    std::unique_ptr<MqttPublisher> m_publisher;
    // Readiness, status and watchdog pings for the service manager; the pings
    // come from WaitForInput, so a loop that hangs stops them.
    ServiceNotifier m_notifier;
};

// The time stamp that starts every status line, the trace's too: local time
// to the millisecond with its offset (FormatLocal).
std::string StatusTime();

// Whether standard error is the stream systemd gave the service (JOURNAL_STREAM
// names its device and inode), so status lines go to the journal with fields.
bool StandardErrorIsJournal();

}  // namespace tarnwell
