#include "mqtt_collector.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <set>
#include <type_traits>

#include "shown_text.h"
#include "system_text.h"
#include "topic_names.h"

namespace tarnwell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<uint64_t> ParseCount(const std::string& text) {
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// A log that could not be opened is tried again this often (and at its next message).
constexpr auto kRetryOpen = 5s;
// A level is a file name, with ".log.times.new" and the like after it.
constexpr size_t kLongestLevel = 200;
// Ports left out are named up to this many, then counted.
constexpr size_t kNamedRefusals = 10;
// How long Run waits for the broker to take the offline status.
constexpr auto kFarewellWait = 2s;
constexpr const char* kOfflineStatus = "{\"online\":false}";

// Each open log takes its file and its index, and the disk syncer a
// duplicate of each; the process keeps some for itself (standard streams,
// the broker's socket and the library's wake pipe, the signalfd, a part
// being filled, a log read back to compare).
size_t OpenLimitForDescriptors() {
    constexpr rlim_t kReserve = 24, kPerLog = 4;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
    if (limit.rlim_cur < kReserve + 2 * kPerLog) return 2;
    return static_cast<size_t>(std::min<rlim_t>((limit.rlim_cur - kReserve) / kPerLog, 4096));
}

// "[[from,to],...]", the first `most` of them.
std::string JsonRanges(const ByteRanges& ranges, size_t most) {
    std::string out = "[";
    size_t n = 0;
    for (const ByteRange& r : ranges.Ranges()) {
        if (n++ == most) break;
        out += (n > 1 ? ",[" : "[") + std::to_string(r.from) + "," + std::to_string(r.to) + "]";
    }
    return out + "]";
}

std::string JsonTime(UtcMicros t) {
    return t ? JsonQuoted(FormatUtc(t)) : "null";
}

// Called on the network thread: it copies the message and hands it on.
void OnMessageCallback(mosquitto*, void* self, const mosquitto_message* message,
                       const mosquitto_property* props) {
    MqttCollector::Properties properties;
    char* name = nullptr;
    char* value = nullptr;
    for (const mosquitto_property* p = mosquitto_property_read_string_pair(
             props, MQTT_PROP_USER_PROPERTY, &name, &value, false);
         p;
         p = mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value, true)) {
        properties[name] = value;
        std::free(name);
        std::free(value);
        name = value = nullptr;
    }
    std::string payload(static_cast<const char*>(message->payload),
                        static_cast<size_t>(message->payloadlen));
    static_cast<MqttCollector*>(self)->OnMessage(message->topic, std::move(payload),
                                                 std::move(properties));
}

}  // namespace

std::string DefaultCollectFolder(const MqttConfig& config, const std::string& logFolder) {
    if (!config.into.empty()) return config.into;
    return (std::filesystem::path(logFolder) / "Fleet").string();
}

MqttCollector::MqttCollector(MqttConfig config, std::string folder, Reporter report,
                             size_t queueLimit)
    : m_config(std::move(config)),
      m_folder(std::move(folder)),
      m_report(std::move(report)),
      m_queueLimit(queueLimit),
      m_clientId(m_config.clientId.empty() ? "tarnwell-collector-" + SystemHostName()
                                           : m_config.clientId),
      m_statusPrefix(m_config.prefix + "/.collector/" + EscapeTopicLevel(m_clientId)),
      m_openLimit(OpenLimitForDescriptors()) {
    // Run waits for the stop signals through a signalfd, which sees only a
    // signal that no thread takes: the writer is made with every signal
    // blocked, and never unblocks one.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    m_writer = std::thread([this] { WriterMain(); });
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

MqttCollector::~MqttCollector() {
    // Run ends the network itself; this is for a Run left by an exception.
    if (m_client) {
        // A network thread waiting for room would keep loop_stop waiting.
        SetStopping(true);
        int rc = mosquitto_disconnect_v5(m_client.get(), MQTT_RC_NORMAL_DISCONNECTION, nullptr);
        if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN)
            Report("cannot disconnect from the broker: " + ResultText(rc));
        rc = mosquitto_loop_stop(m_client.get(), false);
        if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_INVAL)  // INVAL: no thread was started
            Report("cannot stop the network thread: " + ResultText(rc));
        {
            std::lock_guard lock(m_clientMutex);
            m_publishClient = nullptr;
        }
        m_client.reset();
    }
    {
        std::lock_guard lock(m_queueMutex);
        m_quit = true;
    }
    m_work.notify_one();
    m_writer.join();
}

