#pragma once
// HeadlessRunner: the program without a window, for a service or a board with
// no display. The same store and discovery as the window: every discovered port
// gets a logger with its stored settings, and every port whose stored logging
// flag is set starts. It logs until SIGTERM, SIGINT or SIGHUP, then stops every
// logger cleanly. It never writes the store: the window's quit remains the one
// place that records what the user wants logged.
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

#include "mqtt_publisher.h"
#include "port_discovery.h"
#include "port_logger.h"
#include "port_roster.h"
#include "port_watcher.h"

namespace tarnwell {

struct HeadlessConfig {
    DiscoveryRoots roots = SystemDiscoveryRoots();
    std::string logFolder;  // for the default output files
    int statusFd = 2;       // where the status lines go
    // The broker configuration; publishing runs when it says `enabled = yes`.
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

    void BuildPortList();
    void AddPort(size_t index, bool appeared);
    void OnPortsChanged();
    void OnPortStatus(uintptr_t index, intptr_t code);
    // Waits for what is already on its way from the ports, then stops them.
    void StopAll();
    bool WaitForInput(int timeoutMs);  // false when a stop signal arrived
    void Report(const std::string& who, const std::string& text);
    void StartPublisher();
    void Publish(const PortLogger& logger, int64_t code);

    HeadlessConfig m_config;
    int m_signalFd = -1;
    int m_wakeFd = -1;
    std::mutex m_queueMutex;
    std::deque<Message> m_queue;
    std::vector<std::unique_ptr<PortLogger>> m_loggers;
    // Entry i is logger i.
    PortRoster m_roster;
    std::unique_ptr<PortWatcher> m_portWatcher;
    bool m_stopping = false;
    // The publisher reports from its own threads too: one line at a time.
    std::mutex m_reportMutex;
    std::unique_ptr<MqttPublisher> m_publisher;
};

// The time stamp that starts every status line: local time to the millisecond.
std::string StatusTime();

}  // namespace tarnwell
