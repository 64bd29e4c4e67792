// POSIX side of the system seam: signals through a self-pipe, the terminal's
// ioctls, the XDG folders, and the Linux memory hint.
#include "hostsystem.h"

#include <QDir>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QStandardPaths>

#include <cstdlib>

#include <cerrno>
#include <atomic>
#include <csignal>
#include <pthread.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/mman.h>

#include <cstdint>
#endif

namespace hostsys {

// The self-pipe: a signal handler may do next to nothing, so it only writes
// a byte, and the event loop reads it like any other descriptor.
namespace {
int endRequestPipe[2] = {-1, -1};
std::atomic<int> firstRequest{int(EndRequest::None)};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler stores it");

void noteEndRequest(int signal)
{
    const int saved = errno;
    // First, so that every thread sees the stop before it writes again.
    int none = int(EndRequest::None);
    const EndRequest kind = signal == SIGINT   ? EndRequest::Interrupt
                            : signal == SIGHUP ? EndRequest::HangUp
                                               : EndRequest::Terminate;
    firstRequest.compare_exchange_strong(none, int(kind));
    const unsigned char byte = static_cast<unsigned char>(signal);
    // A full pipe already holds a request: the byte may go.
    (void)!::write(endRequestPipe[1], &byte, 1);
    errno = saved;
}

constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};
// The signals this program catches (not those ignored at its start).
sigset_t caughtEndSignals;
} // namespace

