/*
 * avrboard: an AVR in simavr, running a bootloader, with its UART 0 on a
 * pseudo-terminal of its own. The program under test opens the pty like a
 * serial port. When the board is done, the whole flash is written to a file.
 *
 *   avrboard [--chip NAME] [--app FILE] [--limit SECONDS] [--until WHAT]
 *            [--lines N] [--flash-times] [--line-error INDEX:fe|dor]...
 *            BOOTLOADER.elf FLASH_OUT
 *
 * --chip names simavr's core (default atmega328p). The bootloader is loaded
 * where its ELF file says, and every reset starts there, as BOOTRST makes a
 * chip do. --app loads FILE at address 0 first: the application a board
 * already holds. The board is done (--until):
 *   line      when the firmware has written a line ending in "\n" (default;
 *             the N-th line with --lines N): the application's, since the
 *             bootloader never sends one;
 *   greeting  when the firmware sends "g" again after a reset it went
 *             through: a bootloader that came back and found no application;
 *   sleep     when the firmware sleeps with interrupts off.
 *
 * stdout carries "pty PATH" once the pty is ready; then, as they happen (in
 * simulated seconds since the start): "greeting T" for the first "g" after
 * the start and after each reset, "reset T" for each reset, "line T TEXT"
 * for a line; at the end "done BYTES SECONDS": how many bytes reached the
 * UART from the program and how long passed from the first to the last.
 * Everything simavr prints goes to stderr. Exit status: 0 when the board was
 * done and the flash was written, 1 on usage or set-up errors, 2 when it was
 * not done within the limit, 3 when the firmware crashed.
 *
 * The line into the chip is a real one: the program's bytes arrive one
 * byte time apart (as simavr's UART counts it: 11 bits), however fast they
 * were written, and the UART holds what a real one does (two in its buffer,
 * one in the shift register; one more here, since simavr makes a byte
 * readable up to a byte time late): a byte that arrives while they wait
 * unread is lost, and the next one comes with DOR set ("overrun T" on
 * stdout). --line-error
 * gives the INDEX-th byte the program sends (from 0, counting every byte
 * since the start) a framing error (fe) or an overrun before it (dor).
 *
 * --flash-times gives page erases and page writes a real part's time, 4.5
 * ms: SPMCSR shows SPMEN (and RWWSB for the read-while-write section) until
 * then, and for a page in the no-read-while-write section the CPU halts as
 * long (the UART goes on receiving, and loses what does not fit). An SPM
 * command while one is busy is a firmware fault: "spm busy" on stderr and
 * exit status 3. Power-on sets PORF in MCUSR, as on a chip.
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
#include <sim_hex.h>
#include <sim_irq.h>

#define CLOCK_HZ 16000000u
/* Instructions run between two looks at the pty: about 40 µs of a 16 MHz
 * core, some 15 µs of wall time here. Smaller slices cost more in system
 * calls than they gain in latency (measured). */
#define SLICE 500
/* How far simulated time may run ahead of wall time before the board waits. */
#define AHEAD_NS 100000

/* The same data addresses on every chip this board runs. */
#define UCSR0A_ADDR 0xC0
#define UBRR0L_ADDR 0xC4
#define UBRR0H_ADDR 0xC5
#define UDR0_ADDR 0xC6
#define SPMCSR_ADDR 0x57
#define MCUSR_ADDR 0x54
#define RAMPZ_ADDR 0x5B
#define U2X0_BIT 0x02
#define DOR0_BIT 0x08
#define FE0_BIT 0x10
#define RXC0_BIT 0x80
#define SPMEN_BIT 0x01
#define PGERS_BIT 0x02
#define PGWRT_BIT 0x04
#define RWWSRE_BIT 0x10
#define RWWSB_BIT 0x40
#define PORF_BIT 0x01
/* A page erase or write of a real part: 4.5 ms at 16 MHz. */
#define FLASH_CYCLES 72000u
/* What the UART holds unread before it loses a byte: two in its buffer,
 * one in the shift register, and one more for simavr, which makes a byte
 * readable up to a byte time after the UART has it. */
#define UART_HOLDS 4
#define MAX_LINE_ERRORS 16

enum until { UNTIL_LINE,
             UNTIL_GREETING,
             UNTIL_SLEEP };

