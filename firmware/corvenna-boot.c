/*
 * Corvenna's bootloader: the device side of the upload, one source for every
 * chip it is built for. It sits in the boot section (BOOTRST programmed, so
 * every reset starts here) and:
 *
 *  - greets for BOOT_WINDOW_MS after a reset: before each "g" it announces
 *    what it is and that it also takes uploads in blocks. A host that
 *    answers "r" gets the byte protocol; one that answers "F" gets the block
 *    mode. Silence starts the application; a chip with no application (word
 *    0 erased) keeps greeting. 3 s by default: time to press Connect after
 *    pressing reset; the host's own wait for the greeting is longer (about
 *    10 s), so Connect first and reset then works too, and so does a board
 *    that resets when the port opens;
 *  - takes a reply only as the answer to a greeting: the first byte after a
 *    "g", with at most one byte heard through the greeting before; an "r" must be
 *    followed by quiet until the next greeting would be due. Text on the RX
 *    line (a serial monitor, another device) does not start an upload;
 *  - byte protocol: asks for each byte with "y" and "x" in turn and writes
 *    each full page: erase, fill every word, write, read back. Page 0 waits
 *    in a buffer, and is erased in flash only once it holds what no text
 *    does (a byte below 0x07, or 0xFF: code, or erased flash), and written
 *    only when the upload has ended with the host's finishing run of 0xFF
 *    bytes: a cut-off upload leaves a chip that stays in the bootloader
 *    instead of running half an application. A byte received with a framing
 *    error or after an overrun, or one that came unasked, ends the upload
 *    without page 0;
 *  - block mode: asks for pages with a CRC each, several in flight, writes
 *    them while the next arrive, checks the whole image's CRC before page 0
 *    (asked for last) is written, and confirms what the flash holds;
 *  - never writes its own section;
 *  - starts the application through a watchdog reset, so it gets the
 *    registers of a freshly reset chip, then comes back here, finds the
 *    mark it left in RAM and jumps to address 0 at once, with GPIOR0 holding
 *    MCUSR as the reset that started the bootloader left it (0 when it was
 *    entered without a reset). Every other reset, the application's own
 *    watchdog resets included, finds no mark and greets;
 *  - entered without a reset (a jump from an application, or erased flash
 *    running into this section), it first resets the chip through the
 *    watchdog: nothing the application left set up (timers, the UART)
 *    shortens the greeting or disturbs the line.
 *
 * Built with -nostartfiles: no vector table (interrupts stay off) and no C
 * start-up code, so nothing may rely on .data or .bss being initialised.
 *
 * Build settings (-D): F_CPU, BAUD, BOOT_START (the boot section's first
 * byte address, which is also where this is linked), NRWW_START (the first
 * byte of the section the CPU halts for while it is written).
 */
#include <limits.h>

#include <avr/boot.h>
#include <avr/io.h>
#include <avr/pgmspace.h>
#include <stdint.h>
#include <util/crc16.h>

#ifndef BOOT_START
#error "BOOT_START: the boot section's byte address"
#endif
#ifndef NRWW_START
#error "NRWW_START: the first byte address of the no-read-while-write section"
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
#define TICKS_PER_MS (F_CPU / 64000UL)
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
/* After a damaged block, the line must be this quiet before asking again:
 * the blocks still in flight have arrived by then. */
#define DRAIN_TICKS (100 * TICKS_PER_MS)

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

#define PAGE SPM_PAGESIZE
/* A block as it comes: IDX(2) DATA(PAGE) CRC(2). */
#define FRAME (PAGE + 4)
/* Block mode's buffers: about 780 bytes, so that the smallest chip (1 KiB of
 * SRAM) keeps room for the stack. 6 of 128-byte pages, 3 of 256: enough in
 * flight to cover a 16 ms adapter's round trip and a page's erase and write
 * while the line stays busy. */
#define BUFFERS (768 / PAGE)
/* Bytes of a page filled or read back at a time in block mode. */
#define PART 32
/* Tries per block before the upload ends. */
#define TRIES 8

/* Block positions, in the order asked for: 1 .. COUNT, position COUNT
 * being block 0. 8 bits where the application area has fewer pages. */
#if BOOT_START / PAGE < 255
typedef uint8_t position_t;
#else
typedef uint16_t position_t;
#endif

