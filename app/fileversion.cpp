#include "fileversion.h"

#include <QFile>
#include <QByteArrayView>
#include <array>
#include <optional>

#include "hostsystem.h"

// Where the system has no version resources (Linux), the program carries its
// version as a small tagged record in its own file, and the title reads it
// back from the file the way a Windows build reads its version resource.
// The record is kept even when nothing references it.
#if defined(__GNUC__)
#define CORVENNA_KEEP __attribute__((used))
#else
#define CORVENNA_KEEP
#endif
extern "C" CORVENNA_KEEP const char corvennaFileVersionRecord[] =
    "\x01"
    "CorvennaFileVersion=" CORVENNA_FILE_VERSION "\x02";

namespace {
// The tag is assembled at run time so that the only copy of it in the file
// is the record itself.
QByteArray recordTag()
{
    static constexpr std::array<char, 21> shifted{'\x02', 'D', 'p', 's', 'w', 'f', 'o', 'o', 'b', 'G', 'j',
                                                  'm', 'f', 'W', 'f', 's', 't', 'j', 'p', 'o', '>'};
    QByteArray tag;
    for (char c : shifted)
        tag.append(char(c - 1));
    return tag;
}

bool isVersionNumber(QByteArrayView text)
{
    const QList<QByteArray> parts = text.toByteArray().split('.');
    if (parts.size() != 4)
        return false;
    for (const QByteArray &part : parts) {
        bool ok = false;
        const uint value = part.toUInt(&ok);
        if (!ok || value > 0xFFFF || part.isEmpty() || (part.size() > 1 && part.startsWith('0')))
            return false;
    }
    return true;
}
} // namespace

QString FileVersionText(const QString &path)
{
    // Windows reads the version resource (packaging/windows/program.rc.in).
    if (const std::optional<QString> resource = hostsys::versionResource(path))
        return *resource;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray contents = file.readAll();
    const QByteArray tag = recordTag();
    const qsizetype at = contents.indexOf(tag);
    if (at < 0)
        return {};
    const qsizetype start = at + tag.size();
    const qsizetype end = contents.indexOf('\x02', start);
    if (end < 0 || end - start > 32)
        return {};
    const QByteArrayView version(contents.constData() + start, end - start);
    return isVersionNumber(version) ? QString::fromLatin1(version.toByteArray()) : QString();
}
