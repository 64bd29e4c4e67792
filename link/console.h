// The console the command-line tool writes its progress lines to.
#pragma once

#include <cstdio>
#include <string>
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
// Asks the console to show UTF-8 while the program runs, where it can.
void prepare();
// `text` as `stream` shows it: each line break as the stream's own (a "\r\n"
// of the window's texts becomes "\n", which a stream in text mode writes as
// its line end), and plain ASCII on a console that can't show UTF-8 (the
// en dash as "-", any other character as "?").
std::string shown(std::FILE *stream, std::string_view text);
} // namespace console
