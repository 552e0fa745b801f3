// POSIX termios back end of SerialDevice.
//
// termios2 (for any integer baud rate) comes from <asm/termbits.h>; this file
// must never include <termios.h>, whose structs clash with it.
#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "read_pace.h"
#include "read_timeout.h"
#include "serial_device.h"
#include "system_text.h"

namespace tarnwell {
namespace {

using Clock = std::chrono::steady_clock;

// The tty layer hands on what it holds once the reader made room, within this.
constexpr auto kHeldGap = std::chrono::milliseconds(5);

std::string DevicePath(const std::string& portName) {
    if (!portName.empty() && portName[0] == '/') return portName;
    return "/dev/" + portName;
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

// The reason of the calling thread's last failed call, as errno is its own.
thread_local DeviceError t_lastError;

bool Fail(DeviceError why) {
    t_lastError = std::move(why);
    return false;
}
bool Fail(int error) {
    return Fail(DeviceErrorOf(error));
}
bool NotOpen() {
    return Fail(EBADF);
}
// A terminal that hung up says so by poll alone, with no error number.
const DeviceError& HungUp() {
    static const DeviceError why{0, "the device hung up"};
    return why;
}

int RetryIoctl(int fd, unsigned long request, void* arg) {
    int rc;
    do {
        rc = ::ioctl(fd, request, arg);
    } while (rc < 0 && errno == EINTR);
    return rc;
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

// One helper per field of the record, each refusing what Windows refuses.

// Raw mode: the log holds exactly the bytes that arrived. IGNBRK keeps a break
// from turning into a NUL byte; PARMRK and BRKINT would double 0xFF bytes and
// flush input. CLOCAL: a dropped carrier must not hang the port up.
void MakeRaw(termios2& tio) {
    tio.c_iflag &= ~(BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY |
                     IUCLC | IMAXBEL | INPCK);
    tio.c_iflag |= IGNBRK;
    tio.c_oflag &= ~OPOST;
    tio.c_lflag &= ~(ECHO | ECHONL | ECHOE | ECHOK | ICANON | ISIG | IEXTEN | NOFLSH | TOSTOP);
    tio.c_cflag |= CREAD | CLOCAL;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
}

// Any integer rate, through BOTHER.
bool SetSpeed(termios2& tio, uint32_t baudRate) {
    if (baudRate == 0) return false;  // B0 would hang the line up
    tio.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    tio.c_ispeed = tio.c_ospeed = baudRate;
    return true;
}

bool SetDataBits(termios2& tio, uint8_t byteSize) {
    tcflag_t size;
    switch (byteSize) {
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
    return true;
}

bool SetParity(termios2& tio, uint8_t parity, bool checkInput) {
    tio.c_cflag &= ~(PARENB | PARODD | CMSPAR);
    switch (parity) {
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
    if (checkInput)
        tio.c_iflag |= INPCK;
    else
        tio.c_iflag &= ~INPCK;
    return true;
}

// CSTOPB gives 1.5 stop bits with 5 data bits and 2 with 6 to 8; other pairs
// are refused as Windows refuses them.
bool SetStopBits(termios2& tio, uint8_t stopBits, uint8_t byteSize) {
    switch (stopBits) {
        case ONESTOPBIT:
            tio.c_cflag &= ~CSTOPB;
            return true;
        case ONE5STOPBITS:
            if (byteSize != 5) return false;
            tio.c_cflag |= CSTOPB;
            return true;
        case TWOSTOPBITS:
            if (byteSize == 5) return false;
            tio.c_cflag |= CSTOPB;
            return true;
        default:
            return false;
    }
}

// Linux has no DSR/DTR handshake: those fields stay in the record only.
void SetFlowControl(termios2& tio, const DCB& dcb) {
    if (dcb.Has(DCB::fOutxCtsFlow) || dcb.RtsControl() == RTS_CONTROL_HANDSHAKE)
        tio.c_cflag |= CRTSCTS;
    else
        tio.c_cflag &= ~CRTSCTS;
    tio.c_iflag &= ~(IXON | IXOFF);
    if (dcb.Has(DCB::fOutX)) tio.c_iflag |= IXON;
    if (dcb.Has(DCB::fInX)) tio.c_iflag |= IXOFF;
    tio.c_cc[VSTART] = static_cast<cc_t>(dcb.XonChar);
    tio.c_cc[VSTOP] = static_cast<cc_t>(dcb.XoffChar);
}

// Drivers round a rate they cannot make to one they can; a rate far from the
// one asked for counts as refused, as SetCommState refuses it.
bool RateHeld(int fd, uint32_t asked) {
    termios2 got{};
    if (RetryIoctl(fd, TCGETS2, &got) != 0) return true;
    const double made = got.c_ospeed;
    return made >= asked * 0.97 && made <= asked * 1.03;
}

// DTR and RTS "enable" and "disable", where the driver has modem lines.
void SetModemLines(int fd, const DCB& dcb) {
    int dtr = TIOCM_DTR, rts = TIOCM_RTS;
    if (dcb.DtrControl() == DTR_CONTROL_ENABLE) ::ioctl(fd, TIOCMBIS, &dtr);
    if (dcb.DtrControl() == DTR_CONTROL_DISABLE) ::ioctl(fd, TIOCMBIC, &dtr);
    if (dcb.RtsControl() == RTS_CONTROL_ENABLE) ::ioctl(fd, TIOCMBIS, &rts);
    if (dcb.RtsControl() == RTS_CONTROL_DISABLE) ::ioctl(fd, TIOCMBIC, &rts);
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
    DeviceError LastError() const override { return t_lastError; }
    bool IsOpen() const override { return m_fd.load() >= 0; }
    void Close() override;
    bool GetState(DCB& dcb) override;
    bool SetState(const DCB& dcb) override;
    bool SetTimeouts(const COMMTIMEOUTS& timeouts) override;
    bool SetMask(uint32_t mask) override;
    bool WaitEvent(uint32_t& events, WaitLimit until) override;
    void WakeWait() override {
        m_waitWoken.store(true);
        Wake();
    }
    bool GetModemStatus(uint32_t& status) override;
    bool ClearError(uint32_t& errors, COMSTAT& stat) override;
    uint32_t InputQueued() override {
        int in = 0;
        const int fd = m_fd.load();
        return fd >= 0 && RetryIoctl(fd, FIONREAD, &in) == 0 && in > 0 ? static_cast<uint32_t>(in)
                                                                       : 0;
    }
    bool AwaitInput(std::chrono::milliseconds quiet) override;
    std::optional<Clock::time_point> TakeArrival() override {
        return std::exchange(m_arrival, std::nullopt);
    }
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
    bool ApplyTermios(const DCB& dcb);
    double LineRate();
    void Nap(Clock::duration length);
    void SleepThroughBusyLine(WaitLimit until);

    std::atomic<int> m_fd{-1};
    // The wake descriptor is written by the owner side (SetMask, Purge,
    // SetState), and drained only by the worker, in WaitEvent and Read. A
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
    // WakeWait was called: the wait under way or the next one ends.
    std::atomic<bool> m_waitWoken{false};
    // What the read that found the device gone was told (worker only).
    DeviceError m_hangUpReason;
    // Read's own, between one read and the next.
    ReadPace m_pace;
    std::optional<Clock::time_point> m_leftoverSince;
    // A read that found the line busy to its end: when it ended, and when a
    // read begun then would have ended its nap. The next wait sleeps until
    // then instead of waking at the next byte, which follows at once; the
    // read after it takes what came in one call. Worker only, as is the
    // arrival that wait found.
    struct BusyLine {
        Clock::time_point since;
        Clock::time_point napEnd;
    };
    std::optional<BusyLine> m_busy;
    std::optional<Clock::time_point> m_arrival;

    bool m_haveModemLines = false;
    bool m_haveIcount = false;
    bool m_isPty = false;
    bool m_setExclusive = false;        // TIOCEXCL is ours to clear at close
    serial_icounter_struct m_icount{};  // worker only after Open
};

bool PosixSerialDevice::Open(const std::string& portName) {
    std::lock_guard lock(m_mutex);
    m_openFailure = OpenFailure::None;
    if (m_fd.load() >= 0) return Fail(EBUSY);
    int fd = ::open(DevicePath(portName).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        m_openFailure = OpenFailureFromErrno(error);
        return Fail(error);
    }
    // flock keeps out everyone, root included; TIOCEXCL keeps out plain opens by
    // other users that do not take the lock.
    termios2 tio{};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || RetryIoctl(fd, TCGETS2, &tio) != 0) {
        const int error = errno;
        m_openFailure = OpenFailureFromErrno(error);
        ::close(fd);
        return Fail(error);
    }
    // The flag belongs to the terminal, not to our descriptor, and outlives it
    // (a pty lives on while its master is held): every close clears it again,
    // unless someone else had set it before us.
    int wasExclusive = 0;
    m_setExclusive = RetryIoctl(fd, TIOCGEXCL, &wasExclusive) != 0 || wasExclusive == 0;
    ::ioctl(fd, TIOCEXCL);

    MakeRaw(tio);
    if (RetryIoctl(fd, TCSETS2, &tio) != 0) {
        const int error = errno;
        m_openFailure = OpenFailureFromErrno(error);
        if (m_setExclusive) ::ioctl(fd, TIOCNXCL);
        ::close(fd);
        return Fail(error);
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
    m_hangUpReason = HungUp();
    m_pace.Reset();
    m_leftoverSince.reset();
    m_busy.reset();
    m_arrival.reset();
    DrainWake();

    // A pseudo-terminal has no modem lines and no line counters (ENOTTY).
    int lines = 0;
    m_haveModemLines = RetryIoctl(fd, TIOCMGET, &lines) == 0;
    m_haveIcount = RetryIoctl(fd, TIOCGICOUNT, &m_icount) == 0;
    m_fd.store(fd);
    return true;
}

void PosixSerialDevice::Close() {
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

bool PosixSerialDevice::ApplyTermios(const DCB& dcb) {
    const int fd = m_fd.load();
    termios2 tio{};
    if (RetryIoctl(fd, TCGETS2, &tio) != 0) return Fail(errno);
    termios2 before = tio;
    // Refused before the driver is asked, as Windows refuses them.
    if (!SetSpeed(tio, dcb.BaudRate) || !SetDataBits(tio, dcb.ByteSize) ||
        !SetParity(tio, dcb.Parity, dcb.Has(DCB::fParity)) ||
        !SetStopBits(tio, dcb.StopBits, dcb.ByteSize))
        return Fail(EINVAL);
    SetFlowControl(tio, dcb);
    if (RetryIoctl(fd, TCSETS2, &tio) != 0) return Fail(errno);
    if (!RateHeld(fd, dcb.BaudRate)) {
        RetryIoctl(fd, TCSETS2, &before);
        return Fail(DeviceError{0, "the driver did not take the baud rate"});
    }
    if (m_haveModemLines) SetModemLines(fd, dcb);
    return true;
}

bool PosixSerialDevice::GetState(DCB& dcb) {
    std::lock_guard lock(m_mutex);
    const int fd = m_fd.load();
    termios2 tio{};
    if (fd < 0) return NotOpen();
    if (RetryIoctl(fd, TCGETS2, &tio) != 0) return Fail(errno);
    // The record, with what the driver really holds in place of what was asked,
    // so that a setting the driver dropped shows.
    dcb = m_dcb;
    ReadBackLine(tio, dcb, m_isPty);
    return true;
}

bool PosixSerialDevice::SetState(const DCB& dcb) {
    std::lock_guard lock(m_mutex);
    if (m_fd.load() < 0) return NotOpen();
    if (!ApplyTermios(dcb)) return false;
    // A read napping for the old rate must measure its nap by the new one.
    const bool faster = LineBytesPerSecond(dcb) > LineBytesPerSecond(m_dcb);
    m_dcb = dcb;
    if (faster) Wake();
    return true;
}

bool PosixSerialDevice::SetTimeouts(const COMMTIMEOUTS& timeouts) {
    std::lock_guard lock(m_mutex);
    if (m_fd.load() < 0) return NotOpen();
    m_timeouts = timeouts;
    return true;
}

bool PosixSerialDevice::SetMask(uint32_t mask) {
    std::lock_guard lock(m_mutex);
    if (m_fd.load() < 0) return NotOpen();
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

bool PosixSerialDevice::WaitEvent(uint32_t& events, WaitLimit until) {
    events = 0;
    m_arrival.reset();
    const int fd = m_fd.load();
    if (fd < 0) return NotOpen();
    for (;;) {
        const uint32_t mask = m_mask.load();
        if (mask == 0 || m_waitWoken.exchange(false)) return true;
        if (m_hungUp.load()) return Fail(m_hangUpReason);
        uint32_t found = CollectLineEvents() & mask;
        if (m_busy && (mask & EV_RXCHAR) && !found) {
            SleepThroughBusyLine(until);
            continue;  // the poll below returns at once for what came meanwhile
        }

        pollfd fds[2] = {{fd, static_cast<short>((mask & EV_RXCHAR) ? POLLIN : 0), 0},
                         {m_wakeFd, POLLIN, 0}};
        const int wait = found ? 0 : until ? PollMillis(Clock::now(), *until) : -1;
        const int n = ::poll(fds, 2, wait);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(errno);
        }
        if (n == 0 && !found && until && Clock::now() >= *until) return true;
        if (fds[1].revents & POLLIN) DrainWake();
        if (fds[0].revents & POLLIN) found |= EV_RXCHAR;
        if (found) {
            events = found;
            return true;
        }
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            m_hungUp.store(true);
            return Fail(HungUp());
        }
    }
}

// On a line that was busy to the end of the last read, a wait woken by the
// next byte would wake a moment after that read, and the read would then nap
// for the rest of its time-out: two wake-ups a block where one does. So the
// wait naps as that read would have, from the read's end, and the read that
// follows takes what came at once. The bytes' first arrival is then not the
// wait's end but when the line went on; a line gone quiet meanwhile is waited
// on as usual, and its next byte is stamped when it comes.
void PosixSerialDevice::SleepThroughBusyLine(WaitLimit until) {
    const BusyLine busy = *std::exchange(m_busy, std::nullopt);
    const uint64_t abortSeq = m_rxAbort.load();
    const auto end = until ? std::min(busy.napEnd, *until) : busy.napEnd;
    if (const auto now = Clock::now(); end > now) Nap(end - now);
    // A purge threw away what came: wait as usual. A stop or a new line rate
    // only ends the nap early; what is queued still came on the busy line.
    if (m_rxAbort.load() != abortSeq) return;
    const uint32_t queued = InputQueued();
    if (queued == 0) return;
    m_arrival = ArrivalOf(queued, LineRate(), busy.since, Clock::now());
    // The read's time-out counts from the line's going on, so it returns
    // what is queued rather than napping again.
    m_leftoverSince = busy.since;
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
    if (fd < 0) return NotOpen();
    int in = 0;
    // A terminal that hung up answers EIO: what it holds cannot be known.
    if (RetryIoctl(fd, FIONREAD, &in) != 0) return Fail(errno);
    if (in > 0) stat.cbInQue = static_cast<uint32_t>(in);
    // The output queue is not counted (cbOutQue stays 0): nothing reads it,
    // and every block would pay for the call.
    return true;
}

bool PosixSerialDevice::AwaitInput(std::chrono::milliseconds quiet) {
    const int fd = m_fd.load();
    if (fd < 0) return false;
    // Not woken by the wake descriptor: a stop under way raises it again and
    // again, and this wait is the stop's own.
    const auto end = Clock::now() + quiet;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, PollMillis(Clock::now(), end));
        if (n > 0) return (p.revents & POLLIN) != 0;
        if (n == 0 || errno != EINTR) return false;
    }
}

double PosixSerialDevice::LineRate() {
    std::lock_guard lock(m_mutex);
    return LineBytesPerSecond(m_dcb);
}

// Only a stop, a purge or a new line rate end a nap early.
void PosixSerialDevice::Nap(Clock::duration length) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(length);
    const timespec ts{static_cast<time_t>(secs.count()),
                      static_cast<long>((length - secs) / std::chrono::nanoseconds(1))};
    pollfd wake{m_wakeFd, POLLIN, 0};
    if (::ppoll(&wake, 1, &ts, nullptr) > 0) DrainWake();
}

bool PosixSerialDevice::Read(void* buffer, uint32_t count, uint32_t& done) {
    done = 0;
    const int fd = m_fd.load();
    if (fd < 0) return NotOpen();
    const uint64_t abortSeq = m_rxAbort.load();
    const COMMTIMEOUTS timeouts = Timeouts();
    // An immediate read has no time-out to count from: with a frame gap it
    // runs once per arrival, and each look at the clock counts.
    const bool immediate = ReadTimeout(timeouts, count, {}).Immediate();
    const auto start = immediate ? Clock::time_point{} : Clock::now();
    // Bytes left queued when the previous read filled its block after a nap
    // arrived while it slept: the time-out counts from then, so that no byte
    // waits longer than the time-out in the kernel and in reads together.
    const auto base = m_leftoverSince.value_or(start);
    m_leftoverSince.reset();
    const ReadTimeout timeout(timeouts, count, base);
    m_pace.BeginRead();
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
            if (!immediate) lastByte = Clock::now();
            if (timeout.ReturnOnAny()) break;
            m_pace.AfterRead(static_cast<uint32_t>(n));
            if (static_cast<uint32_t>(n) == asked) continue;
            // A short read emptied the queue: no need to ask again at once,
            // except in a read that ends now anyway. It takes all that is
            // queued, and the driver may have handed on more meanwhile.
            if (timeout.Immediate() || aborted) continue;
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            // End of file or EIO on a terminal: the device is gone.
            m_hangUpReason = n == 0 ? HungUp() : DeviceErrorOf(errno);
            m_hungUp.store(true);
            break;
        } else if (errno == EINTR) {
            continue;
        }
        if (timeout.Immediate() || aborted || done == count) break;

        const int wait = timeout.RemainingMs(Clock::now(), done > 0, lastByte);
        if (wait == 0) {
            // A nap found the device faster than its line: what it sent
            // meanwhile waits in the kernel behind the 4 KiB already read. It
            // is this read's, or it would wait for the whole of the next one.
            if (heldDuringNap && AwaitInput(kHeldGap)) continue;
            break;
        }

        if (timeout.MayNap() && done > 0 && !m_pace.Outpaced()) {
            const auto now = Clock::now();
            if (const auto napEnd = NapEnd(now, LineRate(), count - done, timeout)) {
                napStart = now;
                Nap(*napEnd - now);
                // Whatever arrived during the nap is part of this read, an
                // aborted one included: the next read() collects it.
                if (m_rxAbort.load() != abortSeq) aborted = true;
                if (m_pace.AfterNap(InputQueued())) heldDuringNap = true;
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
            m_hangUpReason = HungUp();
            m_hungUp.store(true);
            break;
        }
    }
    if (done == count && napStart) m_leftoverSince = napStart;
    m_busy.reset();
    // It waited for nothing, so it says nothing of the line's pace.
    if (timeout.Immediate()) return true;
    const auto end = Clock::now();
    const double rate = LineRate();
    m_pace.EndRead(aborted, rate, done, end - base);
    // A read that emptied the queue at the end of a line busy all along.
    if (timeout.MayNap() && timeout.HasDeadline() && !aborted && done > 0 && done < count &&
        !m_pace.Outpaced() && !m_hungUp.load() && LineBusyThroughout(rate, done, end - base)) {
        if (const auto napEnd = NapEnd(end, rate, count, ReadTimeout(Timeouts(), count, end)))
            m_busy = BusyLine{end, *napEnd};
    }
    return true;
}

bool PosixSerialDevice::Write(const void* buffer, uint32_t count, uint32_t& done) {
    done = 0;
    const int fd = m_fd.load();
    if (fd < 0) return NotOpen();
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
        if (n < 0 && errno != EAGAIN) return Fail(errno);
        const int wait = total != 0 ? PollMillis(Clock::now(), deadline) : -1;
        if (wait == 0) break;
        pollfd fds[2] = {{fd, POLLOUT, 0}, {m_wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, wait) < 0 && errno != EINTR) return Fail(errno);
        if (fds[1].revents & POLLIN) DrainWake();
        if (m_txAbort.load() != abortSeq) break;
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return Fail(HungUp());
    }
    return true;
}

bool PosixSerialDevice::Purge(uint32_t flags) {
    std::lock_guard lock(m_mutex);
    const int fd = m_fd.load();
    if (fd < 0) return NotOpen();
    if (flags & PURGE_RXABORT) m_rxAbort.fetch_add(1);
    if (flags & PURGE_TXABORT) m_txAbort.fetch_add(1);
    if (flags & (PURGE_RXABORT | PURGE_TXABORT)) Wake();
    if (flags & PURGE_RXCLEAR) ::ioctl(fd, TCFLSH, TCIFLUSH);
    if (flags & PURGE_TXCLEAR) ::ioctl(fd, TCFLSH, TCOFLUSH);
    return true;
}

}  // namespace

DeviceError DeviceErrorOf(int code) {
    return DeviceError{code, ErrorText(code)};
}

std::unique_ptr<SerialDevice> CreatePlatformSerialDevice() {
    return std::make_unique<PosixSerialDevice>();
}

}  // namespace tarnwell
