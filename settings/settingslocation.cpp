#include "settingslocation.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "hostsystem.h"

namespace {
const QString kFileName = QStringLiteral("Settings.ini");
const QString kAppId = QStringLiteral(CORVENNA_APP_ID);
} // namespace

bool SettingsLocation::isInstalled(const QString &programFolder)
{
    return hostsys::isInstalledCopy(programFolder, kAppId);
}

SettingsLocation SettingsLocation::choose(const QString &programFolder, const QString &perUserFolder)
{
    const QString beside = QDir(programFolder).filePath(kFileName);
    if (QFileInfo::exists(beside) || perUserFolder.isEmpty())
        return {beside, false};
    // A folder the user can't write is the reason to move. An administrator
    // (root) may write everywhere, which is why an installed copy is
    // recognised first.
    if (!isInstalled(programFolder) && hostsys::userMayWriteIn(programFolder))
        return {beside, false};
    return {QDir(perUserFolder).filePath(kFileName), true};
}

SettingsLocation SettingsLocation::forThisProgram()
{
    return choose(QCoreApplication::applicationDirPath(), hostsys::perUserSettingsFolder());
}
