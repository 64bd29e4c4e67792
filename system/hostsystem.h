// The system's services that are not the serial port (link/comport_native.h
// is the port's seam): the requests to end the program, the console, where
// the window's settings go, what a program file says of its version, and a
// hint for large blocks of memory. hostsystem_posix.cpp implements it for
// Linux (and, on paper, other POSIX systems), hostsystem_win.cpp for Windows;
// no other folder asks which system it runs on.
#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

class QObject;

// Which request to end the program came: on POSIX SIGINT (Ctrl+C), SIGTERM
// (`kill`, a logout) and SIGHUP (a closed terminal); on Windows Ctrl+C or
// Ctrl+Break, a shutdown or logoff, and a closed console window.
enum class EndRequest { None,
                        Interrupt,
                        Terminate,
                        HangUp };

namespace hostsys {

// ---- requests to end the program --------------------------------------------

// The system's requests to end the program (on POSIX SIGTERM, SIGINT and
// SIGHUP: a logout, `kill`, a closed terminal). Starts catching them and
// returns a descriptor that turns readable when one has come, or -1 where the
// system offers none. A request ignored when the program started (nohup)
// stays ignored.
qintptr watchEndRequests();
// Takes everything that has come on that descriptor: the first request of
// it, None when it held none.
EndRequest takeEndRequests(qintptr fd);
// The system's own handling of the requests comes back (on POSIX the
// default action of the signals, on Windows the console's): the next
// request ends the program at once. Requests ignored at the start stay so.
void stopWatchingEndRequests();
// Runs `activated` on `owner`'s thread whenever `fd` (from watchEndRequests)
// has something to take.
void notifyEndRequests(qintptr fd, QObject *owner, std::function<void()> activated);
// A request as the system's users know it, for "Stopped by NAME": on POSIX
// the signal ("SIGINT"), on Windows the key or event ("Ctrl+C", "Ctrl+Break",
// "closing the console", "a logoff or shutdown").
std::string endRequestName(EndRequest request);
// For --help: which request ends the program with which exit code
// (130, 143 and 129, as a shell reports SIGINT, SIGTERM and SIGHUP).
std::string endRequestsUsage();
// The first request caught since watchEndRequests() (an EndRequest; None
// until then), stored by the system's handler itself as it takes the
// request, on whichever thread that is: a thread may look at it before each
// step without waiting for the event loop. It never goes back to None.
const std::atomic<int> &firstEndRequest();
// A request that the system holds for the program because every thread
// keeps requests off (see below), or else that first request: None while
// none has come. Any thread, at any time: from the moment kill() returns
// until the program ends, one of the two says so.
EndRequest endRequestSoFar();
// While `off`, the calling thread does not take the requests (on POSIX: the
// signals are blocked on this thread, and threads it starts inherit that).
// Nothing where requests come on a thread of their own (Windows' console).
void keepEndRequestsOffThisThread(bool off);
// On a thread that keeps requests off: when one is held, stores it as the
// first request, and only then lets this thread take it (its handler runs
// before this returns, and the thread takes requests from now on). true
// when it did.
bool takeHeldEndRequest();

// ---- the console ------------------------------------------------------------

// Whether `stream` (stdout, stderr) shows on a terminal that understands the
// progress lines' cursor movements, and that terminal's width (80 unknown).
bool streamIsTerminal(std::FILE *stream);
int terminalColumns(std::FILE *stream);
// No "\n" to "\r\n" translation on `stream`.
void makeStreamBinary(std::FILE *stream);
// Asks the console (if the program has one) to take UTF-8 for the program's
// run; the console's own setting comes back when the program exits.
void useUtf8Console();
// Writes UTF-8 `text` to `stream`: a Windows console gets it as UTF-16,
// which it shows whatever its code page (and the C library's console
// writes); a terminal, a file or a pipe gets the bytes.
void writeText(std::FILE *stream, std::string_view text);
// Writes to a pipe without a reader fail (EPIPE) instead of ending the
// program (SIGPIPE on POSIX).
void ignoreBrokenPipes();

// ---- where the settings go --------------------------------------------------

// Where the window's settings file goes (the rule itself is in
// settings/settingslocation.cpp). An installed copy of the program: on
// Linux a bin folder whose ../share holds the program's desktop entry or
// metainfo, on Windows a folder that holds the installer's Uninstall.exe.
bool isInstalledCopy(const QString &programFolder, const QString &appId);
// Whether this user may make files in `folder` (the system's access rules,
// not only a folder's attributes).
bool userMayWriteIn(const QString &folder);
// The per-user folder for the settings, after the application name:
// $XDG_CONFIG_HOME/Corvenna on Linux, %APPDATA%\Corvenna on Windows.
QString perUserSettingsFolder();

// ---- files and their names ----------------------------------------------------

// A file's name as the system's calls take it, kept in a std::string (the
// loader and corvenna-cli carry names so): on POSIX the bytes the system
// gave, which need not be UTF-8; on Windows the UTF-8 of its UTF-16 name.
std::string systemName(const QString &name);
// A system name, or a text that holds one (a message), as a QString to show
// and keep. On POSIX each byte that isn't part of UTF-8 becomes one of
// U+DC80..U+DCFF, so that systemName() gives the same bytes back.
QString fromSystemName(std::string_view name);
// The same name as the standard library's paths take it, and back.
std::filesystem::path pathOf(const std::string &name);
std::string pathName(const std::filesystem::path &path);
// std::fopen by the system's name. nullptr with errno set when it fails.
std::FILE *openFile(const std::string &name, const char *mode);
// A temporary file, open for reading and writing, that goes when it is
// closed. nullptr with errno set when it can't be made.
std::FILE *temporaryFile();

// corvenna-cli's arguments after the program's name, as system names: on
// Windows read from the system's UTF-16 command line (the narrow `argv`
// has lost what the code page can't hold).
std::vector<std::string> commandArguments(int argc, char **argv);
// The window's arguments after the program's name, once QApplication has
// taken its own options out of `argv`, as fromSystemName() gives them (on
// Windows from the UTF-16 command line: `argv` has lost what the code page
// can't hold).
QStringList programArguments(int argc, char **argv);

// Whether two states of an open file (fstat) are the same as far as the
// system keeps them: size and modification time.
bool sameFileState(const struct stat &a, const struct stat &b);
// When an open file (fstat) was last written, as finely as the system keeps it.
std::chrono::system_clock::time_point fileModifiedAt(const struct stat &s);

// The version a program file carries where the system keeps one for it (a
// Windows version resource: empty when the file has none); nullopt where the
// system has no such thing, and the program carries its own record.
std::optional<QString> versionResource(const QString &programPath);

// ---- memory -----------------------------------------------------------------

// A hint that a large block of memory about to be filled should be backed
// by large pages where the system offers them, so that touching it costs a
// few page faults instead of one for each 4 KiB. Behaviour doesn't change.
void adviseLargePages(void *block, std::size_t size);

} // namespace hostsys