struct board {
    avr_t *avr;
    FILE *report;
    enum until until;
    int done;
    unsigned long long cycles_before; /* simulated before the last reset */
    int resets;
    int greeted;    /* since the start or the last reset */
    char line[256]; /* written since the last line or reset */
    size_t line_len;
    avr_irq_t *uart_in;
    int master;
    int uart_full;              /* the UART's receive FIFO can take no more */
    unsigned char pending[256]; /* read from the pty, not yet taken by the UART */
    size_t pending_at, pending_len;
    unsigned long long fed;     /* bytes handed to the UART */
    double first_fed, last_fed; /* wall seconds since start */
    struct timespec start;
    int lines_wanted, lines;
    int announcing; /* between the "{" and the "}" of an announcement */
    /* The line: when the next byte may start, what the UART holds unread
     * since the last reset, and the line flags of each byte it holds. */
    unsigned long long next_start;
    unsigned long long in_uart, taken;
    unsigned char flags[256];
    int overrun_next;
    unsigned long long sent; /* bytes the program sent, lost ones too */
    struct {
        unsigned long long index;
        unsigned char flag;
    } line_errors[MAX_LINE_ERRORS];
    int line_error_count;
    avr_io_read_t uart_status_read, uart_data_read;
    avr_io_write_t baud_write;
    void *baud_write_param;
    unsigned long long byte_cycles;
    void *uart_status_param, *uart_data_param;
    /* Flash: an erase or write busy until `spm_until`; the CPU halted until
     * `halt_until`; the read-while-write section unreadable until re-enabled. */
    int flash_times;
    uint32_t nrww_start;
    unsigned long long spm_until, halt_until;
    int halt_next; /* the CPU halts once the coming SPM has run */
    int rww_busy;
    int spm_fault;
    avr_io_write_t spm_write;
    void *spm_write_param;
};

static double seconds_since(const struct timespec *start)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - start->tv_sec) + (double)(now.tv_nsec - start->tv_nsec) / 1e9;
}

/* The firmware wrote a byte: straight to the pty. A pty nobody reads fills
 * up; the byte is then lost, as on a line with nobody listening. */
static double simulated(const struct board *b)
{
    return (double)(b->cycles_before + b->avr->cycle) / b->avr->frequency;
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
    /* The bootloader sends no line; a "g" that starts none is a greeting,
     * and its announcement before it, "{...}", is none either. */
    if (c == '{' || c == '}') {
        b->line_len = 0;
        b->announcing = c == '{';
    } else if (b->announcing) {
    } else if (c == 'g' && b->line_len == 0) {
        if (!b->greeted) {
            b->greeted = 1;
            fprintf(b->report, "greeting %.6f\n", simulated(b));
            if (b->until == UNTIL_GREETING && b->resets > 0)
                b->done = 1;
        }
    } else if (c == '\n') {
        fprintf(b->report, "line %.6f %.*s\n", simulated(b), (int)b->line_len, b->line);
        b->line_len = 0;
        if (b->until == UNTIL_LINE && ++b->lines >= b->lines_wanted)
            b->done = 1;
    } else if (c >= ' ' && c < 0x7F && b->line_len < sizeof b->line) {
        b->line[b->line_len++] = (char)c;
    }
    fflush(b->report);
}

/* simavr resets the core from its run hook: the watchdog replaces the hook
 * with one that resets. On a real chip SRAM keeps its contents through a
 * watchdog reset, and bootloaders rely on that, but simavr's reset clears
 * it: keep it across the reset as the chip does. */
