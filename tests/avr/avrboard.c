/*
 * avrboard: an ATmega328P in simavr, running a bootloader, with its UART on a
 * pseudo-terminal of its own. The program under test opens the pty like a
 * serial port. When the firmware ends (it sleeps with interrupts off), the
 * whole flash is written to a file.
 *
 *   avrboard [--app FILE] [--limit SECONDS] BOOTLOADER.elf FLASH_OUT
 *
 * --app loads FILE at address 0 first: the application a board already holds.
 * stdout carries two lines: "pty PATH" once the pty is ready, and at the end
 * "done BYTES SECONDS": how many bytes reached the UART from the program and
 * how long passed from the first to the last. Everything simavr prints goes
 * to stderr. Exit status: 0 when the firmware ended and the flash was
 * written, 1 on usage or set-up errors, 2 when the firmware did not end
 * within the limit, 3 when it crashed.
 *
 * Simulated time is paced against wall time (never ahead of it), so the
 * firmware's timeouts last at least as long on the wall clock as they would
 * on a board, however fast the simulation runs.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <avr_uart.h>
#include <sim_avr.h>
#include <sim_elf.h>
#include <sim_irq.h>

#define CLOCK_HZ 16000000u
/* Instructions run between two looks at the pty: about 40 µs of a 16 MHz
 * core, some 15 µs of wall time here. Smaller slices cost more in system
 * calls than they gain in latency (measured). */
#define SLICE 500
/* How far simulated time may run ahead of wall time before the board waits. */
#define AHEAD_NS 100000

struct board {
    avr_t *avr;
    avr_irq_t *uart_in;
    int master;
    int uart_full;              /* the UART's receive FIFO can take no more */
    unsigned char pending[256]; /* read from the pty, not yet taken by the UART */
    size_t pending_at, pending_len;
    unsigned long long fed;     /* bytes handed to the UART */
    double first_fed, last_fed; /* wall seconds since start */
    struct timespec start;
};

static double seconds_since(const struct timespec *start)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - start->tv_sec) + (double)(now.tv_nsec - start->tv_nsec) / 1e9;
}

/* The firmware wrote a byte: straight to the pty. A pty nobody reads fills
 * up; the byte is then lost, as on a line with nobody listening. */
static void uart_output(struct avr_irq_t *irq, uint32_t value, void *param)
{
    (void)irq;
    struct board *b = param;
    const unsigned char c = (unsigned char)value;
    while (write(b->master, &c, 1) < 0 && errno == EINTR)
        ;
}

static void uart_xoff(struct avr_irq_t *irq, uint32_t value, void *param)
{
    (void)irq;
    ((struct board *)param)->uart_full = value != 0;
}

static void uart_xon(struct avr_irq_t *irq, uint32_t value, void *param)
{
    (void)irq;
    if (value)
        ((struct board *)param)->uart_full = 0;
}

/* Hands what the program sent to the UART as soon as it can take it. */
static void feed(struct board *b)
{
    while (b->pending_len > 0 && !b->uart_full) {
        const double now = seconds_since(&b->start);
        if (b->fed == 0)
            b->first_fed = now;
        b->last_fed = now;
        ++b->fed;
        const unsigned char c = b->pending[b->pending_at++];
        --b->pending_len;
        avr_raise_irq(b->uart_in, c);
    }
}

/* Waits at most `wait_ns` for the program to send something, reads it when
 * the bytes before it have all gone to the UART, and hands on what it can. */
static void pump(struct board *b, long long wait_ns)
{
    struct pollfd p = {.fd = b->master, .events = b->pending_len == 0 ? POLLIN : 0};
    const struct timespec wait = {.tv_sec = wait_ns / 1000000000, .tv_nsec = wait_ns % 1000000000};
    if (ppoll(&p, 1, &wait, NULL) > 0 && (p.revents & POLLIN)) {
        const ssize_t n = read(b->master, b->pending, sizeof b->pending);
        b->pending_at = 0;
        b->pending_len = n > 0 ? (size_t)n : 0;
    }
    feed(b);
}

/* A pty of our own, raw, with the slave held open here too so that the
 * master never sees a hang-up between two programs opening it. */
static int open_pty(char *path, size_t size, int *slave)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, path, size) != 0)
        return -1;
    *slave = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (*slave < 0)
        return -1;
    struct termios t;
    if (tcgetattr(*slave, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(*slave, TCSANOW, &t);
    }
    return master;
}

static int load_app(avr_t *avr, const char *file)
{
    FILE *f = fopen(file, "rb");
    if (!f)
        return -1;
    const size_t n = fread(avr->flash, 1, avr->flashend + 1, f);
    const int failed = ferror(f);
    fclose(f);
    return failed || n == 0 ? -1 : 0;
}