void MqttCollector::Report(const std::string& text) {
    std::lock_guard lock(m_reportMutex);
    m_report(text);
}

void MqttCollector::ReportOnce(const std::string& text) {
    std::lock_guard lock(m_reportMutex);
    if (text == m_lastReport) return;
    m_lastReport = text;
    m_report(text);
}

// libmosquitto (2.0, lib/handle_publish.c) queues a QoS 1 message's PUBACK
// before it calls the message callback, and its network thread, the caller
// here, writes queued packets out only after the callback returns. So a
// message that reached this point is acknowledged whatever happens to it:
// it is kept, even past the bound while the network stops, and a collector
// killed outright loses what its queue held (the next start sees the gap
// by the offsets). Waiting here for room keeps the thread from reading, and
// so from acknowledging, any later message: the broker holds those, with at
// most its in-flight window of unacknowledged ones in the socket. A wait
// longer than the keep-alive's grace costs the connection; the session
// keeps the messages, and the ones delivered again are repeats, which the
// offsets drop.
void MqttCollector::OnMessage(std::string topic, std::string payload, Properties properties) {
    Push(Message{std::move(topic), std::move(payload), std::move(properties)}, true);
}

void MqttCollector::Push(Item item, bool waitForRoom) {
    const auto* message = std::get_if<Message>(&item);
    const size_t bytes = message ? message->topic.size() + message->payload.size() : 0;
    std::unique_lock lock(m_queueMutex);
    if (waitForRoom) {
        ++m_waitingForRoom;
        m_room.wait(lock, [&] {
            return m_stopping || m_queuedBytes == 0 || m_queuedBytes + bytes <= m_queueLimit;
        });
        --m_waitingForRoom;
    }
    m_queuedBytes += bytes;
    if (message) ++m_queuedMessages;
    m_queue.push_back(std::move(item));
    lock.unlock();
    m_work.notify_one();
}

void MqttCollector::Drain() {
    std::unique_lock lock(m_queueMutex);
    m_room.wait(lock, [&] { return m_queue.empty() && !m_writing; });
}

MqttCollector::Backlog MqttCollector::Queued() const {
    std::lock_guard lock(m_queueMutex);
    return {m_queuedMessages, m_queuedBytes, m_waitingForRoom > 0};
}

void MqttCollector::SetStopping(bool stopping) {
    {
        std::lock_guard lock(m_queueMutex);
        m_stopping = stopping;
    }
    m_room.notify_all();
}

void MqttCollector::FinishWriting() {
    Push(CloseAll{}, false);
    Drain();
}

