// corvenna-cli image [--family N] [--quiet] FILE [-o OUT]: the firmware image
// the window would upload for FILE, as raw bytes, and the window's summary of
// the load on stderr (none with --quiet).
#include "cli_common.h"
#include "cli_load.h"

#include "hexloader.h"
#include "loadsummary.h"

#include <cstdio>

int runImage(cli::Arguments &args)
{
    int family = familyNone;
    if (const auto text = args.takeValue("--family"))
        family = cli::parseInt(*text, familyNone, familyDsPic, "--family");
    const std::string out = args.takeValue("-o").value_or(std::string());
    const bool quiet = args.takeFlag("--quiet");
    const std::string file = args.positionals(1, 1).front();

    FirmwareImage image;
    if (const int failed = cli::loadHexFile(image, file, family))
        return failed;
    if (!quiet) {
        for (const std::string &line : loadSummaryLines(image, family))
            console::printLine(stderr, line);
    }

    std::string error;
    if (!cli::writeOutput(out, image.FImage.data(), image.FImage.size(), error)) {
        console::printLine(stderr, error);
        return cli::exitFailure;
    }
    return cli::exitOk;
}
