#include "cli_arguments.h"

#include "cli_common.h"

namespace cli {

namespace {

// Every command takes these besides its own.
constexpr OptionSpec kHelp[] = {{"-h", nullptr}, {"--help", nullptr}};

// "--port" -> "port", "-o" -> "o": QCommandLineParser's names have no dashes.
QString bareName(std::string_view name)
{
    const std::size_t dashes = name.starts_with("--") ? 2 : name.starts_with('-') ? 1
                                                                                  : 0;
    return QString::fromLatin1(name.substr(dashes).data(), qsizetype(name.size() - dashes));
}

const OptionSpec *findOption(std::span<const OptionSpec> options, const QString &arg)
{
    for (const OptionSpec &option : options) {
        const QString name = QString::fromLatin1(option.name);
        if (arg == name || (name.startsWith(QLatin1String("--")) && arg.startsWith(name + u'='))
            || (!name.startsWith(QLatin1String("--")) && option.valueName && arg.startsWith(name)))
            return &option;
    }
    return nullptr;
}

// QCommandLineParser names unknown options by their letters ("-family" is
// f, a, m, ...); the user is better told the argument as written.
std::string firstUnknown(const QStringList &args, std::span<const OptionSpec> options)
{
    for (qsizetype i = 0; i < args.size() && args[i] != QLatin1String("--"); ++i) {
        const QString &arg = args[i];
        if (arg.size() < 2 || !arg.startsWith(u'-'))
            continue;
        const OptionSpec *option = findOption(options, arg);
        if (!option)
            option = findOption(kHelp, arg);
        if (!option)
            return arg.section(u'=', 0, 0).toLatin1().toStdString();
        if (option->valueName && arg == QLatin1String(option->name))
            ++i; // its value follows
    }
    return "?";
}

// "--port --baud 9600 FILE": the parser takes "--baud" as the port's name and
// then finds FILE one positional too many. The real fault is the missing
// value, so a value that is one of the command's own options is refused.
void refuseOptionsAsValues(const QStringList &args, std::span<const OptionSpec> options)
{
    for (qsizetype i = 0; i + 1 < args.size() && args[i] != QLatin1String("--"); ++i) {
        const OptionSpec *option = findOption(options, args[i]);
        if (!option || !option->valueName || args[i] != QLatin1String(option->name))
            continue;
        const QString &value = args[++i];
        if (value.startsWith(u'-') && (findOption(options, value) || findOption(kHelp, value)))
            throw UsageError(std::string(option->name) + " needs a value: it took "
                             + value.section(u'=', 0, 0).toLatin1().toStdString() + " as its value");
    }
}

} // namespace

Arguments::Arguments(const QStringList &args, std::span<const OptionSpec> options)
{
    m_parser.addOption(QCommandLineOption(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                          QStringLiteral("show this command's usage")));
    for (const OptionSpec &option : options) {
        const QString name = bareName(option.name);
        m_parser.addOption(option.valueName ? QCommandLineOption(name, QString(), QString::fromLatin1(option.valueName))
                                            : QCommandLineOption(name, QString()));
    }
    refuseOptionsAsValues(args, options);
    // The parser skips its first argument, the program's name.
    if (m_parser.parse(QStringList{QStringLiteral("corvenna-cli")} + args))
        return;
    if (!m_parser.unknownOptionNames().isEmpty())
        throw UsageError("unknown option " + firstUnknown(args, options));
    // The one other way to fail for the options declared here: a value
    // option at the end without its value.
    if (const OptionSpec *last = args.isEmpty() ? nullptr : findOption(options, args.back());
        last && last->valueName && args.back() == QLatin1String(last->name))
        throw UsageError(std::string(last->name) + " needs a value");
    throw UsageError(m_parser.errorText().toLatin1().toStdString());
}

bool Arguments::helpAsked() const { return m_parser.isSet(QStringLiteral("help")); }

std::optional<std::string> Arguments::takeValue(std::string_view name) const
{
    const QStringList values = m_parser.values(bareName(name));
    if (values.size() > 1)
        throw UsageError(std::string(name) + " given twice");
    if (values.isEmpty())
        return std::nullopt;
    return values.front().toLatin1().toStdString();
}

std::vector<std::string> Arguments::takeValues(std::string_view name) const
{
    std::vector<std::string> result;
    for (const QString &value : m_parser.values(bareName(name)))
        result.push_back(value.toLatin1().toStdString());
    return result;
}

bool Arguments::takeFlag(std::string_view name) const { return m_parser.isSet(bareName(name)); }

std::vector<std::string> Arguments::positionals(std::size_t least, std::size_t most) const
{
    std::vector<std::string> result;
    for (const QString &arg : m_parser.positionalArguments())
        result.push_back(arg.toLatin1().toStdString());
    if (result.size() < least)
        throw UsageError("missing argument");
    if (result.size() > most)
        throw UsageError("unexpected argument " + result[most]);
    return result;
}

} // namespace cli
