#pragma once
// Waiting for another thread: a condition checked against a generous deadline.

#include <chrono>
#include <thread>

namespace tarnwell::test {

template <typename Predicate>
bool WaitUntil(Predicate pred, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace tarnwell::test
