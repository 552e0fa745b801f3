#include "mqtt_publisher.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "acked_offset.h"
#include "port_logger.h"
#include "port_owner.h"
#include "system_text.h"
#include "topic_names.h"

namespace tarnwell {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Between two reads of the logs: the loggers write every few hundred
// milliseconds at serial rates, and each write would otherwise wake us.
constexpr auto kReadPace = 100ms;
// Without inotify, or with nothing to wait for, the logs are read this often.
constexpr int kIdleMs = 1000;
constexpr auto kSavePace = 1s;
constexpr auto kStatusPace = 5s;

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::string SettingsText(const PortSettings& s) {
    static constexpr const char* kStop[] = {"1", "1.5", "2"};
    static constexpr const char* kFlow[] = {"None", "XonXoff", "Hardware"};
    const auto pick = [](auto& table, int32_t i) {
        return i >= 0 && i < int32_t(std::size(table)) ? std::string(table[i]) : "?";
    };
    return std::to_string(s.bitsPerSecond) + "," + std::to_string(5 + s.dataBits) + "," +
           std::string(1, s.parity >= 0 && s.parity < 5 ? "NOEMS"[s.parity] : '?') + "," +
           pick(kStop, s.stopBits) + "," + pick(kFlow, s.flowControl);
}

struct Properties {
    mosquitto_property* list = nullptr;
    ~Properties() { mosquitto_property_free_all(&list); }
    void Add(const char* name, const std::string& value) {
        mosquitto_property_add_string_pair(&list, MQTT_PROP_USER_PROPERTY, name, value.c_str());
    }
};

// The lock's descriptor, or -1 with `holder` the process that has it ("" when
// the file cannot be had at all, with `error`). The kernel drops the lock
// when its holder ends, however it ends.
int TakePublisherLock(const std::string& path, std::string& holder, std::string& error) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = "cannot create " + path + ": " + ErrorText(errno);
        return -1;
    }
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int why = errno;
        char pid[32] = {};
        const ssize_t n = ::pread(fd, pid, sizeof pid - 1, 0);
        ::close(fd);
        if (why != EWOULDBLOCK) {
            error = "cannot lock " + path + ": " + ErrorText(why);
            return -1;
        }
        holder.assign(pid, n > 0 ? size_t(n) : 0);
        while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' '))
            holder.pop_back();
        if (holder.empty()) holder = "?";
        return -1;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) [[maybe_unused]]
        ssize_t n = ::pwrite(fd, pid.data(), pid.size(), 0);
    return fd;
}

}  // namespace

PortSnapshot SnapshotOf(const PortLogger& logger, int64_t code) {
    PortSnapshot s;
    s.port = logger.PortName();
    s.log = logger.OutputFileName();
    s.status = logger.StatusText();
    s.code = code;
    s.logging = logger.LoggingWanted() != 0;
    s.bytesReceived = logger.BytesReceived();
    s.bytesInFile = logger.BytesInFile();
    s.settings = SettingsText(logger.Settings());
    return s;
}

MqttPublisher::MqttPublisher(MqttConfig config, Reporter report)
    : m_config(std::move(config)), m_report(std::move(report)) {
    m_hostStatusTopic = HostStatusTopic(m_config.prefix, m_config.hostName);
}

MqttPublisher::~MqttPublisher() {
    Stop(0ms);
    if (m_lockFd >= 0) ::close(m_lockFd);
    if (m_wakeFd >= 0) ::close(m_wakeFd);
    if (m_watchFd >= 0) ::close(m_watchFd);
}

