#include "opendialog.h"

#include <QDir>
#include <QFileInfo>

QStringList TOpenDialog::qtNameFilters(const QString &filter)
{
    const QStringList parts = filter.split(QLatin1Char('|'));
    QStringList result;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2)
        result.append(parts.at(i) + QStringLiteral(" (") + parts.at(i + 1) + QLatin1Char(')'));
    return result;
}

bool TOpenDialog::Execute(QWidget *parent)
{
    QFileDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("OpenDialog1"));
    dialog.setOptions(Options);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // The user may type a name that doesn't exist; the caller reports it.
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilters(qtNameFilters(Filter));
    QString suffix = DefaultExt;
    suffix.remove(QStringLiteral("*.")).remove(QLatin1Char('.'));
    dialog.setDefaultSuffix(suffix);
    QString folder = InitialDir;
    if (folder.isEmpty() && !FileName.isEmpty())
        folder = QFileInfo(FileName).absolutePath();
    if (!folder.isEmpty())
        dialog.setDirectory(folder);
    if (!FileName.isEmpty())
        dialog.selectFile(FileName);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return false;
    // Qt's dialogs give "/" on every system; the user's own is "\" on Windows.
    FileName = QDir::toNativeSeparators(dialog.selectedFiles().constFirst());
    return true;
}