qintptr watchEndRequests()
{
    if (endRequestPipe[0] >= 0)
        return endRequestPipe[0];
    if (::pipe2(endRequestPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return -1;
    sigemptyset(&caughtEndSignals);
    for (const int signal : kEndSignals) {
        struct sigaction previous {};
        if (::sigaction(signal, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN)
            continue;
        sigaddset(&caughtEndSignals, signal);
        struct sigaction action {};
        action.sa_handler = noteEndRequest;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        (void)::sigaction(signal, &action, nullptr);
    }
    return endRequestPipe[0];
}

const std::atomic<int> &firstEndRequest() { return firstRequest; }

namespace {
// A request queued for the program (kill() has done that before it
// returns) that no thread has taken: seen by the threads that block it.
EndRequest heldEndRequest()
{
    sigset_t pending;
    if (::sigpending(&pending) != 0)
        return EndRequest::None;
    if (sigismember(&pending, SIGINT) == 1)
        return EndRequest::Interrupt;
    if (sigismember(&pending, SIGHUP) == 1)
        return EndRequest::HangUp;
    if (sigismember(&pending, SIGTERM) == 1)
        return EndRequest::Terminate;
    return EndRequest::None;
}
} // namespace

EndRequest endRequestSoFar()
{
    // Held first, stored second: takeHeldEndRequest() stores a request
    // before it lets it be taken, so no moment falls between the two.
    if (const EndRequest held = heldEndRequest(); held != EndRequest::None)
        return held;
    return EndRequest(firstRequest.load());
}

bool takeHeldEndRequest()
{
    const EndRequest held = heldEndRequest();
    if (held == EndRequest::None)
        return false;
    int none = int(EndRequest::None);
    firstRequest.compare_exchange_strong(none, int(held));
    keepEndRequestsOffThisThread(false);
    return true;
}

void keepEndRequestsOffThisThread(bool off)
{
    sigset_t endSignals;
    sigemptyset(&endSignals);
    for (const int signal : kEndSignals)
        sigaddset(&endSignals, signal);
    (void)::pthread_sigmask(off ? SIG_BLOCK : SIG_UNBLOCK, &endSignals, nullptr);
}

void notifyEndRequests(qintptr fd, QObject *owner, std::function<void()> activated)
{
    auto *notifier = new QSocketNotifier(fd, QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, owner, std::move(activated));
}

bool isInstalledCopy(const QString &programFolder, const QString &appId)
{
    const QDir folder(programFolder);
    if (folder.dirName() != QLatin1StringView("bin"))
        return false;
    const QString share = folder.absoluteFilePath(QStringLiteral("../share/"));
    return QFileInfo::exists(share + QStringLiteral("applications/") + appId + QStringLiteral(".desktop"))
           || QFileInfo::exists(share + QStringLiteral("metainfo/") + appId + QStringLiteral(".metainfo.xml"));
}

// The caller's access rights, not the mode bits. Root passes this test
// everywhere, which is why an installed copy is recognised first.
bool userMayWriteIn(const QString &folder) { return QFileInfo(folder).isWritable(); }

QString perUserSettingsFolder() { return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation); }

bool streamIsTerminal(std::FILE *stream) { return ::isatty(::fileno(stream)) == 1; }

int terminalColumns(std::FILE *stream)
{
    winsize size{};
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

// POSIX streams carry bytes as they are.
void makeStreamBinary(std::FILE *) {}

std::string endRequestName(EndRequest request)
{
    switch (request) {
    case EndRequest::Interrupt:
        return "SIGINT";
    case EndRequest::HangUp:
        return "SIGHUP";
    case EndRequest::Terminate:
    case EndRequest::None:
        break;
    }
    return "SIGTERM";
}

std::string endRequestsUsage() { return "130/143/129 stopped by SIGINT/SIGTERM/SIGHUP (a second Ctrl+C ends it at once)"; }

// Terminals take UTF-8 here, as Qt 6 takes it for the system's encoding.
void useUtf8Console() {}
void writeText(std::FILE *stream, std::string_view text) { std::fwrite(text.data(), 1, text.size(), stream); }
void ignoreBrokenPipes() { (void)::signal(SIGPIPE, SIG_IGN); }

EndRequest takeEndRequests(qintptr fd)
{
    EndRequest first = EndRequest::None;
    unsigned char bytes[64];
    for (;;) {
        const ssize_t count = ::read(int(fd), bytes, sizeof bytes);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return first;
        if (first == EndRequest::None) {
            // The handler wrote the signal's number.
            first = bytes[0] == SIGINT   ? EndRequest::Interrupt
                    : bytes[0] == SIGHUP ? EndRequest::HangUp
                                         : EndRequest::Terminate;
        }
    }
}

void stopWatchingEndRequests()
{
    if (endRequestPipe[0] < 0)
        return;
    for (const int signal : kEndSignals) {
        if (sigismember(&caughtEndSignals, signal) == 1)
            (void)::signal(signal, SIG_DFL);
    }
}

namespace {
constexpr char16_t kStrayByte = 0xDC00; // + the byte, for 0x80..0xFF

// The length of the well-formed UTF-8 sequence at `at` (no overlong forms,
// no surrogates, nothing past U+10FFFF), 0 when there is none.
std::size_t utf8SequenceAt(std::string_view text, std::size_t at, char32_t &code)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    char32_t least = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code = lead & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    if (at + length > text.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
        code = code << 6 | (byte(at + i) & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}
} // namespace

// Qt's own conversion (QFile::encodeName) would turn the stray bytes into
// U+FFFD, and the name would no longer open.
std::string systemName(const QString &name)
{
    std::string bytes;
    bytes.reserve(std::size_t(name.size()));
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t c = name[i].unicode();
        if (c >= kStrayByte + 0x80 && c <= kStrayByte + 0xFF) {
            bytes += char(c - kStrayByte);
            continue;
        }
        qsizetype length = 1;
        if (QChar::isHighSurrogate(c) && i + 1 < name.size() && name[i + 1].isLowSurrogate())
            length = 2;
        bytes += name.mid(i, length).toUtf8().toStdString();
        i += length - 1;
    }
    return bytes;
}

QString fromSystemName(std::string_view name)
{
    QString text;
    text.reserve(qsizetype(name.size()));
    for (std::size_t at = 0; at < name.size();) {
        const unsigned char c = static_cast<unsigned char>(name[at]);
        if (c < 0x80) {
            text += QChar(c);
            ++at;
            continue;
        }
        char32_t code = 0;
        if (const std::size_t length = utf8SequenceAt(name, at, code)) {
            text += QString::fromUcs4(&code, 1);
            at += length;
        } else {
            text += QChar(char16_t(kStrayByte + c));
            ++at;
        }
    }
    return text;
}

std::filesystem::path pathOf(const std::string &name) { return std::filesystem::path(name); }

std::string pathName(const std::filesystem::path &path) { return path.string(); }

std::FILE *openFile(const std::string &name, const char *mode) { return std::fopen(name.c_str(), mode); }

std::FILE *temporaryFile() { return std::tmpfile(); }

std::vector<std::string> commandArguments(int argc, char **argv)
{
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i)
        arguments.emplace_back(argv[i]);
    return arguments;
}

QStringList programArguments(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << fromSystemName(argv[i]);
    return arguments;
}

bool sameFileState(const struct stat &a, const struct stat &b)
{
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

std::chrono::system_clock::time_point fileModifiedAt(const struct stat &s)
{
    using namespace std::chrono;
    return system_clock::time_point(
        duration_cast<system_clock::duration>(seconds(s.st_mtim.tv_sec) + nanoseconds(s.st_mtim.tv_nsec)));
}

// The program carries its version as a record of its own (app/fileversion.cpp).
std::optional<QString> versionResource(const QString &) { return std::nullopt; }

#if defined(__linux__)
void adviseLargePages(void *block, std::size_t size)
{
    // Smaller blocks gain nothing: a large page is 2 MiB.
    constexpr std::size_t kWorthIt = std::size_t(4) << 20;
    if (!block || size < kWorthIt)
        return;
    const std::uintptr_t page = std::uintptr_t(sysconf(_SC_PAGESIZE));
    const std::uintptr_t begin = (std::uintptr_t(block) + page - 1) & ~(page - 1);
    const std::uintptr_t end = (std::uintptr_t(block) + size) & ~(page - 1);
    // Only a hint: where the system declines it, the memory works as before.
    if (end > begin)
        madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
}
#else
// Other POSIX systems: no hint.
void adviseLargePages(void *, std::size_t) {}
#endif

} // namespace hostsys
