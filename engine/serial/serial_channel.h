#pragma once
// SerialChannel: one serial port, its worker thread and ten event hooks.
//
// Principles of operation
// - The owner thread (the window thread in the program) calls Open, Close,
//   SetTimeouts and the five setters. The worker thread, started by Open, waits
//   for the device's events and calls the hooks, one after another, in a fixed
//   order. Read is called from hooks, so on the worker.
// - Shared between the two: the running flag (atomic; raised by Open before the
//   worker starts, lowered by Close) and the stop event (set by the worker as its
//   very last act). Each channel has its own stop event.
// - Open applies the settings, reads them back and fails when the device did
//   not take them; it then discards what reached the device while it was closed.
// - Close lowers the running flag, then wakes the worker by clearing the
//   device's event mask and aborting a pending read, and waits for the stop
//   event in 100 ms slices, waking the worker again on each; between slices it
//   runs the owner's dispatcher, so the owner's queued events keep flowing.
//   A Close that arrives while this channel's Close is waiting (from a handler the
//   dispatcher ran) returns at once and touches nothing. No thread is ever
//   killed: Close always waits for the worker. RequestStop does Close's first
//   half alone and returns: an owner that stops many channels asks each of
//   them first, so their workers drain and end together, then closes each.
// - Before each wait the worker asks IdleDeadline when it must run again if
//   nothing arrives; a wait that reaches it with nothing to report calls
//   OnIdle. While events come the deadline costs nothing; with none asked
//   for, an idle port never wakes.
// - Before it ends, the worker hands what is still queued in the device to
//   OnReceive (reads that return at once), until the device has been quiet
//   for a moment or for at most half a second, so a stop keeps what had
//   arrived before it; then OnStopped, its last hook.
// - A failed wait, and a device that cannot say what it holds (ClearError
//   before a hook), end the reading as a lost device. The system's reason of
//   each failure is kept: the owner's (Open, SetTimeouts, a line change) in
//   LastError, the worker's loss in LossReason, under the state lock. Each
//   event is also a line of the trace (trace.h) when that is on.
// - A hook that finds the device gone may call ReleaseDevice; the device is then
//   closed at once (so the kernel frees its name), and Close still reaps the
//   worker.
// - The worker's life is one loop (ChannelThread): read until the device is
//   lost, wait for the port to be made again, open it, read again. When a wait
//   fails because the device went away, OnPortVanished decides: true makes the
//   worker let the device go (OnPortWaiting) and wait (PortPresence: blocked,
//   no wake-ups) until the same port is made again (OnPortReturning may say it
//   is not), then open it with the line settings and time-outs in force and go
//   on (OnPortReturned); false ends the worker through OnFailure. Close ends
//   any step at once, and a wait that fails because of it is no loss. While
//   the port is away, the setters change the settings it will be opened with.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "comm_types.h"
#include "line_settings.h"
#include "port_presence.h"
#include "serial_device.h"
#include "sync_event.h"

namespace tarnwell {

// Failure codes handed to OnFailure.
inline constexpr int kFailureMaskRefused = 1;
inline constexpr int kFailureWaitFailed = 2;

class SerialChannel {
public:
    SerialChannel();
    // For a device of the caller's choosing (a scripted one in tests).
    explicit SerialChannel(std::unique_ptr<SerialDevice> device,
                           std::unique_ptr<PortPresence> presence = CreatePlatformPortPresence());
    virtual ~SerialChannel();

    SerialChannel(const SerialChannel&) = delete;
    SerialChannel& operator=(const SerialChannel&) = delete;

    // 1 opened and worker started, 0 failed (already open included).
    // `timeouts`, when given, are in force before the worker's first read, and
    // kept for a port that returns, as SetTimeouts keeps them.
    int Open(const std::string& portName, const LineSettings& line,
             const COMMTIMEOUTS* timeouts = nullptr);
    // Always 0.
    int Close();
    // The drain at a stop ends only once the port has had nothing for this
    // long: a pseudo-terminal counts only its line discipline's 4 KiB as
    // queued, and the tty layer hands on what it holds behind them once the
    // reader made room.
    static constexpr std::chrono::milliseconds kStopQuiet{50};
    // The stop without the wait: the worker is told to end (it drains what
    // is queued, then ends) and Close reaps it. Nothing without a worker.
    // `quiet` replaces kStopQuiet for this stop's drain (at most its half
    // second), for bytes a network bridge or an adapter still holds back.
    void RequestStop(std::chrono::milliseconds quiet = kStopQuiet);

    virtual uint32_t Read(void* buffer, uint32_t count);
    virtual uint32_t Write(const void* buffer, uint32_t count);
    int SetTimeouts(const COMMTIMEOUTS& timeouts);

    // One path for every change of the line: while the port waits for its
    // device, the change is kept for the reopen (1); while it is open, it is
    // applied and read back, and a change the driver refuses or does not hold
    // leaves the port as it was (0); on a closed port nothing happens (0): the
    // owner keeps what the next Open is given.
    int SetLineSettings(const LineSettings& line);
    int SetBaudRate(uint32_t baudRate);
    int SetByteSize(DataBits dataBits);
    int SetParity(Parity parity);
    int SetStopBits(StopBits stopBits);
    int SetFlowControl(FlowControl flowControl);
    // The settings in force (or that a returning port is opened with).
    LineSettings Line() const;

    // Any thread: a worker that waits for events runs again at once, without
    // one, and asks IdleDeadline anew (a hook has work for a quiet line).
    void WakeWorker() { m_device->WakeWait(); }

