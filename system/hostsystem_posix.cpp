// POSIX side of the system seam: signals through a self-pipe, the terminal's
// ioctls, the XDG folders, and the Linux memory hint.
#include "hostsystem.h"

#include <QDir>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QStandardPaths>

#include <cerrno>
#include <csignal>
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

void noteEndRequest(int signal)
{
    const int saved = errno;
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

bool sameFileState(const struct stat &a, const struct stat &b)
{
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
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