void MqttCollector::WriterMain() {
    AdoptKnownGaps();
    for (;;) {
        std::optional<Item> item;
        {
            const auto due = NextDeadline();
            std::unique_lock lock(m_queueMutex);
            const auto ready = [&] { return !m_queue.empty() || m_quit; };
            if (due)
                m_work.wait_until(lock, *due, ready);
            else
                m_work.wait(lock, ready);
            if (m_queue.empty() && m_quit) break;
            if (!m_queue.empty()) {
                item = std::move(m_queue.front());
                m_queue.pop_front();
                m_writing = true;
            }
        }
        if (item) {
            auto* message = std::get_if<Message>(&*item);
            const size_t bytes = message ? message->topic.size() + message->payload.size() : 0;
            std::visit(
                [&](auto& i) {
                    using Kind = std::decay_t<decltype(i)>;
                    if constexpr (std::is_same_v<Kind, Message>) {
                        Handle(i);
                    } else if constexpr (std::is_same_v<Kind, Notice>) {
                        ReportOnce(i.text);
                    } else if constexpr (std::is_same_v<Kind, CloseAll>) {
                        CloseTargets();
                    } else if constexpr (std::is_same_v<Kind, Connected>) {
                        // Requests made before may be lost with the broker's
                        // state; a retained status may be too.
                        m_online = true;
                        PublishCollectorStatus(true);
                        for (auto& [key, t] : m_targets) {
                            t->port->AskAgainNow();
                            t->statusChanges = UINT64_MAX;
                        }
                    } else if constexpr (std::is_same_v<Kind, Disconnected>) {
                        m_online = false;
                    } else {
                        const auto now = Clock::now();
                        for (auto& [key, t] : m_targets)
                            if (t->port->Known()) PublishStatus(*t, now);
                        PublishCollectorStatus(false);
                        m_farewell = true;
                    }
                },
                *item);
            {
                std::lock_guard lock(m_queueMutex);
                m_queuedBytes -= bytes;
                if (message) --m_queuedMessages;
                m_writing = false;
            }
            m_room.notify_all();
        }
        // Quiet logs, requests and statuses are seen to between messages
        // too, however busy the queue.
        SeeToDue(Clock::now());
    }
    CloseTargets();
}

// Ports that an earlier run left with gaps: asked for before they send again.
// A folder that changes meanwhile ends the look, it never throws.
void MqttCollector::AdoptKnownGaps() {
    constexpr std::string_view kSuffix = ".log.gaps";
    std::error_code ec;
    for (fs::directory_iterator host(m_folder, ec), end; !ec && host != end; host.increment(ec)) {
        const std::string hostLevel = host->path().filename().string();
        std::error_code inner;
        if (!host->is_directory(inner) || !IsSafeLevel(hostLevel)) continue;
        for (fs::directory_iterator file(host->path(), inner); !inner && file != end;
             file.increment(inner)) {
            const std::string name = file->path().filename().string();
            if (!name.ends_with(kSuffix)) continue;
            const std::string port = name.substr(0, name.size() - kSuffix.size());
            if (!IsSafeLevel(port)) continue;
            if (Target* t = Find(hostLevel, port, true)) t->port->Adopt();
        }
    }
}

std::optional<MqttCollector::Clock::time_point> MqttCollector::NextDeadline() const {
    std::optional<Clock::time_point> next;
    const auto consider = [&](std::optional<Clock::time_point> due) {
        if (due && (!next || *due < *next)) next = due;
    };
    bool statusDue = false;
    for (const auto& [key, t] : m_targets) {
        consider(t->port->IdleDeadline());
        if (t->port->IsOpen()) consider(t->lastUse + kIdleClose);
        consider(t->retryOpen);
        if (m_online) consider(t->port->NextRequest());
        statusDue = statusDue || (t->port->Known() && t->port->Changes() != t->statusChanges);
    }
    if (statusDue && m_online && !m_farewell) consider(m_nextStatus);
    return next;
}

void MqttCollector::SeeToDue(Clock::time_point now) {
    bool statuses = m_online && !m_farewell && now >= m_nextStatus;
    bool published = false;
    for (auto& [key, t] : m_targets) {
        t->port->OnIdle(now);
        if (t->port->IsOpen() && now - t->lastUse >= kIdleClose) {
            t->port->Close();
        }
        if (t->retryOpen && *t->retryOpen <= now) EnsureOpen(*t, now);
        if (t->port->TailDue(now) && EnsureOpen(*t, now)) t->port->OpenTail();
        SendRequests(*t, now);
        if (statuses && t->port->Known() && t->port->Changes() != t->statusChanges) {
            PublishStatus(*t, now);
            published = true;
        }
    }
    if (published) m_nextStatus = now + kStatusPace;
}

