#include "cli_load.h"

#include "cli_common.h"
#include "console.h"

#include <cstdio>

int cli::loadHexFile(FirmwareImage &image, const std::string &file, int family)
{
    HexLoadResult result;
    try {
        result = LoadHexFile(image, file, family);
    } catch (const HexLoadError &error) {
        console::printLine(stderr, error.what());
        return exitLoadError;
    }
    switch (result.status) {
    case HexLoadResult::FileMissing:
        console::printLine(stderr, fileMissingText(file));
        return exitLoadError;
    case HexLoadResult::ChecksumFailed:
        console::printLine(stderr, checksumWarningText(result.checksumLine, file, result.plainFile));
        return exitChecksum;
    case HexLoadResult::Loaded:
        break;
    }
    return exitOk;
}
