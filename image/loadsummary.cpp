#include "loadsummary.h"

#include <cstdio>

namespace {

// 31296 -> "31,296"
std::string withThousands(std::size_t value)
{
    std::string digits = std::to_string(value);
    for (std::size_t at = digits.size(); at > 3; at -= 3)
        digits.insert(at - 3, 1, ',');
    return digits;
}

std::string hexAddress(std::size_t address)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%04zX", address);
    return text;
}

} // namespace

std::string emptyImageText() { return "Image: empty (0 bytes): the file holds no data records to upload."; }

std::vector<std::string> loadSummaryLines(const FirmwareImage &image, int family)
{
    const std::size_t size = image.FImage.size();
    const std::string bytes = size == 1 ? " byte" : " bytes";
    std::vector<std::string> lines;
    // Said plainly: a file that a build tool has just emptied loads without
    // an error, and an upload of it leaves the device without a program.
    if (size == 0)
        lines.push_back(emptyImageText());
    else
        lines.push_back("Image: " + withThousands(size) + bytes + ", " + hexAddress(0) + "\u2013" + hexAddress(size - 1) + ".");
    // The hidden family selector names a PIC family when it is set; none is
    // the AVR the window's MCU list shows.
    if (family == familyNone && size > AvrFlashLimit && image.pastAvrFlashLine > 0)
        lines.push_back("Warning: the image reaches past 256 KiB, more than any AVR's flash; the first record beyond it is at line "
                        + std::to_string(image.pastAvrFlashLine) + " (address " + hexAddress(image.pastAvrFlashAddress)
                        + "). The file likely holds EEPROM or fuse sections (avr-objcopy -R .eeprom -R .fuse leaves them out).");
    return lines;
}