MqttCollector::Target* MqttCollector::Find(const std::string& host, const std::string& port,
                                           bool make) {
    const std::string key = host + "/" + port;
    if (auto it = m_targets.find(key); it != m_targets.end()) return it->second.get();
    if (!make) return nullptr;
    const auto ofHost = m_portsOfHost.find(host);
    const size_t hostPorts = ofHost == m_portsOfHost.end() ? 0 : ofHost->second;
    const bool full = m_targets.size() >= m_config.maxPorts;
    if (full || hostPorts >= m_config.maxPortsPerHost) {
        // Each port named once, up to a few.
        if (m_namedRefusals.size() < kNamedRefusals && m_namedRefusals.insert(key).second)
            Report(key + ": left out: " +
                   (full ? "the collector takes " + std::to_string(m_config.maxPorts) +
                               " ports at most (max_ports)"
                         : "its bench has " + std::to_string(hostPorts) +
                               " ports here already (max_ports_per_host)") +
                   (m_namedRefusals.size() == kNamedRefusals
                        ? "; further ports left out are not named"
                        : ""));
        return nullptr;
    }
    auto target = std::make_unique<Target>();
    Target& t = *target;
    t.key = key;
    t.host = host;
    const std::string path = (fs::path(m_folder) / host / (port + ".log")).string();
    CollectedPort::Settings settings;
    settings.rotation = m_config.collectRotation;
    settings.syncMs = m_config.collectSyncMs ? *m_config.collectSyncMs : kSyncOff;
    settings.history = m_config.collectHistory;
    settings.resendWait = std::chrono::seconds(m_config.resendWaitSeconds);
    t.port = std::make_unique<CollectedPort>(key, path, settings,
                                             [this](const std::string& text) { Report(text); });
    t.resendTopic = m_config.prefix + "/" + host + "/" + port + "/resend";
    t.statusTopic = m_statusPrefix + "/" + host + "/" + port;
    ++m_portsOfHost[host];
    m_targets[key] = std::move(target);
    return &t;
}

bool MqttCollector::EnsureOpen(Target& t, Clock::time_point now) {
    t.lastUse = now;
    if (t.port->IsOpen()) return true;
    // Counted here, not kept: a port may close itself (to open its index again).
    const auto open = [&] {
        return std::count_if(m_targets.begin(), m_targets.end(),
                             [](const auto& kt) { return kt.second->port->IsOpen(); });
    };
    if (static_cast<size_t>(open()) >= m_openLimit) CloseLeastRecent(&t);
    std::string why;
    int error = 0;
    bool opened = t.port->Open(why, &error);
    // Descriptors the limit did not foresee: one more log closed, once.
    if (!opened && (error == EMFILE || error == ENFILE) && open() > 0) {
        CloseLeastRecent(&t);
        opened = t.port->Open(why, &error);
    }
    if (!opened) {
        if (!std::exchange(t.openFailed, true))
            Report(t.key + ": cannot write " + t.port->Path() + ": " + why +
                   "; tried again every few seconds, and what comes meanwhile asked for again "
                   "once it opens");
        t.retryOpen = now + kRetryOpen;
        return false;
    }
    t.retryOpen.reset();
    if (std::exchange(t.openFailed, false)) Report(t.key + ": " + t.port->Path() + " opened");
    return true;
}

void MqttCollector::CloseLeastRecent(const Target* keep) {
    Target* oldest = nullptr;
    for (auto& [key, t] : m_targets)
        if (t.get() != keep && t->port->IsOpen() && (!oldest || t->lastUse < oldest->lastUse))
            oldest = t.get();
    if (!oldest) return;
    oldest->port->Close();
}

void MqttCollector::SendRequests(Target& t, Clock::time_point now) {
    if (!m_online) return;
    for (const ByteRange& r : t.port->TakeRequests(now))
        PublishFromWriter(
            t.resendTopic, {}, false,
            {{"from", std::to_string(r.from)}, {"to", std::to_string(r.to)}, {"by", m_clientId}});
}

