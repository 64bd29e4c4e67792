// Loading FILE for a sub-command, with the loader's messages on stderr.
#pragma once

#include <string>

#include "hexloader.h"

namespace cli {

// Loads FILE into `image` as the window would. Returns exitOk, or the exit
// code after printing why not (missing file, load error, checksum failure).
int loadHexFile(FirmwareImage &image, const std::string &file, int family);

} // namespace cli