/* What elf_read_firmware allocated; simavr keeps copies of what it needs. */
static void free_firmware(elf_firmware_t *firmware)
{
    free(firmware->flash);
    free(firmware->eeprom);
    for (uint32_t i = 0; i < firmware->symbolcount; ++i)
        free(firmware->symbol[i]);
    free(firmware->symbol);
}

static int usage(void)
{
    fprintf(stderr, "usage: avrboard [--app FILE] [--limit SECONDS] BOOTLOADER.elf FLASH_OUT\n");
    return 1;
}

int main(int argc, char **argv)
{
    const char *app = NULL;
    double limit = 60;
    int arg = 1;
    for (; arg < argc && strncmp(argv[arg], "--", 2) == 0; arg += 2) {
        if (arg + 1 >= argc)
            return usage();
        if (strcmp(argv[arg], "--app") == 0) {
            app = argv[arg + 1];
        } else if (strcmp(argv[arg], "--limit") == 0) {
            limit = atof(argv[arg + 1]);
            if (!(limit > 0))
                return usage();
        } else {
            return usage();
        }
    }
    if (argc - arg != 2)
        return usage();
    const char *firmware_file = argv[arg];
    const char *flash_out = argv[arg + 1];

    /* Our two lines keep stdout to themselves; simavr's chatter goes to stderr. */
    signal(SIGPIPE, SIG_IGN);
    const int report_fd = dup(STDOUT_FILENO);
    FILE *report = report_fd >= 0 ? fdopen(report_fd, "w") : NULL;
    if (!report || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        perror("avrboard: stdout");
        return 1;
    }

    static struct board b;
    b.avr = avr_make_mcu_by_name("atmega328p");
    if (!b.avr) {
        fprintf(stderr, "avrboard: simavr has no atmega328p\n");
        return 1;
    }
    avr_init(b.avr);
    b.avr->log = LOG_ERROR;
    if (app && load_app(b.avr, app) != 0) {
        fprintf(stderr, "avrboard: cannot read %s: %s\n", app, strerror(errno));
        return 1;
    }
    elf_firmware_t firmware;
    memset(&firmware, 0, sizeof firmware);
    if (elf_read_firmware(firmware_file, &firmware) != 0 || firmware.flashsize == 0) {
        fprintf(stderr, "avrboard: cannot load %s\n", firmware_file);
        return 1;
    }
    avr_load_firmware(b.avr, &firmware);
    b.avr->frequency = CLOCK_HZ;
    /* The fuses are not simulated: start in the boot section, as BOOTRST would. */
    b.avr->pc = b.avr->reset_pc = firmware.flashbase;

    /* No console echo of the firmware's bytes, and no sleeping in the UART's
     * polls: the pacing below keeps time. */
    uint32_t uart_flags = 0;
    avr_ioctl(b.avr, AVR_IOCTL_UART_SET_FLAGS('0'), &uart_flags);
    b.uart_in = avr_io_getirq(b.avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_INPUT);
    avr_irq_register_notify(avr_io_getirq(b.avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUTPUT), uart_output, &b);
    avr_irq_register_notify(avr_io_getirq(b.avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUT_XOFF), uart_xoff, &b);
    avr_irq_register_notify(avr_io_getirq(b.avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUT_XON), uart_xon, &b);

    char path[128];
    int slave = -1;
    b.master = open_pty(path, sizeof path, &slave);
    if (b.master < 0) {
        perror("avrboard: pty");
        return 1;
    }
    fprintf(report, "pty %s\n", path);
    fflush(report);

    clock_gettime(CLOCK_MONOTONIC, &b.start);
    int state = cpu_Running;
    while (state != cpu_Done && state != cpu_Crashed) {
        for (int i = 0; i < SLICE && state != cpu_Done && state != cpu_Crashed; ++i)
            state = avr_run(b.avr);
        const double wall = seconds_since(&b.start);
        if (wall > limit) {
            fprintf(stderr, "avrboard: the firmware did not end within %g s\n", limit);
            return 2;
        }
        const double simulated = (double)b.avr->cycle / b.avr->frequency;
        const long long ahead_ns = (long long)((simulated - wall) * 1e9);
        pump(&b, ahead_ns > AHEAD_NS ? ahead_ns : 0);
    }
    if (state == cpu_Crashed) {
        fprintf(stderr, "avrboard: the firmware crashed at pc 0x%04x\n", (unsigned)b.avr->pc);
        return 3;
    }

    FILE *out = fopen(flash_out, "wb");
    const size_t size = b.avr->flashend + 1;
    if (!out || fwrite(b.avr->flash, 1, size, out) != size || fclose(out) != 0) {
        fprintf(stderr, "avrboard: cannot write %s\n", flash_out);
        return 1;
    }
    fprintf(report, "done %llu %.6f\n", b.fed, b.fed ? b.last_fed - b.first_fed : 0.0);
    fclose(report);
    close(slave);
    close(b.master);
    avr_terminate(b.avr);
    free_firmware(&firmware);
    return 0;
}