void MqttCollector::PublishStatus(Target& t, Clock::time_point now) {
    const CollectedPort::Status s = t.port->CurrentStatus();
    const size_t slash = t.key.find('/');
    const std::string json =
        "{\"host\":" + JsonQuoted(UnescapeTopicLevel(t.host)) +
        ",\"port\":" + JsonQuoted(UnescapeTopicLevel(t.key.substr(slash + 1))) +
        ",\"log\":" + JsonQuoted(t.port->Path()) + ",\"begins\":" + std::to_string(s.begins) +
        ",\"offset\":" + std::to_string(s.end) + ",\"whole\":" + std::to_string(s.whole) +
        ",\"missing\":" + JsonRanges(s.missing, 16) +
        ",\"missingBytes\":" + std::to_string(s.missingBytes) +
        ",\"lost\":" + JsonRanges(s.lost, 16) + ",\"lostBytes\":" + std::to_string(s.lostBytes) +
        ",\"repeated\":" + std::to_string(s.repeated) +
        ",\"conflicts\":" + std::to_string(s.conflicts) + ",\"lastRead\":" + JsonTime(s.lastRead) +
        ",\"lastMessage\":" + JsonTime(s.lastMessage) +
        ",\"time\":" + JsonQuoted(FormatUtc(UtcNow())) + "}";
    if (PublishFromWriter(t.statusTopic, json, true, {})) {
        t.statusChanges = t.port->Changes();
        t.statusSent = now;
    }
}

void MqttCollector::PublishCollectorStatus(bool online) {
    const std::string topic = m_statusPrefix + "/status";
    if (online) {
        PublishFromWriter(topic,
                          "{\"online\":true,\"program\":\"tarnwell-datalogger\",\"folder\":" +
                              JsonQuoted(m_folder) +
                              ",\"ports\":" + std::to_string(m_targets.size()) + "}",
                          true, {});
        return;
    }
    // Run waits for the broker's acknowledgement; the network thread may
    // bring it before the message id is known here, so it waits for the lock.
    std::lock_guard lock(m_farewellMutex);
    int mid = -1;
    const bool sent = PublishFromWriter(topic, kOfflineStatus, true, {}, &mid);
    m_farewellMid = sent ? mid : -1;
    m_farewellDone = !sent;
    if (!sent) m_farewellAcked.notify_all();
}

void MqttCollector::OnPublished(int mid) {
    std::lock_guard lock(m_farewellMutex);
    if (mid != m_farewellMid || m_farewellMid < 0) return;
    m_farewellDone = true;
    m_farewellAcked.notify_all();
}

bool MqttCollector::PublishFromWriter(
    const std::string& topic, const std::string& payload, bool retain,
    const std::vector<std::pair<std::string, std::string>>& userProperties, int* mid) {
    std::lock_guard lock(m_clientMutex);
    if (!m_publishClient) return false;
    mosquitto_property* properties = nullptr;
    for (const auto& [name, value] : userProperties)
        if (const int rc = mosquitto_property_add_string_pair(&properties, MQTT_PROP_USER_PROPERTY,
                                                              name.c_str(), value.c_str());
            rc != MOSQ_ERR_SUCCESS) {
            mosquitto_property_free_all(&properties);
            ReportOnce("cannot publish " + topic + ": " + ResultText(rc));
            return false;
        }
    const int rc =
        mosquitto_publish_v5(m_publishClient, mid, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 1, retain, properties);
    mosquitto_property_free_all(&properties);
    // Not connected at this moment: made again at the next connection.
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN)
        ReportOnce("cannot publish " + topic + ": " + ResultText(rc));
    return rc == MOSQ_ERR_SUCCESS;
}

