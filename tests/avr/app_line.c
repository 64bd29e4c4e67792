/* A test application that proves it runs: it writes one line on UART 0 at
 * 115200 baud, "app VERSION fresh" when it found the chip as a reset leaves
 * it (watchdog off, UART 0 and timer 1 at their reset values), "app VERSION
 * used ..." with what it found otherwise.
 *
 * -DCAUSE adds " cause XX": the reset cause the bootloader passed on in
 * GPIOR0. -DJUMP=ADDRESS, after the line, leaves timer 1 in PWM mode and
 * jumps there: into the bootloader, without a reset.
 *
 * -DSPAN=ADDRESS adds 512 bytes that are never 0xFF at that flash address
 * (linked there as the section .span): across a 64 KiB boundary, or across
 * the start of the boot section. The version tag sits in a section of its
 * own after the code, so the image's length is odd. */
#include <avr/io.h>
#include <avr/pgmspace.h>
#include <stdint.h>

#ifndef VERSION
#define VERSION "v1"
#endif

__attribute__((section(".version"), used)) static const char version_tag[7] = VERSION;

#ifdef SPAN
#define B1 (uint8_t)((__COUNTER__ * 37UL + 11) % 251),
#define B4 B1 B1 B1 B1
#define B16 B4 B4 B4 B4
#define B64 B16 B16 B16 B16
#define B256 B64 B64 B64 B64
__attribute__((section(".span"), used)) static const uint8_t span[512] = {B256 B256};
#endif

static void put(char c)
{
    while (!(UCSR0A & _BV(UDRE0)))
        ;
    UDR0 = c;
}

static void put_text(const char *text)
{
    while (*text)
        put(*text++);
}

static void put_flash_text(const char *text)
{
    for (char c; (c = (char)pgm_read_byte(text)) != 0; ++text)
        put(c);
}

static void put_hex(uint8_t value)
{
    static const char digits[] = "0123456789ABCDEF";
    put(digits[value >> 4]);
    put(digits[value & 15]);
}

int main(void)
{
#ifdef CAUSE
    const uint8_t cause = GPIOR0;
#endif
    /* simavr sets TXEN0 at every reset, power-on included: it says nothing. */
    const uint8_t found[] = {
        WDTCSR & (_BV(WDE) | _BV(WDIE)), TCCR1A, TCCR1B, UCSR0A & ~_BV(UDRE0), UCSR0B & ~_BV(TXEN0), UBRR0L, UBRR0H};
    uint8_t fresh = 1;
    for (uint8_t i = 0; i < sizeof found; ++i)
        fresh &= found[i] == 0;

    UBRR0 = 16; /* 115200 baud at 16 MHz, double speed */
    UCSR0A = _BV(U2X0);
    UCSR0B = _BV(TXEN0);
    put_text("app ");
    put_flash_text(version_tag);
    if (fresh) {
        put_text(" fresh");
    } else {
        put_text(" used");
        for (uint8_t i = 0; i < sizeof found; ++i) {
            put(' ');
            put_hex(found[i]);
        }
    }
#ifdef CAUSE
    put_text(" cause ");
    put_hex(cause);
#endif
    put('\n');
#ifdef JUMP
    while (!(UCSR0A & _BV(TXC0)))
        ;
    TCCR1A = _BV(WGM10);
    TCCR1B = _BV(CS10);
    __asm__ volatile("jmp %0" ::"i"(JUMP));
#endif
#ifdef WATCHDOG
    /* -DWATCHDOG: then a watchdog reset of the application's own. */
    WDTCSR = _BV(WDCE) | _BV(WDE);
    WDTCSR = _BV(WDE);
#endif
    for (;;)
        ;
}
