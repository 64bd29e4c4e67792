// The console the command-line tool writes its progress lines to.
#pragma once

#include <cstdio>

namespace console {
// Whether `stream` (stdout, stderr) shows on a terminal that understands the
// progress lines' carriage returns and cursor movements.
bool isTerminal(std::FILE *stream);
// That terminal's width in characters; 80 when it can't be told.
int columns(std::FILE *stream);
// Makes `stream` pass bytes as they are (Windows turns "\n" into "\r\n" on a
// stream in text mode); nothing to do elsewhere.
void setBinary(std::FILE *stream);
} // namespace console
