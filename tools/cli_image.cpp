// corvenna-cli image [--family N] FILE [-o OUT]: the firmware image the
// window would upload for FILE, as raw bytes.
#include "cli_common.h"

#include "hexloader.h"

#include <cstdio>

int runImage(cli::Arguments &args)
{
    int family = familyNone;
    if (const auto text = args.takeValue("--family"))
        family = cli::parseInt(*text, familyNone, familyDsPic, "--family");
    const std::string out = args.takeValue("-o").value_or(std::string());
    const std::string file = args.positionals(1, 1).front();

    FirmwareImage image;
    HexLoadResult result;
    try {
        result = LoadHexFile(image, file, family);
    } catch (const HexLoadError &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return cli::exitLoadError;
    }
    switch (result.status) {
    case HexLoadResult::FileMissing:
        std::fprintf(stderr, "File not found: %s\n", file.c_str());
        return cli::exitLoadError;
    case HexLoadResult::ChecksumFailed:
        std::fprintf(stderr, "%s\n", checksumWarningText(result.checksumLine, file).c_str());
        return cli::exitChecksum;
    case HexLoadResult::Loaded:
        break;
    }

    std::string error;
    if (!cli::writeOutput(out, image.FImage.data(), image.FImage.size(), error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return cli::exitFailure;
    }
    return cli::exitOk;
}
