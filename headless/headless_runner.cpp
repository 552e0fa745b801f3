#include "headless_runner.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#ifdef HAVE_LIBSYSTEMD
#include <systemd/sd-journal.h>
#endif

#include "command_line.h"
#include "open_failure.h"
#include "port_json.h"
#include "port_listing.h"
#include "port_setting_table.h"
#include "program_folders.h"
#include "registry.h"
#include "shown_text.h"
#include "store_paths.h"
#include "system_text.h"
#include "time_index.h"

namespace tarnwell {
namespace {

using Clock = std::chrono::steady_clock;

// A stop waits for lines to have been quiet this long: bytes the far end sent
// before it that a network bridge or an adapter still holds reach the files.
// Each port waits beside the others, and a line that keeps sending ends at
// the drain's own limit.
constexpr auto kQuietForStop = std::chrono::milliseconds(400);

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    // Not a stop: every logger opens its file again by name (logrotate's
    // "create"). Taken through the same descriptor, so it never interrupts.
    sigaddset(&set, SIGUSR1);
    return set;
}

#ifdef HAVE_LIBSYSTEMD
// sd_journal_send reports success when the journal's socket is not there at
// all (journald not running, a container without it): the line would be lost.
bool JournalReachable() {
    struct stat st {};
    return ::stat("/run/systemd/journal/socket", &st) == 0 && S_ISSOCK(st.st_mode);
}
#endif

void WriteAllTo(int fd, const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nobody reads the lines any more; logging goes on
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace

std::string StatusTime() {
    return FormatLocal(UtcNow());
}

HeadlessRunner::HeadlessRunner(HeadlessConfig config) : m_config(std::move(config)) {}

HeadlessRunner::~HeadlessRunner() {
    m_loggers.clear();  // they post to us while they stop
    if (m_signalFd >= 0) ::close(m_signalFd);
    if (m_wakeFd >= 0) ::close(m_wakeFd);
}

int HeadlessRunner::Run() {
    const sigset_t stop = StopSignals();
    if (::pthread_sigmask(SIG_BLOCK, &stop, nullptr) != 0 ||
        (m_signalFd = ::signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK)) < 0 ||
        (m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0) {
        Report(kProgramName, std::string("cannot wait for signals: ") + ErrorText(errno));
        return kExitFailure;
    }
    // Status lines to a reader that has gone must not end the logging.
    ::signal(SIGPIPE, SIG_IGN);
#ifdef HAVE_LIBSYSTEMD
    m_toJournal = m_config.statusFd == 2 && StandardErrorIsJournal();
#endif
    m_statusServer = std::make_unique<StatusServer>(m_config.statusSocket);
    if (std::string why; !m_statusServer->Listen(why)) {
        Report(kProgramName, why + "; --status cannot ask this copy");
        m_statusServer.reset();
    }

    StartPublisher();
    // Watching starts first, so a port that appears during discovery is seen,
    // and a change stored meanwhile is not missed.
    StartWatches();
    BuildPortList();
    // Every stored port has been tried: started, awaited or failed, and its
    // line is written before readiness is told.
    DispatchMessages();
    m_notifier.Ready(ServiceStatus(), Clock::now());
    while (WaitForInput(-1)) {
    }
    m_notifier.Stopping("stopping: the ports finish their files");
    StopAll();
    return kExitOk;
}

void HeadlessRunner::StartWatches() {
    m_portWatcher = std::make_unique<PortWatcher>(m_config.roots);
    m_storeWatch = std::make_unique<ConfigFileWatch>(UserStorePath());
    if (!m_config.mqttConfigPath.empty())
        m_mqttWatch = std::make_unique<ConfigFileWatch>(m_config.mqttConfigPath);
}

void HeadlessRunner::BuildPortList() {
    // A store that is there but no store at all starts nothing, and says so;
    // one that is not there yet is a first start.
    std::string why;
    if (CheckStore(UserStorePath(), why) == StoreState::Unreadable) {
        Report(kProgramName, "settings file unreadable: " + UserStorePath() + ": " + why +
                                 "; no port starts from it until it can be read");
        m_storeTrouble = true;
    }
    const std::vector<DiscoveredPort> ports = DiscoverSerialPorts(m_config.roots);
    m_portWatcher->WatchPorts(ports);
    Report(kProgramName, ports.empty() ? std::string("running; no serial ports found yet")
                                       : "running; " + std::to_string(ports.size()) +
                                             " ports found (settings: " + UserStorePath() + ")");
    m_loggers.reserve(ports.size());
    for (const DiscoveredPort& port : ports) AddPort(m_roster.Add(port), false);
    bool flagged = false;
    for (const auto& logger : m_loggers) flagged = flagged || logger->LoggingWanted();
    if (!ports.empty() && !flagged)
        Report(kProgramName,
               "none of them is set to log: start ports in the window and quit it, and "
               "the ports that log then start here at the next start");
}

// Logger `index` for the roster's entry `index`, started by the window's
// rules when its stored flag says so: one that is not there yet is awaited,
// one that appeared while running keeps its file's contents. A failed start
// keeps its logging flag, as in the window: the store still says the user
// wants this port.
void HeadlessRunner::AddPort(size_t index, bool appeared) {
    const DiscoveredPort& port = m_roster.Port(index);
    // No logger is shown: nobody looks at counters between status changes.
    m_rows.push_back(std::make_unique<PostingObserver>(*this, static_cast<int32_t>(index), false));
    m_loggers.push_back(std::make_unique<PortLogger>(port.name, *m_rows.back()));
    m_keyGoneSaid.push_back(false);
    m_refusedSaid.emplace_back();
    PortLogger& logger = *m_loggers.back();
    // A start reports itself; an awaited port and a port that only appeared do not.
    if (SetUpAndStartListedPort(logger, port, m_config.roots, m_config.logFolder, appeared) ==
        PortRowState::Waiting)
        ReportPort(logger, logger.StatusText(), 0);
    else if (appeared && !logger.LoggingWanted())
        ReportPort(logger, "appeared; not set to log", 0);
    Publish(logger, 0);
}

void HeadlessRunner::OnPortsChanged() {
    // Once stopping, a port that appears is not started any more.
    if (!m_portWatcher->ReadChanges() || m_stopping) return;
    const std::vector<DiscoveredPort> now = DiscoverSerialPorts(m_config.roots);
    m_portWatcher->WatchPorts(now);
    for (const PortRoster::Change& change : m_roster.Update(now)) {
        if (change.kind == PortRoster::ChangeKind::Added)
            AddPort(change.index, true);
        else if (change.kind == PortRoster::ChangeKind::Returned)
            // Awaited since the start, or its start failed while it was away:
            // it starts now as a reconnect would. A logging port waits for its
            // device in the engine and reports its loss and return itself.
            ResumeReturnedPort(*m_loggers[change.index]);
    }
}

bool HeadlessRunner::WaitForInput(int timeoutMs) {
    // A negative descriptor (no watch on this platform) is left out by poll.
    pollfd fds[6] = {{m_signalFd, POLLIN, 0},
                     {m_wakeFd, POLLIN, 0},
                     {m_portWatcher ? m_portWatcher->Fd() : -1, POLLIN, 0},
                     {m_storeWatch ? m_storeWatch->Fd() : -1, POLLIN, 0},
                     {m_statusServer ? m_statusServer->Fd() : -1, POLLIN, 0},
                     {m_mqttWatch ? m_mqttWatch->Fd() : -1, POLLIN, 0}};
    // Without a watch on the store, it is looked at now and then instead.
    const int storeTimeout = m_storeWatch ? m_storeWatch->TimeoutMs() : -1;
    if (storeTimeout >= 0 && (timeoutMs < 0 || storeTimeout < timeoutMs)) timeoutMs = storeTimeout;
    const int mqttTimeout = m_mqttWatch ? m_mqttWatch->TimeoutMs() : -1;
    if (mqttTimeout >= 0 && (timeoutMs < 0 || mqttTimeout < timeoutMs)) timeoutMs = mqttTimeout;
    // The watchdog's ping is due now and then, and a status held back by its rate.
    const int notifyTimeout = m_notifier.Tick(Clock::now());
    if (notifyTimeout >= 0 && (timeoutMs < 0 || notifyTimeout < timeoutMs))
        timeoutMs = notifyTimeout;
    int rc;
    do {
        rc = ::poll(fds, 6, timeoutMs);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        // Cannot happen with valid descriptors; stop cleanly rather than spin.
        Report(kProgramName, std::string("cannot wait for signals: ") + ErrorText(errno));
        return false;
    }
    if (fds[1].revents & POLLIN) {
        uint64_t count;
        [[maybe_unused]] ssize_t n = ::read(m_wakeFd, &count, sizeof count);
        DispatchMessages();
    }
    if (fds[2].revents & POLLIN) OnPortsChanged();
    if (m_storeWatch && ((fds[3].revents & POLLIN) || (storeTimeout >= 0 && rc == 0)))
        OnStoreChanged();
    if (m_mqttWatch && ((fds[5].revents & POLLIN) || (mqttTimeout >= 0 && rc == 0)))
        OnMqttConfigChanged();
    if (fds[4].revents & POLLIN) {
        if (const int refused = m_statusServer->Serve([this] { return StatusDocument(); }))
            Report(kProgramName, "refused the status to " + std::to_string(refused) +
                                     " caller(s) of another user");
    }
    if (m_notifier.Active() && !m_stopping) m_notifier.Status(ServiceStatus(), Clock::now());
    if (fds[0].revents & POLLIN) {
        signalfd_siginfo info{};
        if (::read(m_signalFd, &info, sizeof info) == sizeof info && info.ssi_signo == SIGUSR1) {
            Report(kProgramName, "reopening the log files on SIGUSR1");
            for (auto& logger : m_loggers) logger->RequestReopen();
        } else if (info.ssi_signo != 0) {
            Report(kProgramName, std::string("stopping on SIG") + ::sigabbrev_np(info.ssi_signo));
            return false;
        }
    }
    return true;
}

void HeadlessRunner::OnStoreChanged() {
    if (!m_storeWatch->Changed() || m_stopping || !StoreReadable()) return;
    for (size_t i = 0; i < m_loggers.size(); ++i) ApplyStoredSettings(i);
}

bool HeadlessRunner::StoreReadable() {
    std::string why;
    if (CheckStore(UserStorePath(), why) == StoreState::Readable) {
        if (m_storeTrouble)
            Report(kProgramName, "settings file readable again: applying " + UserStorePath());
        m_storeTrouble = false;
        return true;
    }
    // A store that is gone, emptied or garbage says nothing about what the
    // user wants: taken as it reads, it would stop every port.
    if (!m_storeTrouble)
        Report(kProgramName, "settings file unreadable: " + UserStorePath() + ": " + why +
                                 "; keeping the settings in force");
    m_storeTrouble = true;
    return false;
}

void HeadlessRunner::ApplyStoredSettings(size_t index) {
    PortLogger& live = *m_loggers[index];
    const DiscoveredPort& port = m_roster.Port(index);
    PortLogger stored(port.name);
    const bool hasKey = SetUpDiscoveredPort(stored, port, m_config.roots, m_config.logFolder);
    // A readable store without the port's key (a block cut out by hand) is
    // no "logging=0": only a stored flag stops a port that logs.
    if (!hasKey && live.LoggingWanted()) {
        if (!m_keyGoneSaid[index])
            ReportPort(live,
                       "no settings stored for this port any more; keeping the settings in force",
                       0);
        m_keyGoneSaid[index] = true;
        return;
    }
    m_keyGoneSaid[index] = false;
    // A value edited by hand that --set would refuse is refused here too: the
    // port keeps what it has for it.
    std::string refused;
    for (const PortSetting& setting : PortSettingTable()) {
        const StoredValue value = setting.read(stored);
        if (StoredInRange(setting, value)) continue;
        refused += (refused.empty() ? "" : ", ") + std::string(setting.storeName) + "=" +
                   std::to_string(value.number.value_or(0));
        setting.write(stored, setting.read(live));
    }
    if (refused != m_refusedSaid[index] && !refused.empty())
        ReportPort(live,
                   "settings refused: " + refused +
                       " in the settings file out of range; the port keeps " +
                       DescribeSettings(live.Settings()),
                   0);
    m_refusedSaid[index] = refused;

    const PortSettings was = live.Settings(), now = stored.Settings();
    const bool fileChanged = live.OutputFileName() != stored.OutputFileName();
    const bool settingsChanged = now.bitsPerSecond != was.bitsPerSecond ||
                                 now.dataBits != was.dataBits || now.parity != was.parity ||
                                 now.stopBits != was.stopBits || now.flowControl != was.flowControl;
    live.SetAppend(stored.Append());
    // A port that logs goes on into the new file between two blocks, without
    // a stop; one that does not opens it at its next start.
    const bool switching = fileChanged && live.SwitchFile(stored.OutputFileName());
    live.Settings() = now;
    // The sync interval holds from the next block; the index from the next start.
    live.SetSyncIntervalMs(stored.SyncIntervalMs());
    live.SetTimeIndexOn(stored.TimeIndexOn());
    if (stored.Rotation() != live.Rotation()) live.SetRotation(stored.Rotation());
    if (stored.Framing() != live.Framing()) live.SetFraming(stored.Framing());

    if (!live.LoggingWanted() && stored.LoggingWanted()) {
        live.SetLoggingWanted(true);
        // The user's start (--enable, or the flag set by hand), as the
        // window's Start: without append the file is emptied once the port is
        // open. One that is not there is awaited, and its return keeps what
        // the file holds, as every start the user did not make.
        if (!port.present) {
            live.AwaitPort();
            ReportPort(live, live.StatusText(), 0);
        } else {
            live.StartWithSettings();
        }
        Publish(live, 0);
        return;
    }
    if (live.LoggingWanted() && !stored.LoggingWanted()) {
        live.Stop();
        live.SetLoggingWanted(false);
        ReportPort(live, live.StatusText(), 0);
        Publish(live, 0);
        return;
    }
    if (!live.LoggingWanted()) {
        // Not logging: what is published follows the store all the same.
        if (fileChanged || settingsChanged) Publish(live, 0);
        return;
    }
    if (fileChanged && !live.IsOpen() && !live.IsWaitingForPort()) {
        // A start that failed (the file among the reasons) is tried again with
        // the new file, keeping what it holds.
        if (live.HasWorker()) live.Stop();
        if (port.present)
            live.ResumeWithSettings();
        else
            live.AwaitPort();
        ReportPort(live, "file " + live.OutputFileName(), 0);
        Publish(live, 0);
        return;
    }
    if (switching) {
        // The logger reports the switch once it is made (or why it was not),
        // and the publisher follows the new file from that report on.
        ReportPort(live, "file " + stored.OutputFileName(), 0);
        Publish(live, 0);
    }
    // As the window applies a choice: the setter acts on an open port and does
    // nothing on a closed one, which starts with the stored values.
    // A setting the device refuses is not the port's: it keeps the one it runs.
    const LineSettings line = LineFromIndices(now);
    std::string deviceRefused;
    const auto apply = [&](int32_t PortSettings::*field, auto set, auto value) {
        if (now.*field == was.*field) return;
        if ((live.*set)(value) != 0 || !live.IsOpen()) return;
        live.Settings().*field = was.*field;
        if (deviceRefused.empty())
            deviceRefused = live.LastError().Known() ? live.LastError().text : "no reason given";
    };
    apply(&PortSettings::bitsPerSecond, &PortLogger::SetBaudRate, line.baudRate);
    apply(&PortSettings::dataBits, &PortLogger::SetByteSize, line.dataBits);
    apply(&PortSettings::parity, &PortLogger::SetParity, line.parity);
    apply(&PortSettings::stopBits, &PortLogger::SetStopBits, line.stopBits);
    apply(&PortSettings::flowControl, &PortLogger::SetFlowControl, line.flowControl);
    if (!deviceRefused.empty()) {
        ReportPort(live,
                   "settings refused: the device does not take " + DescribeSettings(now) + ": " +
                       deviceRefused + "; the port keeps " + DescribeSettings(live.Settings()),
                   kPortNotice);
        Publish(live, 0);
    } else if (settingsChanged) {
        ReportPort(live, "settings " + DescribeSettings(now), 0);
        Publish(live, 0);
    }
}

void HeadlessRunner::StopAll() {
    m_stopping = true;
    DispatchMessages();
    const auto running = [](const PortLogger& l) {
        return l.IsOpen() || l.HasWorker() || l.IsWaitingForPort();
    };
    // Every port is asked first, so they all end at once: each worker hands
    // on what its driver still holds, writes the stop record and syncs, side
    // by side with the others. Then each is reaped and reported in turn.
    for (auto& logger : m_loggers)
        if (running(*logger)) logger->RequestStop(kQuietForStop);
    for (auto& logger : m_loggers) {
        if (!running(*logger)) continue;
        logger->Stop();
        ReportPort(*logger, logger->StatusText(), 0);
        Publish(*logger, 0);
    }
    DispatchMessages();
    // After the loggers: what they wrote last is published too.
    if (m_publisher) m_publisher->Stop();
}

void HeadlessRunner::PostMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    {
        std::lock_guard lock(m_queueMutex);
        m_queue.push_back({message, wParam, lParam});
    }
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_wakeFd, &one, sizeof one);
}

