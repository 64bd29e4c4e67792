/* A test application that fills most of the 28 KiB application area: a
 * 28,064-byte table in flash, played out on port B. Image and finishing run
 * together reach past 0x7000, into the boot section. */
#include <avr/io.h>
#include <avr/pgmspace.h>
#include <stdint.h>

/* Every entry differs from its neighbours, so a byte written to the wrong
 * place shows. */
#define B1 (uint8_t)(__COUNTER__ * 37UL + 11),
#define B4 B1 B1 B1 B1
#define B16 B4 B4 B4 B4
#define B64 B16 B16 B16 B16
#define B256 B64 B64 B64 B64
#define B1K B256 B256 B256 B256
#define B9K B1K B1K B1K B1K B1K B1K B1K B1K B1K

static const uint8_t table[] PROGMEM = {B9K B9K B9K B256 B64 B64 B16 B16};

int main(void)
{
    DDRB = 0xFF;
    for (;;) {
        for (uint16_t i = 0; i < sizeof table; ++i)
            PORTB = pgm_read_byte(&table[i]);
    }
}
