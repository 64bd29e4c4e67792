#pragma once
#include <QString>
QString FileVersionText(const QString &path);
