#include "fileversion.h"
QString FileVersionText(const QString &) { return {}; }
