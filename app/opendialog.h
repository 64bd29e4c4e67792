// The file-open dialog's state: the filter and default extension it shows,
// and the folder and file name it remembers between runs.
#pragma once

#include <QFileDialog>
#include <QString>

class TOpenDialog {
public:
    QString FileName;
    QString InitialDir;
    QString Filter = QStringLiteral("HEX files|*.hex");
    QString DefaultExt = QStringLiteral("*.hex");
    QFileDialog::Options Options;

    // Shows the dialog modally; true when the user chose a file, which is
    // then in FileName. Cancel changes nothing.
    bool Execute(QWidget *parent);

    // "Name|pattern" pairs as Qt's "Name (pattern)" filters.
    static QStringList qtNameFilters(const QString &filter);
};
