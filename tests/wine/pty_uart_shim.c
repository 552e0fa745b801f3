/* Test-only, loaded with LD_PRELOAD into the Wine processes of the Windows
 * suites: it makes a pseudo-terminal answer like a UART with its modem lines
 * quiet, so that Wine's serial calls work on the ptys the tests create.
 *
 * - Wine's WaitCommEvent reads the modem lines (TIOCMGET) and fails on a pty,
 *   which refuses it with ENOTTY: here the lines read as set by the program.
 * - Wine sets a rate without a B constant (14400, 256000) through the serial
 *   driver's custom divisor (TIOCSSERIAL with B38400), as on a real UART: here
 *   a baud base divisible by every rate the program offers stands in for the
 *   driver, and the resulting rate is applied to the pty, where the test reads it.
 * - A pty forces CS8 and clears PARENB; a UART keeps them. Wine reads its line
 *   settings back with tcgetattr, so those bits read back as the program set
 *   them.
 * glibc's tcsetattr then reports EINVAL for those bits on a pty; here it
 * succeeds when everything else was applied.
 * A hung-up pty (its master closed) fails every call with EIO as before: only
 * ENOTTY and EINVAL answers of a live pty are replaced. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <linux/serial.h>
#include <pthread.h>
#include <stdarg.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>

/* termios2 without <asm/termbits.h>, whose struct termios clashes with glibc's. */
struct shim_termios2 {
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed, c_ospeed;
};
#define SHIM_TCGETS2 _IOR('T', 0x2A, struct shim_termios2)
#define SHIM_TCSETS2 _IOW('T', 0x2B, struct shim_termios2)
#define SHIM_BOTHER 0010000
#define SHIM_IBSHIFT 16

/* 2^11 * 3^2 * 5^3 * 7: every rate from 100 to 256000 that the program offers
 * divides it. */
#define BAUD_BASE 16128000

struct line {
    dev_t dev;
    int used;
    int modem; /* TIOCM_DTR and TIOCM_RTS as the program set them */
    int flags; /* serial_struct flags (ASYNC_SPD_CUST) */
    int custom_divisor;
    int have_cflag;
    tcflag_t cflag_kept; /* PARENB and CSIZE as last set */
};

static struct line lines[64];
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

static int (*real_ioctl)(int, unsigned long, ...);
static int (*real_tcsetattr)(int, int, const struct termios*);
static int (*real_tcgetattr)(int, struct termios*);

static void resolve(void) {
    if (!real_ioctl) real_ioctl = dlsym(RTLD_NEXT, "ioctl");
    if (!real_tcsetattr) real_tcsetattr = dlsym(RTLD_NEXT, "tcsetattr");
    if (!real_tcgetattr) real_tcgetattr = dlsym(RTLD_NEXT, "tcgetattr");
}

/* Unix98 pty slaves have majors 136 to 143. Called with the lock held. */
static struct line* pty_line(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return NULL;
    if (major(st.st_rdev) < 136 || major(st.st_rdev) > 143) return NULL;
    for (int i = 0; i < 64; ++i)
        if (lines[i].used && lines[i].dev == st.st_rdev) return &lines[i];
    for (int i = 0; i < 64; ++i) {
        if (!lines[i].used) {
            memset(&lines[i], 0, sizeof lines[i]);
            lines[i].used = 1;
            lines[i].dev = st.st_rdev;
            return &lines[i];
        }
    }
    return NULL;
}

/* A B38400 line with the custom-speed flag runs at BAUD_BASE / divisor. */
static void apply_custom_rate(int fd, struct line* l) {
    struct shim_termios2 t;
    if (real_ioctl(fd, SHIM_TCGETS2, &t) != 0) return;
    if ((t.c_cflag & CBAUD) != B38400 && (t.c_cflag & CBAUD) != SHIM_BOTHER) return;
    if ((l->flags & ASYNC_SPD_MASK) != ASYNC_SPD_CUST || l->custom_divisor <= 0) return;
    const speed_t rate = BAUD_BASE / l->custom_divisor;
    t.c_cflag &= ~(CBAUD | (CBAUD << SHIM_IBSHIFT));
    t.c_cflag |= SHIM_BOTHER | (SHIM_BOTHER << SHIM_IBSHIFT);
    t.c_ispeed = t.c_ospeed = rate;
    real_ioctl(fd, SHIM_TCSETS2, &t);
}

