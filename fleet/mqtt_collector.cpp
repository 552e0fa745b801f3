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
#include <type_traits>

#include "log_follower.h"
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

MqttCollector::MqttCollector(MqttConfig config, std::string folder, Reporter report,
                             size_t queueLimit)
    : m_config(std::move(config)),
      m_folder(std::move(folder)),
      m_report(std::move(report)),
      m_queueLimit(queueLimit) {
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
    using namespace std::chrono_literals;
    auto flushDue = SteadyClock::now() + 1s;
    for (;;) {
        std::optional<Item> item;
        {
            const auto syncDue = NextSync();
            const auto due = syncDue && *syncDue < flushDue ? *syncDue : flushDue;
            std::unique_lock lock(m_queueMutex);
            m_work.wait_until(lock, due, [&] { return !m_queue.empty() || m_quit; });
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
                    } else {
                        CloseTargets();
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
        // Due work is done between messages too, however busy the queue.
        const auto now = SteadyClock::now();
        SyncDue(now);
        // Quiet lines get their last index record written within a second.
        if (now >= flushDue) {
            flushDue = now + 1s;
            for (auto& [key, target] : m_targets) target->index.Flush();
        }
    }
    CloseTargets();
}

void MqttCollector::Handle(Message& message) {
    const auto levels = ParsePortTopic(message.topic, m_config.prefix, "data");
    if (!levels || !IsSafeLevel(levels->host) || !IsSafeLevel(levels->port)) {
        ReportOnce(message.topic + ": not a port's topic; left out");
        return;
    }
    const auto get = [&](const char* name) -> std::string {
        const auto it = message.properties.find(name);
        return it == message.properties.end() ? std::string() : it->second;
    };
    const auto offset = ParseCount(get("offset"));
    if (!offset) {
        ReportOnce(message.topic + ": a message without its offset; left out");
        return;
    }
    const UtcMicros now = UtcNow();
    const UtcMicros first = ParseUtc(get("first")).value_or(now);
    const UtcMicros last = ParseUtc(get("last")).value_or(first);
    Target* target = Open(levels->host, levels->port);
    if (!target) return;
    Append(*target, levels->host + "/" + levels->port, *offset, message.payload, first, last);
}

void MqttCollector::CloseTargets() {
    for (auto& [key, target] : m_targets) {
        if (target->repeated)
            Report(key + ": " + std::to_string(target->repeated) +
                   " bytes that arrived again were dropped");
        if (!target->aside.empty())
            Report(key + ": " + std::to_string(target->aside.size()) + " messages after a gap at " +
                   std::to_string(target->size) + " were not written");
        Sync(*target);
        target->index.Close();
        target->file.Close();
    }
    m_targets.clear();
}

void MqttCollector::OnConnect(int reasonCode) {
    if (reasonCode != 0) {
        Push(Notice{"the broker " + BrokerName(m_config) +
                    " refused the connection: " + ReasonText(reasonCode)},
             false);
        return;
    }
    // The session may be new (a broker that lost it): subscribing again is harmless.
    const std::string filter = m_config.prefix + "/+/+/data";
    const int rc = mosquitto_subscribe_v5(m_client.get(), nullptr, filter.c_str(), 1, 0, nullptr);
    if (rc != MOSQ_ERR_SUCCESS)
        Push(Notice{"cannot subscribe to " + filter + ": " + ResultText(rc)}, false);
}

void MqttCollector::OnSubscribe(int grantedQos) {
    const std::string filter = m_config.prefix + "/+/+/data";
    // A reason code of 0x80 or more in place of the QoS: refused.
    if (grantedQos >= 0x80) {
        Push(Notice{"the broker " + BrokerName(m_config) + " refused the subscription to " +
                    filter + ": " + ReasonText(grantedQos)},
             false);
        return;
    }
    Push(Notice{std::string(m_everSubscribed ? "connected again to " : "collecting ") + filter +
                (m_everSubscribed ? " at " : " from ") + BrokerName(m_config) +
                (m_everSubscribed ? "" : " into " + m_folder)},
         false);
    m_everSubscribed = true;
}

void MqttCollector::OnDisconnect(int result) {
    if (result != MOSQ_ERR_SUCCESS)
        Push(Notice{"lost the broker " + BrokerName(m_config) + ": " + ResultText(result) +
                    "; the broker keeps the messages meanwhile"},
             false);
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
        Report(key + ": cannot write " + t.path + ": " + error.ErrorMessage());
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
    Report(key + ": " + (t.size ? "continuing " : "writing ") + t.path +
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
    if (!std::exchange(t.rotateFailing, true)) Report(key + ": cannot rotate: " + why);
}

void MqttCollector::Sync(Target& t) {
    if (!t.unsyncedSince) return;
    t.unsyncedSince.reset();
    // The log first: on the disk the index never runs ahead of it.
    t.file.Sync();
    t.index.Sync();
}

void MqttCollector::SyncDue(SteadyClock::time_point now) {
    if (!m_config.collectSyncMs) return;
    for (auto& [key, target] : m_targets)
        if (target->unsyncedSince &&
            now >= *target->unsyncedSince + std::chrono::milliseconds(*m_config.collectSyncMs))
            Sync(*target);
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

void MqttCollector::Append(Target& t, const std::string& key, uint64_t offset,
                           std::string_view bytes, UtcMicros first, UtcMicros last) {
    if (offset > t.size) {
        if (t.aside.count(offset) == 0 && t.asideBytes + bytes.size() <= kAsideLimit) {
            t.aside[offset] = {std::string(bytes), first, last};
            t.asideBytes += bytes.size();
        }
        if (!t.gapReported) {
            t.gapReported = true;
            Report(key + ": bytes " + std::to_string(t.size) + " to " + std::to_string(offset) +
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
        const SystemTime now{std::chrono::microseconds(first)};  // its first byte
        if (t.rotation.Due(SizeOf(t.file), count, now)) Rotate(t, key);
        const int64_t sizeBefore = SizeOf(t.file);
        try {
            t.file.Write(fresh.data(), count);
        } catch (const CFileException& e) {
            Report(key + ": cannot write " + t.path + ": " + e.ErrorMessage());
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
        Report(key + ": the missing bytes arrived; the log is whole again");
    }
}

int MqttCollector::Run() {
    sigset_t stop;
    sigemptyset(&stop);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop, s);
    ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    const int signalFd = ::signalfd(-1, &stop, SFD_CLOEXEC);
    if (signalFd < 0) {
        Report(std::string("cannot wait for signals: ") + std::strerror(errno));
        return 1;
    }
    std::string error;
    const std::string id =
        m_config.clientId.empty() ? "tarnwell-collector-" + SystemHostName() : m_config.clientId;
    m_client = CreateMqttClient(m_config, id, false, this, error);
    if (!m_client) {
        Report(error);
        ::close(signalFd);
        return 1;
    }
    mosquitto_connect_v5_callback_set(
        m_client.get(), [](mosquitto*, void* self, int rc, int, const mosquitto_property*) {
            static_cast<MqttCollector*>(self)->OnConnect(rc);
        });
    mosquitto_subscribe_v5_callback_set(
        m_client.get(),
        [](mosquitto*, void* self, int, int count, const int* granted, const mosquitto_property*) {
            if (count > 0) static_cast<MqttCollector*>(self)->OnSubscribe(granted[0]);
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
    // What the network thread takes from now on is queued without waiting
    // (it is acknowledged already), so that the thread ends.
    SetStopping(true);
    if (connected) {
        rc = mosquitto_disconnect_v5(m_client.get(), MQTT_RC_NORMAL_DISCONNECTION, nullptr);
        // Not connected at this moment (the broker away) is no fault.
        if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN)
            Report("cannot disconnect from the broker: " + ResultText(rc));
    }
    if (looping) {
        rc = mosquitto_loop_stop(m_client.get(), false);
        if (rc != MOSQ_ERR_SUCCESS) Report("cannot stop the network thread: " + ResultText(rc));
    }
    m_client.reset();
    SetStopping(false);
    FinishWriting();
    return status;
}

}  // namespace tarnwell
