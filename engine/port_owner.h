#pragma once
// What a port logger needs of the window that owns it.

#include <cstdint>

namespace tarnwell {

// Private messages from a logger to its owner. Their numbers are fixed.
inline constexpr uint32_t WM_PORT_DATA = 6611;
inline constexpr uint32_t WM_PORT_STATUS = 6612;

// Result codes carried by WM_PORT_STATUS.
// The status text changed and the port's state did not: logging goes on.
inline constexpr intptr_t kPortNotice = 0;
inline constexpr intptr_t kPortStarted = 1;
inline constexpr intptr_t kPortFileError = 2;
inline constexpr intptr_t kPortOpenError = 3;
// The device went away while logging; the logger waits for it (not an error).
inline constexpr intptr_t kPortLost = 4;
// It came back and logging goes on.
inline constexpr intptr_t kPortResumed = 5;
// The worker could not go on (the device refused its events); the port is let go.
inline constexpr intptr_t kPortFailed = 6;
// A change of file was made while logging: the blocks go into the new file.
inline constexpr intptr_t kPortSwitched = 7;
inline constexpr intptr_t kPortWriteError = 10;

class PortOwner {
public:
    virtual ~PortOwner() = default;
    // Queues a message for the owner thread; callable from any thread, delivered
    // in the order posted, never handled synchronously.
    virtual void PostMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) = 0;
    // Handles what is queued for the owner thread. Called on the owner thread
    // while a stop waits for a worker.
    virtual void DispatchMessages() = 0;
};

// The owner of loggers made only to read or write their stored settings: they
// are never started, so nothing is ever posted.
class NoOwner : public PortOwner {
public:
    void PostMessage(uint32_t, uintptr_t, intptr_t) override {}
    void DispatchMessages() override {}
};

}  // namespace tarnwell
