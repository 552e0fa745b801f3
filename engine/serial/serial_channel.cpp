#include "serial_channel.h"

#include <chrono>
#include <system_error>

#include "trace.h"

namespace tarnwell {

bool ApplyFlowControl(DCB& dcb, FlowControl flow) {
    uint32_t bits = 0;
    switch (flow) {
        case FlowControl::None:
            bits = (DTR_CONTROL_ENABLE << DCB::kDtrShift) | (RTS_CONTROL_ENABLE << DCB::kRtsShift);
            break;
        case FlowControl::XonXoff:
            bits = (DTR_CONTROL_ENABLE << DCB::kDtrShift) | (RTS_CONTROL_ENABLE << DCB::kRtsShift) |
                   DCB::fOutX | DCB::fInX;
            break;
        case FlowControl::Hardware:
            bits = DCB::fOutxCtsFlow | DCB::fOutxDsrFlow |
                   (DTR_CONTROL_HANDSHAKE << DCB::kDtrShift) |
                   (RTS_CONTROL_HANDSHAKE << DCB::kRtsShift);
            break;
        default:
            return false;
    }
    dcb.flags = (dcb.flags & ~DCB::kHandshakeMask) | bits;
    return true;
}

namespace {

// The device record's side of the line settings: the enums' numbers are the
// record's codes. A stop-bits or flow value outside the names leaves the
// device's own; the other fields are handed over as they are.
void ApplyLine(DCB& dcb, const LineSettings& line) {
    dcb.BaudRate = line.baudRate;
    dcb.ByteSize = static_cast<uint8_t>(line.dataBits);
    dcb.Parity = static_cast<uint8_t>(line.parity);
    if (static_cast<uint8_t>(line.stopBits) <= TWOSTOPBITS)
        dcb.StopBits = static_cast<uint8_t>(line.stopBits);
    ApplyFlowControl(dcb, line.flowControl);
}

// Whether the device holds the line settings it was asked for. Drivers may
// take a state and quietly keep other data bits, parity, stop bits or flow
// than asked (a USB adapter without 5 data bits or mark parity); the port would
// then run settings the user did not choose. The rate is the device's own
// business: drivers round it, within limits it checks itself.
bool SameLine(const DCB& asked, const DCB& held) {
    const auto hardwareFlow = [](const DCB& d) {
        return d.Has(DCB::fOutxCtsFlow) || d.RtsControl() == RTS_CONTROL_HANDSHAKE;
    };
    return asked.ByteSize == held.ByteSize && asked.Parity == held.Parity &&
           asked.StopBits == held.StopBits && hardwareFlow(asked) == hardwareFlow(held) &&
           asked.Has(DCB::fOutX) == held.Has(DCB::fOutX) &&
           asked.Has(DCB::fInX) == held.Has(DCB::fInX);
}

bool Holds(SerialDevice& device, const DCB& asked) {
    DCB held;
    return device.GetState(held) && SameLine(asked, held);
}

// The reason when the driver took a state but holds other settings.
DeviceError NotHeld() {
    return DeviceError{0, "the driver keeps other settings than asked"};
}

// What had arrived before a stop is handed on for at most this long after it:
// a line that keeps sending must not keep the stop waiting.
constexpr auto kDrainTime = std::chrono::milliseconds(500);

}  // namespace

SerialChannel::SerialChannel() : SerialChannel(CreatePlatformSerialDevice()) {}

SerialChannel::SerialChannel(std::unique_ptr<SerialDevice> device,
                             std::unique_ptr<PortPresence> presence)
    : m_device(std::move(device)), m_presence(std::move(presence)) {}

SerialChannel::~SerialChannel() {
    if (IsOpen() || HasWorker()) Close();
}

int SerialChannel::Open(const std::string& portName, const LineSettings& line,
                        const COMMTIMEOUTS* timeouts) {
    if (IsOpen() || m_closing) return 0;
    m_timeoutsRefused = false;
    // A worker that ended by itself after its device vanished is reaped here,
    // so the port can be opened again without a Close in between.
    if (HasWorker()) Close();

    m_presence->Remember(portName);
    const auto refuse = [&](std::string_view what, DeviceError why) {
        m_lastError = std::move(why);
        if (TraceOn()) Trace(portName, what, m_lastError);
        if (m_device->IsOpen()) m_device->Close();
        return 0;
    };
    if (!m_device->Open(portName)) {
        m_openFailure = m_device->LastOpenFailure();
        return refuse("open failed", m_device->LastError());
    }
    m_openFailure = OpenFailure::None;
    m_lastError = {};

    DCB dcb;
    if (!m_device->GetState(dcb)) return refuse("settings unreadable", m_device->LastError());
    ApplyLine(dcb, line);
    if (!m_device->SetState(dcb)) {
        m_openFailure = OpenFailure::SettingsRefused;
        return refuse("settings refused: " + LineSettingsText(line), m_device->LastError());
    }
    if (!Holds(*m_device, dcb)) {
        m_openFailure = OpenFailure::SettingsRefused;
        return refuse("settings refused: " + LineSettingsText(line), NotHeld());
    }
    // A start logs what arrives after it: bytes that reached the driver while
    // the port was closed (a pty keeps them) belong to no session.
    m_device->Purge(PURGE_RXCLEAR);
    // Set here, not after the start: a worker that is already reading could
    // let go of a failing device first, and the start would then blame the
    // time-outs for what the worker found.
    if (timeouts && !m_device->SetTimeouts(*timeouts)) {
        m_timeoutsRefused = true;
        return refuse("time-outs refused", m_device->LastError());
    }

    {
        std::lock_guard lock(m_stateMutex);
        m_portName = portName;
        m_line = line;
        m_lineState = dcb;
        m_haveTimeouts = timeouts != nullptr;
        if (timeouts) m_timeouts = *timeouts;
    }
    m_presence->Reset();
    m_stopRequested.store(false);
    m_drainQuietMs.store(static_cast<int>(kStopQuiet.count()));
    m_waiting.store(false);
    // The worker must find the stop event clear and the running flag raised
    // when it starts.
    m_stopEvent.Reset();
    m_running.store(1);
    try {
        m_worker = std::thread(&SerialChannel::ChannelThread, this);
    } catch (const std::system_error& e) {
        m_running.store(0);
        return refuse("no worker thread", DeviceError{e.code().value(), e.what()});
    }
    if (TraceOn()) Trace(portName, "opened", LineSettingsText(line));
    return 1;
}

int SerialChannel::ModemBit(uint32_t bit) {
    uint32_t status = 0;
    m_device->GetModemStatus(status);
    return (status & bit) ? 1 : 0;
}

void SerialChannel::ChannelThread() {
    if (!m_device->SetMask(EV_ALL)) {
        NoteLoss("events refused", m_device->LastError());
        return EndWithFailure(kFailureMaskRefused);
    }
    // The port's whole life: read until the device is lost, wait for the port
    // to be made again and open it, read again. A stop ends any of the steps,
    // and what had arrived before it is still handed on.
    for (;;) {
        if (!ReadUntilLost()) break;
        if (!OnPortVanished()) return EndWithFailure(kFailureWaitFailed);
        const Return back = AwaitReturn();
        if (back == Return::Stopped) break;
        // No stop asked for this end: a failure, not a port that waits for ever.
        if (back == Return::WaitFailed) {
            NoteLoss("the wait for the port failed", {});
            return EndWithFailure(kFailureWaitFailed);
        }
        if (TraceOn()) Trace(m_portName, "port returned", LineSettingsText(Line()));
        OnPortReturned();
    }
    DrainAfterStop();
    OnStopped();
    m_stopEvent.Set();
}

void SerialChannel::NoteLoss(std::string_view what, DeviceError why) {
    if (TraceOn()) Trace(m_portName, what, why);
    std::lock_guard lock(m_stateMutex);
    m_lossReason = std::move(why);
}

DeviceError SerialChannel::LossReason() const {
    std::lock_guard lock(m_stateMutex);
    return m_lossReason;
}

void SerialChannel::EndWithFailure(int code) {
    OnFailure(code);
    m_stopEvent.Set();
}

bool SerialChannel::ReadUntilLost() {
    while (m_running.load() != 0) {
        uint32_t events = 0;
        const auto until = IdleDeadline();
        // A stop under way may make the wait fail: that is no loss.
        if (!m_device->WaitEvent(events, until)) return Lost("wait failed");
        if (events == 0 && until && m_running.load() != 0 &&
            std::chrono::steady_clock::now() >= *until)
            OnIdle();
        // A device that cannot say what it holds cannot be read on either.
        if (!RunHooks(events)) return Lost("queue unreadable");
    }
    return false;
}

bool SerialChannel::Lost(std::string_view what) {
    if (m_stopRequested.load()) return false;
    NoteLoss(std::string("port lost: ") + std::string(what), m_device->LastError());
    return true;
}

bool SerialChannel::RunHooks(uint32_t events) {
    if (events & EV_BREAK) OnBreak();
    if (events & EV_CTS) OnCts(ModemBit(MS_CTS_ON));
    if (events & EV_DSR) OnDsr(ModemBit(MS_DSR_ON));
    if (events & EV_ERR) {
        uint32_t errors = 0;
        COMSTAT stat;
        if (!m_device->ClearError(errors, stat)) return false;
        OnLineError(errors);
    }
    if (events & EV_RING) OnRing(ModemBit(MS_RING_ON));
    if (events & EV_RLSD) OnRlsd(ModemBit(MS_RLSD_ON));
    if (events & EV_RXCHAR) {
        uint32_t errors = 0;
        COMSTAT stat;
        if (!m_device->ClearError(errors, stat)) return false;
        OnReceive(stat.cbInQue);
    }
    if (events & EV_RXFLAG) OnEventChar();
    if (events & EV_TXEMPTY) OnTxEmpty();
    return true;
}

SerialChannel::Return SerialChannel::AwaitReturn() {
    m_presence->Arm(m_portName);
    {
        // The kernel keeps a device's name while it is held open: let go now, so
        // a replugged adapter gets its name back.
        std::lock_guard lock(m_stateMutex);
        m_waiting.store(true);
        m_device->Close();
    }
    if (TraceOn()) Trace(m_portName, "waiting for the port");
    OnPortWaiting();
    // The watch's descriptors are the wait's own: a stop while waiting gives
    // them back too, or a port stopped while away would hold them until its
    // next start.
    const auto done = [this](Return how) {
        m_waiting.store(false);
        m_presence->Disarm();
        return how;
    };
    while (m_presence->WaitForReturn()) {
        if (m_stopRequested.load()) return done(Return::Stopped);
        // Not this port, or not openable yet: wait for the next change.
        if (!OnPortReturning() || !Reopen()) continue;
        // A Close that began meanwhile has raised the flag before it cleared
        // the mask; seen here, it has missed this open, and the worker ends.
        if (m_stopRequested.load()) return done(Return::Stopped);
        return done(Return::Reopened);
    }
    return done(m_stopRequested.load() ? Return::Stopped : Return::WaitFailed);
}

bool SerialChannel::Reopen() {
    // Under the lock: a setter's change lands before the open or after it.
    std::lock_guard lock(m_stateMutex);
    m_presence->Remember(m_portName);
    // Not openable yet is no failure: the wait goes on, and the trace says why.
    const auto notYet = [&](std::string_view what, const DeviceError& why) {
        if (TraceOn()) Trace(m_portName, what, why);
        if (m_device->IsOpen()) m_device->Close();
        return false;
    };
    if (!m_device->Open(m_portName)) return notYet("reopen failed", m_device->LastError());
    // What arrived since it came back is kept: it is this port's data.
    if (!m_device->SetState(m_lineState))
        return notYet("settings refused on reopen", m_device->LastError());
    if (!Holds(*m_device, m_lineState)) return notYet("settings refused on reopen", NotHeld());
    if (m_haveTimeouts && !m_device->SetTimeouts(m_timeouts))
        return notYet("time-outs refused on reopen", m_device->LastError());
    if (!m_device->SetMask(EV_ALL))
        return notYet("events refused on reopen", m_device->LastError());
    return true;
}

void SerialChannel::DrainAfterStop() {
    // What had arrived before the stop still reaches OnReceive, with reads that
    // return at once, so a stop never drops the last fraction of a second.
    // Refused, the reads keep the time-outs in force: each still ends at
    // them, and the drain at its own deadline.
    if (!m_device->SetTimeouts(COMMTIMEOUTS{MAXDWORD, 0, 0, 0, 0}) && TraceOn())
        Trace(m_portName, "immediate reads refused at stop", m_device->LastError());
    const auto drainEnd = std::chrono::steady_clock::now() + kDrainTime;
    while (std::chrono::steady_clock::now() < drainEnd) {
        uint32_t errors = 0;
        COMSTAT stat;
        if (!m_device->ClearError(errors, stat)) {
            if (TraceOn()) Trace(m_portName, "queue unreadable at stop", m_device->LastError());
            break;
        }
        if (stat.cbInQue == 0) {
            if (!m_device->AwaitInput(std::chrono::milliseconds(m_drainQuietMs.load()))) break;
            continue;
        }
        OnReceive(stat.cbInQue);
    }
}

void SerialChannel::AskWorkerToEnd() {
    if (HasWorker() && !m_stopRequested.load() && TraceOn()) Trace(m_portName, "stopping");
    m_stopRequested.store(true);
    m_presence->Cancel();
    // The flag drops before the wake: a worker whose first SetMask(EV_ALL)
    // lands after the mask was cleared then sees it and ends, instead of
    // waiting with the full mask for a wake that has already been given.
    if (HasWorker()) m_running.store(0);
    // Received bytes already in the driver's queue are not cleared: a pending
    // read returns what it has, the worker reads the rest, and that reaches
    // the hook.
    m_device->Purge(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR);
    m_device->SetMask(0);
}

void SerialChannel::RequestStop(std::chrono::milliseconds quiet) {
    if (m_closing || !HasWorker()) return;
    // Before the flags that end the worker: its drain reads it after them.
    m_drainQuietMs.store(static_cast<int>(std::min(quiet, kDrainTime).count()));
    AskWorkerToEnd();
}

int SerialChannel::Close() {
    if (m_closing) return 0;
    const bool worker = HasWorker();
    AskWorkerToEnd();
    if (!worker) {
        m_device->Close();
        return 0;
    }
    m_closing = true;
    std::this_thread::yield();
    while (!m_stopEvent.Wait(std::chrono::milliseconds(100))) {
        // Wake it again on every slice, so that no wake the worker missed (a
        // read that began just after the purge) can make the stop wait on.
        m_device->Purge(PURGE_TXABORT | PURGE_RXABORT);
        m_device->SetMask(0);
        if (m_dispatch) m_dispatch();
    }
    m_worker.join();
    m_device->Close();
    m_running.store(0);
    m_closing = false;
    if (TraceOn()) Trace(m_portName, "stopped");
    return 0;
}

uint32_t SerialChannel::Read(void* buffer, uint32_t count) {
    if (!IsOpen()) return 0;
    uint32_t done = 0;
    return m_device->Read(buffer, count, done) ? done : 0;
}

uint32_t SerialChannel::Write(const void* buffer, uint32_t count) {
    if (!IsOpen()) return 0;
    uint32_t done = 0;
    if (m_device->Write(buffer, count, done)) return done;
    if (TraceOn()) Trace(m_portName, "write to the port failed", m_device->LastError());
    return 0;
}

int SerialChannel::SetTimeouts(const COMMTIMEOUTS& timeouts) {
    std::lock_guard lock(m_stateMutex);
    m_timeouts = timeouts;
    m_haveTimeouts = true;
    // A port that is away is opened again with them.
    if (m_waiting.load() && !m_device->IsOpen()) return 1;
    if (m_device->SetTimeouts(timeouts)) return 1;
    m_lastError = m_device->LastError();
    if (TraceOn()) Trace(m_portName, "time-outs refused", m_lastError);
    return 0;
}

// The one place that decides between keeping a change for a port that comes
// back and applying it to the open device.
template <typename Change>
int SerialChannel::ChangeLine(Change change) {
    std::lock_guard lock(m_stateMutex);
    LineSettings line = m_line;
    change(line);
    if (!m_device->IsOpen()) {
        if (!m_waiting.load()) return 0;
        // The port is away: it comes back with this.
        change(m_lineState);
        m_line = line;
        return 1;
    }
    const auto refused = [&](DeviceError why) {
        m_lastError = std::move(why);
        if (TraceOn())
            Trace(m_portName, "settings refused: " + LineSettingsText(line), m_lastError);
        return 0;
    };
    DCB dcb;
    if (!m_device->GetState(dcb)) return refused(m_device->LastError());
    const DCB before = dcb;
    change(dcb);
    if (!m_device->SetState(dcb)) return refused(m_device->LastError());
    if (!Holds(*m_device, dcb)) {
        m_device->SetState(before);  // the port keeps the settings it had
        return refused(NotHeld());
    }
    m_line = line;
    m_lineState = dcb;
    if (TraceOn()) Trace(m_portName, "settings applied", LineSettingsText(line));
    return 1;
}

namespace {

// Each change written once for both records.
struct LineChange {
    LineSettings asked;
    bool all = false;
    enum class Field { Baud, Bits, Parity, Stop, Flow } field{};

