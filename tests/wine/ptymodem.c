// LD_PRELOAD library for running the Windows build under Wine against a
// pseudo-terminal that stands for a serial port.
//
// Wine's serial layer reads the modem lines (TIOCMGET) every time it starts
// or polls a WaitCommEvent, and gives the wait up when that fails; a
// pseudo-terminal has no modem lines, so the Windows program would never
// hear of a received byte. This library answers the modem-line ioctls for
// pty slaves only, as a cable with the device at its far end would: CTS, DSR
// and DCD up, and DTR and RTS as the program last set them. Everything else
// (and every other device) goes to the real ioctl. The line counters
// (TIOCGICOUNT) and the line status (TIOCSERGETLSR) stay unanswered: Wine
// does without them (it falls back to TIOCOUTQ) for the events the program
// waits for.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

typedef int (*ioctl_fn)(int, unsigned long, ...);

// Unix98 pty slaves have majors 136 to 143; their minor is the pts number.
static int ptySlaveNumber(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return -1;
    const unsigned maj = major(st.st_rdev);
    if (maj < 136 || maj > 143)
        return -1;
    return (int)((maj - 136) * 256 + minor(st.st_rdev));
}

// The program's output lines per pts number (Wine opens the port on several
// descriptors, so the state belongs to the device, not to one descriptor).
enum { kMaxPts = 2048 };
static int outputLines[kMaxPts];

int ioctl(int fd, unsigned long request, ...)
{
    static ioctl_fn real;
    if (!real)
        real = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);

    const int rc = real(fd, request, arg);
    if (rc == 0 || errno != ENOTTY)
        return rc;
    if (request != TIOCMGET && request != TIOCMSET && request != TIOCMBIS && request != TIOCMBIC)
        return rc;
    const int pts = ptySlaveNumber(fd);
    if (pts < 0 || pts >= kMaxPts || !arg)
        return rc;

    int *lines = (int *)arg;
    const int out = TIOCM_DTR | TIOCM_RTS;
    switch (request) {
    case TIOCMGET:
        *lines = (outputLines[pts] & out) | TIOCM_CTS | TIOCM_DSR | TIOCM_CAR;
        break;
    case TIOCMSET:
        outputLines[pts] = *lines & out;
        break;
    case TIOCMBIS:
        outputLines[pts] |= *lines & out;
        break;
    case TIOCMBIC:
        outputLines[pts] &= ~(*lines & out);
        break;
    }
    errno = 0;
    return 0;
}