void HeadlessRunner::DispatchMessages() {
    for (;;) {
        Message m;
        {
            std::lock_guard lock(m_queueMutex);
            if (m_queue.empty()) return;
            m = m_queue.front();
            m_queue.pop_front();
        }
        if (m.message == WM_PORT_STATUS) OnPortStatus(m.wParam, m.lParam);
    }
}

void HeadlessRunner::OnPortStatus(uintptr_t index, intptr_t code) {
    if (index >= m_loggers.size()) return;
    const PortLogger& logger = *m_loggers[index];
    // The text follows from the report's code, not from the logger's text now,
    // which may have moved on; only a write failure's text, the file layer's
    // message, is the logger's.
    const char* text = code == kPortStarted     ? kStatusStarted
                       : code == kPortFileError ? kStatusUnableFile
                       : code == kPortOpenError ? kStatusUnablePort
                       : code == kPortLost      ? kStatusWaiting
                       : code == kPortResumed   ? kStatusResumed
                       : code == kPortFailed    ? kStatusPortLost
                                                : nullptr;
    // The journal says why, as the window's status line does.
    const std::string line = text ? std::string(text) : logger.StatusText();
    ReportPort(logger,
               code == kPortOpenError || code == kPortFileError || code == kPortFailed
                   ? StatusWithReason(line, logger)
                   : line,
               code);
    Publish(logger, code);
}

