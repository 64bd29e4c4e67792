/*
 * The device side of the upload, for an ATmega328P with a 4 KiB boot section
 * at 0x7000 (linked there). It greets with "g" until the host replies "r",
 * then asks for each byte with "y" and "x" in turn and writes the bytes to
 * the application area page by page. A request that goes unanswered ends the
 * upload: the page still held is written and the core stops (sleep with
 * interrupts off).
 *
 * Bytes addressed at or beyond the boot section are taken but never written,
 * so no image can overwrite the bootloader.
 */
#include <avr/boot.h>
#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/sleep.h>
#include <stdint.h>

#define APP_END 0x7000UL /* the boot section starts here */

/* 1 Mbit/s at 16 MHz with double speed (UBRR 1): the core never limits the
 * rate; the host and the line do. */
#define UBRR_VALUE 1

/* Timer 1 at F_CPU / 1024 = 15625 ticks per second. */
#define TICKS_PER_MS 15.625
/* How long a request waits for its answer before the upload counts as over.
 * Generous, so that a host that stalls (a busy machine, a sanitizer build)
 * is not mistaken for one that has finished. */
#define ANSWER_TIMEOUT_TICKS ((uint16_t)(1000 * TICKS_PER_MS))
/* How often the greeting repeats while nobody replies. */
#define GREETING_TICKS ((uint16_t)(2 * TICKS_PER_MS))

static uint8_t page[SPM_PAGESIZE];

static void uart_init(void)
{
    UBRR0H = 0;
    UBRR0L = UBRR_VALUE;
    UCSR0A = _BV(U2X0);
    UCSR0C = _BV(UCSZ01) | _BV(UCSZ00); /* 8N1 */
    UCSR0B = _BV(RXEN0) | _BV(TXEN0);
}

static void uart_send(uint8_t c)
{
    while (!(UCSR0A & _BV(UDRE0)))
        ;
    UDR0 = c;
}

/* The next received byte, or -1 when none came within `ticks`. */
static int16_t uart_receive(uint16_t ticks)
{
    TCNT1 = 0;
    while (!(UCSR0A & _BV(RXC0))) {
        if (TCNT1 >= ticks)
            return -1;
    }
    return UDR0;
}

/* Erases and writes one page of the application area from `page`. Every
 * word of the page buffer is filled before the write, so no word keeps a
 * stale value from the hardware's temporary buffer. */
static void write_page(uint16_t address)
{
    boot_page_erase(address);
    boot_spm_busy_wait();
    for (uint16_t i = 0; i < SPM_PAGESIZE; i += 2)
        boot_page_fill(address + i, (uint16_t)(page[i] | (page[i + 1] << 8)));
    boot_page_write(address);
    boot_spm_busy_wait();
    boot_rww_enable();
}

int main(void)
{
    cli();
    uart_init();
    TCCR1A = 0;
    TCCR1B = _BV(CS12) | _BV(CS10); /* F_CPU / 1024 */

    for (;;) {
        uart_send('g');
        if (uart_receive(GREETING_TICKS) == 'r')
            break;
    }

    /* 32 bits: a host may send more than 64 KiB, and such bytes must not
     * wrap round onto the application's first pages. */
    uint32_t address = 0;
    uint8_t held = 0; /* `page` holds bytes not yet written */
    uint8_t request = 'y';
    for (;;) {
        uart_send(request);
        const int16_t answer = uart_receive(ANSWER_TIMEOUT_TICKS);
        if (answer < 0)
            break;
        request = request == 'y' ? 'x' : 'y';
        if (address < APP_END) {
            const uint8_t at = (uint8_t)(address % SPM_PAGESIZE);
            if (at == 0) {
                for (uint16_t i = 0; i < SPM_PAGESIZE; ++i)
                    page[i] = 0xFF;
            }
            page[at] = (uint8_t)answer;
            held = 1;
            if (at == SPM_PAGESIZE - 1) {
                write_page((uint16_t)(address - at));
                held = 0;
            }
        }
        ++address;
    }
    if (held)
        write_page((uint16_t)((address - 1) & ~(uint32_t)(SPM_PAGESIZE - 1)));

    /* Done: sleep with interrupts off, which the simulator reports as the end. */
    set_sleep_mode(SLEEP_MODE_PWR_DOWN);
    sleep_enable();
    for (;;)
        sleep_cpu();
}
