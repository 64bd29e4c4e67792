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
        std::fprintf(stderr, "%s\n", console::shown(stderr, error.what()).c_str());
        return exitLoadError;
    }
    switch (result.status) {
    case HexLoadResult::FileMissing:
        std::fprintf(stderr, "%s\n", console::shown(stderr, fileMissingText(file)).c_str());
        return exitLoadError;
    case HexLoadResult::ChecksumFailed:
        std::fprintf(stderr, "%s\n", console::shown(stderr, checksumWarningText(result.checksumLine, file)).c_str());
        return exitChecksum;
    case HexLoadResult::Loaded:
        break;
    }
    return exitOk;
}
