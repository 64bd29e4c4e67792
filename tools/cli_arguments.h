// The arguments of one corvenna-cli command, read with QCommandLineParser:
// the options the command declares, in any order ("--name VALUE" or
// "--name=VALUE"), and what is left, or everything after "--", as positional
// arguments. Every misuse is a cli::UsageError with a short message.
#pragma once

#include <QCommandLineParser>
#include <QStringList>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// One option of a command: "--port" or "-o"; valueName null for a switch.
struct OptionSpec {
    const char *name;
    const char *valueName;
};

class Arguments {
public:
    // `args`: what follows the command's name, one Latin-1 character per
    // byte (QString::fromLatin1), so that every value comes back byte for
    // byte whatever the locale: a file name need not be UTF-8. Every command
    // also takes "-h" / "--help". UsageError for an unknown option or a
    // missing value.
    Arguments(const QStringList &args, std::span<const OptionSpec> options);

    bool helpAsked() const;
    // The value of an option given at most once; nullopt when it is absent.
    std::optional<std::string> takeValue(std::string_view name) const;
    // Every value of an option that may be repeated, in command-line order.
    std::vector<std::string> takeValues(std::string_view name) const;
    bool takeFlag(std::string_view name) const;
    // Between `least` and `most` positional arguments, or a UsageError.
    std::vector<std::string> positionals(std::size_t least, std::size_t most) const;

private:
    QCommandLineParser m_parser;
};

} // namespace cli