void HeadlessRunner::StartPublisher() {
    if (m_config.mqttConfigPath.empty()) return;
    MqttConfig mqtt;
    std::string error;
    const ConfigLoad load = LoadMqttConfig(m_config.mqttConfigPath, mqtt, error);
    if (load == ConfigLoad::Refused) Report("mqtt", error + "; publishing off");
    if (load != ConfigLoad::Loaded || !mqtt.enabled) return;
    m_publisher = std::make_unique<MqttPublisher>(
        std::move(mqtt), [this](const std::string& text) { Report("mqtt", text); });
    if (!m_publisher->Start()) m_publisher.reset();
}

void HeadlessRunner::OnMqttConfigChanged() {
    if (!m_mqttWatch->Changed() || m_stopping) return;
    Report("mqtt", m_config.mqttConfigPath + " changed; publishing starts again with it");
    // What the logs hold goes out first, under the old settings.
    if (m_publisher) m_publisher->Stop(std::chrono::seconds(1));
    m_publisher.reset();
    StartPublisher();
    for (const auto& logger : m_loggers) Publish(*logger, 0);
}

void HeadlessRunner::Publish(const PortLogger& logger, int64_t code) {
    if (m_publisher) m_publisher->UpdatePort(SnapshotOf(logger, code));
}

