#pragma once
// PortObserver: what a port logger tells whoever shows its port (a window's
// row, the headless runner's status lines). The logger keeps the port's record
// and calls these; the one who shows the port owns the observer, which
// outlives the logger.

#include <cstdint>

namespace tarnwell {

// What a status report says about the port's state. Their numbers are fixed:
// a window carries them in its messages, MQTT in the port's state.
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

class PortObserver {
public:
    virtual ~PortObserver() = default;
    // Any thread (the worker's reports, the owner thread's own): the status
    // text changed, and `code` says how the state did.
    virtual void OnPortStatus(intptr_t code) = 0;
    // The worker: a block was counted; `flood` when it filled its read and
    // more already waits behind it.
    virtual void OnPortData(bool /*flood*/) {}
    // The owner thread, between the slices of a stop that waits for the
    // worker: what the owner has queued for itself goes on meanwhile.
    virtual void WhileStopping() {}
};

// For a port that nobody shows: a record loaded, saved or listed.
class NoObserver final : public PortObserver {
public:
    void OnPortStatus(intptr_t) override {}
};

}  // namespace tarnwell