#define START_APP_MARK 0xB7
#define CLEAN_START_MARK 0x4C

/* Not cleared by any reset, and never initialised by start-up code. The
 * byte protocol uses the first two buffers (page 0, the page being
 * filled). */
static uint8_t buffer[BUFFERS][FRAME] __attribute__((section(".noinit")));
/* volatile: the store before the reset has no reader in this run. One byte:
 * an application whose RAM happens to hold it there when its own watchdog
 * bites skips the greeting, which is all a coincidence can do. */
static volatile uint8_t start_app_mark __attribute__((section(".noinit")));
/* MCUSR as the reset that started this bootloader left it, kept through
 * the bootloader's own resets for the application. */
static uint8_t reset_cause __attribute__((section(".noinit")));
/* The message being built or sent, with the CRC of what it holds so far. */
static uint8_t message[24] __attribute__((section(".noinit")));
static uint8_t message_length __attribute__((section(".noinit")));
static uint16_t message_crc __attribute__((section(".noinit")));

/* The reset leaves the stack pointer at RAMEND and SREG clear on every chip
 * built for, but the registers undefined: the compiler's code relies on r1
 * holding 0. */
__attribute__((naked, used, section(".init2"))) static void set_up(void) { __asm__ volatile("clr __zero_reg__"); }

__attribute__((noinline)) static void send(uint8_t c)
{
    while (!(UCSR0A & _BV(UDRE0)))
        ;
    /* TXC cleared with each byte: set again once the last one is out. */
    UCSR0A = UART_U2X | _BV(TXC0);
    UDR0 = c;
}

/* The next byte received; -1 when none came within `overflows` of timer
 * 1, -2 when it came damaged (a framing error, or bytes lost before it). */
__attribute__((noinline)) static int16_t receive(uint8_t overflows)
{
    TCNT1 = 0;
    TIFR1 = _BV(TOV1);
    do {
        while (!(TIFR1 & _BV(TOV1))) {
            const uint8_t status = UCSR0A;
            if (status & _BV(RXC0)) {
                const uint8_t c = UDR0;
                return status & (_BV(FE0) | _BV(DOR0)) ? -2 : c;
            }
        }
        TIFR1 = _BV(TOV1);
    } while (--overflows);
    return -1;
}

static uint8_t has_application(void) { return pgm_read_word(0) != 0xFFFF; }

/* Resets the chip through the watchdog once the last byte sent is out; the
 * reset comes back here and, with the mark set, goes straight to the
 * application. */
__attribute__((noreturn)) static void reset_with(uint8_t mark)
{
    while (!(UCSR0A & _BV(TXC0)))
        ;
    start_app_mark = mark;
    WDTCSR = _BV(WDCE) | _BV(WDE);
    WDTCSR = _BV(WDE); /* the shortest timeout, 16 ms */
    for (;;)
        ;
}

__attribute__((noreturn, noinline)) static void restart(void) { reset_with(START_APP_MARK); }

/* ---- messages: printable ASCII, each ending with the CRC of what came
 * before it in hex ---- */

__attribute__((noinline)) static void put(uint8_t c)
{
    message[message_length++] = c;
    message_crc = _crc_xmodem_update(message_crc, c);
}

__attribute__((noinline)) static void put_hex(uint8_t byte)
{
    for (uint8_t i = 0; i < 2; ++i) {
        const uint8_t digit = byte >> 4;
        put(digit < 10 ? '0' + digit : 'A' - 10 + digit);
        byte <<= 4;
    }
}

static void begin(uint8_t tag)
{
    message_length = 0;
    message_crc = 0;
    put(tag);
}

static void end(void)
{
    const uint16_t crc = message_crc;
    put_hex(crc >> 8);
    put_hex(crc);
}

static void send_message(void)
{
    for (uint8_t i = 0; i < message_length; ++i)
        send(message[i]);
}

/* ---- flash ---- */

static void erase_page(address_t address)
{
    boot_page_erase(address);
    boot_spm_busy_wait();
}

static void fill_page(const uint8_t *data)
{
    for (uint16_t i = 0; i < PAGE; i += 2) {
        uint16_t word;
        __builtin_memcpy(&word, data + i, 2);
        boot_page_fill(i, word); /* only the offset in the page counts */
    }
}