bool MqttPublisher::Start() {
    std::string error, holder;
    const std::string lockPath = PublisherLockPath(&error);
    m_lockFd = lockPath.empty() ? -1 : TakePublisherLock(lockPath, holder, error);
    if (m_lockFd < 0) {
        m_leftToAnother = !holder.empty();
        m_report(m_leftToAnother
                     ? "publishing left to process " + holder +
                           ", which publishes for this user already (it holds " + lockPath + ")"
                     : "publishing off: " + error);
        return false;
    }
    // One session per host: a restarted copy takes its own place at once.
    m_client =
        CreateMqttClient(m_config, "tarnwell-publisher-" + m_config.hostName, true, this, error);
    if (!m_client) {
        m_report("publishing off: " + error);
        return false;
    }
    mosquitto_connect_v5_callback_set(
        m_client.get(), [](mosquitto*, void* self, int rc, int, const mosquitto_property*) {
            static_cast<MqttPublisher*>(self)->HandleConnect(rc);
        });
    mosquitto_disconnect_v5_callback_set(
        m_client.get(), [](mosquitto*, void* self, int rc, const mosquitto_property*) {
            static_cast<MqttPublisher*>(self)->HandleDisconnect(rc);
        });
    mosquitto_publish_v5_callback_set(
        m_client.get(), [](mosquitto*, void* self, int mid, int rc, const mosquitto_property*) {
            static_cast<MqttPublisher*>(self)->HandlePublished(mid, rc);
        });
    const std::string offline = R"({"online":false})";
    mosquitto_will_set_v5(m_client.get(), m_hostStatusTopic.c_str(), int(offline.size()),
                          offline.data(), 1, true, nullptr);
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_watchFd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    int rc = mosquitto_connect_async(m_client.get(), m_config.host.c_str(), m_config.port,
                                     m_config.keepAlive);
    // A broker that cannot be reached now is tried again by the network thread.
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_ERRNO && rc != MOSQ_ERR_EAI) {
        m_report("publishing off: " + BrokerName(m_config) + ": " + ResultText(rc));
        return false;
    }
    if (rc != MOSQ_ERR_SUCCESS)
        ReportOnce(m_lastConnectReport, "cannot reach the broker " + BrokerName(m_config) + ": " +
                                            ResultText(rc) + "; trying again");
    rc = mosquitto_loop_start(m_client.get());
    if (rc != MOSQ_ERR_SUCCESS) {
        m_report("publishing off: " + ResultText(rc));
        return false;
    }
    m_report("publishing to " + BrokerName(m_config) + " as " + m_config.prefix + "/" +
             EscapeTopicLevel(m_config.hostName));
    m_thread = std::thread([this] { Run(); });
    return true;
}

void MqttPublisher::UpdatePort(const PortSnapshot& snapshot) {
    {
        std::lock_guard lock(m_mutex);
        Port& port = m_ports[snapshot.port];
        if (port.dataTopic.empty()) {
            port.dataTopic = PortTopic(m_config.prefix, m_config.hostName, snapshot.port, "data");
            port.statusTopic =
                PortTopic(m_config.prefix, m_config.hostName, snapshot.port, "status");
            port.stateFile = AckedOffsetFolder() + "/" + EscapeTopicLevel(snapshot.port);
        }
        const bool newLog = port.snapshot.log != snapshot.log;
        port.snapshot = snapshot;
        port.statusDirty = true;
        if (newLog || !port.follower) FollowLog(port);
    }
    Wake();
}

// The port's stream goes on from the acknowledged offset of the state file,
// in the file that held it; a port without one starts at its log's start.
// A later file (another output file) continues the stream where it stands.
void MqttPublisher::FollowLog(Port& port) {
    const std::string& log = port.snapshot.log;
    if (log.empty()) return;
    WatchFolder(log);
    if (port.follower) {
        port.follower->MoveTo(log);
        return;
    }
    uint64_t from = 0;
    if (const auto saved = LoadAckedOffset(port.stateFile)) {
        StreamPlace place{saved->log, std::nullopt, saved->base};
        if (saved->device && saved->inode)
            place.identity = FileIdentity{*saved->device, *saved->inode};
        from = saved->offset;
        port.follower = std::make_unique<LogFollower>(log, from, place);
    } else {
        port.follower = std::make_unique<LogFollower>(log, from);
    }
    port.acked = from;
    port.saved = from;
}

void MqttPublisher::WatchFolder(const std::string& log) {
    if (m_watchFd < 0) return;
    std::string folder = std::filesystem::path(log).parent_path().string();
    if (folder.empty()) folder = ".";
    if (!m_watched.insert(folder).second) return;
    // The folder, not the file: the log and its index may not exist yet. A
    // watch that fails (the per-user limit) leaves that folder to the timer.
    ::inotify_add_watch(m_watchFd, folder.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO);
}

void MqttPublisher::Wake() {
    if (m_wakeFd < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_wakeFd, &one, sizeof one);
}

void MqttPublisher::ReportOnce(std::string& last, const std::string& text) {
    if (last == text) return;
    last = text;
    m_report(text);
}

