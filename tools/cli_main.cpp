// corvenna-cli COMMAND ARGS...: the sub-commands share the window's code.
#include "cli_common.h"

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

// Each command lives in its own cli_<name>.cpp; adding one means its
// function and its row below.
int runImage(cli::Arguments &args);
int runUpload(cli::Arguments &args);

namespace {

struct Command {
    std::string_view name;
    int (*run)(cli::Arguments &args);
    std::string_view usage;
};

constexpr Command kCommands[] = {
    {"image", runImage, "image [--family N] [--quiet] FILE [-o OUT]   write FILE's firmware image (N: -1 to 3);\n"
                        "      its size and range go to stderr, unless --quiet"},
    {"upload", runUpload, "upload --port PORT [--baud RATE] [--family N] [--timeout SECONDS] FILE\n"
                          "      upload FILE's image to the bootloader on PORT (RATE: 9600 ..., SECONDS: 10);\n"
                          "      exit codes: 5 port not opened, 6 no greeting, 7 timeout during the upload, 8 device hung up"},
};

void printUsage(std::FILE *to)
{
    std::fputs("usage: corvenna-cli COMMAND ...\n", to);
    for (const Command &command : kCommands)
        std::fprintf(to, "  corvenna-cli %.*s\n", int(command.usage.size()), command.usage.data());
    std::fputs("exit codes: 0 done, 1 output or device failure, 2 usage, 3 load error, 4 checksum failure\n", to);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        printUsage(stderr);
        return cli::exitUsage;
    }
    const std::string_view name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        printUsage(stdout);
        return cli::exitOk;
    }
    for (const Command &command : kCommands) {
        if (command.name != name)
            continue;
        cli::Arguments args(std::vector<std::string>(argv + 2, argv + argc));
        try {
            return command.run(args);
        } catch (const cli::UsageError &error) {
            std::fprintf(stderr, "corvenna-cli %.*s: %s\nusage: corvenna-cli %.*s\n", int(name.size()),
                         name.data(), error.what(), int(command.usage.size()), command.usage.data());
            return cli::exitUsage;
        } catch (const std::exception &error) {
            std::fprintf(stderr, "%s\n", error.what());
            return cli::exitFailure;
        }
    }
    std::fprintf(stderr, "corvenna-cli: unknown command %s\n", argv[1]);
    printUsage(stderr);
    return cli::exitUsage;
}
