#include "mqtt_publisher.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <utility>

#include "port_logger.h"
#include "port_owner.h"
#include "shown_text.h"
#include "system_text.h"
#include "topic_names.h"

namespace tarnwell {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Between two reads of the logs: the loggers write every few hundred
// milliseconds at serial rates, and each write would otherwise wake us.
constexpr auto kReadPace = 500ms;
// With nothing to wait for, the thread still wakes this often: the saves,
// the statuses and the look at every log that a missed event would hide.
constexpr int kIdleMs = 1000;
// Each save is a write that the file system journals; an offset older than
// the truth costs only repeats after a crash, which a subscriber drops.
constexpr auto kSavePace = 5s;
// A port's counters in its status are at most this old while they change.
constexpr auto kStatusPace = 5s;
// Every log is looked at this often, events or not.
constexpr auto kSweepPace = 2s;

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

std::map<std::string, std::string> UserProperties(const mosquitto_property* props) {
    std::map<std::string, std::string> out;
    char* name = nullptr;
    char* value = nullptr;
    for (const mosquitto_property* p = mosquitto_property_read_string_pair(
             props, MQTT_PROP_USER_PROPERTY, &name, &value, false);
         p;
         p = mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value, true)) {
        out[name] = value;
        std::free(name);
        std::free(value);
        name = value = nullptr;
    }
    return out;
}

std::optional<uint64_t> Decimal(const std::string& text) {
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// A set of ranges [from, to), merged: from -> to.
void AddRange(std::map<uint64_t, uint64_t>& ranges, uint64_t from, uint64_t to) {
    auto it = ranges.upper_bound(from);
    if (it != ranges.begin() && std::prev(it)->second >= from) {
        --it;
        from = it->first;
        to = std::max(to, it->second);
        it = ranges.erase(it);
    }
    while (it != ranges.end() && it->first <= to) {
        to = std::max(to, it->second);
        it = ranges.erase(it);
    }
    ranges[from] = to;
}

void EraseRange(std::map<uint64_t, uint64_t>& ranges, uint64_t from, uint64_t to) {
    auto it = ranges.upper_bound(from);
    if (it != ranges.begin()) --it;
    while (it != ranges.end() && it->first < to) {
        const uint64_t a = it->first, b = it->second;
        if (b <= from) {
            ++it;
            continue;
        }
        it = ranges.erase(it);
        if (a < from) ranges[a] = from;
        if (b > to) {
            ranges[to] = b;
            break;
        }
    }
}

std::string Range(uint64_t from, uint64_t to) {
    return "bytes " + std::to_string(from) + " to " + std::to_string(to);
}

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

// Beside the acknowledged offsets: where each port's stream lies.
std::string StreamMapFolder() {
    const std::string folder = AckedOffsetFolder();
    return folder.empty() ? folder : folder + "-files";
}

}  // namespace

PortSnapshot SnapshotOf(const PortLogger& logger, int64_t code) {
    PortSnapshot s;
    s.port = logger.PortName();
    s.log = logger.OutputFilePath();
    // After the name: a switch gives the new file's start before its name.
    s.runStart = logger.RunStart();
    s.status = logger.StatusText();
    s.code = code;
    s.logging = logger.LoggingWanted() != 0;
    s.bytesReceived = logger.BytesReceived();
    s.bytesInFile = logger.BytesInFile();
    s.settings = SettingsText(logger.Settings());
    // A logger that no longer runs has its last counters above: its owner
    // may end it once the publisher has this snapshot (a window's quit).
    if (logger.IsOpen() || logger.HasWorker())
        s.counters = [&logger] {
            return PortCounters{logger.BytesReceived(), logger.BytesInFile()};
        };
    return s;
}

