// POSIX termios back end of SerialDevice.
//
// termios2 (for any integer baud rate) comes from <asm/termbits.h>; this file
// must never include <termios.h>, whose structs clash with it.
#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "serial_device.h"

namespace tarnwell {
namespace {

using Clock = std::chrono::steady_clock;

// The line discipline's read buffer (N_TTY_BUF_SIZE): a port's input waits
// here for the reader. Behind it the tty layer's flip buffers hold at least
// 64 KiB more before a UART's bytes are dropped; a pseudo-terminal's writer
// blocks and a USB adapter is throttled once they are full.
constexpr uint32_t kKernelReceiveBuffer = 4096;
// A nap lets at most this much arrive at the line rate: short of the level
// at which the line discipline throttles the device (128 bytes of room), so a
// buffer found that full after a nap shows a device faster than its line.
constexpr uint32_t kNapBytes = kKernelReceiveBuffer - 256;
constexpr uint32_t kFullMark = kKernelReceiveBuffer - 128;
// A nap shorter than this saves no wake-up; wait for the data instead.
constexpr auto kShortestNap = std::chrono::milliseconds(2);
// The tty layer hands on what it holds once the reader made room, within this.
constexpr auto kHeldGap = std::chrono::milliseconds(5);

std::string DevicePath(const std::string& portName) {
    if (!portName.empty() && portName[0] == '/') return portName;
    return "/dev/" + portName;
}

// Bytes a second that the line can carry: a start bit, the data bits, the
// parity bit and the stop bits per character.
double LineBytesPerSecond(const DCB& dcb) {
    const unsigned halfBits = 2 * (1 + dcb.ByteSize + (dcb.Parity != NOPARITY ? 1 : 0)) +
                              (dcb.StopBits == ONESTOPBIT     ? 2
                               : dcb.StopBits == ONE5STOPBITS ? 3
                                                              : 4);
    return 2.0 * dcb.BaudRate / halfBits;
}

OpenFailure OpenFailureFromErrno(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
        case EROFS:
            return OpenFailure::AccessDenied;
        case EBUSY:
        case EWOULDBLOCK:  // flock: another open holds the lock
            return OpenFailure::InUse;
        case ENOENT:
        case ENODEV:
        case ENXIO:
        case ENOTDIR:
        case EIO:  // an 8250 port with no UART behind it
            return OpenFailure::NoSuchDevice;
        case ENOTTY:
        case EINVAL:
            return OpenFailure::NotASerialPort;
        default:
            return OpenFailure::None;
    }
}

int RetryIoctl(int fd, unsigned long request, void* arg) {
    int rc;
    do {
        rc = ::ioctl(fd, request, arg);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

// Modem-line waits (TIOCMIWAIT) can only be ended by a signal; this one has an
// empty handler installed without SA_RESTART, so the ioctl returns EINTR.
int WakeSignal() {
    static const int signo = [] {
        int s = SIGRTMIN + 2;
        struct sigaction sa {};
        sa.sa_handler = [](int) {};
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(s, &sa, nullptr);
        return s;
    }();
    return signo;
}

// A pseudo-terminal forces CS8 and clears PARENB whatever it is asked, so its
// data bits and parity cannot be read back. Known by the device's major number,
// which the kernel's own driver table names as a pty; where that table cannot
// be read, the numbers the kernel gives ptys (BSD 2 and 3, Unix98 136 to 143).
bool IsPseudoTerminal(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    const unsigned majorNumber = major(st.st_rdev);
    std::ifstream drivers("/proc/tty/drivers");
    if (!drivers)
        return majorNumber == 2 || majorNumber == 3 || (majorNumber >= 136 && majorNumber <= 143);
    // Each line: name, device path, major, minor range, type ("pty:slave").
    std::string line;
    while (std::getline(drivers, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string w; fields >> w;) f.push_back(w);
        if (f.size() < 5 || f.back().rfind("pty:", 0) != 0) continue;
        if (f[f.size() - 3] == std::to_string(majorNumber)) return true;
    }
    return false;
}

uint8_t ByteSizeOf(const termios2& tio) {
    switch (tio.c_cflag & CSIZE) {
        case CS5:
            return 5;
        case CS6:
            return 6;
        case CS7:
            return 7;
        default:
            return 8;
    }
}

uint8_t ParityOf(const termios2& tio) {
    if (!(tio.c_cflag & PARENB)) return NOPARITY;
    const bool odd = tio.c_cflag & PARODD;
    return (tio.c_cflag & CMSPAR) ? (odd ? MARKPARITY : SPACEPARITY)
                                  : (odd ? ODDPARITY : EVENPARITY);
}

// Puts what the driver holds into `dcb`: stop bits, hardware and software flow
// always, data bits and parity unless `sizeAndParityFromRecord` (a pty).
void ReadBackLine(const termios2& tio, DCB& dcb, bool sizeAndParityFromRecord) {
    if (!sizeAndParityFromRecord) {
        dcb.ByteSize = ByteSizeOf(tio);
        dcb.Parity = ParityOf(tio);
    }
    dcb.StopBits = !(tio.c_cflag & CSTOPB) ? ONESTOPBIT
                   : dcb.ByteSize == 5     ? ONE5STOPBITS
                                           : TWOSTOPBITS;
    const uint32_t rtsMask = 3u << DCB::kRtsShift;
    const bool handshake = dcb.Has(DCB::fOutxCtsFlow) || dcb.RtsControl() == RTS_CONTROL_HANDSHAKE;
    if (!(tio.c_cflag & CRTSCTS)) {
        dcb.flags &= ~DCB::fOutxCtsFlow;
        if (dcb.RtsControl() == RTS_CONTROL_HANDSHAKE)
            dcb.flags = (dcb.flags & ~rtsMask) | (RTS_CONTROL_ENABLE << DCB::kRtsShift);
    } else if (!handshake) {
        dcb.flags =
            (dcb.flags & ~rtsMask) | DCB::fOutxCtsFlow | (RTS_CONTROL_HANDSHAKE << DCB::kRtsShift);
    }
    dcb.flags &= ~(DCB::fOutX | DCB::fInX);
    if (tio.c_iflag & IXON) dcb.flags |= DCB::fOutX;
    if (tio.c_iflag & IXOFF) dcb.flags |= DCB::fInX;
}

class PosixSerialDevice final : public SerialDevice {
public:
    PosixSerialDevice() : m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~PosixSerialDevice() override {
        Close();
        if (m_wakeFd >= 0) ::close(m_wakeFd);
    }

    bool Open(const std::string& portName) override;
    OpenFailure LastOpenFailure() const override { return m_openFailure; }
    bool IsOpen() const override { return m_fd.load() >= 0; }
    void Close() override;
    bool GetState(DCB& dcb) override;
    bool SetState(const DCB& dcb) override;
    bool SetTimeouts(const COMMTIMEOUTS& timeouts) override;
    bool SetMask(uint32_t mask) override;
    bool WaitEvent(uint32_t& events) override;
    bool GetModemStatus(uint32_t& status) override;
    bool ClearError(uint32_t& errors, COMSTAT& stat) override;
    uint32_t InputQueued() override {
        int in = 0;
        const int fd = m_fd.load();
        return fd >= 0 && RetryIoctl(fd, FIONREAD, &in) == 0 && in > 0 ? static_cast<uint32_t>(in)
                                                                       : 0;
    }
    bool AwaitInput(std::chrono::milliseconds quiet) override;
    bool Read(void* buffer, uint32_t count, uint32_t& done) override;
    bool Write(const void* buffer, uint32_t count, uint32_t& done) override;
    bool Purge(uint32_t flags) override;

private:
    void Wake() {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(m_wakeFd, &one, sizeof one);
    }
    void DrainWake() {
        uint64_t value;
        [[maybe_unused]] ssize_t n = ::read(m_wakeFd, &value, sizeof value);
    }
    COMMTIMEOUTS Timeouts() {
        std::lock_guard lock(m_mutex);
        return m_timeouts;
    }
    uint32_t CollectLineEvents();
    void StartModemWatcher();
    void StopModemWatcher();
    void ModemWatcher(int fd);
    bool ApplyTermios(const DCB& dcb);
    double LineRate();
    Clock::duration NapFor(uint32_t wanted);

    std::atomic<int> m_fd{-1};
    // The wake descriptor is written by the owner side (SetMask, Purge) and the
    // modem watcher, and drained only by the worker, in WaitEvent and Read. A
    // waiter that drains it re-checks the mask or its abort counter before it
    // waits again, so a wake meant for the other of the two is never lost.
    const int m_wakeFd;
    OpenFailure m_openFailure = OpenFailure::None;  // owner thread only
    std::mutex m_mutex;  // guards the descriptor's lifetime, the state and time-outs
    DCB m_dcb;           // the state as last applied; fields termios cannot hold live here
    COMMTIMEOUTS m_timeouts;
    std::atomic<uint32_t> m_mask{0};
    // Counted up by Purge only; a Read or Write compares them with the value
    // it found at its start and never resets them.
    std::atomic<uint64_t> m_rxAbort{0};
    std::atomic<uint64_t> m_txAbort{0};
    std::atomic<uint32_t> m_errors{0};
    std::atomic<bool> m_hungUp{false};
    // Read's own, between one read and the next.
    bool m_outpaced = false;  // the device delivers faster than its line rate
    std::optional<Clock::time_point> m_leftoverSince;

    bool m_haveModemLines = false;
    bool m_haveIcount = false;
    bool m_isPty = false;
    bool m_setExclusive = false;        // TIOCEXCL is ours to clear at close
    serial_icounter_struct m_icount{};  // worker only after Open

    std::thread m_watcher;
    std::atomic<bool> m_watcherStop{false};
    std::mutex m_watcherMutex;
    std::condition_variable m_watcherCv;
    bool m_watcherDone = false;
};

bool PosixSerialDevice::Open(const std::string& portName) {
    std::lock_guard lock(m_mutex);
    m_openFailure = OpenFailure::None;
    if (m_fd.load() >= 0) return false;
    int fd = ::open(DevicePath(portName).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        m_openFailure = OpenFailureFromErrno(errno);
        return false;
    }
    // flock keeps out everyone, root included; TIOCEXCL keeps out plain opens by
    // other users that do not take the lock.
    termios2 tio{};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || RetryIoctl(fd, TCGETS2, &tio) != 0) {
        m_openFailure = OpenFailureFromErrno(errno);
        ::close(fd);
        return false;
    }
    // The flag belongs to the terminal, not to our descriptor, and outlives it
    // (a pty lives on while its master is held): every close clears it again,
    // unless someone else had set it before us.
    int wasExclusive = 0;
    m_setExclusive = RetryIoctl(fd, TIOCGEXCL, &wasExclusive) != 0 || wasExclusive == 0;
    ::ioctl(fd, TIOCEXCL);

    // Raw mode: the log holds exactly the bytes that arrived. IGNBRK keeps a break
    // from turning into a NUL byte; PARMRK and BRKINT would double 0xFF bytes and
    // flush input. CLOCAL: a dropped carrier must not hang the port up.
    tio.c_iflag &= ~(BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY |
                     IUCLC | IMAXBEL | INPCK);
    tio.c_iflag |= IGNBRK;
    tio.c_oflag &= ~OPOST;
    tio.c_lflag &= ~(ECHO | ECHONL | ECHOE | ECHOK | ICANON | ISIG | IEXTEN | NOFLSH | TOSTOP);
    tio.c_cflag |= CREAD | CLOCAL;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (RetryIoctl(fd, TCSETS2, &tio) != 0) {
        m_openFailure = OpenFailureFromErrno(errno);
        if (m_setExclusive) ::ioctl(fd, TIOCNXCL);
        ::close(fd);
        return false;
    }

    m_isPty = IsPseudoTerminal(fd);
    DCB dcb;
    dcb.BaudRate = tio.c_ospeed;
    dcb.flags = DCB::fBinary | (DTR_CONTROL_ENABLE << DCB::kDtrShift) |
                (RTS_CONTROL_ENABLE << DCB::kRtsShift);
    ReadBackLine(tio, dcb, false);
    dcb.XonChar = static_cast<char>(tio.c_cc[VSTART]);
    dcb.XoffChar = static_cast<char>(tio.c_cc[VSTOP]);
    m_dcb = dcb;

    // Until the owner sets its own, a read returns what is there.
    m_timeouts = COMMTIMEOUTS{MAXDWORD, 0, 0, 0, 0};
    m_mask.store(0);
    m_errors.store(0);
    m_hungUp.store(false);
    m_outpaced = false;
    m_leftoverSince.reset();
    DrainWake();

    // A pseudo-terminal has no modem lines and no line counters (ENOTTY).
    int lines = 0;
    m_haveModemLines = RetryIoctl(fd, TIOCMGET, &lines) == 0;
    m_haveIcount = RetryIoctl(fd, TIOCGICOUNT, &m_icount) == 0;
    m_fd.store(fd);
    if (m_haveModemLines) StartModemWatcher();
    return true;
}

void PosixSerialDevice::Close() {
    StopModemWatcher();
    std::lock_guard lock(m_mutex);
    int fd = m_fd.exchange(-1);
    if (fd >= 0) {
        // The exclusive mode outlives our descriptor while another end keeps the
        // terminal open (a pseudo-terminal's master): without this, an ordinary
        // user could not open the port again after a stop.
        if (m_setExclusive) ::ioctl(fd, TIOCNXCL);
        ::flock(fd, LOCK_UN);
        ::close(fd);
    }
    m_mask.store(0);
}

void PosixSerialDevice::StartModemWatcher() {
    WakeSignal();
    m_watcherStop.store(false);
    m_watcherDone = false;
    try {
        m_watcher = std::thread(&PosixSerialDevice::ModemWatcher, this, m_fd.load());
    } catch (const std::system_error&) {
        // Without the watcher, line changes are still seen with the next data.
    }
}

void PosixSerialDevice::ModemWatcher(int fd) {
    const unsigned long lines = TIOCM_CTS | TIOCM_DSR | TIOCM_RNG | TIOCM_CD;
    while (!m_watcherStop.load()) {
        if (::ioctl(fd, TIOCMIWAIT, lines) == 0) {
            Wake();
        } else if (errno != EINTR) {
            break;  // driver without TIOCMIWAIT, or the device is gone
        }
    }
    std::lock_guard lock(m_watcherMutex);
    m_watcherDone = true;
    m_watcherCv.notify_all();
}

void PosixSerialDevice::StopModemWatcher() {
    if (!m_watcher.joinable()) return;
    m_watcherStop.store(true);
    std::unique_lock lock(m_watcherMutex);
    // The signal may land just before the watcher enters its wait; repeat it
    // until the watcher has seen the stop flag.
    while (!m_watcherDone) {
        pthread_kill(m_watcher.native_handle(), WakeSignal());
        m_watcherCv.wait_for(lock, std::chrono::milliseconds(20));
    }
    lock.unlock();
    m_watcher.join();
}

bool PosixSerialDevice::ApplyTermios(const DCB& dcb) {
    const int fd = m_fd.load();
    termios2 tio{};
    if (RetryIoctl(fd, TCGETS2, &tio) != 0) return false;
    termios2 before = tio;

    if (dcb.BaudRate == 0) return false;  // B0 would hang the line up
    tio.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    tio.c_ispeed = tio.c_ospeed = dcb.BaudRate;

    tcflag_t size;
    switch (dcb.ByteSize) {
        case 5:
            size = CS5;
            break;
        case 6:
            size = CS6;
            break;
        case 7:
            size = CS7;
            break;
        case 8:
            size = CS8;
            break;
        default:
            return false;
    }
    tio.c_cflag = (tio.c_cflag & ~CSIZE) | size;

    tio.c_cflag &= ~(PARENB | PARODD | CMSPAR);
    switch (dcb.Parity) {
        case NOPARITY:
            break;
        case ODDPARITY:
            tio.c_cflag |= PARENB | PARODD;
            break;
        case EVENPARITY:
            tio.c_cflag |= PARENB;
            break;
        case MARKPARITY:
            tio.c_cflag |= PARENB | PARODD | CMSPAR;
            break;
        case SPACEPARITY:
            tio.c_cflag |= PARENB | CMSPAR;
            break;
        default:
            return false;
    }
    // Input parity checking follows fParity, which the system never sets.
    if (dcb.Has(DCB::fParity))
        tio.c_iflag |= INPCK;
    else
        tio.c_iflag &= ~INPCK;

    // CSTOPB gives 1.5 stop bits with 5 data bits and 2 with 6 to 8; other pairs
    // are refused as Windows refuses them.
    switch (dcb.StopBits) {
        case ONESTOPBIT:
            tio.c_cflag &= ~CSTOPB;
            break;
        case ONE5STOPBITS:
            if (dcb.ByteSize != 5) return false;
            tio.c_cflag |= CSTOPB;
            break;
        case TWOSTOPBITS:
            if (dcb.ByteSize == 5) return false;
            tio.c_cflag |= CSTOPB;
            break;
        default:
            return false;
    }

    // Linux has no DSR/DTR handshake: those fields stay in the record only.
    if (dcb.Has(DCB::fOutxCtsFlow) || dcb.RtsControl() == RTS_CONTROL_HANDSHAKE)
        tio.c_cflag |= CRTSCTS;
    else
        tio.c_cflag &= ~CRTSCTS;
    tio.c_iflag &= ~(IXON | IXOFF);
    if (dcb.Has(DCB::fOutX)) tio.c_iflag |= IXON;
    if (dcb.Has(DCB::fInX)) tio.c_iflag |= IXOFF;
    tio.c_cc[VSTART] = static_cast<cc_t>(dcb.XonChar);
    tio.c_cc[VSTOP] = static_cast<cc_t>(dcb.XoffChar);

    if (RetryIoctl(fd, TCSETS2, &tio) != 0) return false;
    // Drivers round a rate they cannot make to one they can; a rate far from the
    // one asked for counts as refused, as SetCommState refuses it.
    termios2 got{};
    if (RetryIoctl(fd, TCGETS2, &got) == 0) {
        const double asked = dcb.BaudRate, made = got.c_ospeed;
        if (made < asked * 0.97 || made > asked * 1.03) {
            RetryIoctl(fd, TCSETS2, &before);
            return false;
        }
    }

    if (m_haveModemLines) {
        int dtr = TIOCM_DTR, rts = TIOCM_RTS;
        if (dcb.DtrControl() == DTR_CONTROL_ENABLE) ::ioctl(fd, TIOCMBIS, &dtr);
        if (dcb.DtrControl() == DTR_CONTROL_DISABLE) ::ioctl(fd, TIOCMBIC, &dtr);
        if (dcb.RtsControl() == RTS_CONTROL_ENABLE) ::ioctl(fd, TIOCMBIS, &rts);
        if (dcb.RtsControl() == RTS_CONTROL_DISABLE) ::ioctl(fd, TIOCMBIC, &rts);
    }
    return true;
}

bool PosixSerialDevice::GetState(DCB& dcb) {
    std::lock_guard lock(m_mutex);
    const int fd = m_fd.load();
    termios2 tio{};
    if (fd < 0 || RetryIoctl(fd, TCGETS2, &tio) != 0) return false;
    // The record, with what the driver really holds in place of what was asked,
    // so that a setting the driver dropped shows.
    dcb = m_dcb;
    ReadBackLine(tio, dcb, m_isPty);
    return true;
}

bool PosixSerialDevice::SetState(const DCB& dcb) {
    std::lock_guard lock(m_mutex);
    if (m_fd.load() < 0 || !ApplyTermios(dcb)) return false;
    // A read napping for the old rate must measure its nap by the new one.
    const bool faster = LineBytesPerSecond(dcb) > LineBytesPerSecond(m_dcb);
    m_dcb = dcb;
    if (faster) Wake();
    return true;
}

bool PosixSerialDevice::SetTimeouts(const COMMTIMEOUTS& timeouts) {
    std::lock_guard lock(m_mutex);
    if (m_fd.load() < 0) return false;
    m_timeouts = timeouts;
    return true;
}

bool PosixSerialDevice::SetMask(uint32_t mask) {
    std::lock_guard lock(m_mutex);
    if (m_fd.load() < 0) return false;
    m_mask.store(mask);
    Wake();
    return true;
}

uint32_t PosixSerialDevice::CollectLineEvents() {
    if (!m_haveIcount) return 0;
    serial_icounter_struct now{};
    if (RetryIoctl(m_fd.load(), TIOCGICOUNT, &now) != 0) return 0;
    const serial_icounter_struct& was = m_icount;
    uint32_t events = 0, errors = 0;
    if (now.brk != was.brk) events |= EV_BREAK, errors |= CE_BREAK;
    if (now.frame != was.frame) errors |= CE_FRAME;
    if (now.overrun != was.overrun) errors |= CE_OVERRUN;
    if (now.parity != was.parity) errors |= CE_RXPARITY;
    if (now.buf_overrun != was.buf_overrun) errors |= CE_RXOVER;
    if (errors & ~CE_BREAK) events |= EV_ERR;
    if (now.cts != was.cts) events |= EV_CTS;
    if (now.dsr != was.dsr) events |= EV_DSR;
    if (now.rng != was.rng) events |= EV_RING;
    if (now.dcd != was.dcd) events |= EV_RLSD;
    m_icount = now;
    if (errors) m_errors.fetch_or(errors);
    return events;
}

bool PosixSerialDevice::WaitEvent(uint32_t& events) {
    events = 0;
    const int fd = m_fd.load();
    if (fd < 0) return false;
    for (;;) {
        const uint32_t mask = m_mask.load();
        if (mask == 0) return true;
        if (m_hungUp.load()) return false;
        uint32_t found = CollectLineEvents() & mask;

        pollfd fds[2] = {{fd, static_cast<short>((mask & EV_RXCHAR) ? POLLIN : 0), 0},
                         {m_wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, found ? 0 : -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (fds[1].revents & POLLIN) DrainWake();
        if (fds[0].revents & POLLIN) found |= EV_RXCHAR;
        if (found) {
            events = found;
            return true;
        }
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            m_hungUp.store(true);
            return false;
        }
    }
}

bool PosixSerialDevice::GetModemStatus(uint32_t& status) {
    status = 0;
    int lines = 0;
    const int fd = m_fd.load();
    if (fd < 0 || !m_haveModemLines || RetryIoctl(fd, TIOCMGET, &lines) != 0) return false;
    if (lines & TIOCM_CTS) status |= MS_CTS_ON;
    if (lines & TIOCM_DSR) status |= MS_DSR_ON;
    if (lines & TIOCM_RNG) status |= MS_RING_ON;
    if (lines & TIOCM_CD) status |= MS_RLSD_ON;
    return true;
}

bool PosixSerialDevice::ClearError(uint32_t& errors, COMSTAT& stat) {
    errors = m_errors.exchange(0);
    stat = COMSTAT{};
    const int fd = m_fd.load();
    if (fd < 0) return false;
    int in = 0, out = 0;
    if (RetryIoctl(fd, FIONREAD, &in) == 0 && in > 0) stat.cbInQue = static_cast<uint32_t>(in);
    if (RetryIoctl(fd, TIOCOUTQ, &out) == 0 && out > 0) stat.cbOutQue = static_cast<uint32_t>(out);
    return true;
}

// Remaining milliseconds until `deadline`, clamped for poll(); -1 without one.
int MillisUntil(bool has, Clock::time_point deadline) {
    if (!has) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

bool PosixSerialDevice::AwaitInput(std::chrono::milliseconds quiet) {
    const int fd = m_fd.load();
    if (fd < 0) return false;
    // Not woken by the wake descriptor: a stop under way raises it again and
    // again, and this wait is the stop's own.
    const auto end = Clock::now() + quiet;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, MillisUntil(true, end));
        if (n > 0) return (p.revents & POLLIN) != 0;
        if (n == 0 || errno != EINTR) return false;
    }
}

double PosixSerialDevice::LineRate() {
    std::lock_guard lock(m_mutex);
    return LineBytesPerSecond(m_dcb);
}

// After a partial read the rest of the block cannot arrive faster than the line
// carries it, so the read sleeps that long instead of waking for every few
// bytes, as the Windows driver buffers a read in the kernel. A nap lets at most
// kNapBytes arrive at the line rate, less than the kernel's receive buffer, so a
// UART cannot overrun it. A device faster than its line rate (a pseudo-terminal,
// a USB adapter that ignores the rate) fills the buffer during the nap: its
// writer blocks or the kernel throttles it, so nothing is lost, and the reads
// that follow wait for its data instead of napping, until a read shows the
// device back at its line rate.
Clock::duration PosixSerialDevice::NapFor(uint32_t wanted) {
    const double rate = LineRate();
    if (rate <= 0) return Clock::duration::zero();
    const double bytes = std::min(wanted, kNapBytes);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bytes / rate));
}