    // Run between Close's 100 ms slices on the owner thread.
    void SetDispatcher(std::function<void()> dispatch) { m_dispatch = std::move(dispatch); }

    bool IsOpen() const { return m_device->IsOpen(); }
    // True while the worker thread exists (including one that ended on its own
    // and has not been reaped by Close yet).
    bool HasWorker() const { return m_worker.joinable(); }
    bool IsClosing() const { return m_closing; }
    // The device went away and the worker waits for the port to come back.
    bool IsWaitingForPort() const { return m_waiting.load(); }
    // The modem lines (MS_CTS_ON, MS_DSR_ON, MS_RING_ON, MS_RLSD_ON) of an open
    // device; false where it has none (a pseudo-terminal) or it is closed.
    bool GetModemStatus(uint32_t& status) {
        return m_device->IsOpen() && m_device->GetModemStatus(status);
    }
    // Why the last Open returned 0, where it is known.
    OpenFailure LastOpenFailure() const { return m_openFailure; }
    // The last Open failed because the device refused the time-outs it was given.
    bool TimeoutsRefused() const { return m_timeoutsRefused; }
    // The system's reason for the last Open, SetTimeouts or line change that
    // returned 0 (owner thread).
    const DeviceError& LastError() const { return m_lastError; }
    // The system's reason when the worker lost the device: the wait or the
    // queue that failed, or the events it refused.
    DeviceError LossReason() const;

protected:
    virtual void OnBreak() {}
    virtual void OnCts(int /*on*/) {}
    virtual void OnDsr(int /*on*/) {}
    virtual void OnLineError(uint32_t /*errors*/) {}
    virtual void OnRing(int /*on*/) {}
    virtual void OnRlsd(int /*on*/) {}
    virtual void OnReceive(uint32_t /*queued*/) {}
    virtual void OnEventChar() {}
    virtual void OnTxEmpty() {}
    virtual void OnFailure(int /*code*/) {}
    // The device went away: true waits for the port to come back.
    virtual bool OnPortVanished() { return false; }
    // The device has been let go and the wait begins.
    virtual void OnPortWaiting() {}
    // The port's path was made again: false when what is there now is not this
    // port (the wait goes on).
    virtual bool OnPortReturning() { return true; }
    // Open again with the settings it had; events flow again.
    virtual void OnPortReturned() {}
    // On the worker, before each wait: when it must run again though nothing
    // arrives (nothing: not until an event).
    virtual std::optional<std::chrono::steady_clock::time_point> IdleDeadline() {
        return std::nullopt;
    }
    // The deadline passed with no event.
    virtual void OnIdle() {}
    // A stop ends the worker: what had arrived has been handed on, and this
    // is the worker's last call.
    virtual void OnStopped() {}

    // From a hook only: close the device now, because it has gone away.
    void ReleaseDevice() { m_device->Close(); }
    // From a hook: bytes already waiting behind the ones just read.
    uint32_t InputQueued() const { return m_device->InputQueued(); }
    // From OnReceive: when its bytes began to arrive, where that was before
    // the wait for them ended (see SerialDevice::TakeArrival).
    std::optional<std::chrono::steady_clock::time_point> TakeArrival() const {
        return m_device->TakeArrival();
    }
    // From a hook: a Close has begun; the worker is about to drain and end.
    bool StopRequested() const { return m_stopRequested.load(); }

private:
    enum class Return { Reopened, Stopped, WaitFailed };

    // The worker: the loop of the port's life and its steps.
    void ChannelThread();
    // Runs the hooks of each completed wait while the channel runs; true when
    // a wait failed with no stop asked for (the device is lost).
    bool ReadUntilLost();
    // False when the device could not say what it holds.
    bool RunHooks(uint32_t events);
    // A failed step of the reading: a loss unless a stop caused it.
    bool Lost(std::string_view what);
    void NoteLoss(std::string_view what, DeviceError why);
    // Lets the lost device go and waits for the port to be made again and
    // opened with the settings in force.
    Return AwaitReturn();
    bool Reopen();
    void DrainAfterStop();
    // Close's first half: the flags that end the worker, and its wake.
    void AskWorkerToEnd();
    void EndWithFailure(int code);
    int ModemBit(uint32_t bit);
    template <typename Change>
    int ChangeLine(Change change);

    std::unique_ptr<SerialDevice> m_device;  // the port handle
    std::thread m_worker;                    // the worker handle
    SyncEvent m_stopEvent;
    std::atomic<int32_t> m_running{0};
    std::function<void()> m_dispatch;
    bool m_closing = false;  // owner thread only

    // What a port that comes back is opened with. The worker reopens under the
    // lock; the owner's setters change it under the lock.
    std::unique_ptr<PortPresence> m_presence;
    mutable std::mutex m_stateMutex;
    std::string m_portName;
    // The authoritative line settings of an open port; m_lineState is the
    // device record derived from them (with the fields the driver returned).
    LineSettings m_line;
    DCB m_lineState;
    COMMTIMEOUTS m_timeouts{};
    bool m_haveTimeouts = false;
    std::atomic<bool> m_waiting{false};
    // Raised by Close before it wakes the worker: a worker that is about to wait
    // or has just reopened sees it.
    std::atomic<bool> m_stopRequested{false};
    std::atomic<int> m_drainQuietMs{static_cast<int>(kStopQuiet.count())};
    OpenFailure m_openFailure = OpenFailure::None;  // owner thread only
    bool m_timeoutsRefused = false;                 // owner thread only
    DeviceError m_lastError;                        // owner thread only
    DeviceError m_lossReason;                       // behind m_stateMutex
};

}  // namespace tarnwell
