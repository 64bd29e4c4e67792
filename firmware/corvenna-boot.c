/*
 * Corvenna's bootloader: the device side of the upload, one source for every
 * chip it is built for. It sits in the boot section (BOOTRST programmed, so
 * every reset starts here) and:
 *
 *  - greets with "g" for BOOT_WINDOW_MS after a reset; "r" from the host
 *    starts an upload, silence starts the application; a chip with no
 *    application (word 0 erased) keeps greeting. 3 s by default: time to
 *    press Connect after pressing reset; the host's own wait for the greeting
 *    is longer (about 10 s), so Connect first and reset then works too, and
 *    so does a board that resets when the port opens;
 *  - asks for each byte with "y" and "x" in turn and writes each full page:
 *    erase, fill every word, write, read back. Page 0 waits in a buffer of
 *    its own, erased in flash, until the upload has been seen to end with
 *    the host's finishing run of 0xFF bytes: a cut-off upload leaves a chip
 *    that stays in the bootloader instead of running half an application;
 *  - the first request waits up to FIRST_ANSWER_WAIT_MS (a minute: the
 *    window answers it only when the user starts the upload); after that
 *    the first request left unanswered for ANSWER_WAIT_MS (1 s: a host
 *    answers within milliseconds, a stalled one gets some slack, and the
 *    application starts soon after the upload) ends the upload;
 *  - never writes its own section: a byte addressed there that is not 0xFF
 *    (erased flash needs no writing) means the image does not fit, and the
 *    bootloader stops asking, so the host reports a timeout instead of a
 *    success, and the chip keeps no application;
 *  - starts the application through a watchdog reset, so it gets the
 *    registers of a freshly reset chip, then comes back here, finds the
 *    mark it left in RAM and jumps to address 0 at once. Every other reset,
 *    the application's own watchdog resets included, finds no mark and
 *    greets.
 *
 * Built with -nostartfiles: no vector table (interrupts stay off) and no C
 * start-up code, so nothing may rely on .data or .bss being initialised.
 *
 * Build settings (-D): F_CPU, BAUD, BOOT_START (the boot section's first
 * byte address, which is also where this is linked).
 */
#include <limits.h>

#include <avr/boot.h>
#include <avr/io.h>
#include <avr/pgmspace.h>
#include <stdint.h>

#ifndef BOOT_START
#error "BOOT_START: the boot section's byte address"
#endif
#ifndef BAUD
#define BAUD 115200
#endif
/* How long the greeting goes on after a reset before the application runs. */
#ifndef BOOT_WINDOW_MS
#define BOOT_WINDOW_MS 3000
#endif
/* How long a request waits for its answer before the upload counts as over. */
#ifndef ANSWER_WAIT_MS
#define ANSWER_WAIT_MS 1000
#endif

/* Double speed: the rates of a 16 MHz crystal come out closer. Below 600
 * baud the divider no longer fits, and normal speed takes over. */
#define UBRR_U2X ((F_CPU + 4UL * BAUD) / (8UL * BAUD) - 1)
#if UBRR_U2X > 4095
#define UART_U2X 0
#define UBRR_VALUE ((F_CPU + 8UL * BAUD) / (16UL * BAUD) - 1)
#else
#define UART_U2X _BV(U2X0)
#define UBRR_VALUE UBRR_U2X
#endif
#if UBRR_VALUE > 4095
#error "BAUD is too slow for this clock"
#endif

/* Timer 1 runs at F_CPU / 64 and every wait counts its overflows:
 * 262 ms each at 16 MHz, so 8 bits last a minute. */
#define OVERFLOW_US (65536UL * 64 / (F_CPU / 1000000UL))
#define OVERFLOWS(ms) (((ms)*1000UL + OVERFLOW_US - 1) / OVERFLOW_US)
/* The first request waits this long: the window answers it only when the
 * user starts the upload, which may be a while after Connect. */
#ifndef FIRST_ANSWER_WAIT_MS
#define FIRST_ANSWER_WAIT_MS 60000
#endif
#if OVERFLOWS(BOOT_WINDOW_MS) > 255 || OVERFLOWS(FIRST_ANSWER_WAIT_MS) > 255
#error "BOOT_WINDOW_MS or FIRST_ANSWER_WAIT_MS too long"
#endif

/* The host's finishing run; an upload is whole once this many 0xFF bytes
 * came last. */
#define FINISHING 511

#if FLASHEND > 0xFFFF
typedef uint32_t address_t;
#define read_flash(a) pgm_read_byte_far(a)
#else
typedef uint16_t address_t;
#define read_flash(a) pgm_read_byte(a)
#endif

#define START_APP_MARK 0xB7

/* Not cleared by any reset, and never initialised by start-up code. Page 0
 * is held back to the end of an upload, in a buffer of its own. */
static uint8_t page[SPM_PAGESIZE] __attribute__((section(".noinit")));
static uint8_t page0[SPM_PAGESIZE] __attribute__((section(".noinit")));
/* volatile: the store before the reset has no reader in this run. One byte:
 * an application whose RAM happens to hold it there when its own watchdog
 * bites skips the greeting, which is all a coincidence can do. */
static volatile uint8_t start_app_mark __attribute__((section(".noinit")));