MqttPublisher::MqttPublisher(MqttConfig config, Reporter report)
    : m_config(std::move(config)), m_report(std::move(report)) {
    m_hostStatusTopic = HostStatusTopic(m_config.prefix, m_config.hostName);
    m_hostLevel = EscapeTopicLevel(m_config.hostName);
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
    const std::string clientId = "tarnwell-publisher-" + m_config.hostName;
    m_client = CreateMqttClient(m_config, clientId, true, this, error);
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
    mosquitto_message_v5_callback_set(
        m_client.get(), [](mosquitto*, void* self, const mosquitto_message* message,
                           const mosquitto_property* props) {
            static_cast<MqttPublisher*>(self)->HandleRequest(message->topic, UserProperties(props));
        });
    mosquitto_subscribe_v5_callback_set(
        m_client.get(),
        [](mosquitto*, void* self, int, int count, const int* granted, const mosquitto_property*) {
            if (count > 0 && granted[0] >= 0x80)
                static_cast<MqttPublisher*>(self)->HandleRequestsRefused(granted[0]);
        });
    const std::string offline = R"({"online":false})";
    mosquitto_will_set_v5(m_client.get(), m_hostStatusTopic.c_str(), int(offline.size()),
                          offline.data(), 1, true, nullptr);
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_watchFd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    m_wills = std::make_unique<PortWills>(m_config, clientId);
    // A broker that cannot be reached now is tried again by the network thread.
    if (!m_network.Start(
            m_client.get(), m_config, [this](const std::string& why) { HandleFailure(why); },
            error)) {
        m_report("publishing off: " + error);
        return false;
    }
    m_report("publishing to " + BrokerName(m_config) + " as " + m_config.prefix + "/" +
             m_hostLevel);
    m_thread = std::thread([this] {
        pthread_setname_np(pthread_self(), "tarnwell-pub");
        Run();
    });
    return true;
}

void MqttPublisher::UpdatePort(const PortSnapshot& snapshot) {
    {
        std::lock_guard lock(m_mutex);
        Port& port = m_ports[snapshot.port];
        if (port.dataTopic.empty()) {
            port.level = EscapeTopicLevel(snapshot.port);
            port.dataTopic = PortTopic(m_config.prefix, m_config.hostName, snapshot.port, "data");
            port.statusTopic =
                PortTopic(m_config.prefix, m_config.hostName, snapshot.port, "status");
            port.goneTopic = PortTopic(m_config.prefix, m_config.hostName, snapshot.port, "gone");
            const std::string folder = AckedOffsetFolder();
            port.state = std::make_unique<AckedOffsetFile>(
                folder.empty() ? std::string() : PortStateFile(folder, snapshot.port));
            const std::string maps = StreamMapFolder();
            port.map = std::make_unique<StreamMap>(
                maps.empty() ? std::string() : PortStateFile(maps, snapshot.port));
            if (m_wills)
                m_wills->Add(snapshot.port, port.statusTopic,
                             "{\"port\":" + JsonQuoted(snapshot.port) +
                                 ",\"status\":\"Publisher gone\",\"logging\":false,"
                                 "\"online\":false}");
        }
        port.snapshot = snapshot;
        port.statusDirty = true;
        FollowLog(port);
    }
    Wake();
}

// The port's stream goes on from the acknowledged offset of the state file,
// in the stretch that held it; a port without one starts at its log's start.
// Another file continues the stream from where the port's run in it began.
void MqttPublisher::FollowLog(Port& port) {
    const std::string& log = port.snapshot.log;
    if (log.empty()) return;
    WatchFolder(log);
    port.more = true;
    if (port.follower) {
        if (log == port.follower->Path()) {
            port.pendingLog.clear();
        } else if (port.snapshot.runStart < 0) {
            // Its bytes begin where the run that opens it begins.
            port.pendingLog = log;
        } else {
            port.follower->MoveTo(log, static_cast<uint64_t>(port.snapshot.runStart));
            port.pendingLog.clear();
        }
        return;
    }
    uint64_t from = 0;
    if (const auto saved = port.state->Load()) {
        StreamPlace place{saved->log, std::nullopt, saved->base, saved->start, {}};
        if (saved->device && saved->inode)
            place.identity = FileIdentity{*saved->device, *saved->inode};
        from = saved->offset;
        port.follower = std::make_unique<LogFollower>(log, from, place, saved->tail);
        port.ackedTail = saved->tail;
    } else {
        port.follower = std::make_unique<LogFollower>(log, from);
    }
    StreamMap* map = port.map.get();
    port.follower->SetPlaceSink([map](const StreamPlace& place) { map->Add(place); });
    if (m_watchFd >= 0 && m_everyWatch) port.follower->WatchNames();
    port.acked = from;
    port.saved = from;
}

