// The program file's own version, "major.minor.release.build", read from the
// file itself; empty when the file carries none.
#pragma once

#include <QString>

QString FileVersionText(const QString &path);