void MqttPublisher::HandleConnect(int reasonCode) {
    std::unique_lock lock(m_mutex);
    if (reasonCode != 0) {
        m_connected = false;
        const std::string text = "the broker " + BrokerName(m_config) +
                                 " refused the connection: " + ReasonText(reasonCode) +
                                 "; logging goes on, publishing waits";
        lock.unlock();
        ReportOnce(m_lastConnectReport, text);
        return;
    }
    m_connected = true;
    for (auto& [name, port] : m_ports) port.statusDirty = true;
    const std::string online = R"({"online":true,"program":"tarnwell-datalogger"})";
    mosquitto_publish_v5(m_client.get(), nullptr, m_hostStatusTopic.c_str(), int(online.size()),
                         online.data(), 1, true, nullptr);
    const bool again = m_everConnected;
    m_everConnected = true;
    lock.unlock();
    ReportOnce(m_lastConnectReport,
               (again ? "connected again to " : "connected to ") + BrokerName(m_config));
    Wake();
}

void MqttPublisher::HandleDisconnect(int rc) {
    std::unique_lock lock(m_mutex);
    m_connected = false;
    const bool stopping = m_stopping;
    lock.unlock();
    m_changed.notify_all();
    if (rc != 0 && !stopping)
        ReportOnce(m_lastConnectReport, "lost the broker " + BrokerName(m_config) + ": " +
                                            ResultText(rc) +
                                            "; publishing resumes when it is back");
}

void MqttPublisher::HandlePublished(int mid, int reasonCode) {
    std::unique_lock lock(m_mutex);
    if (mid == m_offlineMid) m_offlineAcked = true;
    const auto it = m_midPort.find(mid);
    if (it == m_midPort.end()) {
        lock.unlock();
        m_changed.notify_all();
        return;
    }
    Port& port = m_ports[it->second];
    m_midPort.erase(it);
    if (reasonCode >= 0x80) {
        // Left unacknowledged: the bytes go out again at the next start.
        const std::string text =
            port.dataTopic + ": the broker refused it: " + ReasonText(reasonCode);
        const bool first = !std::exchange(port.refusedReported, true);
        lock.unlock();
        if (first) m_report(text);
        return;
    }
    const bool wasFull = port.inFlight.size() >= kWindow;
    for (InFlight& f : port.inFlight)
        if (f.mid == mid) f.acked = true;
    size_t done = 0;
    while (done < port.inFlight.size() && port.inFlight[done].acked)
        port.acked = port.inFlight[done++].end;
    port.inFlight.erase(port.inFlight.begin(), port.inFlight.begin() + long(done));
    lock.unlock();
    m_changed.notify_all();
    if (wasFull) Wake();
}

bool MqttPublisher::Pump() {
    bool published = false;
    for (auto& [name, port] : m_ports) {
        if (port.follower && port.follower->TakeEmptied())
            m_report(port.snapshot.port + ": the log was emptied; its new bytes follow the old");
        if (!m_connected) continue;
        if (port.statusDirty ||
            (port.acked != port.ackedInStatus && Clock::now() - port.statusSent > kStatusPace))
            PublishStatus(port);
        while (port.follower && port.inFlight.size() < kWindow) {
            const auto block = port.follower->Next();
            if (!block) break;
            Properties props;
            props.Add("offset", std::to_string(block->offset));
            props.Add("count", std::to_string(block->bytes.size()));
            props.Add("first", FormatUtc(block->firstTime));
            props.Add("last", FormatUtc(block->readEnd));
            int mid = 0;
            const int rc = mosquitto_publish_v5(m_client.get(), &mid, port.dataTopic.c_str(),
                                                int(block->bytes.size()), block->bytes.data(), 1,
                                                false, props.list);
            if (rc != MOSQ_ERR_SUCCESS) {
                // Not taken: read again once the connection is back.
                port.follower->Rewind(block->offset);
                break;
            }
            port.inFlight.push_back({mid, block->offset + block->bytes.size(), false});
            m_midPort[mid] = name;
            published = true;
        }
    }
    return published;
}