void MqttPublisher::WatchFolder(const std::string& log) {
    if (m_watchFd < 0) return;
    std::string folder = std::filesystem::path(log).parent_path().string();
    if (folder.empty()) folder = ".";
    for (const auto& [wd, watched] : m_watched)
        if (watched == folder) return;
    // The folder, not the file: the log and its index may not exist yet. A
    // watch that fails (the per-user limit) leaves the logs to the timer.
    const int wd = ::inotify_add_watch(
        m_watchFd, folder.c_str(),
        IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ONLYDIR);
    if (wd < 0) {
        m_everyWatch = false;
        return;
    }
    m_watched[wd] = folder;
}

// What changed in the folders, from one read of the watch's events (a file
// written without a pause, a trace of our own reads among them, must not
// keep us reading): a log or its index that grew marks its port, a name
// made, renamed or removed tells its folder's followers to look at their
// live names. Under m_mutex.
void MqttPublisher::ApplyFolderEvents(const char* buffer, size_t size) {
    for (size_t at = 0; at + sizeof(inotify_event) <= size;) {
        inotify_event event;
        std::memcpy(&event, buffer + at, sizeof event);
        const char* named = buffer + at + sizeof(inotify_event);
        at += sizeof(inotify_event) + event.len;
        if (at > size) break;
        const bool names = event.mask & (IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE);
        const bool all = event.mask & IN_Q_OVERFLOW;
        const auto folder = m_watched.find(event.wd);
        const std::string_view name = event.len ? std::string_view(named) : "";
        for (auto& [key, port] : m_ports) {
            if (!port.follower) continue;
            if (port.names.path != port.follower->Path()) {
                const std::filesystem::path live(port.follower->Path());
                port.names = {live.string(), live.parent_path().string(), live.filename().string(),
                              TimeIndexPath(live.filename().string())};
                if (port.names.folder.empty()) port.names.folder = ".";
            }
            if (!all && (folder == m_watched.end() || folder->second != port.names.folder))
                continue;
            if (all || names) port.follower->NamesChanged();
            if (all || names || name == port.names.log || name == port.names.index)
                port.more = true;
            if (all || names || name == port.names.index) port.indexChanged = true;
        }
    }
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
    m_network.OnConnack(reasonCode);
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
    // A clean session: the requests are subscribed to at each connection.
    const std::string requests = m_config.prefix + "/" + m_hostLevel + "/+/resend";
    mosquitto_subscribe_v5(m_client.get(), nullptr, requests.c_str(), 1, 0, nullptr);
    const bool again = m_everConnected;
    m_everConnected = true;
    lock.unlock();
    ReportOnce(m_lastConnectReport,
               (again ? "connected again to " : "connected to ") + BrokerName(m_config));
    Wake();
}

void MqttPublisher::HandleDisconnect(int) {
    {
        std::lock_guard lock(m_mutex);
        m_connected = false;
    }
    m_changed.notify_all();
}

// Why an attempt failed or a connection ended, said once while it stays the same.
void MqttPublisher::HandleFailure(const std::string& why) {
    std::unique_lock lock(m_mutex);
    if (m_stopping) return;
    const bool lost = m_everConnected && m_lastConnectReport.find("connected") == 0;
    lock.unlock();
    ReportOnce(m_lastConnectReport, lost ? "lost the broker " + BrokerName(m_config) + ": " + why +
                                               "; publishing resumes when it is back"
                                         : "cannot connect to the broker " + BrokerName(m_config) +
                                               ": " + why + "; trying again, logging goes on");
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
    const Sent sent = std::move(it->second);
    m_midPort.erase(it);
    Port& port = m_ports[sent.port];
    if (reasonCode >= 0x80) {
        // Left unacknowledged: the bytes go out again at the next start.
        const std::string text =
            port.dataTopic + ": the broker refused it: " + ReasonText(reasonCode);
        const bool first = !std::exchange(port.refusedReported, true);
        if (sent.resend) --port.resendInFlight;
        lock.unlock();
        if (first) m_report(text);
        return;
    }
    if (sent.resend) {
        // Outside the live stream's bookkeeping.
        const bool wasFull = port.resendInFlight-- >= kResendWindow;
        lock.unlock();
        if (wasFull) Wake();
        return;
    }
    const bool wasFull = port.inFlight.size() >= kWindow;
    for (InFlight& f : port.inFlight)
        if (f.mid == mid) f.acked = true;
    size_t done = 0;
    while (done < port.inFlight.size() && port.inFlight[done].acked) {
        port.acked = port.inFlight[done].end;
        port.ackedTail = port.inFlight[done].tail;
        ++done;
    }
    port.inFlight.erase(port.inFlight.begin(), port.inFlight.begin() + long(done));
    lock.unlock();
    m_changed.notify_all();
    if (wasFull) Wake();
}

