// What is said after a load that completed: the image's size and the range
// it covers, and for the AVR family a warning when the image reaches past
// any AVR's flash (a file with EEPROM or fuse sections makes an image of
// megabytes that takes most of an hour to upload). UTF-8 text.
#pragma once

#include <string>
#include <vector>

#include "hexloader.h"

// "Image: empty (0 bytes): ...": what the summary says of an empty image.
std::string emptyImageText();

// "Image: 31,296 bytes, 0x0000–0x7A3F.", then the warning line if any; for
// an empty image emptyImageText() alone.
std::vector<std::string> loadSummaryLines(const FirmwareImage &image, int family);
