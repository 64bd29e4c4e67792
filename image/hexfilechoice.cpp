#include "hexfilechoice.h"

#include <filesystem>

#include "hostsystem.h"

namespace {

bool isFolderSeparator(QChar c)
{
    return c == u'\\' || c == u'/';
}

// The extension is compared by ASCII letters only, so no locale's or
// Unicode's case folding can let another name pass.
bool equalsIgnoringAsciiCase(QStringView text, QStringView lowerAscii)
{
    if (text.size() != lowerAscii.size())
        return false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        char16_t c = text[i].unicode();
        if (c >= u'A' && c <= u'Z')
            c = char16_t(c - u'A' + u'a');
        if (c != lowerAscii[i].unicode())
            return false;
    }
    return true;
}

QStringView extensionOf(const QString &path)
{
    for (qsizetype i = path.size() - 1; i >= 0; --i) {
        const QChar c = path[i];
        if (c == u'.')
            return QStringView(path).mid(i);
        if (isFolderSeparator(c) || c == u':')
            break;
    }
    return {};
}

} // namespace

bool isHexFileCandidate(const QString &path)
{
    // By the system's name, as the loader opens it (Qt's conversion loses
    // what isn't UTF-8 on Linux).
    std::error_code ec;
    const auto status = std::filesystem::status(hostsys::pathOf(hostsys::systemName(path)), ec);
    if (ec || !std::filesystem::exists(status) || std::filesystem::is_directory(status))
        return false;
    return equalsIgnoringAsciiCase(extensionOf(path), u".hex");
}

QString FitPathToWidth(const QString &Text, int MaxWidth, const std::function<int(const QString &)> &width)
{
    if (width(Text) <= MaxWidth)
        return Text;

    qsizetype split = Text.size();
    while (split > 0 && !isFolderSeparator(Text[split - 1]) && Text[split - 1] != u':')
        --split;
    QString folders = Text.left(split);
    const QString name = Text.mid(split);

    while (!folders.isEmpty() && width(folders + name) > MaxWidth) {
        // A leading "." is the "...\" or ".../" the previous cut put there.
        if (folders.startsWith(u'.'))
            folders.remove(0, 4);
        qsizetype cut = 0;
        while (cut < folders.size() && !isFolderSeparator(folders[cut]))
            ++cut;
        if (cut < folders.size())
            folders = QStringLiteral("...") + folders[cut] + folders.mid(cut + 1);
        else
            folders.clear();
    }
    return folders + name;
}