/* The reset leaves the stack pointer at RAMEND and SREG clear on every chip
 * built for, but the registers undefined: the compiler's code relies on r1
 * holding 0. */
__attribute__((naked, used, section(".init2"))) static void set_up(void) { __asm__ volatile("clr __zero_reg__"); }

__attribute__((noinline)) static void send(uint8_t c)
{
    while (!(UCSR0A & _BV(UDRE0)))
        ;
    UDR0 = c;
}

/* The next byte received, or -1 when none came within `overflows` of
 * timer 1. */
__attribute__((noinline)) static int16_t receive(uint8_t overflows)
{
    TCNT1 = 0;
    TIFR1 = _BV(TOV1);
    do {
        while (!(TIFR1 & _BV(TOV1))) {
            if (UCSR0A & _BV(RXC0))
                return UDR0;
        }
        TIFR1 = _BV(TOV1);
    } while (--overflows);
    return -1;
}

static uint8_t has_application(void) { return pgm_read_word(0) != 0xFFFF; }

/* Resets the chip through the watchdog; the reset comes back here and, with
 * the mark set, goes straight to the application. */
__attribute__((noreturn)) static void restart(void)
{
    start_app_mark = START_APP_MARK;
    WDTCSR = _BV(WDCE) | _BV(WDE);
    WDTCSR = _BV(WDE); /* the shortest timeout, 16 ms */
    for (;;)
        ;
}

static void erase_page(address_t address)
{
    boot_page_erase(address);
    boot_spm_busy_wait();
}

/* Writes `data` to the page at `address` and reads it back: 1 when the
 * flash holds it. */
static uint8_t write_page(address_t address, const uint8_t *data)
{
    erase_page(address);
    for (uint16_t i = 0; i < SPM_PAGESIZE; i += 2) {
        uint16_t word;
        __builtin_memcpy(&word, data + i, 2);
        boot_page_fill(i, word); /* only the offset in the page counts */
    }
    boot_page_write(address);
    boot_spm_busy_wait();
    boot_rww_enable();
    do {
        if (read_flash(address) != *data++)
            return 0;
    } while (++address % SPM_PAGESIZE);
    return 1;
}

/* Takes the bytes the host sends into the application area. 1 when the
 * upload ended whole: every page written and read back, nothing addressed
 * at the boot section, and the finishing run last. A partial page at the
 * end holds only the finishing run's 0xFF (a page is shorter than the run)
 * and is left as it was. */
static uint8_t upload(void)
{
    address_t address = 0;
    uint16_t run = 0; /* 0xFF bytes in a row, up to FINISHING */
    uint8_t *data = page0;
    uint8_t request = 'y';
    for (;;) {
        send(request);
        const int16_t answer =
            receive(address == 0 ? OVERFLOWS(FIRST_ANSWER_WAIT_MS) : OVERFLOWS(ANSWER_WAIT_MS));
        if (answer < 0)
            break;
        request ^= 'y' ^ 'x';
        if (answer != 0xFF)
            run = 0;
        else if (run < FINISHING)
            ++run;
        if (address >= BOOT_START) {
            if (answer != 0xFF)
                return 0;
            continue;
        }
        const uint8_t at = (uint8_t)(address % SPM_PAGESIZE);
        data[at] = (uint8_t)answer;
        ++address;
        if (at != (uint8_t)(SPM_PAGESIZE - 1))
            continue;
        if (address == SPM_PAGESIZE) {
            /* Page 0 waits in its buffer, and from now on the old
             * application is none: a cut-off upload must not leave a mix
             * of two that looks runnable. */
            erase_page(0);
            data = page;
        } else if (!write_page(address - SPM_PAGESIZE, page)) {
            return 0;
        }
    }
    return run == FINISHING && write_page(0, page0);
}

__attribute__((OS_main, noreturn, used, section(".init9"))) static void boot(void)
{
    const uint8_t cause = MCUSR;
    MCUSR = 0;
    /* After a watchdog reset the watchdog stays on until WDRF is cleared. */
    WDTCSR = _BV(WDCE) | _BV(WDE);
    WDTCSR = 0;
    /* Only a reset of our own making, with nothing else since, skips the
     * greeting: the application's own watchdog resets come to it. */
    if (start_app_mark == START_APP_MARK) {
        start_app_mark = 0;
        if (!(cause & (_BV(PORF) | _BV(EXTRF) | _BV(BORF))) && has_application())
            __asm__ volatile("jmp 0");
    }

#if UBRR_VALUE > 255
    UBRR0H = UBRR_VALUE >> 8;
#endif
    UBRR0L = UBRR_VALUE & 0xFF;
    UCSR0A = UART_U2X;
    UCSR0B = _BV(RXEN0) | _BV(TXEN0); /* 8N1 is the reset value of UCSR0C */
    TCCR1B = _BV(CS11) | _BV(CS10);
    /* SPM may not start while the EEPROM is still being written. */
    while (EECR & _BV(EEPE))
        ;

    uint8_t greetings = OVERFLOWS(BOOT_WINDOW_MS);
    for (;;) {
        send('g');
        if (receive(1) == 'r') {
            upload();
            break;
        }
        if (--greetings == 0 && has_application())
            break;
    }
    restart();
}