/* After the write: 1 when the page at `address` holds `data`. */
static uint8_t check_page(address_t address, const uint8_t *data)
{
    boot_rww_enable();
    do {
        if (read_flash(address) != *data++)
            return 0;
    } while (++address % PAGE);
    return 1;
}

/* Writes `data` to the page at `address` and reads it back: 1 when the
 * flash holds it. */
static uint8_t write_page(address_t address, const uint8_t *data)
{
    erase_page(address);
    fill_page(data);
    boot_page_write(address);
    boot_spm_busy_wait();
    return check_page(address, data);
}

/* ---- the byte protocol ---- */

/* What text never holds: a byte below 0x07, or 0xFF. Code has them (jmp
 * vectors, small addresses), and so has erased flash. */
static uint8_t looks_like_image(const uint8_t *data)
{
    for (uint16_t i = 0; i < PAGE; ++i) {
        if ((uint8_t)(data[i] + 1) < 8)
            return 1;
    }
    return 0;
}

/* Takes the bytes the host sends into the application area. 1 when the
 * upload ended whole: every page written and read back, nothing addressed
 * at the boot section, and the finishing run last. A partial page at the
 * end holds only the finishing run's 0xFF (a page is shorter than the run)
 * and is left as it was. */
static uint8_t upload(void)
{
    uint8_t *const page0 = buffer[0];
    address_t address = 0;
    uint16_t run = 0; /* 0xFF bytes in a row, up to FINISHING */
    uint8_t *data = page0;
    uint8_t request = 'y';
    for (;;) {
        /* A host answers each request once, after it: a byte here came
         * unasked. */
        if (UCSR0A & _BV(RXC0))
            return 0;
        send(request);
        const int16_t answer =
            receive(address == 0 ? OVERFLOWS(FIRST_ANSWER_WAIT_MS) : OVERFLOWS(ANSWER_WAIT_MS));
        if (answer == -2)
            return 0;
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
        const uint8_t at = (uint8_t)(address % PAGE);
        data[at] = (uint8_t)answer;
        ++address;
        if (at != (uint8_t)(PAGE - 1))
            continue;
        if (address == PAGE) {
            /* Page 0 waits in its buffer, and from now on the old
             * application is none: a cut-off upload must not leave a mix
             * of two that looks runnable. */
            if (!looks_like_image(page0))
                return 0;
            erase_page(0);
            data = buffer[1];
        } else if (!write_page(address - PAGE, data)) {
            return 0;
        }
    }
    return run == FINISHING && write_page(0, page0);
}

/* ---- the block mode ---- */

__attribute__((noreturn)) static void fail(uint8_t code)
{
    begin('E');
    put_hex(code);
    end();
    send_message();
    restart();
}

/* The CRC of the image's `length` bytes: page 0's from `page0`, or from
 * the flash when that is null, the rest from the flash. */
__attribute__((noinline)) static uint16_t image_crc(address_t length, const uint8_t *page0)
{
    uint16_t crc = 0;
    for (address_t a = 0; a < length; ++a)
        crc = _crc_xmodem_update(crc, page0 && a < PAGE ? page0[a] : read_flash(a));
    return crc;
}

static uint16_t block_at(position_t p, position_t count) { return p == count ? 0 : p; }

/* Blocks are asked for, arrive and are written in the order of their
 * positions; position p waits in the buffer after p - 1's, round the
 * buffers, until its page is written. */
