// The console the command-line tool writes its progress lines to.
#pragma once

#include <cstdio>
#include <string_view>

namespace console {
// Whether `stream` (stdout, stderr) shows on a terminal that understands the
// progress lines' carriage returns and cursor movements.
bool isTerminal(std::FILE *stream);
// That terminal's width in characters; 80 when it can't be told.
int columns(std::FILE *stream);
// Makes `stream` pass bytes as they are (Windows turns "\n" into "\r\n" on a
// stream in text mode); nothing to do elsewhere.
void setBinary(std::FILE *stream);
// Asks the console to take UTF-8 while the program runs, where it can.
void prepare();
// Writes `text` (UTF-8, a file name in any script) and a line end to
// `stream` so that a console shows every character its font has. Each line
// break ends a line as the stream ends it: a "\r\n" of the window's texts
// comes out as one line end, not as "\r\r\n".
void printLine(std::FILE *stream, std::string_view text);
// A write to a pipe whose reader has gone (`| head`) fails with an error
// instead of ending the program (SIGPIPE on POSIX), so that the program
// can finish what it does and say what could not be written.
void surviveClosedReaders();
} // namespace console
