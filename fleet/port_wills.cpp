#include "port_wills.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "topic_names.h"

namespace tarnwell {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

}  // namespace

PortWills::PortWills(MqttConfig config, std::string clientId)
    : m_config(std::move(config)), m_clientId(std::move(clientId)) {
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_thread = std::thread([this] { Run(); });
}

PortWills::~PortWills() {
    Stop();
    if (m_wakeFd >= 0) ::close(m_wakeFd);
}

void PortWills::Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_wakeFd, &one, sizeof one);
}

void PortWills::Add(const std::string& key, const std::string& topic, const std::string& payload) {
    {
        std::lock_guard lock(m_mutex);
        if (m_stop || m_added.count(key)) return;
        auto will = std::make_unique<Will>();
        will->topic = topic;
        will->payload = payload;
        m_added.emplace(key, std::move(will));
    }
    Wake();
}

void PortWills::Stop() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    Wake();
    if (m_thread.joinable()) m_thread.join();
}

size_t PortWills::Connected() const {
    std::lock_guard lock(m_mutex);
    return m_connected;
}

void PortWills::Failed(Will& will, Clock::time_point now) {
    if (will.up) {
        will.up = false;
        std::lock_guard lock(m_mutex);
        --m_connected;
    }
    will.retryAt = now + will.delay;
    will.delay = std::min<Clock::duration>(will.delay * 2, MqttNetwork::kLongestDelay);
}

void PortWills::Attempt(Will& will, Clock::time_point now) {
    const int rc = ConnectAsync(will.client.get(), m_config.host, m_config.port, m_config.keepAlive,
                                will.started);
    will.started = true;
    if (rc != MOSQ_ERR_SUCCESS) Failed(will, now);
}

void PortWills::Run() {
    pthread_setname_np(pthread_self(), "tarnwell-wills");
    // Keyed by the address of the will: the callbacks find it through the
    // client's user data.
    const auto onConnect = [](mosquitto*, void* data, int rc, int, const mosquitto_property*) {
        if (rc == 0) static_cast<Will*>(data)->up = true;
    };
    for (;;) {
        std::vector<std::pair<std::string, std::unique_ptr<Will>>> added;
        bool stop;
        {
            std::lock_guard lock(m_mutex);
            stop = m_stop;
            for (auto& entry : m_added) added.emplace_back(entry.first, std::move(entry.second));
            m_added.clear();
        }
        if (stop) break;
        for (auto& [key, will] : added) {
            std::string error;
            will->client = CreateMqttClient(m_config, m_clientId + "/" + EscapeTopicLevel(key),
                                            true, will.get(), error);
            if (!will->client) continue;  // the publisher's own client said why
            mosquitto_connect_v5_callback_set(will->client.get(), onConnect);
            mosquitto_will_set_v5(will->client.get(), will->topic.c_str(),
                                  int(will->payload.size()), will->payload.data(), 1, true,
                                  nullptr);
            will->delay = MqttNetwork::kFirstDelay;
            m_wills[key] = std::move(will);
        }

        const auto now = Clock::now();
        std::vector<pollfd> fds{{m_wakeFd, POLLIN, 0}};
        std::vector<Will*> polled;
        auto wait = std::chrono::milliseconds(m_config.keepAlive * 500);
        for (auto& [key, will] : m_wills) {
            if (mosquitto_socket(will->client.get()) < 0 && now >= will->retryAt)
                Attempt(*will, now);
            const int sock = mosquitto_socket(will->client.get());
            if (sock < 0) {
                wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(
                                          will->retryAt - now) +
                                          1ms);
                continue;
            }
            fds.push_back({sock,
                           short(POLLIN | (mosquitto_want_write(will->client.get()) ? POLLOUT : 0)),
                           0});
            polled.push_back(will.get());
        }
        ::poll(fds.data(), fds.size(), int(std::max<std::chrono::milliseconds>(wait, 0ms).count()));
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            [[maybe_unused]] ssize_t n = ::read(m_wakeFd, &count, sizeof count);
        }
        const auto after = Clock::now();
        for (size_t i = 0; i < polled.size(); ++i) {
            Will& will = *polled[i];
            mosquitto* client = will.client.get();
            const bool wasUp = will.up;
            int rc = MOSQ_ERR_SUCCESS;
            if (fds[i + 1].revents & (POLLIN | POLLERR | POLLHUP))
                rc = mosquitto_loop_read(client, 1);
            if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(client) >= 0 &&
                (fds[i + 1].revents & POLLOUT))
                rc = mosquitto_loop_write(client, 1);
            if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(client) >= 0)
                rc = mosquitto_loop_misc(client);
            if (will.up && !wasUp) {
                will.delay = MqttNetwork::kFirstDelay;
                std::lock_guard lock(m_mutex);
                ++m_connected;
            }
            if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(client) < 0) Failed(will, after);
        }
    }
    // Goodbyes: a DISCONNECT makes the broker drop the will.
    const auto until = Clock::now() + 1s;
    for (auto& [key, will] : m_wills)
        if (will->up)
            mosquitto_disconnect_v5(will->client.get(), MQTT_RC_NORMAL_DISCONNECTION, nullptr);
    for (bool pending = true; pending && Clock::now() < until;) {
        pending = false;
        std::vector<pollfd> fds;
        std::vector<Will*> polled;
        for (auto& [key, will] : m_wills) {
            const int sock = mosquitto_socket(will->client.get());
            if (sock < 0 || !mosquitto_want_write(will->client.get())) continue;
            fds.push_back({sock, POLLOUT, 0});
            polled.push_back(will.get());
        }
        if (fds.empty()) break;
        ::poll(fds.data(), fds.size(), 100);
        for (size_t i = 0; i < polled.size(); ++i)
            if (fds[i].revents & (POLLOUT | POLLERR | POLLHUP)) {
                mosquitto_loop_write(polled[i]->client.get(), 1);
                pending = true;
            }
    }
    m_wills.clear();
    std::lock_guard lock(m_mutex);
    m_connected = 0;
}

}  // namespace tarnwell
