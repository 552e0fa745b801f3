#include "port_logger.h"

#include <algorithm>

namespace tarnwell {
namespace {

// Never emptied by the open itself: see Start.
constexpr unsigned kLogOpenFlags =
    CFile::modeCreate | CFile::modeNoTruncate | CFile::shareDenyWrite | CFile::modeWrite;

}  // namespace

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
    const std::string path = OutputFilePath();
    if (NamesReservedDevice(path)) {
        // Windows would open the device of that name instead of a file.
        m_fileFailure = FileFailure::ReservedName;
        SetStatusText(kStatusReservedName);
        Post(WM_PORT_STATUS, m_listIndex, kPortFileError);
        return 0;
    }
    // Never emptied here: the port may yet refuse, and another logger may
    // hold the file.
    CFileException error;
    if (!m_file.Open(path, kLogOpenFlags, &error)) {
        m_fileFailure = FileFailureOf(error);
        SetStatusText(kStatusUnableFile);
        Post(WM_PORT_STATUS, m_listIndex, kPortFileError);
        return 0;
    }
    m_fileFailure = FileFailure::None;
    CountFile();
    m_writeFailing = false;
    m_rotateFailing = false;
    m_reopenPending.store(false);
    m_rotation.SetPolicy(Rotation());
    m_rotationChanged.store(false);
    m_emptyPending.store(!(m_append || keepContents));
    // Before the worker exists; emptied or not, the first block stamps an empty file.
    m_rotation.Opened(path, m_bytesInFile.load());

    if (!Open(m_portName, baudRate, byteSize, stopBits, parity, flowControl)) {
        m_emptyPending.store(false);
        SetStatusText(kStatusUnablePort);
        Post(WM_PORT_STATUS, m_listIndex, kPortOpenError);
        m_file.Close();
        return 0;
    }
    EmptyFileOnce();
    SetTimeouts(kLoggerTimeouts);
    Post(WM_PORT_STATUS, m_listIndex, kPortStarted);
    SetStatusText(kStatusStarted);
    return 1;
}

std::string PortLogger::OutputFilePath() const {
    const std::string& name = m_outputFileName;
#ifdef _WIN32
    // A drive ("C:..."), a root ("\\server", "\\folder") or a device path.
    const bool absolute = (name.size() >= 2 && name[1] == ':') ||
                          (!name.empty() && (name[0] == '\\' || name[0] == '/'));
    const char separator = '\\';
#else
    const bool absolute = !name.empty() && name[0] == '/';
    const char separator = '/';
#endif
    if (absolute || name.empty() || m_logFolder.empty()) return name;
    const bool ends = m_logFolder.back() == '/' || m_logFolder.back() == separator;
    return m_logFolder + (ends ? "" : std::string(1, separator)) + name;
}

void PortLogger::EmptyFileOnce() {
    if (!m_emptyPending.load()) return;
    std::lock_guard lock(m_emptyMutex);
    if (!m_emptyPending.load()) return;
    if (m_file.IsRegular()) m_file.SetLength(0);
    CountFile();
    m_emptyPending.store(false);
}

// The file's own size: true also after another program emptied it.
void PortLogger::CountFile() {
    CFileStatus status;
    if (m_file.IsRegular())
        m_bytesInFile.store(m_file.GetStatus(status) ? status.m_size : 0);
    else
        m_bytesInFile.store(0);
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
    // Everything that arrived, whether the file takes it or not.
    m_bytesReceived.fetch_add(n);
    if (n == 0) return;
    EmptyFileOnce();
    const bool rotating = m_rotation.Policy().Rotates() || m_rotationChanged.load();
    const SystemTime arrived = rotating ? m_rotation.Now() : SystemTime{};
    const int64_t sizeBefore = PrepareBlock(n, arrived);
    const auto countWrite = [this] {
        CFileStatus status;
        if (!m_file.IsRegular())
            m_bytesInFile.fetch_add(m_file.Written());
        else if (m_file.GetStatus(status))
            m_bytesInFile.store(status.m_size);
    };
    try {
        m_file.Write(buffer, n);
        countWrite();
        if (m_rotation.Policy().Rotates()) m_rotation.Wrote(sizeBefore, arrived);
        if (m_writeFailing) {
            // Once, when the first block after a failing stretch is in.
            m_writeFailing = false;
            SetStatusText(kStatusResumed);
            Post(WM_PORT_STATUS, m_listIndex, kPortResumed);
        }
    } catch (const CFileException& e) {
        countWrite();
        char message[255];
        std::string text = e.GetErrorMessage(message, sizeof message) ? message : kStatusFileError;
        // One report per failing stretch, not one per block.
        const bool changed = !m_writeFailing || text != StatusText();
        m_writeFailing = true;
        SetStatusText(std::move(text));
        if (changed) Post(WM_PORT_STATUS, m_listIndex, kPortWriteError);
    }
    // The bytes received go on while the file fails, and the window shows them.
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

RotationPolicy PortLogger::Rotation() const {
    std::lock_guard lock(m_rotationMutex);
    return m_rotationPolicy;
}

void PortLogger::SetRotation(const RotationPolicy& policy) {
    std::lock_guard lock(m_rotationMutex);
    m_rotationPolicy = policy;
    m_rotationChanged.store(true);
}

int64_t PortLogger::PrepareBlock(uint32_t count, SystemTime now) {
    if (m_reopenPending.exchange(false)) ReopenFile();
    if (m_rotationChanged.exchange(false)) m_rotation.SetPolicy(Rotation());
    // Nothing asked of the file when it does not rotate: the block costs what it did.
    if (!m_rotation.Policy().Rotates() || !m_file.IsRegular()) return 0;
    CFileStatus status;
    const int64_t size = m_file.GetStatus(status) ? status.m_size : 0;
    if (!m_rotation.Due(size, count, now)) return size;
    const std::string why = m_rotation.Switch(m_file, kLogOpenFlags);
    CountFile();
    if (why.empty()) {
        if (m_rotateFailing) {
            m_rotateFailing = false;
            SetStatusText(kStatusResumed);
            Post(WM_PORT_STATUS, m_listIndex, kPortResumed);
        }
        return 0;
    }
    // Logging goes on into the live file; said once, not at every block.
    std::string text = std::string(kStatusUnableRotate) + ": " + why;
    const bool changed = !m_rotateFailing || text != StatusText();
    m_rotateFailing = true;
    if (changed) {
        SetStatusText(std::move(text));
        Post(WM_PORT_STATUS, m_listIndex, kPortWriteError);
    }
    return m_bytesInFile.load();
}

void PortLogger::ReopenFile() {
    // Another program renamed or removed the file: what follows goes to a file
    // of the configured name again, made if need be.
    CFileException error;
    m_file.Close();
    if (!m_file.Open(OutputFilePath(), kLogOpenFlags, &error)) {
        // Tried again before the next block; this one's write reports the failure.
        m_reopenPending.store(true);
        return;
    }
    CountFile();
    m_rotation.Opened(OutputFilePath(), m_bytesInFile.load());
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
