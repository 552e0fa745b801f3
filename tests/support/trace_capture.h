#pragma once
// The trace switched on or off for one scope, its lines collected instead of
// written, and everything put back as it was after it.

#include <mutex>
#include <string>
#include <vector>

#include "trace.h"

namespace tarnwell::test {

class TraceCapture {
public:
    explicit TraceCapture(bool on) : m_wasOn(TraceOn()) {
        m_previous = SetTraceSink([this](const std::string& line) {
            std::lock_guard lock(m_mutex);
            m_lines.push_back(line);
        });
        SetTraceOn(on);
    }
    ~TraceCapture() {
        SetTraceOn(m_wasOn);
        SetTraceSink(std::move(m_previous));
    }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    std::vector<std::string> Lines() {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    // The first line that holds every one of `parts`, or "".
    std::string Find(std::initializer_list<std::string> parts) {
        for (const std::string& l : Lines()) {
            bool all = true;
            for (const std::string& p : parts) all = all && l.find(p) != std::string::npos;
            if (all) return l;
        }
        return {};
    }

private:
    const bool m_wasOn;
    TraceSink m_previous;
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

}  // namespace tarnwell::test