void MqttPublisher::PublishStatus(Port& port) {
    const PortSnapshot& s = port.snapshot;
    const std::string json =
        "{\"port\":" + JsonString(s.port) + ",\"status\":" + JsonString(s.status) +
        ",\"code\":" + std::to_string(s.code) + ",\"logging\":" + (s.logging ? "true" : "false") +
        ",\"received\":" + std::to_string(s.bytesReceived) +
        ",\"inFile\":" + std::to_string(s.bytesInFile) + ",\"settings\":" + JsonString(s.settings) +
        ",\"file\":" + JsonString(s.log) + ",\"published\":" + std::to_string(port.acked) +
        ",\"time\":" + JsonString(FormatUtc(UtcNow())) + "}";
    if (mosquitto_publish_v5(m_client.get(), nullptr, port.statusTopic.c_str(), int(json.size()),
                             json.data(), 1, true, nullptr) == MOSQ_ERR_SUCCESS) {
        port.statusDirty = false;
        port.statusSent = Clock::now();
        port.ackedInStatus = port.acked;
    }
}

void MqttPublisher::SaveOffsets(bool all) {
    if (!all && Clock::now() - m_lastSave < kSavePace) return;
    m_lastSave = Clock::now();
    for (auto& [name, port] : m_ports) {
        if (!port.follower || port.acked == port.saved) continue;
        port.follower->ForgetBefore(port.acked);
        const StreamPlace place = port.follower->PlaceOf(port.acked);
        AckedOffset acked{place.path, port.acked, place.base, std::nullopt, std::nullopt};
        if (place.identity)
            acked.device = place.identity->device, acked.inode = place.identity->inode;
        if (SaveAckedOffset(port.stateFile, acked)) port.saved = port.acked;
    }
}

bool MqttPublisher::Drained() {
    for (const auto& [name, port] : m_ports) {
        if (!port.inFlight.empty()) return false;
        if (port.follower && !port.follower->CaughtUp()) return false;
    }
    return true;
}

void MqttPublisher::Run() {
    auto lastRead = Clock::now() - kReadPace;
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping && (Clock::now() >= m_drainUntil || !m_connected || Drained())) break;
        }
        // Right after a read only the wake-up (stop, a window that opened)
        // counts; the folder's changes wait for the pace.
        const auto sinceRead = Clock::now() - lastRead;
        const bool paced = sinceRead < kReadPace;
        pollfd fds[2] = {{m_wakeFd, POLLIN, 0}, {paced ? -1 : m_watchFd, POLLIN, 0}};
        const int timeout =
            paced ? int(std::chrono::duration_cast<std::chrono::milliseconds>(kReadPace - sinceRead)
                            .count()) +
                        1
            : m_stopping ? 50
                         : kIdleMs;
        ::poll(fds, 2, timeout);
        uint64_t count;
        if (fds[0].revents & POLLIN) [[maybe_unused]]
            ssize_t n = ::read(m_wakeFd, &count, 8);
        if (fds[1].revents & POLLIN) {
            char events[4096];
            while (::read(m_watchFd, events, sizeof events) > 0) {
            }
        }
        if (Clock::now() - lastRead < kReadPace && !(fds[0].revents & POLLIN)) continue;
        std::lock_guard lock(m_mutex);
        Pump();
        lastRead = Clock::now();
        SaveOffsets(false);
    }
}

void MqttPublisher::Stop(std::chrono::milliseconds drain) {
    if (!m_client) return;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_drainUntil = Clock::now() + drain;
    }
    Wake();
    if (m_thread.joinable()) m_thread.join();
    std::unique_lock lock(m_mutex);
    // The last statuses (the ports have stopped), then the host goes offline.
    if (m_connected) {
        for (auto& [name, port] : m_ports)
            if (port.statusDirty || port.acked != port.ackedInStatus) PublishStatus(port);
        const std::string offline = R"({"online":false})";
        m_offlineAcked = false;
        if (mosquitto_publish_v5(m_client.get(), &m_offlineMid, m_hostStatusTopic.c_str(),
                                 int(offline.size()), offline.data(), 1, true,
                                 nullptr) == MOSQ_ERR_SUCCESS)
            m_changed.wait_for(lock, 2s, [this] { return m_offlineAcked || !m_connected; });
    }
    SaveOffsets(true);
    lock.unlock();
    mosquitto_disconnect_v5(m_client.get(), MQTT_RC_NORMAL_DISCONNECTION, nullptr);
    mosquitto_loop_stop(m_client.get(), false);
    m_client.reset();
    ::close(m_lockFd);
    m_lockFd = -1;
}

}  // namespace tarnwell
