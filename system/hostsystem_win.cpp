// Windows side of the system seam: the console's control handler, the
// console's modes, the installed copy's Uninstall.exe, %APPDATA%, the version
// resource.
#include "hostsystem.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QWinEventNotifier>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

// After windows.h, which it needs.
#include <shellapi.h>

namespace hostsys {

// The console's requests to end the program (Ctrl+C, Ctrl+Break, its window
// closed, a logoff or shutdown for a console program) come on a thread of
// their own; the handler sets an event that the event loop watches.
namespace {
HANDLE endRequestEvent = nullptr;
// The first request not yet taken (an EndRequest), None when there is none.
std::atomic<int> pendingRequest{int(EndRequest::None)};
// Whether the last interrupt was Ctrl+Break (both are EndRequest::Interrupt).
std::atomic<bool> lastInterruptWasBreak{false};
// The first request of all, never taken back.
std::atomic<int> firstRequest{int(EndRequest::None)};

EndRequest requestOf(DWORD type)
{
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        return EndRequest::Interrupt;
    case CTRL_CLOSE_EVENT:
        return EndRequest::HangUp;
    default:
        return EndRequest::Terminate;
    }
}

BOOL WINAPI noteEndRequest(DWORD type)
{
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
        int none = int(EndRequest::None);
        if (pendingRequest.compare_exchange_strong(none, int(requestOf(type))) && requestOf(type) == EndRequest::Interrupt)
            lastInterruptWasBreak = type == CTRL_BREAK_EVENT;
        none = int(EndRequest::None);
        firstRequest.compare_exchange_strong(none, int(requestOf(type)));
        ::SetEvent(endRequestEvent);
        // Handled: the program ends itself once the uploads have stopped.
        // After a close, logoff or shutdown the system ends it anyway when
        // this returns, so the handler waits a moment for that to happen.
        if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT)
            ::Sleep(4000);
        return TRUE;
    }
    default:
        return FALSE;
    }
}
} // namespace

qintptr watchEndRequests()
{
    if (endRequestEvent)
        return reinterpret_cast<qintptr>(endRequestEvent);
    endRequestEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!endRequestEvent)
        return -1;
    // A program started with Ctrl+C ignored (start /b) keeps ignoring it:
    // the system passes it to no handler then.
    if (!::SetConsoleCtrlHandler(noteEndRequest, TRUE)) {
        ::CloseHandle(endRequestEvent);
        endRequestEvent = nullptr;
        return -1;
    }
    return reinterpret_cast<qintptr>(endRequestEvent);
}

EndRequest takeEndRequests(qintptr fd)
{
    ::ResetEvent(reinterpret_cast<HANDLE>(fd));
    return EndRequest(pendingRequest.exchange(int(EndRequest::None)));
}

void stopWatchingEndRequests()
{
    if (endRequestEvent)
        ::SetConsoleCtrlHandler(noteEndRequest, FALSE);
}

const std::atomic<int> &firstEndRequest() { return firstRequest; }

// The console's handler runs on a thread of its own at once.
EndRequest endRequestSoFar() { return EndRequest(firstRequest.load()); }

bool takeHeldEndRequest() { return false; }

// The console's requests come on a thread of the system's.
void keepEndRequestsOffThisThread(bool) {}

void notifyEndRequests(qintptr fd, QObject *owner, std::function<void()> activated)
{
    auto *notifier = new QWinEventNotifier(reinterpret_cast<HANDLE>(fd), owner);
    QObject::connect(notifier, &QWinEventNotifier::activated, owner, std::move(activated));
}

std::string endRequestName(EndRequest request)
{
    switch (request) {
    case EndRequest::Interrupt:
        return lastInterruptWasBreak ? "Ctrl+Break" : "Ctrl+C";
    case EndRequest::HangUp:
        return "closing the console";
    case EndRequest::Terminate:
    case EndRequest::None:
        break;
    }
    return "a logoff or shutdown";
}

std::string endRequestsUsage()
{
    return "130 stopped by Ctrl+C or Ctrl+Break, 129 by closing the console,\n"
           "      143 by a logoff or shutdown (a second Ctrl+C ends it at once)";
}

bool isInstalledCopy(const QString &programFolder, const QString &)
{
    return QFileInfo::exists(QDir(programFolder).filePath(QStringLiteral("Uninstall.exe")));
}

// A folder's read-only attribute says nothing on Windows; its access list
// does, and the one sure way to read that is to make a file.
bool userMayWriteIn(const QString &folder)
{
    QTemporaryFile probe(QDir(folder).filePath(QStringLiteral("Settings-probe-XXXXXX.tmp")));
    return probe.open();
}

// %APPDATA%\Corvenna: the roaming profile, which follows the user to
// another machine of the same domain.
QString perUserSettingsFolder() { return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation); }

// The console understands the progress lines' cursor movements once it is
// asked to (Windows 10 and later); an older console, a pipe or a file gets
// no progress lines, as a pipe on the other systems.
bool streamIsTerminal(std::FILE *stream)
{
    const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
    DWORD mode = 0;
    if (handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode))
        return false;
    if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING)
        return true;
    return ::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

