// usbadapter: the simulated USB serial adapter as a program of its own, for
// tests and benchmarks that run the device in another process (the simavr
// board):
//
//   usbadapter --device PATH [--latency MS] [--flip DIR:INDEX:MASK[:MARKERDIR:MARKER]]...
//              [--host-close-hangs-up] [--link PATH]
//
// It prints "pty PATH" (the program's side) on stdout once the relay runs,
// and with --link makes PATH a symbolic link to it. It ends when either side
// hangs up, or on SIGINT, SIGTERM or SIGHUP, removing the link. Exit status:
// 0 then, 1 on usage or set-up errors.
#include "usbadapter.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t g_ended = 0;

void onSignal(int) { g_ended = 1; }

int usage()
{
    std::fprintf(stderr, "usage: usbadapter --device PATH [--latency MS] [--flip DIR:INDEX:MASK[:MARKERDIR:MARKER]]... "
                         "[--host-close-hangs-up] [--link PATH]\n"
                         "  DIR, MARKERDIR: to-device or to-host\n");
    return 1;
}

// A link made under another name and renamed into place, so that whoever
// waits for PATH never finds it half made.
bool makeLink(const std::string &target, const std::string &link)
{
    const std::string temporary = link + ".new";
    ::unlink(temporary.c_str());
    if (::symlink(target.c_str(), temporary.c_str()) != 0 || ::rename(temporary.c_str(), link.c_str()) != 0) {
        std::fprintf(stderr, "usbadapter: cannot make %s: %s\n", link.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    std::string device, link;
    UsbAdapter::Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--host-close-hangs-up") {
            options.hostCloseHangsUp = true;
            continue;
        }
        if (i + 1 >= argc)
            return usage();
        const char *value = argv[++i];
        if (arg == "--device") {
            device = value;
        } else if (arg == "--link") {
            link = value;
        } else if (arg == "--latency") {
            char *end = nullptr;
            const long ms = std::strtol(value, &end, 10);
            if (*value == '\0' || *end != '\0' || ms < 0 || ms > 255)
                return usage();
            options.latency = std::chrono::milliseconds(ms);
        } else if (arg == "--flip") {
            UsbAdapter::Flip flip;
            if (!UsbAdapter::parseFlip(value, flip))
                return usage();
            options.flips.push_back(flip);
        } else {
            return usage();
        }
    }
    if (device.empty())
        return usage();

    struct sigaction action {};
    action.sa_handler = onSignal;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(signal, &action, nullptr);
    try {
        UsbAdapter adapter(device, options);
        if (!link.empty() && !makeLink(adapter.path(), link))
            return 1;
        std::printf("pty %s\n", adapter.path().c_str());
        std::fflush(stdout);
        while (!g_ended && !adapter.waitForHangUp(std::chrono::milliseconds(50))) {
        }
        if (!link.empty())
            ::unlink(link.c_str());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "usbadapter: %s\n", e.what());
        if (!link.empty())
            ::unlink(link.c_str());
        return 1;
    }
    return 0;
}