void HeadlessRunner::Report(const std::string& who, const std::string& text) {
#ifdef HAVE_LIBSYSTEMD
    // The journal stamps its own time. One that cannot be reached (its socket
    // gone, journald stopped) gets the plain line on the same stream.
    if (m_toJournal && JournalReachable() &&
        sd_journal_send("MESSAGE=%s: %s", who.c_str(), text.c_str(), "PRIORITY=6",
                        "SYSLOG_IDENTIFIER=%s", kProgramName, nullptr) >= 0)
        return;
#endif
    WritePlain(who, text);
}

void HeadlessRunner::WritePlain(const std::string& who, const std::string& text) {
    std::lock_guard lock(m_reportMutex);
    // Names come from the system and the store: nothing in them may steer the
    // terminal that shows the lines.
    WriteAllTo(m_config.statusFd,
               StatusTime() + " " + EscapedText(who) + ": " + EscapedText(text) + "\n");
}

void HeadlessRunner::ReportPort(const PortLogger& logger, const std::string& text, intptr_t code) {
#ifdef HAVE_LIBSYSTEMD
    if (m_toJournal && JournalReachable()) {
        // PORT is the name people know a port by (ttyUSB0); PORT_ID the one
        // it is stored under, a stable identity for an adapter.
        const size_t index = IndexOf(logger);
        const DiscoveredPort* port = index < m_roster.Size() ? &m_roster.Port(index) : nullptr;
        const std::string& known =
            port && !port->kernelName.empty() ? port->kernelName : logger.PortName();
        const bool trouble = code == kPortFileError || code == kPortOpenError ||
                             code == kPortFailed || code == kPortWriteError;
        if (sd_journal_send("MESSAGE=%s: %s", logger.PortName().c_str(), text.c_str(),
                            "PRIORITY=%d", trouble ? 4 : 6, "PORT=%s", known.c_str(), "PORT_ID=%s",
                            logger.PortName().c_str(), "STATUS_CODE=%d", static_cast<int>(code),
                            "FILE=%s", logger.OutputFileName().c_str(), "SYSLOG_IDENTIFIER=%s",
                            kProgramName, nullptr) >= 0)
            return;
    }
#endif
    (void)code;
    WritePlain(logger.PortName(), text);
}

