// What the sub-commands of corvenna-cli share: exit codes, the usage error,
// a small option reader and the output writer.
#pragma once

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

enum ExitCode : int {
    exitOk = 0,
    exitFailure = 1,  // the output could not be written, or the port failed
    exitUsage = 2,
    exitLoadError = 3,
    exitChecksum = 4,
};

// Bad arguments; main prints the message and the command's usage line.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The arguments after the command's name. Options are taken out by name in
// any order ("--name VALUE" or "--name=VALUE"); what is left, or everything
// after "--", is positional.
class Arguments {
public:
    explicit Arguments(std::vector<std::string> args) : m_args(std::move(args)) {}

    // The value of an option given at most once; nullopt when it is absent.
    std::optional<std::string> takeValue(std::string_view name)
    {
        std::optional<std::string> value;
        for (std::size_t i = 0; i < m_args.size() && m_args[i] != "--";) {
            const std::string &arg = m_args[i];
            std::size_t used = 0;
            if (arg == name) {
                if (i + 1 >= m_args.size())
                    throw UsageError(std::string(name) + " needs a value");
                setOnce(value, name, m_args[i + 1]);
                used = 2;
            } else if (arg.size() > name.size() && arg.compare(0, name.size(), name) == 0
                       && arg[name.size()] == '=') {
                setOnce(value, name, arg.substr(name.size() + 1));
                used = 1;
            }
            if (used)
                m_args.erase(m_args.begin() + std::ptrdiff_t(i), m_args.begin() + std::ptrdiff_t(i + used));
            else
                ++i;
        }
        return value;
    }

    // Whether a switch without a value was given (any number of times).
    bool takeFlag(std::string_view name)
    {
        bool given = false;
        for (std::size_t i = 0; i < m_args.size() && m_args[i] != "--";) {
            if (m_args[i] == name) {
                m_args.erase(m_args.begin() + std::ptrdiff_t(i));
                given = true;
            } else {
                ++i;
            }
        }
        return given;
    }

    // Call after all options were taken: anything else that looks like an
    // option is a usage error.
    std::vector<std::string> positionals(std::size_t least, std::size_t most)
    {
        std::vector<std::string> result;
        bool optionsEnded = false;
        for (const std::string &arg : m_args) {
            if (!optionsEnded && arg == "--") {
                optionsEnded = true;
                continue;
            }
            if (!optionsEnded && arg.size() > 1 && arg[0] == '-')
                throw UsageError("unknown option " + arg);
            result.push_back(arg);
        }
        if (result.size() < least)
            throw UsageError("missing argument");
        if (result.size() > most)
            throw UsageError("unexpected argument " + result[most]);
        return result;
    }

private:
    static void setOnce(std::optional<std::string> &value, std::string_view name, std::string text)
    {
        if (value)
            throw UsageError(std::string(name) + " given twice");
        value = std::move(text);
    }

    std::vector<std::string> m_args;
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
    std::FILE *out = path.empty() ? stdout : std::fopen(path.c_str(), "wb");
    if (!out) {
        error = "Cannot create file \"" + path + "\". " + std::strerror(errno);
        return false;
    }
    // Unbuffered, so the one fwrite goes straight to the system.
    std::setvbuf(out, nullptr, _IONBF, 0);
    // Windows would need _setmode(_fileno(stdout), _O_BINARY) here for raw
    // bytes on stdout; not built on this platform.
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