void MqttPublisher::HandleRequestsRefused(int reasonCode) {
    std::string text = "the broker refused to pass on requests for missing bytes (" +
                       m_config.prefix + "/" + m_hostLevel +
                       "/+/resend): " + ReasonText(reasonCode) +
                       "; collectors cannot have them again (the broker's ACL must let this "
                       "login read them)";
    std::lock_guard lock(m_mutex);
    if (std::exchange(m_requestsRefusedReported, true)) return;
    m_report(text);
}

// A collector's request for a range again. Only handed on: the publishing
// thread reads the files.
void MqttPublisher::HandleRequest(const std::string& topic,
                                  const std::map<std::string, std::string>& props) {
    const auto levels = ParsePortTopic(topic, m_config.prefix, "resend");
    if (!levels || levels->host != m_hostLevel) return;
    const auto get = [&props](const char* key) {
        const auto it = props.find(key);
        return it == props.end() ? std::string() : it->second;
    };
    const auto from = Decimal(get("from")), to = Decimal(get("to"));
    std::string by = get("by");
    if (by.empty()) by = "a collector";
    std::string text;
    {
        std::lock_guard lock(m_mutex);
        Port* port = nullptr;
        for (auto& [name, p] : m_ports)
            if (p.level == levels->port) port = &p;
        if (!port) {
            text = by + " asks for bytes of " + UnescapeTopicLevel(levels->port) +
                   ", a port this copy does not publish";
        } else if (!from || !to || *from >= *to) {
            text = port->snapshot.port + ": " + by + " asks for a range that is none (from " +
                   get("from") + " to " + get("to") + ")";
        } else if (port->wanted.size() >= kMaxWanted) {
            text = port->snapshot.port + ": " + by + " asks for " + Range(*from, *to) + " again; " +
                   std::to_string(kMaxWanted) +
                   " ranges wait already, so this one waits for its next request";
        } else {
            AddRange(port->wanted, *from, *to);
            port->wantedBy = by;
            text = port->snapshot.port + ": " + by + " asks for " + Range(*from, *to) + " again";
        }
    }
    m_report(text);
    Wake();
}

PortCounters MqttPublisher::CountersOf(const Port& port) const {
    if (port.snapshot.counters) return port.snapshot.counters();
    return {port.snapshot.bytesReceived, port.snapshot.bytesInFile};
}

bool MqttPublisher::PublishBlock(const std::string& name, Port& port, const LogBlock& block,
                                 bool resend) {
    Properties props;
    props.Add("offset", std::to_string(block.offset));
    props.Add("count", std::to_string(block.bytes.size()));
    props.Add("first", FormatUtc(block.firstTime));
    props.Add("last", FormatUtc(block.readEnd));
    int mid = 0;
    const int rc =
        mosquitto_publish_v5(m_client.get(), &mid, port.dataTopic.c_str(), int(block.bytes.size()),
                             block.bytes.data(), 1, false, props.list);
    if (rc != MOSQ_ERR_SUCCESS) return false;
    m_midPort[mid] = Sent{name, resend};
    if (resend)
        ++port.resendInFlight;
    else
        port.inFlight.push_back({mid, block.offset + block.bytes.size(), false, block.tail});
    return true;
}

void MqttPublisher::PublishGone(Port& port, uint64_t from, uint64_t to) {
    Properties props;
    props.Add("from", std::to_string(from));
    props.Add("to", std::to_string(to));
    mosquitto_publish_v5(m_client.get(), nullptr, port.goneTopic.c_str(), 0, nullptr, 1, false,
                         props.list);
    m_report(port.snapshot.port + ": " + Range(from, to) +
             " are no longer here (a part pruned, or the log emptied since): told " +
             port.wantedBy);
}