size_t HeadlessRunner::IndexOf(const PortLogger& logger) const {
    size_t i = 0;
    while (i < m_loggers.size() && m_loggers[i].get() != &logger) ++i;
    return i;
}

std::string HeadlessRunner::StatusDocument() const {
    nlohmann::ordered_json ports = nlohmann::ordered_json::array();
    for (size_t i = 0; i < m_loggers.size(); ++i) {
        nlohmann::ordered_json p = PortJson(m_roster.Port(i), *m_loggers[i]);
        p["live"] = LiveJson(*m_loggers[i]);
        ports.push_back(std::move(p));
    }
    const nlohmann::ordered_json doc = {{"running", true},
                                        {"program", kProgramName},
                                        {"pid", static_cast<int64_t>(::getpid())},
                                        {"store", UserStorePath()},
                                        {"storeReadable", !m_storeTrouble},
                                        {"ports", std::move(ports)}};
    return JsonText(doc, -1);
}

std::string HeadlessRunner::ServiceStatus() const {
    std::vector<ServicePort> ports;
    for (size_t i = 0; i < m_loggers.size(); ++i) {
        const PortLogger& logger = *m_loggers[i];
        const DiscoveredPort& port = m_roster.Port(i);
        ServicePort p{port.kernelName.empty() ? port.name : port.kernelName};
        // A port stored as logging whose device is not there yet waits too,
        // though its channel has never opened.
        const bool waiting = logger.IsWaitingForPort() || logger.StatusText() == kStatusWaiting;
        if (!logger.LoggingWanted())
            p.state = ServicePortState::Off;
        else if (waiting)
            p.state = ServicePortState::Waiting;
        else if (logger.IsOpen())
            p.state = ServicePortState::Logging;
        else
            p.state = ServicePortState::Failing;
        ports.push_back(std::move(p));
    }
    return ServiceStatusText(ports);
}

bool StandardErrorIsJournal() {
    // systemd names the stream it gave us; a descriptor redirected since is not it.
    const std::string stream = EnvironmentValue("JOURNAL_STREAM");
    if (stream.empty()) return false;
    struct stat st {};
    if (::fstat(2, &st) != 0) return false;
    unsigned long long dev = 0, ino = 0;
    if (std::sscanf(stream.c_str(), "%llu:%llu", &dev, &ino) != 2) return false;
    return static_cast<unsigned long long>(st.st_dev) == dev &&
           static_cast<unsigned long long>(st.st_ino) == ino;
}

}  // namespace tarnwell