// A bench's port status (retained, also its last will's): how far its broker
// has taken the stream. Only ports collected here are concerned; anything
// else on the topic (this collector's own status among them) is not ours.
void MqttCollector::TakeBenchStatus(const PortTopicLevels& levels, const std::string& json) {
    Target* t = Find(levels.host, levels.port, false);
    if (!t) {
        // A port collected in an earlier run: its last messages may be the
        // ones the broker lost while this collector was away.
        std::error_code ec;
        if (!IsSafeLevel(levels.host) || !IsSafeLevel(levels.port) ||
            levels.host.size() > kLongestLevel || levels.port.size() > kLongestLevel ||
            !fs::is_regular_file(fs::path(m_folder) / levels.host / (levels.port + ".log"), ec))
            return;
        if (!(t = Find(levels.host, levels.port, true))) return;
        t->port->Adopt();
    }
    constexpr std::string_view kKey = "\"published\":";
    const size_t at = json.find(kKey);
    if (at == std::string::npos) return;
    const size_t from = at + kKey.size();
    const size_t to = json.find_first_not_of("0123456789", from);
    const auto offset = ParseCount(json.substr(from, to == std::string::npos ? to : to - from));
    if (offset) t->port->Published(*offset, Clock::now());
}

void MqttCollector::Handle(Message& message) {
    const auto get = [&](const char* name) -> std::string {
        const auto it = message.properties.find(name);
        return it == message.properties.end() ? std::string() : it->second;
    };
    if (const auto status = ParsePortTopic(message.topic, m_config.prefix, "status")) {
        TakeBenchStatus(*status, message.payload);
        return;
    }
    auto levels = ParsePortTopic(message.topic, m_config.prefix, "data");
    const bool gone = !levels && (levels = ParsePortTopic(message.topic, m_config.prefix, "gone"));
    if (!levels || !IsSafeLevel(levels->host) || !IsSafeLevel(levels->port)) {
        ReportOnce(message.topic + ": not a port's topic; left out");
        return;
    }
    if (levels->host.size() > kLongestLevel || levels->port.size() > kLongestLevel) {
        ReportOnce(message.topic + ": a level longer than " + std::to_string(kLongestLevel) +
                   " bytes, too long for a file name; left out");
        return;
    }
    const auto now = Clock::now();
    if (gone) {
        const auto from = ParseCount(get("from")), to = ParseCount(get("to"));
        if (!from || !to || *to <= *from) {
            ReportOnce(message.topic + ": a message without its range; left out");
            return;
        }
        // Only a port asked for can have an answer.
        Target* t = Find(levels->host, levels->port, false);
        if (!t || !EnsureOpen(*t, now)) return;
        t->port->Gone({*from, *to});
        SendRequests(*t, now);
        return;
    }
    const auto offset = ParseCount(get("offset"));
    if (!offset) {
        ReportOnce(message.topic + ": a message without its offset; left out");
        return;
    }
    Target* t = Find(levels->host, levels->port, true);
    if (!t) return;
    if (!EnsureOpen(*t, now)) {
        t->port->Missed({*offset, *offset + message.payload.size()});
        return;
    }
    const UtcMicros arrived = UtcNow();
    const UtcMicros first = ParseUtc(get("first")).value_or(arrived);
    const UtcMicros last = ParseUtc(get("last")).value_or(first);
    t->port->Put(*offset, message.payload, first, last);
    SendRequests(*t, now);
}

void MqttCollector::CloseTargets() {
    for (auto& [key, target] : m_targets) {
        const CollectedPort::Status s = target->port->CurrentStatus();
        if (s.repeated)
            Report(key + ": " + std::to_string(s.repeated) +
                   " bytes that arrived again were dropped");
        if (s.missingBytes)
            Report(key + ": " + std::to_string(s.missingBytes) + " bytes in " +
                   std::to_string(s.missing.Count()) + (s.missing.Count() == 1 ? " gap" : " gaps") +
                   " from " + std::to_string(s.missing.Ranges().front().from) +
                   " have not arrived; asked for again at the next start");
        target->port->Close();
    }
    m_targets.clear();
    m_portsOfHost.clear();
}

