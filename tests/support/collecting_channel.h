#pragma once
// A channel that reads every data event and keeps what arrived, for the
// channel and logger suites of both platforms.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>

#include "random_bytes.h"
#include "serial_channel.h"

namespace tarnwell::test {

class CollectingChannel : public SerialChannel {
public:
    using SerialChannel::SerialChannel;
    ~CollectingChannel() override { Close(); }

    std::string Received() {
        std::lock_guard lock(m_mutex);
        return m_data;
    }
    size_t Size() {
        std::lock_guard lock(m_mutex);
        return m_data.size();
    }
    std::atomic<int> failures{0};
    std::atomic<int> lastFailure{0};
    std::atomic<bool> receiving{false};

protected:
    void OnReceive(uint32_t) override {
        receiving = true;
        char buf[4096];
        const uint32_t n = Read(buf, sizeof buf);
        std::lock_guard lock(m_mutex);
        m_data.append(buf, n);
    }
    void OnFailure(int code) override {
        lastFailure = code;
        ++failures;
    }

private:
    std::mutex m_mutex;
    std::string m_data;
};

}  // namespace tarnwell::test
