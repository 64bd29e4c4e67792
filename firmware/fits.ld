/* Read by the linker beside its own script: the build fails when the
 * bootloader does not fit its boot section, or when it has data that start-up
 * code would have to set up (it has none). */
ASSERT(__data_load_end <= __boot_section_end, "the bootloader outgrows its boot section")
ASSERT(SIZEOF(.data) == 0 && SIZEOF(.bss) == 0, "the bootloader has .data or .bss, and no start-up code to set them up")
