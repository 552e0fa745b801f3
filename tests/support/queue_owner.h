#pragma once
// An owner window for engine tests: keeps every posted message in order.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "port_owner.h"

namespace tarnwell::test {

struct Posted {
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
    bool operator==(const Posted&) const = default;
};

class QueueOwner : public PortOwner {
public:
    void PostMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override {
        std::lock_guard lock(m_mutex);
        m_posted.push_back({message, wParam, lParam});
        if (message == WM_PORT_STATUS && m_textOf) m_texts.push_back(m_textOf());
    }
    // Keeps what `text` says at each status post: the text of that report,
    // which a later report may have replaced by the time the test looks.
    void KeepStatusTexts(std::function<std::string()> text) {
        std::lock_guard lock(m_mutex);
        m_textOf = std::move(text);
    }
    std::vector<std::string> StatusTexts() {
        std::lock_guard lock(m_mutex);
        return m_texts;
    }
    void DispatchMessages() override {}

    std::vector<Posted> All() {
        std::lock_guard lock(m_mutex);
        return m_posted;
    }
    size_t Count(uint32_t message) {
        std::lock_guard lock(m_mutex);
        size_t n = 0;
        for (auto& p : m_posted) n += p.message == message;
        return n;
    }
    // The codes of the WM_PORT_STATUS messages, in order.
    std::vector<intptr_t> StatusCodes() {
        std::lock_guard lock(m_mutex);
        std::vector<intptr_t> codes;
        for (auto& p : m_posted)
            if (p.message == WM_PORT_STATUS) codes.push_back(p.lParam);
        return codes;
    }

private:
    std::mutex m_mutex;
    std::vector<Posted> m_posted;
    std::function<std::string()> m_textOf;
    std::vector<std::string> m_texts;
};

}  // namespace tarnwell::test
