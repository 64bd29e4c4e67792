// Where Settings.ini goes: beside a portable copy, in the per-user folder for
// an installed copy (also for root, whom a folder's mode never stops), and
// the per-user folder made on the first write.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include "formstorage.h"
#include "inifile.h"
#include "settingslocation.h"

namespace {
const QString kId = QStringLiteral(CORVENNA_APP_ID);

bool touch(const QString &path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly);
}
} // namespace

class TestSettingsLocation : public QObject {
    Q_OBJECT
private slots:
    void init();
    void choose_data();
    void choose();
    void firstWriteMakesPerUserFolder();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestSettingsLocation::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestSettingsLocation::choose_data()
{
    QTest::addColumn<QString>("programFolder"); // below the temporary folder
    QTest::addColumn<QStringList>("files");     // made below the temporary folder
    QTest::addColumn<bool>("readOnlyFolder");
    QTest::addColumn<bool>("perUser"); // expected: the per-user folder, else beside

    const QString desktop = "usr/share/applications/" + kId + ".desktop";
    const QString metainfo = "usr/share/metainfo/" + kId + ".metainfo.xml";
    QTest::newRow("portable, folder writable") << "copy" << QStringList{} << false << false;
    QTest::newRow("portable, file already there") << "copy" << QStringList{"copy/Settings.ini"} << false << false;
    QTest::newRow("portable, folder read-only") << "copy" << QStringList{} << true << true;
    QTest::newRow("portable, read-only with its file") << "copy" << QStringList{"copy/Settings.ini"} << true
                                                       << false;
#ifdef _WIN32
    // The installer leaves its uninstaller beside the program; a portable
    // copy has none.
    QTest::newRow("installed, by its uninstaller")
        << "Program Files/Corvenna" << QStringList{"Program Files/Corvenna/Uninstall.exe"} << false << true;
    QTest::newRow("installed, a file already beside it")
        << "Program Files/Corvenna"
        << QStringList{"Program Files/Corvenna/Uninstall.exe", "Program Files/Corvenna/Settings.ini"} << false << false;
    QTest::newRow("the Linux layout means nothing here") << "usr/bin" << QStringList{desktop, metainfo} << false << false;
    Q_UNUSED(kId);
    return;
#endif
    QTest::newRow("installed, by its desktop entry") << "usr/bin" << QStringList{desktop} << false << true;
    QTest::newRow("installed, by its metainfo") << "usr/bin" << QStringList{metainfo} << false << true;
    QTest::newRow("installed, a file already beside it")
        << "usr/bin" << QStringList{desktop, "usr/bin/Settings.ini"} << false << false;
    QTest::newRow("a bin folder without our entry")
        << "usr/bin" << QStringList{"usr/share/applications/other.desktop"} << false << false;
    QTest::newRow("our entry beside a folder not named bin")
        << "usr/tools" << QStringList{desktop} << false << false;
}

void TestSettingsLocation::choose()
{
    QFETCH(QString, programFolder);
    QFETCH(QStringList, files);
    QFETCH(bool, readOnlyFolder);
    QFETCH(bool, perUser);

    const QDir root(m_dir->path());
    const QString program = root.filePath(programFolder);
    QVERIFY(root.mkpath(programFolder));
    for (const QString &file : files)
        QVERIFY(touch(root.filePath(file)));
    if (readOnlyFolder) {
        QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner));
        if (touch(QDir(program).filePath("probe"))) {
            QFile::remove(QDir(program).filePath("probe"));
            QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            QSKIP("this user (root) writes into a read-only folder; test_install runs this case as an unprivileged user");
        }
    }
    const QString userFolder = root.filePath("config/Corvenna");

    const SettingsLocation where = SettingsLocation::choose(program, userFolder);
    QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString expected = QDir(perUser ? userFolder : program).filePath("Settings.ini");
    QCOMPARE(where.filePath, expected);
    QCOMPARE(where.folderMadeOnWrite, perUser);

    // No per-user folder to be had (no home): beside the program, as before.
    QCOMPARE(SettingsLocation::choose(program, QString()).filePath, QDir(program).filePath("Settings.ini"));
}

void TestSettingsLocation::firstWriteMakesPerUserFolder()
{
    const QString folder = m_dir->filePath("home/.config/Corvenna");
    const QString path = folder + "/Settings.ini";
    {
        FormStorage storage;
        storage.LoadSettingsFile(SettingsLocation{path, true});
        QVERIFY(!QFileInfo::exists(m_dir->filePath("home"))); // nothing made by reading
        storage.iniFile().setValueAt("frmTarvix\\ComPort1_BaudRate", "br57600");
        QVERIFY(storage.WriteSettingsFile());
    }
#ifndef _WIN32
    // On Windows the folders take the profile's access list, which is the user's.
    for (const QString &made : {m_dir->filePath("home"), m_dir->filePath("home/.config"), folder})
        QCOMPARE(QFileInfo(made).permissions() & (QFile::ReadOther | QFile::WriteOther | QFile::ExeOther | QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup),
                 QFile::Permissions());
#endif
    FormStorage again;
    again.LoadSettingsFile(SettingsLocation{path, true});
    QCOMPARE(again.iniFile().valueAt("frmTarvix\\ComPort1_BaudRate"), std::optional<QString>("br57600"));

    // Without the rule, a missing folder is not made (a portable copy's folder that went away).
    FormStorage portable;
    portable.LoadSettingsFile(m_dir->filePath("gone/Settings.ini"));
    QVERIFY(!portable.WriteSettingsFile());
    QVERIFY(!QFileInfo::exists(m_dir->filePath("gone")));
}

QTEST_APPLESS_MAIN(TestSettingsLocation)
#include "test_settingslocation.moc"