void MqttCollector::OnConnect(int reasonCode) {
    if (reasonCode != 0) {
        Push(Notice{"the broker " + BrokerName(m_config) +
                    " refused the connection: " + ReasonText(reasonCode)},
             false);
        return;
    }
    // The session may be new (a broker that lost it): subscribing again is harmless.
    std::string data = m_config.prefix + "/+/+/data", gone = m_config.prefix + "/+/+/gone",
                status = m_config.prefix + "/+/+/status";
    char* filters[] = {data.data(), gone.data(), status.data()};
    const int rc = mosquitto_subscribe_multiple(m_client.get(), nullptr, 3, filters, 1, 0, nullptr);
    if (rc != MOSQ_ERR_SUCCESS)
        Push(Notice{"cannot subscribe to " + data + ": " + ResultText(rc)}, false);
}

void MqttCollector::OnSubscribe(int count, const int* grantedQos) {
    const std::string filter = m_config.prefix + "/+/+/data";
    // A reason code of 0x80 or more in place of the QoS: refused.
    if (count < 1 || grantedQos[0] >= 0x80) {
        Push(Notice{"the broker " + BrokerName(m_config) + " refused the subscription to " +
                    filter + ": " + ReasonText(count < 1 ? 0x80 : grantedQos[0])},
             false);
        return;
    }
    if (count < 2 || grantedQos[1] >= 0x80)
        Push(Notice{"the broker " + BrokerName(m_config) + " refused the subscription to " +
                    m_config.prefix + "/+/+/gone" +
                    ": ranges that benches no longer hold are asked for again and again"},
             false);
    if (count < 3 || grantedQos[2] >= 0x80)
        Push(Notice{"the broker " + BrokerName(m_config) + " refused the subscription to " +
                    m_config.prefix + "/+/+/status" +
                    ": a port's last messages that the broker lost are noticed only when the "
                    "port sends again"},
             false);
    Push(Notice{std::string(m_everSubscribed ? "connected again to " : "collecting ") + filter +
                (m_everSubscribed ? " at " : " from ") + BrokerName(m_config) +
                (m_everSubscribed ? "" : " into " + m_folder)},
         false);
    Push(Connected{}, false);
    m_everSubscribed = true;
}

void MqttCollector::OnDisconnect(int result) {
    Push(Disconnected{}, false);
    if (result != MOSQ_ERR_SUCCESS)
        Push(Notice{"lost the broker " + BrokerName(m_config) + ": " + ResultText(result) +
                    "; the broker keeps the messages meanwhile"},
             false);
}