__attribute__((noreturn)) static void blocks(void)
{
    begin('A');
    end();
    send_message();

    /* The start: "S" LEN(3) IMGCRC(2) CRC(2), the CRC over LEN and IMGCRC. */
    uint8_t start[7];
    if (receive(OVERFLOWS(FIRST_ANSWER_WAIT_MS)) != 'S')
        restart();
    uint16_t crc = 0;
    for (uint8_t i = 0; i < 7; ++i) {
        const int16_t c = receive(OVERFLOWS(ANSWER_WAIT_MS));
        if (c < 0)
            restart();
        start[i] = (uint8_t)c;
        crc = _crc_xmodem_update(crc, (uint8_t)c);
    }
    if (crc != 0)
        fail(0x05);
    const uint32_t length24 = (uint32_t)start[0] << 16 | (uint16_t)start[1] << 8 | start[2];
    if (length24 > BOOT_START)
        fail(0x01);
    const address_t length = (address_t)length24;
    const position_t count = (position_t)(length / PAGE + (length % PAGE != 0));
    /* From here on a cut-off upload leaves a chip that greets. The loop
     * waits for the erase before it writes. */
    boot_page_erase(0);

    uint8_t *const end_of_buffers = buffer[BUFFERS];
    position_t asked = 1, arrived = 1, written = 1;
    uint8_t *in = buffer[0];   /* the block at `arrived` */
    uint8_t *at = in;          /* its next byte */
    uint8_t *out = buffer[0];  /* the block at `written` */
    uint8_t *zero = buffer[0]; /* block 0, once it is here */
    uint8_t phase = 0;         /* of that page: 1 erasing, then filling; 2 writing; 3 reading back */
    uint16_t part = 0;         /* of the page filled or read back */
    uint8_t tries = 0;         /* of the block at `arrived` */
    uint8_t draining = 0;
    uint8_t silent = 0; /* timer 1's overflows since the last byte or request */
    uint8_t sent = 0;   /* of the request in `message` */
    crc = 0;
    message_length = 0;
    TCNT1 = 0;
    TIFR1 = _BV(TOV1);
    for (;;) {
        const address_t page = (address_t)written * PAGE;
        const uint8_t halts = written >= NRWW_START / PAGE;
        const uint8_t idle = sent == message_length;

        /* The next request, while a buffer is free and no page the CPU
         * halts for waits to be written. */
        if (idle && !draining && asked <= count && (position_t)(asked - written) < BUFFERS
            && !(halts && arrived != written)) {
            const uint16_t block = block_at(asked, count);
            begin('N');
            put_hex(block >> 8);
            put_hex(block);
            end();
            sent = 0;
            ++asked;
            TCNT1 = 0;
            silent = 0;
        }
        if (!idle && (UCSR0A & _BV(UDRE0)))
            UDR0 = message[sent++];

        const uint8_t status = UCSR0A;
        if (status & _BV(RXC0)) {
            const uint8_t c = UDR0;
            TCNT1 = 0;
            silent = 0;
            if (draining)
                continue;
            if ((status & (_BV(FE0) | _BV(DOR0))) || arrived == asked) {
                draining = 1;
                continue;
            }
            crc = _crc_xmodem_update(crc, c);
            *at++ = c;
            if (at == in + FRAME) {
                if (crc != 0 || (uint16_t)(in[0] << 8 | in[1]) != block_at(arrived, count)) {
                    draining = 1;
                    continue;
                }
                zero = in;
                ++arrived;
                tries = 0;
                in += FRAME;
                if (in == end_of_buffers)
                    in = buffer[0];
                at = in;
                crc = 0;
            }
            continue;
        }

        if (TIFR1 & _BV(TOV1)) {
            TIFR1 = _BV(TOV1);
            ++silent;
        }
        if (draining) {
            if (silent != 0 || TCNT1 >= DRAIN_TICKS) {
                /* Ask again, from the damaged block on. */
                if (++tries == TRIES)
                    fail(0x02);
                draining = 0;
                asked = arrived;
                at = in;
                crc = 0;
            }
        } else if (arrived != asked && silent >= OVERFLOWS(ANSWER_WAIT_MS)) {
            restart(); /* the host is gone; page 0 stays erased */
        }

        if (boot_spm_busy())
            continue;
        /* Filling and reading back go a part at a time: a whole page would
         * keep the UART waiting longer than it can hold what arrives. */
        const uint8_t *const data = out + 2 + part;
        if (phase == 1) {
            for (uint8_t i = 0; i < PART; i += 2) {
                uint16_t word;
                __builtin_memcpy(&word, data + i, 2);
                boot_page_fill(part + i, word);
            }
            part += PART;
            if (part == PAGE) {
                part = 0;
                boot_page_write(page);
                phase = 2;
            }
        } else if (phase == 2) {
            boot_rww_enable();
            phase = 3;
        } else if (phase == 3) {
            for (uint8_t i = 0; i < PART; ++i) {
                if (read_flash(page + part + i) != data[i])
                    fail(0x03);
            }
            part += PART;
            if (part == PAGE) {
                part = 0;
                ++written;
                out += FRAME;
                if (out == end_of_buffers)
                    out = buffer[0];
                phase = 0;
            }
        } else if (written != arrived && written < count && (!halts || (arrived == asked && idle))) {
            /* A page the CPU halts for only with nothing in flight: the
             * UART would lose what arrived meanwhile. */
            boot_page_erase(page);
            phase = 1;
        } else if (arrived > count && written >= count) {
            break;
        }
    }

    /* Every block is here, pages 1 on are written: page 0 only if the whole
     * image is right. */
    if (count != 0) {
        if (image_crc(length, zero + 2) != (uint16_t)(start[3] << 8 | start[4]))
            fail(0x04);
        if (!write_page(0, zero + 2))
            fail(0x03);
    }
    const uint16_t confirmed = image_crc(length, 0);
    begin('V');
    put_hex(length24 >> 16);
    put_hex(length >> 8);
    put_hex(length);
    put_hex(confirmed >> 8);
    put_hex(confirmed);
    end();
    send_message();
    restart();
}