int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    resolve();
    const int rc = real_ioctl(fd, request, arg);
    if (rc == 0 || (errno != ENOTTY && errno != EINVAL)) return rc;
    const int saved = errno;

    pthread_mutex_lock(&lock);
    struct line* l = pty_line(fd);
    int result = -1;
    if (l) {
        result = 0;
        switch (request) {
            case TIOCMGET:
                *(int*)arg = l->modem;
                break;
            case TIOCMSET:
                l->modem = *(int*)arg & (TIOCM_DTR | TIOCM_RTS);
                break;
            case TIOCMBIS:
                l->modem |= *(int*)arg & (TIOCM_DTR | TIOCM_RTS);
                break;
            case TIOCMBIC:
                l->modem &= ~*(int*)arg;
                break;
            case TIOCGSERIAL: {
                struct serial_struct* s = arg;
                memset(s, 0, sizeof *s);
                s->type = PORT_16550A;
                s->baud_base = BAUD_BASE;
                s->flags = l->flags;
                s->custom_divisor = l->custom_divisor;
                s->xmit_fifo_size = 16;
                break;
            }
            case TIOCSSERIAL: {
                const struct serial_struct* s = arg;
                l->flags = s->flags;
                l->custom_divisor = s->custom_divisor;
                apply_custom_rate(fd, l);
                break;
            }
            default:
                result = -1;
                break;
        }
    }
    pthread_mutex_unlock(&lock);
    if (result != 0) errno = saved;
    return result;
}

/* glibc reads the settings back after TCSETS and reports EINVAL when PARENB or
 * CSIZE did not stick, which on a pty they never do. Whether everything else
 * did is checked here instead. */
static int applied_but_parity(int fd, const struct termios* t) {
    struct shim_termios2 got;
    if (real_ioctl(fd, SHIM_TCGETS2, &got) != 0) return 0;
    const tcflag_t dropped = PARENB | CSIZE;
    return got.c_iflag == t->c_iflag && got.c_oflag == t->c_oflag && got.c_lflag == t->c_lflag &&
           (got.c_cflag & ~dropped) == (t->c_cflag & ~dropped);
}

int tcsetattr(int fd, int action, const struct termios* t) {
    resolve();
    int rc = real_tcsetattr(fd, action, t);
    pthread_mutex_lock(&lock);
    struct line* l = pty_line(fd);
    if (rc != 0 && errno == EINVAL && l && applied_but_parity(fd, t)) rc = 0;
    if (rc != 0) {
        pthread_mutex_unlock(&lock);
        return rc;
    }
    if (l) {
        l->have_cflag = 1;
        l->cflag_kept = t->c_cflag & (PARENB | CSIZE);
        apply_custom_rate(fd, l);
    }
    pthread_mutex_unlock(&lock);
    return 0;
}

int tcgetattr(int fd, struct termios* t) {
    resolve();
    const int rc = real_tcgetattr(fd, t);
    if (rc != 0) return rc;
    pthread_mutex_lock(&lock);
    struct line* l = pty_line(fd);
    if (l) {
        if (l->have_cflag) t->c_cflag = (t->c_cflag & ~(PARENB | CSIZE)) | l->cflag_kept;
        /* A custom rate shows as B38400, as the serial driver shows it. */
        if ((t->c_cflag & CBAUD) == SHIM_BOTHER) {
            t->c_cflag = (t->c_cflag & ~CBAUD) | B38400;
            t->c_ispeed = t->c_ospeed = B38400;
        }
    }
    pthread_mutex_unlock(&lock);
    return 0;
}