int MqttCollector::Run() {
    sigset_t stop;
    sigemptyset(&stop);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop, s);
    ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    const int signalFd = ::signalfd(-1, &stop, SFD_CLOEXEC);
    if (signalFd < 0) {
        Report(std::string("cannot wait for signals: ") + ErrorText(errno));
        return 1;
    }
    // A file size limit (ulimit -f) fails a write as a full disk does, instead
    // of ending the process: the bytes are missing and asked for again.
    ::signal(SIGXFSZ, SIG_IGN);
    std::string error;
    m_client = CreateMqttClient(m_config, m_clientId, false, this, error);
    if (!m_client) {
        Report(error);
        ::close(signalFd);
        return 1;
    }
    const std::string statusTopic = m_statusPrefix + "/status";
    if (const int willRc = mosquitto_will_set_v5(m_client.get(), statusTopic.c_str(),
                                                 int(std::strlen(kOfflineStatus)), kOfflineStatus,
                                                 1, true, nullptr);
        willRc != MOSQ_ERR_SUCCESS)
        Report("cannot leave the broker a last will: " + ResultText(willRc));
    {
        std::lock_guard lock(m_clientMutex);
        m_publishClient = m_client.get();
    }
    mosquitto_connect_v5_callback_set(
        m_client.get(), [](mosquitto*, void* self, int rc, int, const mosquitto_property*) {
            static_cast<MqttCollector*>(self)->OnConnect(rc);
        });
    mosquitto_subscribe_v5_callback_set(
        m_client.get(),
        [](mosquitto*, void* self, int, int count, const int* granted, const mosquitto_property*) {
            static_cast<MqttCollector*>(self)->OnSubscribe(count, granted);
        });
    mosquitto_publish_v5_callback_set(
        m_client.get(), [](mosquitto*, void* self, int mid, int, const mosquitto_property*) {
            static_cast<MqttCollector*>(self)->OnPublished(mid);
        });
    mosquitto_disconnect_v5_callback_set(
        m_client.get(), [](mosquitto*, void* self, int rc, const mosquitto_property*) {
            static_cast<MqttCollector*>(self)->OnDisconnect(rc);
        });
    mosquitto_message_v5_callback_set(m_client.get(), OnMessageCallback);
    // The broker keeps the session, its subscription and the messages that
    // arrive meanwhile, for as long as its own settings allow.
    mosquitto_property* connectProps = nullptr;
    int rc =
        mosquitto_property_add_int32(&connectProps, MQTT_PROP_SESSION_EXPIRY_INTERVAL, UINT32_MAX);
    if (rc != MOSQ_ERR_SUCCESS) {
        Report("cannot ask the broker to keep the session: " + ResultText(rc));
        {
            std::lock_guard lock(m_clientMutex);
            m_publishClient = nullptr;
        }
        m_client.reset();
        ::close(signalFd);
        return 1;
    }
    // The first connection is made here; the network thread makes the later ones.
    bool signalled = false;
    while (!signalled) {
        rc = mosquitto_connect_bind_v5(m_client.get(), m_config.host.c_str(), m_config.port,
                                       m_config.keepAlive, nullptr, connectProps);
        if (rc == MOSQ_ERR_SUCCESS) break;
        ReportOnce("cannot reach the broker " + BrokerName(m_config) + ": " + ResultText(rc) +
                   "; trying again");
        pollfd fd{signalFd, POLLIN, 0};
        signalled = ::poll(&fd, 1, 2000) > 0;
    }
    mosquitto_property_free_all(&connectProps);
    const bool connected = rc == MOSQ_ERR_SUCCESS;
    if (connected) {
        rc = mosquitto_loop_start(m_client.get());
        if (rc != MOSQ_ERR_SUCCESS) Report("cannot start the network thread: " + ResultText(rc));
    }
    const bool looping = connected && rc == MOSQ_ERR_SUCCESS;
    const int status = looping || signalled ? 0 : 1;
    if (looping) {
        // The writer thread keeps its own times; this one only waits.
        pollfd fd{signalFd, POLLIN, 0};
        while (::poll(&fd, 1, -1) < 0 && errno == EINTR) {
        }
    }
    signalfd_siginfo info{};
    // Without a network thread nothing waits for a signal: the read would.
    if ((looping || signalled) && ::read(signalFd, &info, sizeof info) == sizeof info)
        Report(std::string("stopping on SIG") + ::sigabbrev_np(info.ssi_signo));
    ::close(signalFd);
    // The last statuses, and the offline one the broker has taken; without
    // that in time the broker sends the will, which says the same.
    bool farewell = false;
    if (looping) {
        Push(Farewell{}, false);
        std::unique_lock lock(m_farewellMutex);
        farewell = m_farewellAcked.wait_for(lock, kFarewellWait, [&] { return m_farewellDone; }) &&
                   m_farewellMid >= 0;
    }
    // What the network thread takes from now on is queued without waiting
    // (it is acknowledged already), so that the thread ends.
    SetStopping(true);
    if (connected) {
        rc = mosquitto_disconnect_v5(
            m_client.get(),
            farewell ? MQTT_RC_NORMAL_DISCONNECTION : MQTT_RC_DISCONNECT_WITH_WILL_MSG, nullptr);
        // Not connected at this moment (the broker away) is no fault.
        if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN)
            Report("cannot disconnect from the broker: " + ResultText(rc));
    }
    if (looping) {
        rc = mosquitto_loop_stop(m_client.get(), false);
        if (rc != MOSQ_ERR_SUCCESS) Report("cannot stop the network thread: " + ResultText(rc));
    }
    {
        std::lock_guard lock(m_clientMutex);
        m_publishClient = nullptr;
    }
    m_client.reset();
    SetStopping(false);
    FinishWriting();
    return status;
}

}  // namespace tarnwell
