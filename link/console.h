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
// A write to a pipe whose reader has gone (`| head`) fails with an error
// instead of ending the program (SIGPIPE on POSIX), so that the program
// can finish what it does and say what could not be written.
void surviveClosedReaders();
} // namespace console