void MqttPublisher::PumpLive(const std::string& name, Port& port) {
    LogFollower& follower = *port.follower;
    if (follower.HoldsBack()) {
        // Bytes wait for their index record: more bytes in the log do not
        // help them, the index's next write or the wait's end does.
        if (!port.indexChanged && UtcNow() < *follower.HeldUntil()) return;
    } else if (!port.more) {
        return;
    }
    port.indexChanged = false;
    while (port.inFlight.size() < kWindow) {
        const auto block = follower.Next();
        if (!block) {
            port.more = false;
            break;
        }
        if (!PublishBlock(name, port, *block, false)) {
            // Not taken: read again once the connection is back.
            follower.Rewind(block->offset);
            break;
        }
        // What the log held is read: its next write is an event of its own.
        if (follower.AtSeenEnd() && m_everyWatch && m_watchFd >= 0) {
            port.more = false;
            break;
        }
    }
}

// The ranges asked for again, piece by piece from the stream map: a piece
// still on the disk is read from its file, one that is gone is said to be.
// What lies past the stream's end so far comes with the live stream.
void MqttPublisher::PumpResend(const std::string& name, Port& port) {
    while (port.resendInFlight < kResendWindow && (port.resender || !port.wanted.empty())) {
        if (!port.resender) {
            const auto [from, asked] = *port.wanted.begin();
            const uint64_t to = std::min(asked, port.follower->Position());
            if (from >= to) {
                port.wanted.erase(port.wanted.begin());
                continue;
            }
            const auto pieces = port.map->Locate(from, to);
            if (pieces.empty()) {
                EraseRange(port.wanted, from, to);
                continue;
            }
            const StreamMap::Piece& piece = pieces.front();
            if (piece.gone) {
                PublishGone(port, piece.from, piece.to);
                EraseRange(port.wanted, piece.from, piece.to);
                continue;
            }
            port.resender =
                std::make_unique<LogFollower>(piece.place.path, piece.from, piece.place);
            port.resender->SetSettled();
            port.resendTo = piece.to;
        }
        const uint64_t at = port.resender->Position();
        const auto block = port.resender->Next(
            static_cast<size_t>(std::min<uint64_t>(LogFollower::kMaxBlock, port.resendTo - at)));
        if (!block || block->offset != at) {
            // The file holds less than it did.
            PublishGone(port, at, port.resendTo);
            EraseRange(port.wanted, at, port.resendTo);
            port.resender.reset();
            continue;
        }
        if (!PublishBlock(name, port, *block, true)) return;
        EraseRange(port.wanted, block->offset, block->offset + block->bytes.size());
        if (port.resender->Position() >= port.resendTo) port.resender.reset();
    }
}

bool MqttPublisher::Pump() {
    const size_t before = m_midPort.size();
    const bool sweep = Clock::now() - m_lastSweep >= kSweepPace;
    if (sweep) m_lastSweep = Clock::now();
    for (auto& [name, port] : m_ports) {
        if (!port.follower) continue;
        if (sweep || m_watchFd < 0 || !m_everyWatch) port.more = port.indexChanged = true;
        if (m_connected) {
            if (port.statusDirty ||
                (Clock::now() - port.statusSent >= kStatusPace &&
                 (port.acked != port.ackedInStatus || CountersOf(port) != port.countersInStatus)))
                PublishStatus(port);
            PumpLive(name, port);
            PumpResend(name, port);
        }
        if (port.follower->TakeEmptied())
            m_report(port.snapshot.port + ": the log was emptied; its new bytes follow the old");
    }
    return m_midPort.size() != before;
}

std::string MqttPublisher::StatusJson(const Port& port) const {
    const PortSnapshot& s = port.snapshot;
    const PortCounters counters = CountersOf(port);
    const bool online = !m_stopping;
    return "{\"port\":" + JsonQuoted(s.port) + ",\"status\":" + JsonQuoted(s.status) +
           ",\"code\":" + std::to_string(s.code) +
           ",\"logging\":" + (s.logging && online ? "true" : "false") +
           ",\"online\":" + (online ? "true" : "false") +
           ",\"received\":" + std::to_string(counters.received) +
           ",\"inFile\":" + std::to_string(counters.inFile) +
           ",\"settings\":" + JsonQuoted(s.settings) + ",\"file\":" + JsonQuoted(s.log) +
           ",\"published\":" + std::to_string(port.acked) +
           ",\"time\":" + JsonQuoted(FormatUtc(UtcNow())) + "}";
}