/* ---- the greeting ---- */

/* "{1" SIG PAGE APP CHK "}" before each "g". */
static void announce(void)
{
    begin('{');
    put('1');
    put_hex(SIGNATURE_0);
    put_hex(SIGNATURE_1);
    put_hex(SIGNATURE_2);
    put_hex(PAGE >> 8);
    put_hex(PAGE & 0xFF);
    put_hex((uint32_t)BOOT_START >> 16);
    put_hex((BOOT_START >> 8) & 0xFF);
    put_hex(BOOT_START & 0xFF);
    end();
    put('}');
    put('g');
    send_message();
}

__attribute__((OS_main, noreturn, used, section(".init9"))) static void boot(void)
{
    const uint8_t cause = MCUSR;
    MCUSR = 0;
    /* After a watchdog reset the watchdog stays on until WDRF is cleared. */
    WDTCSR = _BV(WDCE) | _BV(WDE);
    WDTCSR = 0;
    const uint8_t mark = start_app_mark;
    start_app_mark = 0;
    /* Only a reset of our own making, with nothing else since, skips the
     * greeting: the application's own watchdog resets come to it. */
    if (mark == START_APP_MARK && !(cause & (_BV(PORF) | _BV(EXTRF) | _BV(BORF))) && has_application()) {
        GPIOR0 = reset_cause;
        __asm__ volatile("jmp 0");
    }
    if (mark != CLEAN_START_MARK || !(cause & _BV(WDRF))) {
        reset_cause = cause;
        if (!cause) /* entered without a reset */
            reset_with(CLEAN_START_MARK);
    }

    /* Double speed first: simavr takes the rate as UBRR0L is written. */
    UCSR0A = UART_U2X;
#if UBRR_VALUE > 255
    UBRR0H = UBRR_VALUE >> 8;
#endif
    UBRR0L = UBRR_VALUE & 0xFF;
    UCSR0B = _BV(RXEN0) | _BV(TXEN0); /* 8N1 is the reset value of UCSR0C */
    TCCR1B = _BV(CS11) | _BV(CS10);
    /* SPM may not start while the EEPROM is still being written. */
    while (EECR & _BV(EEPE))
        ;

    uint8_t greetings = OVERFLOWS(BOOT_WINDOW_MS);
    /* The line was quiet through the last greeting: at most one byte, such
     * as a reply the device did not take (a host then answers the next
     * greeting), never a stream. */
    uint8_t quiet = 1;
    TCNT1 = 0;
    TIFR1 = _BV(TOV1);
    for (;;) {
        announce();
        uint8_t heard = 0; /* bytes, up to 2 */
        uint8_t reply = 0;
        while (!(TIFR1 & _BV(TOV1))) {
            const uint8_t status = UCSR0A;
            if (!(status & _BV(RXC0)))
                continue;
            const uint8_t c = UDR0;
            if (!heard && quiet && !(status & (_BV(FE0) | _BV(DOR0)))) {
                if (c == 'F')
                    blocks();
                reply = c;
            } else {
                reply = 0;
            }
            if (heard < 2)
                ++heard;
        }
        TIFR1 = _BV(TOV1);
        /* An "r" with nothing after it until now. */
        if (reply == 'r') {
            upload();
            break;
        }
        quiet = heard < 2;
        if (--greetings == 0 && has_application())
            break;
    }
    restart();
}
