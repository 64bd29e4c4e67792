// corvenna-cli COMMAND ARGS...: the sub-commands share the window's code.
#include "cli_common.h"

#include <QStringList>

#include <cstdio>
#include <exception>
#include <span>
#include <string>
#include <string_view>

// Each command lives in its own cli_<name>.cpp; adding one means its
// function, its options and its row below.
int runImage(cli::Arguments &args);
int runUpload(cli::Arguments &args);

namespace {

constexpr cli::OptionSpec kImageOptions[] = {{"--family", "N"}, {"-o", "OUT"}, {"--quiet", nullptr}};
constexpr cli::OptionSpec kUploadOptions[] = {
    {"--port", "PORT"}, {"--baud", "RATE"}, {"--flow-control", "MODE"}, {"--family", "N"}, {"--timeout", "SECONDS"}, {"--byte-protocol", nullptr}};

struct Command {
    std::string_view name;
    int (*run)(cli::Arguments &args);
    std::span<const cli::OptionSpec> options;
    std::string_view usage;
};

constexpr Command kCommands[] = {
    {"image", runImage, kImageOptions,
     "image [--family N] [--quiet] FILE [-o OUT]   write FILE's firmware image (N: -1 to 3);\n"
     "      its size and range go to stderr, unless --quiet"},
    {"upload", runUpload, kUploadOptions,
     "upload --port PORT [--port PORT ...] [--baud RATE] [--flow-control MODE] [--family N]\n"
     "             [--timeout SECONDS] [--byte-protocol] FILE\n"
     "      upload FILE's image to the bootloader on PORT (RATE: 9600 ..., MODE: Software, Hardware or\n"
     "      None, SECONDS: 10); a bootloader that offers fast uploads (Corvenna's own) gets the image\n"
     "      in checked blocks and confirms what its flash holds, unless --byte-protocol;\n"
     "      exit codes: 5 port not opened, 6 no greeting, 7 timeout while waiting for a request or\n"
     "      while writing (the reply to the greeting included), 8 device hung up, 130/143/129 stopped\n"
     "      by SIGINT/SIGTERM/SIGHUP (a second Ctrl+C ends it at once);\n"
     "      fast uploads: 20 image larger than the application area (nothing sent), 21 fast upload\n"
     "      not started, 22 device silent or started over, 23 a block failed its check 8 times (line\n"
     "      errors), 24 the flash differs from the image, 25 damaged confirmation, 26 other device error;\n"
     "      with several ports, all at once: a table of the results on stdout, and 0 only when every\n"
     "      port succeeded, else the code of the first port in command-line order that failed"},
};

void printUsage(std::FILE *to)
{
    std::fputs("usage: corvenna-cli COMMAND ...\n", to);
    for (const Command &command : kCommands)
        std::fprintf(to, "  corvenna-cli %.*s\n", int(command.usage.size()), command.usage.data());
    std::fputs("  corvenna-cli --version\n", to);
    std::fputs("exit codes: 0 done, 1 output or device failure, 2 usage, 3 load error, 4 checksum failure\n", to);
}

int runCommand(const Command &command, const QStringList &args)
{
    try {
        cli::Arguments parsed(args, command.options);
        if (parsed.helpAsked()) {
            std::printf("usage: corvenna-cli %.*s\n", int(command.usage.size()), command.usage.data());
            return cli::exitOk;
        }
        return command.run(parsed);
    } catch (const cli::UsageError &error) {
        std::fprintf(stderr, "corvenna-cli %.*s: %s\nusage: corvenna-cli %.*s\n", int(command.name.size()),
                     command.name.data(), error.what(), int(command.usage.size()), command.usage.data());
        return cli::exitUsage;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return cli::exitFailure;
    }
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
    if (name == "--version") {
        std::printf("corvenna-cli %s\n", CORVENNA_FILE_VERSION);
        return cli::exitOk;
    }
    for (const Command &command : kCommands) {
        if (command.name != name)
            continue;
        QStringList args;
        for (int i = 2; i < argc; ++i)
            args.append(QString::fromLatin1(argv[i])); // byte for byte; see Arguments
        return runCommand(command, args);
    }
    std::fprintf(stderr, "corvenna-cli: unknown command %s\n", argv[1]);
    printUsage(stderr);
    return cli::exitUsage;
}