    void operator()(LineSettings& l) const {
        if (all) {
            l = asked;
            return;
        }
        switch (field) {
            case Field::Baud:
                l.baudRate = asked.baudRate;
                break;
            case Field::Bits:
                l.dataBits = asked.dataBits;
                break;
            case Field::Parity:
                l.parity = asked.parity;
                break;
            case Field::Stop:
                l.stopBits = asked.stopBits;
                break;
            case Field::Flow:
                l.flowControl = asked.flowControl;
                break;
        }
    }
    // A single field's setter hands its value to the device as it is; the
    // whole value goes through the same translation as an open.
    void operator()(DCB& d) const {
        if (all) {
            ApplyLine(d, asked);
            return;
        }
        switch (field) {
            case Field::Baud:
                d.BaudRate = asked.baudRate;
                break;
            case Field::Bits:
                d.ByteSize = static_cast<uint8_t>(asked.dataBits);
                break;
            case Field::Parity:
                d.Parity = static_cast<uint8_t>(asked.parity);
                break;
            case Field::Stop:
                d.StopBits = static_cast<uint8_t>(asked.stopBits);
                break;
            case Field::Flow:
                ApplyFlowControl(d, asked.flowControl);
                break;
        }
    }
};

LineChange One(LineChange::Field field, const LineSettings& asked) {
    LineChange c;
    c.asked = asked;
    c.field = field;
    return c;
}

}  // namespace

int SerialChannel::SetLineSettings(const LineSettings& line) {
    LineChange c;
    c.asked = line;
    c.all = true;
    return ChangeLine(c);
}
int SerialChannel::SetBaudRate(uint32_t baudRate) {
    LineSettings l;
    l.baudRate = baudRate;
    return ChangeLine(One(LineChange::Field::Baud, l));
}
int SerialChannel::SetByteSize(DataBits dataBits) {
    LineSettings l;
    l.dataBits = dataBits;
    return ChangeLine(One(LineChange::Field::Bits, l));
}
int SerialChannel::SetParity(Parity parity) {
    LineSettings l;
    l.parity = parity;
    return ChangeLine(One(LineChange::Field::Parity, l));
}
int SerialChannel::SetStopBits(StopBits stopBits) {
    LineSettings l;
    l.stopBits = stopBits;
    return ChangeLine(One(LineChange::Field::Stop, l));
}
int SerialChannel::SetFlowControl(FlowControl flowControl) {
    LineSettings l;
    l.flowControl = flowControl;
    return ChangeLine(One(LineChange::Field::Flow, l));
}

LineSettings SerialChannel::Line() const {
    std::lock_guard lock(m_stateMutex);
    return m_line;
}

}  // namespace tarnwell
