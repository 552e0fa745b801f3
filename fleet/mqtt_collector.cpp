#include "mqtt_collector.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "log_follower.h"
#include "system_text.h"
#include "topic_names.h"

namespace tarnwell {
namespace {

std::optional<uint64_t> ParseCount(const std::string& text) {
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

using SteadyClock = std::chrono::steady_clock;

// As a port's log: created when missing, never emptied, one writer at a time.
constexpr unsigned kLogOpenFlags =
    CFile::modeCreate | CFile::modeNoTruncate | CFile::shareDenyWrite | CFile::modeWrite;

std::string StreamStartPath(const std::string& logPath) {
    return logPath + ".stream";
}

int64_t SizeOf(const CFile& file) {
    CFileStatus status;
    return file.GetStatus(status) ? status.m_size : 0;
}

void OnMessageCallback(mosquitto*, void* self, const mosquitto_message* message,
                       const mosquitto_property* props) {
    std::map<std::string, std::string> properties;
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
    static_cast<MqttCollector*>(self)->OnMessage(message->topic, payload, properties);
}

}  // namespace

// The file: "base <N>\nfile <device>:<inode>\n".
std::optional<StreamStart> LoadStreamStart(const std::string& logPath) {
    const int fd = ::open(StreamStartPath(logPath).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    char buffer[128] = {};
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    StreamStart start;
    int used = 0;
    if (n <= 0 ||
        std::sscanf(buffer, "base %lu\nfile %lu:%lu\n%n", &start.base, &start.device, &start.inode,
                    &used) != 3 ||
        used != n)
        return std::nullopt;
    return start;
}

bool SaveStreamStart(const std::string& logPath, const StreamStart& start) {
    const std::string path = StreamStartPath(logPath), temporary = path + ".new";
    const std::string text = "base " + std::to_string(start.base) + "\nfile " +
                             std::to_string(start.device) + ":" + std::to_string(start.inode) +
                             "\n";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    // On the disk before a switch relies on it.
    const bool synced = written && ::fdatasync(fd) == 0;
    const bool ok = ::close(fd) == 0 && synced;
    if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::string DefaultCollectFolder(const MqttConfig& config, const std::string& logFolder) {
    if (!config.into.empty()) return config.into;
    return (std::filesystem::path(logFolder) / "Fleet").string();
}

MqttCollector::MqttCollector(MqttConfig config, std::string folder, Reporter report)
    : m_config(std::move(config)), m_folder(std::move(folder)), m_report(std::move(report)) {}

MqttCollector::~MqttCollector() {
    if (m_client) {
        mosquitto_disconnect_v5(m_client.get(), MQTT_RC_NORMAL_DISCONNECTION, nullptr);
        mosquitto_loop_stop(m_client.get(), false);
        m_client.reset();
    }
    for (auto& [key, target] : m_targets) {
        Sync(*target);
        target->index.Close();
        target->file.Close();
    }
}

void MqttCollector::ReportOnce(const std::string& text) {
    if (text == m_lastReport) return;
    m_lastReport = text;
    m_report(text);
}

void MqttCollector::HandleConnect(int reasonCode) {
    if (reasonCode != 0) {
        ReportOnce("the broker " + BrokerName(m_config) +
                   " refused the connection: " + ReasonText(reasonCode));
        return;
    }
    // The session may be new (a broker that lost it): subscribing again is harmless.
    const std::string filter = m_config.prefix + "/+/+/data";
    mosquitto_subscribe_v5(m_client.get(), nullptr, filter.c_str(), 1, 0, nullptr);
    ReportOnce(std::string(m_everConnected ? "connected again to " : "collecting ") + filter +
               (m_everConnected ? " at " : " from ") + BrokerName(m_config) +
               (m_everConnected ? "" : " into " + m_folder));
    m_everConnected = true;
}

MqttCollector::Target* MqttCollector::Open(const std::string& host, const std::string& port) {
    const std::string key = host + "/" + port;
    if (auto it = m_targets.find(key); it != m_targets.end())
        return it->second->failed ? nullptr : it->second.get();
    auto target = std::make_unique<Target>();
    Target& t = *target;
    m_targets[key] = std::move(target);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(m_folder) / host, ec);
    t.path = (std::filesystem::path(m_folder) / host / (port + ".log")).string();
    CFileException error;
    if (!t.file.Open(t.path, kLogOpenFlags, &error)) {
        m_report(key + ": cannot write " + t.path + ": " + error.ErrorMessage());
        t.failed = true;
        return nullptr;
    }
    const auto live = IdentityOf(t.path);
    if (const auto start = LoadStreamStart(t.path); start && live) {
        t.base = start->base;
        if (live != FileIdentity{start->device, start->inode}) {
            // A switch that a crash cut short: the part that was the live file
            // then holds the bytes between.
            for (const std::string& part : ListParts(t.path))
                if (IdentityOf(part) == FileIdentity{start->device, start->inode})
                    t.base += std::filesystem::file_size(part, ec);
            SaveStreamStart(t.path, {t.base, live->device, live->inode});
        }
    }
    const int64_t liveSize = SizeOf(t.file);
    t.size = t.base + static_cast<uint64_t>(liveSize);
    t.rotation.SetPolicy(m_config.collectRotation);
    t.rotation.Opened(t.path, liveSize);
    t.index.Open(t.path, true);
    m_report(key + ": " + (t.size ? "continuing " : "writing ") + t.path +
             (t.size ? " at " + std::to_string(t.size) : ""));
    return &t;
}

void MqttCollector::Rotate(Target& t, const std::string& key) {
    Sync(t);
    const auto keep = [&] {
        if (const auto live = IdentityOf(t.path))
            SaveStreamStart(t.path, {t.base, live->device, live->inode});
    };
    // Kept first: a crash within the switch leaves what finds the bytes between.
    keep();
    const int64_t liveSize = SizeOf(t.file);
    t.index.Close();
    const std::string why = t.rotation.Switch(t.file, kLogOpenFlags);
    t.index.Open(t.path, !why.empty());
    if (why.empty()) {
        t.base += static_cast<uint64_t>(liveSize);
        keep();
        t.rotateFailing = false;
        return;
    }
    // The bytes go on into the live file; said once, not at every message.
    if (!std::exchange(t.rotateFailing, true)) m_report(key + ": cannot rotate: " + why);
}

void MqttCollector::Sync(Target& t) {
    if (!t.unsyncedSince) return;
    t.unsyncedSince.reset();
    // The log first: on the disk the index never runs ahead of it.
    t.file.Sync();
    t.index.Sync();
}

std::optional<SteadyClock::time_point> MqttCollector::NextSync() const {
    std::optional<SteadyClock::time_point> next;
    if (!m_config.collectSyncMs) return next;
    for (const auto& [key, t] : m_targets)
        if (t->unsyncedSince) {
            const auto due = *t->unsyncedSince + std::chrono::milliseconds(*m_config.collectSyncMs);
            if (!next || due < *next) next = due;
        }
    return next;
}

void MqttCollector::OnMessage(const std::string& topic, const std::string& payload,
                              const std::map<std::string, std::string>& properties) {
    const auto levels = ParsePortTopic(topic, m_config.prefix, "data");
    std::lock_guard lock(m_mutex);
    if (!levels || !IsSafeLevel(levels->host) || !IsSafeLevel(levels->port)) {
        ReportOnce(topic + ": not a port's topic; left out");
        return;
    }
    const auto get = [&](const char* name) -> std::string {
        const auto it = properties.find(name);
        return it == properties.end() ? std::string() : it->second;
    };
    const auto offset = ParseCount(get("offset"));
    if (!offset) {
        ReportOnce(topic + ": a message without its offset; left out");
        return;
    }
    const UtcMicros now = UtcNow();
    const UtcMicros first = ParseUtc(get("first")).value_or(now);
    const UtcMicros last = ParseUtc(get("last")).value_or(first);
    Target* target = Open(levels->host, levels->port);
    if (!target) return;
    Append(*target, levels->host + "/" + levels->port, *offset, payload, first, last);
}

void MqttCollector::Append(Target& t, const std::string& key, uint64_t offset,
                           std::string_view bytes, UtcMicros first, UtcMicros last) {
    if (offset > t.size) {
        if (t.aside.count(offset) == 0 && t.asideBytes + bytes.size() <= kAsideLimit) {
            t.aside[offset] = {std::string(bytes), first, last};
            t.asideBytes += bytes.size();
        }
        if (!t.gapReported) {
            t.gapReported = true;
            m_report(key + ": bytes " + std::to_string(t.size) + " to " + std::to_string(offset) +
                     " have not arrived; later messages wait for them");
        }
        return;
    }
    // A repeat, whole or in part: only what lies past the end is new.
    const uint64_t skip = t.size - offset;
    t.repeated += std::min<uint64_t>(skip, bytes.size());
    if (skip < bytes.size()) {
        const std::string_view fresh = bytes.substr(static_cast<size_t>(skip));
        const auto count = static_cast<uint32_t>(fresh.size());
        const SystemTime now = t.rotation.Now();
        if (t.rotation.Due(SizeOf(t.file), count, now)) Rotate(t, key);
        const int64_t sizeBefore = SizeOf(t.file);
        try {
            t.file.Write(fresh.data(), count);
        } catch (const CFileException& e) {
            m_report(key + ": cannot write " + t.path + ": " + e.ErrorMessage());
            t.failed = true;
            return;
        }
        t.rotation.Wrote(sizeBefore, now);
        t.index.Data(static_cast<uint64_t>(sizeBefore), fresh.size(), first, last);
        t.size += fresh.size();
        if (m_config.collectSyncMs) {
            if (!t.unsyncedSince) t.unsyncedSince = SteadyClock::now();
            if (*m_config.collectSyncMs == 0) Sync(t);
        }
    }
    // What waited aside and now fits.
    while (!t.aside.empty() && t.aside.begin()->first <= t.size) {
        auto node = t.aside.extract(t.aside.begin());
        t.asideBytes -= node.mapped().bytes.size();
        Append(t, key, node.key(), node.mapped().bytes, node.mapped().first, node.mapped().last);
        if (t.failed) return;
    }
    if (t.gapReported && t.aside.empty()) {
        t.gapReported = false;
        m_report(key + ": the missing bytes arrived; the log is whole again");
    }
}

int MqttCollector::Run() {
    sigset_t stop;
    sigemptyset(&stop);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop, s);
    ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    const int signalFd = ::signalfd(-1, &stop, SFD_CLOEXEC);
    if (signalFd < 0) {
        m_report(std::string("cannot wait for signals: ") + ErrorText(errno));
        return 1;
    }
    std::string error;
    const std::string id =
        m_config.clientId.empty() ? "tarnwell-collector-" + SystemHostName() : m_config.clientId;
    m_client = CreateMqttClient(m_config, id, false, this, error);
    if (!m_client) {
        m_report(error);
        ::close(signalFd);
        return 1;
    }
    mosquitto_connect_v5_callback_set(
        m_client.get(), [](mosquitto*, void* self, int rc, int, const mosquitto_property*) {
            auto* c = static_cast<MqttCollector*>(self);
            std::lock_guard lock(c->m_mutex);
            c->HandleConnect(rc);
        });
    mosquitto_disconnect_v5_callback_set(
        m_client.get(), [](mosquitto*, void* self, int rc, const mosquitto_property*) {
            auto* c = static_cast<MqttCollector*>(self);
            std::lock_guard lock(c->m_mutex);
            if (rc != 0)
                c->ReportOnce("lost the broker " + BrokerName(c->m_config) + ": " + ResultText(rc) +
                              "; the broker keeps the messages meanwhile");
        });
    mosquitto_message_v5_callback_set(m_client.get(), OnMessageCallback);
    // The broker keeps the session, its subscription and the messages that
    // arrive meanwhile, for as long as its own settings allow.
    mosquitto_property* connectProps = nullptr;
    mosquitto_property_add_int32(&connectProps, MQTT_PROP_SESSION_EXPIRY_INTERVAL, UINT32_MAX);
    // The first connection is made here; the network thread makes the later ones.
    int rc = MOSQ_ERR_UNKNOWN;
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
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_loop_start(m_client.get());
        if (rc != MOSQ_ERR_SUCCESS) m_report("cannot start the network thread: " + ResultText(rc));
    }
    const int status = rc == MOSQ_ERR_SUCCESS || signalled ? 0 : 1;
    if (rc == MOSQ_ERR_SUCCESS) {
        auto flushed = SteadyClock::now();
        for (;;) {
            int timeout = 1000;
            if (const auto due = [&] {
                    std::lock_guard lock(m_mutex);
                    return NextSync();
                }()) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(*due - SteadyClock::now());
                timeout = int(std::clamp<int64_t>(left.count(), 0, 1000));
            }
            pollfd fd{signalFd, POLLIN, 0};
            if (::poll(&fd, 1, timeout) > 0) break;
            std::lock_guard lock(m_mutex);
            const auto now = SteadyClock::now();
            for (auto& [key, target] : m_targets)
                if (target->unsyncedSince &&
                    now >=
                        *target->unsyncedSince + std::chrono::milliseconds(*m_config.collectSyncMs))
                    Sync(*target);
            // Quiet lines get their last index record written within a second.
            if (now - flushed >= std::chrono::seconds(1)) {
                flushed = now;
                for (auto& [key, target] : m_targets) target->index.Flush();
            }
        }
    }
    signalfd_siginfo info{};
    if (::read(signalFd, &info, sizeof info) == sizeof info)
        m_report(std::string("stopping on SIG") + ::sigabbrev_np(info.ssi_signo));
    ::close(signalFd);
    mosquitto_disconnect_v5(m_client.get(), MQTT_RC_NORMAL_DISCONNECTION, nullptr);
    mosquitto_loop_stop(m_client.get(), false);
    m_client.reset();
    std::lock_guard lock(m_mutex);
    for (auto& [key, target] : m_targets) {
        if (target->repeated)
            m_report(key + ": " + std::to_string(target->repeated) +
                     " bytes that arrived again were dropped");
        if (!target->aside.empty())
            m_report(key + ": " + std::to_string(target->aside.size()) +
                     " messages after a gap at " + std::to_string(target->size) +
                     " were not written");
        Sync(*target);
        target->index.Close();
        target->file.Close();
    }
    return status;
}

}  // namespace tarnwell
