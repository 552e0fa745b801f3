#include "port_logger.h"

#include <algorithm>

namespace tarnwell {

PortLogger::PortLogger(std::string portName, bool shown, PortOwner& owner, int32_t listIndex)
    : m_owner(owner), m_portName(std::move(portName)), m_listIndex(listIndex), m_shown(shown) {
    SetDispatcher([this] { m_owner.DispatchMessages(); });
}

PortLogger::PortLogger(std::string portName, bool shown, PortOwner& owner, int32_t listIndex,
                       std::unique_ptr<SerialDevice> device)
    : SerialChannel(std::move(device)),
      m_owner(owner),
      m_portName(std::move(portName)),
      m_listIndex(listIndex),
      m_shown(shown) {
    SetDispatcher([this] { m_owner.DispatchMessages(); });
}

PortLogger::~PortLogger() {
    // The worker calls our hooks: it must be gone before our members are.
    if (IsOpen() || HasWorker()) Stop();
}

int PortLogger::Start(uint32_t baudRate, uint8_t byteSize, uint8_t parity, uint8_t stopBits,
                      uint8_t flowControl) {
    return StartLogging(baudRate, byteSize, parity, stopBits, flowControl, false);
}

int PortLogger::StartLogging(uint32_t baudRate, uint8_t byteSize, uint8_t parity, uint8_t stopBits,
                             uint8_t flowControl, bool keepContents) {
    // Not while its stop is under way, nor while it logs or waits for its port.
    if (IsClosing() || IsOpen() || IsWaitingForPort()) return 0;
    if (HasWorker()) Close();  // reap a worker that ended when its device vanished
    if (NamesReservedDevice(m_outputFileName)) {
        // Windows would open the device of that name instead of a file.
        SetStatusText(kStatusReservedName);
        Post(WM_PORT_STATUS, m_listIndex, kPortFileError);
        return 0;
    }
    const bool append = m_append || keepContents;
    const unsigned flags = CFile::modeCreate | CFile::shareDenyNone | CFile::modeWrite |
                           (append ? CFile::modeNoTruncate : 0u);
    if (!m_file.Open(m_outputFileName, flags)) {
        SetStatusText(kStatusUnableFile);
        Post(WM_PORT_STATUS, m_listIndex, kPortFileError);
        return 0;
    }
    if (append) {
        m_file.Seek(0, CFile::end);
        CFileStatus status;
        m_bytesInFile.store(m_file.GetStatus(status) ? status.m_size : 0);
    } else {
        m_bytesInFile.store(0);
    }
    m_writeFailing = false;

    if (!Open(m_portName, baudRate, byteSize, stopBits, parity, flowControl)) {
        SetStatusText(kStatusUnablePort);
        Post(WM_PORT_STATUS, m_listIndex, kPortOpenError);
        m_file.Close();
        return 0;
    }
    SetTimeouts(kLoggerTimeouts);
    Post(WM_PORT_STATUS, m_listIndex, kPortStarted);
    SetStatusText(kStatusStarted);
    return 1;
}

int PortLogger::StartWithSettings() {
    const auto low = [](int32_t v) { return static_cast<uint8_t>(v & 0xFF); };
    return Start(static_cast<uint32_t>(m_settings.baudRate),
                 static_cast<uint8_t>(low(m_settings.dataBits) + 5), low(m_settings.parity),
                 low(m_settings.stopBits), low(m_settings.flowControl));
}

int PortLogger::ResumeWithSettings() {
    const auto low = [](int32_t v) { return static_cast<uint8_t>(v & 0xFF); };
    return StartLogging(static_cast<uint32_t>(m_settings.baudRate),
                        static_cast<uint8_t>(low(m_settings.dataBits) + 5), low(m_settings.parity),
                        low(m_settings.stopBits), low(m_settings.flowControl), true);
}

void PortLogger::Stop() {
    // Channel first: its Close returns only after the worker has ended, so no
    // write can reach the file once it is closed.
    Close();
    if (IsClosing()) return;  // a stop already under way further up the stack
    m_file.Close();
    SetStatusText(kStatusStopped);
}

void PortLogger::OnReceive(uint32_t) {
    char buffer[kBlockSize];
    // Into a pipe only as much as it takes whole: a block is in the output
    // whole or not at all, and the counts say which.
    const uint32_t asked = std::min(kBlockSize, m_file.LargestWholeWrite());
    const uint32_t n = Read(buffer, asked);
    try {
        m_file.Write(buffer, n);
    } catch (const CFileException& e) {
        char message[255];
        std::string text = e.GetErrorMessage(message, sizeof message) ? message : kStatusFileError;
        // One report per failing stretch, not one per block.
        const bool changed = !m_writeFailing || text != StatusText();
        m_writeFailing = true;
        SetStatusText(std::move(text));
        if (changed) Post(WM_PORT_STATUS, m_listIndex, kPortWriteError);
        return;
    }
    m_writeFailing = false;
    m_bytesReceived.fetch_add(n);
    m_bytesInFile.fetch_add(n);
    if (!m_shown.load()) return;
    // In a flood (a full block, and more already waiting) the window wakes for
    // counts a person can follow, not for every block. A block that nothing
    // waits behind always posts, so the last counts always arrive: the flood's
    // next block is at most one read away.
    const auto now = std::chrono::steady_clock::now();
    const bool flood = n == asked && InputQueued() > 0;
    if (flood && now - m_lastDataPost < kFloodRefresh) return;
    if (!m_dataPosted.exchange(true)) {
        m_lastDataPost = now;
        Post(WM_PORT_DATA, 0, 0);
    }
}

void PortLogger::OnFailure(int) {
    // The worker cannot go on with this device. Let go of it now and say so;
    // the file keeps everything written so far. Stop reaps the worker.
    ReleaseDevice();
    m_file.Close();
    SetStatusText(kStatusPortLost);
    Post(WM_PORT_STATUS, m_listIndex, kPortFailed);
}

bool PortLogger::OnPortVanished() {
    // Not a failure of ours: the row keeps its place, the file stays open, and
    // the channel waits for the port without costing anything.
    return true;
}

void PortLogger::OnPortWaiting() {
    SetStatusText(kStatusWaiting);
    Post(WM_PORT_STATUS, m_listIndex, kPortLost);
}

bool PortLogger::OnPortReturning() {
    return !m_returnCheck || m_returnCheck();
}

void PortLogger::OnPortReturned() {
    SetStatusText(kStatusResumed);
    Post(WM_PORT_STATUS, m_listIndex, kPortResumed);
}

std::string PortLogger::StatusText() const {
    std::lock_guard lock(m_statusMutex);
    return m_statusText;
}

void PortLogger::SetStatusText(std::string text) {
    std::lock_guard lock(m_statusMutex);
    m_statusText = std::move(text);
}

}  // namespace tarnwell
