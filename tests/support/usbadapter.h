// UsbAdapter: a USB serial adapter between the program under test and a
// simulated device, for tests and benchmarks. It relays between a
// pseudo-terminal of its own (whose slave the program opens, as it would
// open /dev/ttyUSB0) and the device's pty (SimDevice's slave, or a simavr
// board's), on a thread of its own.
//
// Like an FTDI chip it holds the device's bytes until its latency timer
// ticks: bytes that arrived wait for the next tick of a fixed grid, `latency`
// apart, and a full USB packet (62 bytes) goes at once. The program's bytes
// go to the device at once. A latency of 0 passes everything at once.
//
// The ticks are as exact as the scheduler's wake-ups: a tick comes some tens
// of microseconds late (more on a loaded machine), never early.
//
// As a separate switch it damages chosen bytes (line noise): each flip XORs
// a mask into byte `index` of one direction, counted from the start or from
// the first byte after a marker (a string seen in either direction).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <termios.h>
#include <vector>

class UsbAdapter {
public:
    enum class Direction { ToDevice,
                           ToHost };

    struct Flip {
        Direction direction = Direction::ToDevice;
        std::size_t index = 0; // 0: the first byte (after the marker, if any)
        std::uint8_t mask = 0;
        // Empty: count from the start. Otherwise count the bytes in
        // `direction` that come in after the marker's last byte came in,
        // from `markerDirection`.
        std::string marker;
        Direction markerDirection = Direction::ToHost;
    };

    struct Options {
        std::chrono::milliseconds latency{0};
        std::vector<Flip> flips;
        // The program closing its side hangs up the device's side too (as
        // pulling the adapter would); otherwise the adapter holds its side
        // open, so the program can close and open it again.
        bool hostCloseHangsUp = false;
    };

    using Clock = std::chrono::steady_clock;

    // Opens `devicePath` (the device's pty slave) and makes the program's
    // side. Throws std::runtime_error when either fails.
    UsbAdapter(const std::string &devicePath, Options options);
    ~UsbAdapter();
    UsbAdapter(const UsbAdapter &) = delete;
    UsbAdapter &operator=(const UsbAdapter &) = delete;

    // The program's side ("/dev/pts/N").
    std::string path() const;

    // The latency timer's ticks: this time plus whole multiples of the
    // latency.
    Clock::time_point tickOrigin() const;

    // The line settings the program has given its side.
    termios hostLineSettings() const;
    // Waits until the program has changed its side's line settings (it has
    // opened and set up the port); false on timeout.
    bool waitForHostSetUp(std::chrono::milliseconds timeout) const;

    // How many of the flips have been applied.
    std::size_t flipsDone() const;

    // Both sides closed: the device hung up, or the program did (with
    // hostCloseHangsUp), or unplug() was called.
    bool hungUp() const;
    bool waitForHangUp(std::chrono::milliseconds timeout) const;

    // Pulls the adapter: both sides see a hang-up.
    void unplug();

    // "DIR:INDEX:MASK[:MARKERDIR:MARKER]": DIR and MARKERDIR "to-device" or
    // "to-host", INDEX decimal, MASK decimal or 0x hex (1..255). False when
    // the text is none of these.
    static bool parseFlip(std::string_view text, Flip &flip);

private:
    struct State;
    std::unique_ptr<State> s;
};