namespace {
UINT consoleCodePageAtStart = 0;
void restoreConsoleCodePage() { ::SetConsoleOutputCP(consoleCodePageAtStart); }
} // namespace

// The console's output code page belongs to the console, which outlives the
// program (cmd.exe runs on in it): it is set back at the program's exit.
void useUtf8Console()
{
    const UINT current = ::GetConsoleOutputCP();
    if (current == 0 || current == CP_UTF8 || consoleCodePageAtStart != 0)
        return; // no console, or nothing to do
    if (::SetConsoleOutputCP(CP_UTF8)) {
        consoleCodePageAtStart = current;
        std::atexit(restoreConsoleCodePage);
    }
}

void writeText(std::FILE *stream, std::string_view text)
{
    const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
    DWORD mode = 0;
    if (handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode)) {
        // After what the stream holds, in its order.
        std::fflush(stream);
        const std::wstring wide = fromSystemName(text).replace(QLatin1Char('\n'), QLatin1String("\r\n")).toStdWString();
        DWORD written = 0;
        if (::WriteConsoleW(handle, wide.data(), DWORD(wide.size()), &written, nullptr))
            return;
    }
    // A file or a pipe keeps the bytes; text mode ends each line with CR LF.
    std::fwrite(text.data(), 1, text.size(), stream);
}

int terminalColumns(std::FILE *stream)
{
    const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (handle != INVALID_HANDLE_VALUE && ::GetConsoleScreenBufferInfo(handle, &info))
        return info.srWindow.Right - info.srWindow.Left + 1;
    return 80;
}

void makeStreamBinary(std::FILE *stream)
{
    std::fflush(stream);
    (void)::_setmode(::_fileno(stream), _O_BINARY);
}

// Windows has no SIGPIPE: a write to a closed pipe fails by itself.
void ignoreBrokenPipes() {}

std::string systemName(const QString &name) { return name.toUtf8().toStdString(); }

QString fromSystemName(std::string_view name) { return QString::fromUtf8(name.data(), qsizetype(name.size())); }

namespace {
std::wstring wide(std::string_view utf8) { return fromSystemName(utf8).toStdWString(); }
} // namespace

// std::filesystem::path would read a narrow string in the code page.
std::filesystem::path pathOf(const std::string &name) { return std::filesystem::path(wide(name)); }

std::string pathName(const std::filesystem::path &path) { return systemName(QString::fromStdWString(path.wstring())); }

// fopen takes the name in the code page, which can't hold every name.
std::FILE *openFile(const std::string &name, const char *mode) { return ::_wfopen(wide(name).c_str(), wide(mode).c_str()); }

// The C library's tmpfile() makes its file in the drive's root folder, where
// users may not write; this one is in the user's temporary folder.
std::FILE *temporaryFile()
{
    wchar_t folder[MAX_PATH + 1];
    wchar_t name[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(DWORD(std::size(folder)), folder);
    if (length == 0 || length > MAX_PATH || ::GetTempFileNameW(folder, L"cvn", 0, name) == 0) {
        errno = ENOENT;
        return nullptr;
    }
    // "D": deleted when closed; "T": kept in memory where it can be.
    std::FILE *file = ::_wfopen(name, L"w+bDT");
    if (!file)
        ::DeleteFileW(name);
    return file;
}

std::vector<std::string> commandArguments(int, char **)
{
    std::vector<std::string> arguments;
    int count = 0;
    wchar_t **words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!words)
        return arguments;
    for (int i = 1; i < count; ++i)
        arguments.push_back(systemName(QString::fromWCharArray(words[i])));
    ::LocalFree(words);
    return arguments;
}

// QCoreApplication reads them from the UTF-16 command line here, and leaves
// out the options it took.
QStringList programArguments(int, char **) { return QCoreApplication::arguments().mid(1); }

bool sameFileState(const struct stat &a, const struct stat &b)
{
    // Windows' stat keeps whole seconds only.
    return a.st_size == b.st_size && a.st_mtime == b.st_mtime;
}

std::chrono::system_clock::time_point fileModifiedAt(const struct stat &s)
{
    using namespace std::chrono;
    return system_clock::time_point(duration_cast<system_clock::duration>(seconds(s.st_mtime)));
}

std::optional<QString> versionResource(const QString &programPath)
{
    const std::wstring file = programPath.toStdWString();
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &handle);
    if (size == 0)
        return QString();
    std::vector<char> buffer(size);
    VS_FIXEDFILEINFO *info = nullptr;
    UINT length = 0;
    if (!GetFileVersionInfoW(file.c_str(), 0, size, buffer.data())
        || !VerQueryValueW(buffer.data(), L"\\", reinterpret_cast<void **>(&info), &length) || !info)
        return QString();
    const DWORD ms = info->dwFileVersionMS;
    const DWORD ls = info->dwFileVersionLS;
    return QStringLiteral("%1.%2.%3.%4").arg(ms >> 16).arg(ms & 0xFFFF).arg(ls >> 16).arg(ls & 0xFFFF);
}

// No hint on Windows: large pages there need a privilege users don't have.
void adviseLargePages(void *, std::size_t) {}

} // namespace hostsys