bool PosixSerialDevice::Read(void* buffer, uint32_t count, uint32_t& done) {
    done = 0;
    const int fd = m_fd.load();
    if (fd < 0) return false;
    const COMMTIMEOUTS t = Timeouts();
    const uint64_t abortSeq = m_rxAbort.load();
    const auto start = Clock::now();
    // The documented special cases of the read time-outs.
    const bool immediate = t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 &&
                           t.ReadTotalTimeoutConstant == 0;
    const bool returnOnAny =
        t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == MAXDWORD &&
        t.ReadTotalTimeoutConstant != 0 && t.ReadTotalTimeoutConstant != MAXDWORD;
    const bool hasInterval = !returnOnAny && t.ReadIntervalTimeout != 0 && !immediate;
    const uint64_t total =
        returnOnAny ? t.ReadTotalTimeoutConstant
                    : uint64_t(t.ReadTotalTimeoutMultiplier) * count + t.ReadTotalTimeoutConstant;
    const bool hasTotal = total != 0;
    // Bytes left queued when the previous read filled its block after a nap
    // arrived while it slept: the time-out counts from then, so that no byte
    // waits longer than the time-out in the kernel and in reads together.
    const auto base = m_leftoverSince.value_or(start);
    m_leftoverSince.reset();
    const auto totalDeadline = base + std::chrono::milliseconds(total);
    // An interval time-out needs to see each byte arrive, so only reads without
    // one may sleep through arrivals.
    const bool mayNap = !immediate && !returnOnAny && !hasInterval;
    const bool wasOutpaced = m_outpaced;
    auto lastByte = start;

    auto* out = static_cast<unsigned char*>(buffer);
    bool aborted = false;
    std::optional<Clock::time_point> napStart;
    bool heldDuringNap = false;
    while (done < count) {
        const uint32_t asked = count - done;
        ssize_t n = ::read(fd, out + done, asked);
        if (n > 0) {
            done += static_cast<uint32_t>(n);
            lastByte = Clock::now();
            if (returnOnAny) break;
            // The kernel's buffer was full already: the device outpaces its line
            // (or this reader was late), so waiting by the line rate would only
            // hold it up.
            if (static_cast<uint32_t>(n) >= kFullMark) m_outpaced = true;
            if (static_cast<uint32_t>(n) == asked) continue;
            // A short read emptied the queue: no need to ask again at once,
            // except in a read that ends now anyway. It takes all that is
            // queued, and the driver may have handed on more meanwhile.
            if (immediate || aborted) continue;
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            // End of file or EIO on a terminal: the device is gone.
            m_hungUp.store(true);
            break;
        } else if (errno == EINTR) {
            continue;
        }
        if (immediate || aborted || done == count) break;

        int wait = MillisUntil(hasTotal, totalDeadline);
        if (hasInterval && done > 0) {
            int gap =
                MillisUntil(true, lastByte + std::chrono::milliseconds(t.ReadIntervalTimeout));
            wait = wait < 0 ? gap : std::min(wait, gap);
        }
        if (wait == 0) {
            // A nap found the device faster than its line: what it sent
            // meanwhile waits in the kernel behind the 4 KiB already read. It
            // is this read's, or it would wait for the whole of the next one.
            if (heldDuringNap && AwaitInput(kHeldGap)) continue;
            break;
        }

        if (mayNap && done > 0 && !m_outpaced) {
            const auto now = Clock::now();
            auto napEnd = now + NapFor(count - done);
            if (hasTotal) napEnd = std::min(napEnd, totalDeadline);
            if (napEnd - now >= kShortestNap) {
                napStart = now;
                // Only a stop, a purge or a new line rate end the nap early.
                const auto left = napEnd - now;
                const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
                const timespec ts{static_cast<time_t>(secs.count()),
                                  static_cast<long>((left - secs) / std::chrono::nanoseconds(1))};
                pollfd wake{m_wakeFd, POLLIN, 0};
                if (::ppoll(&wake, 1, &ts, nullptr) > 0) DrainWake();
                // Whatever arrived during the nap is part of this read, an
                // aborted one included: the next read() collects it.
                if (m_rxAbort.load() != abortSeq) aborted = true;
                int queued = 0;
                if (RetryIoctl(fd, FIONREAD, &queued) == 0 && queued >= int(kFullMark))
                    m_outpaced = heldDuringNap = true;
                continue;
            }
        }

        pollfd fds[2] = {{fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, wait) < 0 && errno != EINTR) break;
        if (fds[1].revents & POLLIN) DrainWake();
        if (m_rxAbort.load() != abortSeq) {
            aborted = true;  // collect what is queued, then return
            continue;
        }
        if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) && !(fds[0].revents & POLLIN)) {
            m_hungUp.store(true);
            break;
        }
    }
    if (done == count && napStart) m_leftoverSince = napStart;
    if (wasOutpaced && !aborted) {
        // Back at the line rate when a read that waited for each arrival took
        // the line's time for what it got. A read that merely ended at its
        // time-out says nothing: a faster device still sent more than its line
        // carries in that time, and a nap would hold that back.
        const double rate = LineRate();
        const double took = std::chrono::duration<double>(Clock::now() - base).count();
        if (rate <= 0 || took >= 0.8 * done / rate) m_outpaced = false;
    }
    return true;
}

