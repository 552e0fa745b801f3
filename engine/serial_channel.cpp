#include "serial_channel.h"

#include <system_error>

namespace tarnwell {

bool ApplyFlowControl(DCB& dcb, uint8_t index) {
    uint32_t bits = 0;
    switch (index) {
        case 0:  // "None"
            bits = (DTR_CONTROL_ENABLE << DCB::kDtrShift) | (RTS_CONTROL_ENABLE << DCB::kRtsShift);
            break;
        case 1:  // "Xon\Xoff"
            bits = (DTR_CONTROL_ENABLE << DCB::kDtrShift) | (RTS_CONTROL_ENABLE << DCB::kRtsShift) |
                   DCB::fOutX | DCB::fInX;
            break;
        case 2:  // "Hardware"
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

SerialChannel::SerialChannel() : SerialChannel(CreatePlatformSerialDevice()) {}

SerialChannel::SerialChannel(std::unique_ptr<SerialDevice> device) : m_device(std::move(device)) {}

SerialChannel::~SerialChannel() {
    if (IsOpen() || HasWorker()) Close();
}

int SerialChannel::Open(const std::string& portName, uint32_t baudRate, uint8_t byteSize,
                        uint8_t stopBits, uint8_t parity, uint8_t flowControl) {
    if (IsOpen() || m_closing) return 0;
    // A worker that ended by itself after its device vanished is reaped here,
    // so the port can be opened again without a Close in between.
    if (HasWorker()) Close();

    if (!m_device->Open(portName)) {
        m_openFailure = m_device->LastOpenFailure();
        return 0;
    }
    m_openFailure = OpenFailure::None;

    DCB dcb;
    if (!m_device->GetState(dcb)) {
        m_device->Close();
        return 0;
    }
    dcb.BaudRate = baudRate;
    dcb.ByteSize = byteSize;
    dcb.Parity = parity;
    if (stopBits <= TWOSTOPBITS) dcb.StopBits = stopBits;
    ApplyFlowControl(dcb, flowControl);
    if (!m_device->SetState(dcb)) {
        m_openFailure = OpenFailure::SettingsRefused;
        m_device->Close();
        return 0;
    }

    // The worker must find the stop event clear and the running flag raised
    // when it starts.
    m_stopEvent.Reset();
    m_running.store(1);
    try {
        m_worker = std::thread(&SerialChannel::ChannelThread, this);
    } catch (const std::system_error&) {
        m_running.store(0);
        m_device->Close();
        return 0;
    }
    return 1;
}

int SerialChannel::ModemBit(uint32_t bit) {
    uint32_t status = 0;
    m_device->GetModemStatus(status);
    return (status & bit) ? 1 : 0;
}

void SerialChannel::ChannelThread() {
    if (!m_device->SetMask(EV_ALL)) {
        OnFailure(kFailureMaskRefused);
        m_stopEvent.Set();
        return;
    }
    while (m_running.load() != 0) {
        uint32_t events = 0;
        if (!m_device->WaitEvent(events)) {
            OnFailure(kFailureWaitFailed);
            m_stopEvent.Set();
            return;
        }
        if (events & EV_BREAK) OnBreak();
        if (events & EV_CTS) OnCts(ModemBit(MS_CTS_ON));
        if (events & EV_DSR) OnDsr(ModemBit(MS_DSR_ON));
        if (events & EV_ERR) {
            uint32_t errors = 0;
            COMSTAT stat;
            m_device->ClearError(errors, stat);
            OnLineError(errors);
        }
        if (events & EV_RING) OnRing(ModemBit(MS_RING_ON));
        if (events & EV_RLSD) OnRlsd(ModemBit(MS_RLSD_ON));
        if (events & EV_RXCHAR) {
            uint32_t errors = 0;
            COMSTAT stat;
            m_device->ClearError(errors, stat);
            OnReceive(stat.cbInQue);
        }
        if (events & EV_RXFLAG) OnEventChar();
        if (events & EV_TXEMPTY) OnTxEmpty();
    }
    m_stopEvent.Set();
}

int SerialChannel::Close() {
    if (m_closing) return 0;
    // Received bytes already in the driver's queue are not cleared: a pending
    // read returns what it has, and that reaches the hook.
    m_device->Purge(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR);
    m_device->SetMask(0);
    if (!HasWorker()) {
        m_device->Close();
        return 0;
    }
    m_closing = true;
    m_running.fetch_sub(1);
    std::this_thread::yield();
    while (!m_stopEvent.Wait(std::chrono::milliseconds(100))) {
        if (m_dispatch) m_dispatch();
    }
    m_worker.join();
    m_device->Close();
    m_running.store(0);
    m_closing = false;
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
    return m_device->Write(buffer, count, done) ? done : 0;
}

int SerialChannel::SetTimeouts(const COMMTIMEOUTS& timeouts) {
    return m_device->SetTimeouts(timeouts) ? 1 : 0;
}

namespace {
template <typename Change>
int ChangeState(SerialDevice& device, Change change) {
    if (!device.IsOpen()) return 0;
    DCB dcb;
    if (!device.GetState(dcb)) return 0;
    change(dcb);
    return device.SetState(dcb) ? 1 : 0;
}
}  // namespace

int SerialChannel::SetBaudRate(uint32_t baudRate) {
    return ChangeState(*m_device, [&](DCB& d) { d.BaudRate = baudRate; });
}
int SerialChannel::SetByteSize(uint8_t byteSize) {
    return ChangeState(*m_device, [&](DCB& d) { d.ByteSize = byteSize; });
}
int SerialChannel::SetParity(uint8_t parity) {
    return ChangeState(*m_device, [&](DCB& d) { d.Parity = parity; });
}
int SerialChannel::SetStopBits(uint8_t stopBits) {
    return ChangeState(*m_device, [&](DCB& d) { d.StopBits = stopBits; });
}
int SerialChannel::SetFlowControl(uint8_t flowControl) {
    return ChangeState(*m_device, [&](DCB& d) { ApplyFlowControl(d, flowControl); });
}

}  // namespace tarnwell
