#include "settingslocation.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace {
const QString kFileName = QStringLiteral("Settings.ini");
const QString kAppId = QStringLiteral(CORVENNA_APP_ID);
} // namespace

bool SettingsLocation::isInstalled(const QString &programFolder)
{
    const QDir folder(programFolder);
    if (folder.dirName() != QLatin1StringView("bin"))
        return false;
    const QString share = folder.absoluteFilePath(QStringLiteral("../share/"));
    return QFileInfo::exists(share + QStringLiteral("applications/") + kAppId + QStringLiteral(".desktop"))
           || QFileInfo::exists(share + QStringLiteral("metainfo/") + kAppId + QStringLiteral(".metainfo.xml"));
}

SettingsLocation SettingsLocation::choose(const QString &programFolder, const QString &perUserFolder)
{
    const QString beside = QDir(programFolder).filePath(kFileName);
    if (QFileInfo::exists(beside) || perUserFolder.isEmpty())
        return {beside, false};
    // The caller's access rights, not the mode bits: a folder the user can't
    // write is the reason to move. Root passes this test everywhere, which is
    // why an installed copy is recognised first.
    if (!isInstalled(programFolder) && QFileInfo(programFolder).isWritable())
        return {beside, false};
    return {QDir(perUserFolder).filePath(kFileName), true};
}

SettingsLocation SettingsLocation::forThisProgram()
{
    return choose(QCoreApplication::applicationDirPath(),
                  QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation));
}
