// What the sub-commands of corvenna-cli share: exit codes, the usage error,
// the option reader and the output writer.
#pragma once

#include "cli_arguments.h"
#include "console.h"
#include "hostsystem.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace cli {

enum ExitCode : int {
    exitOk = 0,
    exitFailure = 1, // the output could not be written, or the port failed
    exitUsage = 2,
    exitLoadError = 3,
    exitChecksum = 4,
};

// Bad arguments; main prints the message and the command's usage line.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline int parseInt(std::string_view text, int least, int most, std::string_view what)
{
    int value = 0;
    const char *end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || stop != end || value < least || value > most)
        throw UsageError(std::string(what) + " must be a number from " + std::to_string(least) + " to "
                         + std::to_string(most));
    return value;
}

// Writes `size` bytes in one call to `path`, or to stdout when path is empty.
// Returns false with the system's reason in `error`.
inline bool writeOutput(const std::string &path, const void *data, std::size_t size, std::string &error)
{
    std::FILE *out = path.empty() ? stdout : hostsys::openFile(path, "wb");
    if (!out) {
        error = "Cannot create file \"" + path + "\". " + std::strerror(errno);
        return false;
    }
    // Unbuffered, so the one fwrite goes straight to the system.
    std::setvbuf(out, nullptr, _IONBF, 0);
    // The image's bytes as they are: no "\r" before each 0x0A on Windows.
    if (out == stdout)
        console::setBinary(out);
    bool ok = size == 0 || std::fwrite(data, 1, size, out) == size;
    int reason = errno;
    if (out != stdout) {
        if (std::fclose(out) != 0 && ok) {
            ok = false;
            reason = errno;
        }
    } else if (std::fflush(out) != 0 && ok) {
        ok = false;
        reason = errno;
    }
    if (!ok)
        error = "Cannot write " + (path.empty() ? std::string("to standard output") : "file \"" + path + "\"")
                + ". " + std::strerror(reason);
    return ok;
}

} // namespace cli
