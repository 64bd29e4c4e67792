/* A small test application whose image has an odd length. The standard
 * linker script rounds .text and .data up to even sizes, so the version tag
 * sits in a section of its own, which the linker places right after the
 * code; the initial values of .data follow it in flash at an odd address. */
#include <avr/io.h>
#include <avr/pgmspace.h>
#include <stdint.h>
#include <util/delay.h>

__attribute__((section(".version"), used)) static const uint8_t version_tag[7] = {'v', '2', '.', '0', '.', '1', 0};

volatile uint8_t steps[7] = {0x01, 0x03, 0x07, 0x0F, 0x1F, 0x3F, 0x7F};

int main(void)
{
    DDRB = 0xFF;
    DDRD = 0xFF;
    for (;;) {
        for (uint8_t i = 0; i < sizeof steps; ++i) {
            PORTB = steps[i];
            PORTD = pgm_read_byte(&version_tag[i]);
            _delay_ms(100);
        }
    }
}