static int run_one(struct board *b, avr_run_t normal, uint8_t *sram)
{
    if (b->avr->run == normal)
        return avr_run(b->avr);
    const size_t start = (size_t)b->avr->ioend + 1, size = (size_t)b->avr->ramend + 1 - start;
    memcpy(sram, b->avr->data + start, size);
    const unsigned long long before = b->avr->cycle;
    const int state = avr_run(b->avr);
    memcpy(b->avr->data + start, sram, size);
    if (b->avr->cycle < before) /* this simavr starts counting again */
        b->cycles_before += before;
    ++b->resets;
    b->in_uart = b->taken = 0;
    b->next_start = 0;
    b->spm_until = b->halt_until = 0;
    b->halt_next = 0;
    b->rww_busy = 0;
    b->greeted = 0;
    b->line_len = 0;
    b->announcing = 0;
    fprintf(b->report, "reset %.6f\n", simulated(b));
    fflush(b->report);
    return state;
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

/* simavr's byte time: start bit, 8 data bits, a parity bit it always
 * counts, a stop bit; taken, as simavr takes it, when UBRR0L is written
 * (a U2X0 set later does not change it). */
static void baud_write(avr_t *avr, avr_io_addr_t addr, uint8_t v, void *param)
{
    struct board *b = param;
    b->baud_write(avr, addr, v, b->baud_write_param);
    const unsigned ubrr = avr->data[UBRR0L_ADDR] | (avr->data[UBRR0H_ADDR] & 0x0F) << 8;
    b->byte_cycles = (unsigned long long)(ubrr + 1) * ((avr->data[UCSR0A_ADDR] & U2X0_BIT) ? 8 : 16) * 11;
}

static unsigned char line_error(struct board *b, unsigned long long index)
{
    for (int i = 0; i < b->line_error_count; ++i) {
        if (b->line_errors[i].index == index)
            return b->line_errors[i].flag;
    }
    return 0;
}

/* Hands what the program sent to the UART, a byte time apart. */
static void feed(struct board *b)
{
    avr_t *avr = b->avr;
    while (b->pending_len > 0 && avr->cycle >= b->next_start) {
        const unsigned long long cycles = b->byte_cycles;
        /* Back to back, or after the line was idle. */
        const unsigned long long at = avr->cycle < b->next_start + cycles ? b->next_start : avr->cycle;
        b->next_start = at + cycles;
        const unsigned char c = b->pending[b->pending_at++];
        --b->pending_len;
        const unsigned char flag = line_error(b, b->sent++);
        if (b->in_uart - b->taken >= UART_HOLDS) {
            b->overrun_next = 1;
            fprintf(b->report, "overrun %.6f\n", simulated(b));
            fflush(b->report);
            continue;
        }
        const double now = seconds_since(&b->start);
        if (b->fed == 0)
            b->first_fed = now;
        b->last_fed = now;
        ++b->fed;
        b->flags[b->in_uart++ & 255] = flag | (b->overrun_next ? DOR0_BIT : 0);
        b->overrun_next = 0;
        avr_raise_irq(b->uart_in, c);
    }
}

/* UCSR0A as simavr has it, with the line flags of the byte UDR0 holds. */
static uint8_t uart_status_read(avr_t *avr, avr_io_addr_t addr, void *param)
{
    struct board *b = param;
    uint8_t v = b->uart_status_read(avr, addr, b->uart_status_param) & ~(FE0_BIT | DOR0_BIT);
    if ((v & RXC0_BIT) && b->taken < b->in_uart)
        v |= b->flags[b->taken & 255];
    avr->data[addr] = v;
    return v;
}

static uint8_t uart_data_read(avr_t *avr, avr_io_addr_t addr, void *param)
{
    struct board *b = param;
    if ((avr->data[UCSR0A_ADDR] & RXC0_BIT) && b->taken < b->in_uart)
        ++b->taken;
    return b->uart_data_read(avr, addr, b->uart_data_param);
}

/* SPMCSR read: busy while an erase or write runs. This simavr leaves
 * SPMEN set in the register once the command ran. */
static uint8_t spm_read(avr_t *avr, avr_io_addr_t addr, void *param)
{
    struct board *b = param;
    uint8_t v = avr->data[addr] & ~(SPMEN_BIT | RWWSB_BIT);
    if (avr->cycle < b->spm_until)
        v |= SPMEN_BIT;
    if (b->rww_busy)
        v |= RWWSB_BIT;
    return v;
}

/* SPMCSR written: the SPM that follows takes the flash's time. */
static void spm_write(avr_t *avr, avr_io_addr_t addr, uint8_t v, void *param)
{
    struct board *b = param;
    if ((v & SPMEN_BIT) && avr->cycle < b->spm_until && b->flash_times) {
        fprintf(stderr, "avrboard: spm busy: SPMCSR 0x%02x written at pc 0x%05x while the last command runs\n", v,
                (unsigned)avr->pc);
        b->spm_fault = 1;
    }
    b->spm_write(avr, addr, v, b->spm_write_param);
    if (!(v & SPMEN_BIT))
        return;
    if (v & (PGERS_BIT | PGWRT_BIT)) {
        const uint32_t z = avr->data[30] | avr->data[31] << 8 | (uint32_t)avr->data[RAMPZ_ADDR] << 16;
        const uint32_t address = avr->flashend > 0xFFFF ? z : (z & 0xFFFF);
        b->spm_until = avr->cycle + FLASH_CYCLES;
        if (address >= b->nrww_start)
            b->halt_next = 1;
        else
            b->rww_busy = 1;
    } else if (v & RWWSRE_BIT) {
        b->rww_busy = 0;
    }
}

/* Where each chip's no-read-while-write section starts (its datasheet). */
static uint32_t nrww_start(const char *chip)
{
    static const struct {
        const char *chip;
        uint32_t start;
    } table[] = {{"atmega328p", 0x7000}, {"atmega168pa", 0x3800}, {"atmega644p", 0xE000}, {"atmega1284p", 0x1E000}, {"atmega2560", 0x3E000}};
    for (size_t i = 0; i < sizeof table / sizeof table[0]; ++i) {
        if (strcmp(chip, table[i].chip) == 0)
            return table[i].start;
    }
    return 0;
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

/* The bootloader as a programmer would put it on the chip: an ELF file, or
 * the shipped Intel HEX file. Its lowest address is where resets start. */
static int load_bootloader(avr_t *avr, const char *file, uint32_t *boot)
{
    const size_t n = strlen(file);
    if (n > 4 && strcmp(file + n - 4, ".hex") == 0) {
        ihex_chunk_p chunks = NULL;
        const int count = read_ihex_chunks(file, &chunks);
        if (count <= 0)
            return -1;
        *boot = UINT32_MAX;
        int failed = 0;
        for (int i = 0; i < count; ++i) {
            if (chunks[i].baseaddr + chunks[i].size > avr->flashend + 1) {
                failed = 1;
                break;
            }
            memcpy(avr->flash + chunks[i].baseaddr, chunks[i].data, chunks[i].size);
            if (chunks[i].baseaddr < *boot)
                *boot = chunks[i].baseaddr;
        }
        /* By hand: this simavr's free_ihex_chunks leaves the array itself. */
        for (int i = 0; i < count; ++i)
            free(chunks[i].data);
        free(chunks);
        return failed ? -1 : 0;
    }
    elf_firmware_t firmware;
    memset(&firmware, 0, sizeof firmware);
    if (elf_read_firmware(file, &firmware) != 0 || firmware.flashsize == 0)
        return -1;
    avr_load_firmware(avr, &firmware);
    *boot = firmware.flashbase;
    free_firmware(&firmware);
    return 0;
}

static int usage(void)
{
    fprintf(stderr, "usage: avrboard [--chip NAME] [--app FILE] [--limit SECONDS] [--until line|greeting|sleep] "
                    "[--lines N] [--flash-times] [--line-error INDEX:fe|dor]... BOOTLOADER.elf|.hex FLASH_OUT\n");
    return 1;
}

int main(int argc, char **argv)
{
    static struct board b;
    const char *chip = "atmega328p";
    const char *app = NULL;
    double limit = 60;
    int arg = 1;
    b.lines_wanted = 1;
    for (; arg < argc && strncmp(argv[arg], "--", 2) == 0; arg += 2) {
        if (strcmp(argv[arg], "--flash-times") == 0) {
            b.flash_times = 1;
            --arg;
            continue;
        }
        if (arg + 1 >= argc)
            return usage();
        const char *value = argv[arg + 1];
        if (strcmp(argv[arg], "--lines") == 0) {
            b.lines_wanted = atoi(value);
            if (b.lines_wanted <= 0)
                return usage();
        } else if (strcmp(argv[arg], "--line-error") == 0) {
            char kind[4] = "";
            unsigned long long index = 0;
            if (b.line_error_count == MAX_LINE_ERRORS || sscanf(value, "%llu:%3s", &index, kind) != 2
                || (strcmp(kind, "fe") != 0 && strcmp(kind, "dor") != 0))
                return usage();
            b.line_errors[b.line_error_count].index = index;
            b.line_errors[b.line_error_count++].flag = kind[0] == 'f' ? FE0_BIT : DOR0_BIT;
        } else if (strcmp(argv[arg], "--app") == 0) {
            app = value;
        } else if (strcmp(argv[arg], "--chip") == 0) {
            chip = value;
        } else if (strcmp(argv[arg], "--limit") == 0) {
            limit = atof(value);
            if (!(limit > 0))
                return usage();
        } else if (strcmp(argv[arg], "--until") == 0) {
            if (strcmp(value, "line") == 0)
                b.until = UNTIL_LINE;
            else if (strcmp(value, "greeting") == 0)
                b.until = UNTIL_GREETING;
            else if (strcmp(value, "sleep") == 0)
                b.until = UNTIL_SLEEP;
            else
                return usage();
        } else {
            return usage();
        }
    }
    if (argc - arg != 2)
        return usage();
    const char *firmware_file = argv[arg];
    const char *flash_out = argv[arg + 1];

    /* Our lines keep stdout to themselves; simavr's chatter goes to stderr. */
    signal(SIGPIPE, SIG_IGN);
    const int report_fd = dup(STDOUT_FILENO);
    b.report = report_fd >= 0 ? fdopen(report_fd, "w") : NULL;
    if (!b.report || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        perror("avrboard: stdout");
        return 1;
    }

    b.avr = avr_make_mcu_by_name(chip);
    if (!b.avr) {
        fprintf(stderr, "avrboard: simavr has no %s\n", chip);
        return 1;
    }
    avr_init(b.avr);
    b.avr->log = LOG_ERROR;
    if (app && load_app(b.avr, app) != 0) {
        fprintf(stderr, "avrboard: cannot read %s: %s\n", app, strerror(errno));
        return 1;
    }
    uint32_t boot = 0;
    if (load_bootloader(b.avr, firmware_file, &boot) != 0) {
        fprintf(stderr, "avrboard: cannot load %s\n", firmware_file);
        return 1;
    }
    b.avr->frequency = CLOCK_HZ;
    /* The fuses are not simulated: start in the boot section, as BOOTRST would. */
    b.avr->pc = b.avr->reset_pc = boot;

    /* No console echo of the firmware's bytes, and no sleeping in the UART's
     * polls: the pacing below keeps time. */
    uint32_t uart_flags = 0;
    avr_ioctl(b.avr, AVR_IOCTL_UART_SET_FLAGS('0'), &uart_flags);
    b.uart_in = avr_io_getirq(b.avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_INPUT);
    avr_irq_register_notify(avr_io_getirq(b.avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUTPUT), uart_output, &b);
    avr_irq_register_notify(avr_io_getirq(b.avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUT_XOFF), uart_xoff, &b);
    avr_irq_register_notify(avr_io_getirq(b.avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUT_XON), uart_xon, &b);
    /* simavr's own handlers stay, called from ours. */
    b.uart_status_read = b.avr->io[AVR_DATA_TO_IO(UCSR0A_ADDR)].r.c;
    b.uart_status_param = b.avr->io[AVR_DATA_TO_IO(UCSR0A_ADDR)].r.param;
    b.uart_data_read = b.avr->io[AVR_DATA_TO_IO(UDR0_ADDR)].r.c;
    b.uart_data_param = b.avr->io[AVR_DATA_TO_IO(UDR0_ADDR)].r.param;
    if (!b.uart_status_read || !b.uart_data_read) {
        fprintf(stderr, "avrboard: this simavr's UART has no read handlers to add to\n");
        return 1;
    }
    b.avr->io[AVR_DATA_TO_IO(UCSR0A_ADDR)].r.c = uart_status_read;
    b.avr->io[AVR_DATA_TO_IO(UCSR0A_ADDR)].r.param = &b;
    b.baud_write = b.avr->io[AVR_DATA_TO_IO(UBRR0L_ADDR)].w.c;
    b.baud_write_param = b.avr->io[AVR_DATA_TO_IO(UBRR0L_ADDR)].w.param;
    if (!b.baud_write) {
        fprintf(stderr, "avrboard: this simavr's UART has no baud rate handler to add to\n");
        return 1;
    }
    b.avr->io[AVR_DATA_TO_IO(UBRR0L_ADDR)].w.c = baud_write;
    b.avr->io[AVR_DATA_TO_IO(UBRR0L_ADDR)].w.param = &b;
    b.byte_cycles = 1600; /* simavr's 100 µs until the firmware sets a rate */
    b.avr->io[AVR_DATA_TO_IO(UDR0_ADDR)].r.c = uart_data_read;
    b.avr->io[AVR_DATA_TO_IO(UDR0_ADDR)].r.param = &b;
    if (b.flash_times) {
        b.nrww_start = nrww_start(chip);
        b.spm_write = b.avr->io[AVR_DATA_TO_IO(SPMCSR_ADDR)].w.c;
        b.spm_write_param = b.avr->io[AVR_DATA_TO_IO(SPMCSR_ADDR)].w.param;
        if (!b.nrww_start || !b.spm_write) {
            fprintf(stderr, "avrboard: no flash times for %s\n", chip);
            return 1;
        }
        b.avr->io[AVR_DATA_TO_IO(SPMCSR_ADDR)].w.c = spm_write;
        b.avr->io[AVR_DATA_TO_IO(SPMCSR_ADDR)].w.param = &b;
        b.avr->io[AVR_DATA_TO_IO(SPMCSR_ADDR)].r.c = spm_read;
        b.avr->io[AVR_DATA_TO_IO(SPMCSR_ADDR)].r.param = &b;
    }
    b.avr->data[MCUSR_ADDR] = PORF_BIT;

    char path[128];
    int slave = -1;
    b.master = open_pty(path, sizeof path, &slave);
    if (b.master < 0) {
        perror("avrboard: pty");
        return 1;
    }
    fprintf(b.report, "pty %s\n", path);
    fflush(b.report);

    clock_gettime(CLOCK_MONOTONIC, &b.start);
    const avr_run_t normal = b.avr->run;
    uint8_t *sram = malloc((size_t)b.avr->ramend + 1);
    if (!sram)
        return 1;
    int state = cpu_Running;
    while (!b.done && state != cpu_Done && state != cpu_Crashed) {
        for (int i = 0; i < SLICE && !b.done && state != cpu_Done && state != cpu_Crashed; ++i) {
            if (b.avr->cycle < b.halt_until) {
                /* The CPU stands still; time, timers and the UART go on. */
                b.avr->cycle += 2;
                avr_cycle_timer_process(b.avr);
                continue;
            }
            /* The command must run first: simavr drops an SPM that comes
             * more than 4 cycles after SPMCSR was written. */
            const int spm = b.halt_next && (b.avr->flash[b.avr->pc] | b.avr->flash[b.avr->pc + 1] << 8) == 0x95E8;
            state = run_one(&b, normal, sram);
            if (spm) {
                b.halt_next = 0;
                b.halt_until = b.spm_until = b.avr->cycle + FLASH_CYCLES;
            }
        }
        if (b.spm_fault)
            return 3;
        const double wall = seconds_since(&b.start);
        if (wall > limit) {
            fprintf(stderr, "avrboard: the board was not done within %g s (pc 0x%05x)\n", limit, (unsigned)b.avr->pc);
            return 2;
        }
        const long long ahead_ns = (long long)((simulated(&b) - wall) * 1e9);
        pump(&b, ahead_ns > AHEAD_NS ? ahead_ns : 0);
    }
    if (state == cpu_Crashed) {
        fprintf(stderr, "avrboard: the firmware crashed at pc 0x%04x\n", (unsigned)b.avr->pc);
        return 3;
    }
    if (state == cpu_Done && b.until != UNTIL_SLEEP) {
        fprintf(stderr, "avrboard: the firmware went to sleep at pc 0x%04x\n", (unsigned)b.avr->pc);
        return 2;
    }

    FILE *out = fopen(flash_out, "wb");
    const size_t size = b.avr->flashend + 1;
    if (!out || fwrite(b.avr->flash, 1, size, out) != size || fclose(out) != 0) {
        fprintf(stderr, "avrboard: cannot write %s\n", flash_out);
        return 1;
    }
    fprintf(b.report, "done %llu %.6f\n", b.fed, b.fed ? b.last_fed - b.first_fed : 0.0);
    fclose(b.report);
    close(slave);
    close(b.master);
    avr_terminate(b.avr);
    free(sram);
    return 0;
}
