#include "pty_pair.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace tarnwell::test {

PtyPair::PtyPair() {
    m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0)
        throw std::runtime_error("no pseudo-terminal");
    char name[128];
    if (::ptsname_r(m_master, name, sizeof name) != 0) throw std::runtime_error("ptsname");
    m_slavePath = name;
    // Non-blocking, so a test whose reader has gone is never stuck in write.
    ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    // Raw on the line the program will open, so nothing the test sends is
    // echoed back or translated before the program sets its own mode.
    termios2 tio{};
    ::ioctl(m_master, TCGETS2, &tio);
    tio.c_iflag = 0;
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    ::ioctl(m_master, TCSETS2, &tio);
}

PtyPair::~PtyPair() {
    CloseMaster();
}

void PtyPair::CloseMaster() {
    if (m_master >= 0) ::close(m_master);
    m_master = -1;
}

bool PtyPair::Send(const void* data, size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        ssize_t n = ::write(m_master, p, size);
        if (n > 0) {
            p += n;
            size -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            pollfd fd{m_master, POLLOUT, 0};
            ::poll(&fd, 1, 1000);
        } else {
            return false;
        }
    }
    return true;
}

LineState PtyPair::State() const {
    termios2 tio{};
    LineState s;
    if (::ioctl(m_master, TCGETS2, &tio) != 0) return s;
    s.baud = tio.c_ospeed;
    s.cstopb = tio.c_cflag & CSTOPB;
    s.parodd = tio.c_cflag & PARODD;
    s.cmspar = tio.c_cflag & CMSPAR;
    s.parenb = tio.c_cflag & PARENB;
    s.crtscts = tio.c_cflag & CRTSCTS;
    s.ixon = tio.c_iflag & IXON;
    s.ixoff = tio.c_iflag & IXOFF;
    switch (tio.c_cflag & CSIZE) {
        case CS5:
            s.csize = 5;
            break;
        case CS6:
            s.csize = 6;
            break;
        case CS7:
            s.csize = 7;
            break;
        default:
            s.csize = 8;
            break;
    }
    return s;
}

}  // namespace tarnwell::test
