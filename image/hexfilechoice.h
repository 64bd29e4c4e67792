// The rules every way of choosing a HEX file shares: which names are opened,
// and how a path is shortened to fit the status bar's file panel.
#pragma once

#include <QString>

#include <functional>

// The two tests, in this order: `path` names an existing file (a folder
// doesn't count), and its extension is ".hex" in any ASCII letter case. The
// extension runs from the last "." that no "\", ":" or "/" follows.
bool isHexFileCandidate(const QString &path);

// Shortens Text (which begins with ": ") until `width` of it is at most
// MaxWidth: whole leading folders are cut one by one, each cut leaving "..."
// and the separator it cut in front; at the last the bare file name remains,
// even when that is still too wide. "\", ":" and "/" all separate folders.
QString FitPathToWidth(const QString &Text, int MaxWidth, const std::function<int(const QString &)> &width);