void MqttPublisher::PublishStatus(Port& port) {
    const std::string json = StatusJson(port);
    if (mosquitto_publish_v5(m_client.get(), nullptr, port.statusTopic.c_str(), int(json.size()),
                             json.data(), 1, true, nullptr) == MOSQ_ERR_SUCCESS) {
        port.statusDirty = false;
        port.statusSent = Clock::now();
        port.ackedInStatus = port.acked;
        port.countersInStatus = CountersOf(port);
    }
}

void MqttPublisher::SaveOffsets(bool all) {
    if (!all && Clock::now() - m_lastSave < kSavePace) return;
    m_lastSave = Clock::now();
    for (auto& [name, port] : m_ports) {
        if (!port.follower || port.acked == port.saved) continue;
        port.follower->ForgetBefore(port.acked);
        const StreamPlace place = port.follower->PlaceOf(port.acked);
        AckedOffset acked{place.path,   port.acked,  place.base,  std::nullopt,
                          std::nullopt, place.start, std::nullopt};
        if (place.identity)
            acked.device = place.identity->device, acked.inode = place.identity->inode;
        // The bytes before the offset, where they lie in the same stretch.
        if (port.acked > place.base) acked.tail = port.ackedTail;
        if (port.state->Save(acked)) port.saved = port.acked;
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
    bool busy = true;
    for (;;) {
        bool stopping;
        {
            std::lock_guard lock(m_mutex);
            stopping = m_stopping;
            if (stopping && (Clock::now() >= m_drainUntil || !m_connected || Drained())) break;
        }
        // Right after a read that sent something only the wake-up (stop, a
        // window that opened) counts; the folders' changes wait for the pace.
        const auto sinceRead = Clock::now() - lastRead;
        const bool paced = busy && sinceRead < kReadPace;
        pollfd fds[2] = {{m_wakeFd, POLLIN, 0}, {paced ? -1 : m_watchFd, POLLIN, 0}};
        const int timeout =
            paced ? int(std::chrono::duration_cast<std::chrono::milliseconds>(kReadPace - sinceRead)
                            .count()) +
                        1
            : stopping ? 50
                       : kIdleMs;
        ::poll(fds, 2, timeout);
        uint64_t count;
        if (fds[0].revents & POLLIN) [[maybe_unused]]
            ssize_t n = ::read(m_wakeFd, &count, 8);
        if (paced && !(fds[0].revents & POLLIN)) continue;
        alignas(inotify_event) char events[8192];
        const ssize_t n = (fds[1].revents & POLLIN) ? ::read(m_watchFd, events, sizeof events) : 0;
        std::lock_guard lock(m_mutex);
        if (n > 0) ApplyFolderEvents(events, size_t(n));
        busy = Pump();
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
    // The last statuses (the ports have stopped, and nothing publishes
    // them), then the host goes offline.
    if (m_connected) {
        for (auto& [name, port] : m_ports) PublishStatus(port);
        const std::string offline = R"({"online":false})";
        m_offlineAcked = false;
        if (mosquitto_publish_v5(m_client.get(), &m_offlineMid, m_hostStatusTopic.c_str(),
                                 int(offline.size()), offline.data(), 1, true,
                                 nullptr) == MOSQ_ERR_SUCCESS)
            m_changed.wait_for(lock, 2s, [this] { return m_offlineAcked || !m_connected; });
    }
    SaveOffsets(true);
    lock.unlock();
    // Their goodbyes first: the broker keeps the statuses just sent.
    if (m_wills) m_wills->Stop();
    mosquitto_disconnect_v5(m_client.get(), MQTT_RC_NORMAL_DISCONNECTION, nullptr);
    m_network.Stop();
    m_client.reset();
    ::close(m_lockFd);
    m_lockFd = -1;
}

}  // namespace tarnwell
