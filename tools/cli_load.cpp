#include "cli_load.h"

#include "cli_common.h"

#include <cstdio>

int cli::loadHexFile(FirmwareImage &image, const std::string &file, int family)
{
    HexLoadResult result;
    try {
        result = LoadHexFile(image, file, family);
    } catch (const HexLoadError &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return exitLoadError;
    }
    switch (result.status) {
    case HexLoadResult::FileMissing:
        std::fprintf(stderr, "%s\n", fileMissingText(file).c_str());
        return exitLoadError;
    case HexLoadResult::ChecksumFailed:
        std::fprintf(stderr, "%s\n", checksumWarningText(result.checksumLine, file, result.plainFile).c_str());
        return exitChecksum;
    case HexLoadResult::Loaded:
        break;
    }
    return exitOk;
}