bool PosixSerialDevice::Write(const void* buffer, uint32_t count, uint32_t& done) {
    done = 0;
    const int fd = m_fd.load();
    if (fd < 0) return false;
    const COMMTIMEOUTS t = Timeouts();
    const uint64_t abortSeq = m_txAbort.load();
    const uint64_t total =
        uint64_t(t.WriteTotalTimeoutMultiplier) * count + t.WriteTotalTimeoutConstant;
    const auto deadline = Clock::now() + std::chrono::milliseconds(total);
    const auto* in = static_cast<const unsigned char*>(buffer);
    while (done < count) {
        ssize_t n = ::write(fd, in + done, count - done);
        if (n > 0) {
            done += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        int wait = MillisUntil(total != 0, deadline);
        if (wait == 0) break;
        pollfd fds[2] = {{fd, POLLOUT, 0}, {m_wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, wait) < 0 && errno != EINTR) return false;
        if (fds[1].revents & POLLIN) DrainWake();
        if (m_txAbort.load() != abortSeq) break;
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return false;
    }
    return true;
}

bool PosixSerialDevice::Purge(uint32_t flags) {
    std::lock_guard lock(m_mutex);
    const int fd = m_fd.load();
    if (fd < 0) return false;
    if (flags & PURGE_RXABORT) m_rxAbort.fetch_add(1);
    if (flags & PURGE_TXABORT) m_txAbort.fetch_add(1);
    if (flags & (PURGE_RXABORT | PURGE_TXABORT)) Wake();
    if (flags & PURGE_RXCLEAR) ::ioctl(fd, TCFLSH, TCIFLUSH);
    if (flags & PURGE_TXCLEAR) ::ioctl(fd, TCFLSH, TCOFLUSH);
    return true;
}

}  // namespace

std::unique_ptr<SerialDevice> CreatePlatformSerialDevice() {
    return std::make_unique<PosixSerialDevice>();
}

}  // namespace tarnwell
