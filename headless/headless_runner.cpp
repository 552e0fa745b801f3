#include "headless_runner.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "command_line.h"
#include "open_failure.h"
#include "program_folders.h"
#include "store_paths.h"

namespace tarnwell {
namespace {

using Clock = std::chrono::steady_clock;

// A read ends 300 ms after it was issued: a port whose count has not moved for
// longer than that has handed over everything that was queued.
constexpr auto kQuietForDrain = std::chrono::milliseconds(400);
constexpr auto kDrainLimit = std::chrono::seconds(2);

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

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
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm local{};
    ::localtime_r(&t, &local);
    char text[40];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(text + n, sizeof text - n, ".%03d", static_cast<int>(ms));
    return text;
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
        Report(kProgramName, std::string("cannot wait for signals: ") + std::strerror(errno));
        return kExitFailure;
    }
    // Status lines to a reader that has gone must not end the logging.
    ::signal(SIGPIPE, SIG_IGN);

    BuildPortList();
    while (WaitForInput(-1)) {
    }
    StopAll();
    return kExitOk;
}

void HeadlessRunner::BuildPortList() {
    // Watching starts first, so a port that appears during discovery is seen.
    m_portWatcher = std::make_unique<PortWatcher>(m_config.roots);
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
    m_loggers.push_back(
        std::make_unique<PortLogger>(port.name, false, *this, static_cast<int32_t>(index)));
    PortLogger& logger = *m_loggers.back();
    // A start reports itself; an awaited port and a port that only appeared do not.
    if (ListPort(logger, port, m_config.roots, m_config.logFolder, appeared) ==
        PortRowState::Waiting)
        Report(port.name, logger.StatusText());
    else if (appeared && !logger.LoggingWanted())
        Report(port.name, "appeared; not set to log");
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
    pollfd fds[3] = {{m_signalFd, POLLIN, 0},
                     {m_wakeFd, POLLIN, 0},
                     {m_portWatcher ? m_portWatcher->Fd() : -1, POLLIN, 0}};
    int rc;
    do {
        rc = ::poll(fds, 3, timeoutMs);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        // Cannot happen with valid descriptors; stop cleanly rather than spin.
        Report(kProgramName, std::string("cannot wait for signals: ") + std::strerror(errno));
        return false;
    }
    if (fds[1].revents & POLLIN) {
        uint64_t count;
        [[maybe_unused]] ssize_t n = ::read(m_wakeFd, &count, sizeof count);
        DispatchMessages();
    }
    if (fds[2].revents & POLLIN) OnPortsChanged();
    if (fds[0].revents & POLLIN) {
        signalfd_siginfo info{};
        if (::read(m_signalFd, &info, sizeof info) == sizeof info) {
            Report(kProgramName, std::string("stopping on SIG") + ::sigabbrev_np(info.ssi_signo));
            return false;
        }
    }
    return true;
}

void HeadlessRunner::StopAll() {
    m_stopping = true;
    const auto counts = [this] {
        std::vector<int64_t> c;
        for (const auto& l : m_loggers) c.push_back(l->BytesReceived());
        return c;
    };
    bool anyOpen = false;
    for (const auto& l : m_loggers) anyOpen = anyOpen || l->IsOpen();
    // Bytes that arrived before the signal may still wait in a driver's queue:
    // give the ports until their counts stand still, so those bytes reach the
    // files. A second signal cuts this short.
    const auto limit = Clock::now() + kDrainLimit;
    auto last = counts();
    auto quietSince = Clock::now();
    while (anyOpen && Clock::now() < limit && Clock::now() - quietSince < kQuietForDrain) {
        if (!WaitForInput(50)) break;
        if (auto now = counts(); now != last) {
            last = std::move(now);
            quietSince = Clock::now();
        }
    }
    DispatchMessages();
    for (auto& logger : m_loggers) {
        if (!logger->IsOpen() && !logger->HasWorker() && !logger->IsWaitingForPort()) continue;
        logger->Stop();
        Report(logger->PortName(), logger->StatusText());
    }
    DispatchMessages();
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
    Report(logger.PortName(), code == kPortOpenError || code == kPortFileError
                                  ? StatusWithReason(line, logger)
                                  : line);
}

void HeadlessRunner::Report(const std::string& who, const std::string& text) {
    WriteAllTo(m_config.statusFd, StatusTime() + " " + who + ": " + text + "\n");
}

}  // namespace tarnwell
