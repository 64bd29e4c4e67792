// SimDevice: a serial device at the far end of a pseudo-terminal, for tests
// and benchmarks. It owns the pty master, runs on its own thread (so it
// keeps working while the program's thread sits in a poll loop) and can be
// scripted: send bytes with delays, record what the program sends, stay
// silent, stop reading, hang up, pace itself like a real UART, and play a
// bootloader that asks for each byte with "y" and "x" in turn.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <termios.h>
#include <vector>

class SimDevice {
public:
    // The bootloader's part, started by startBootloader(): after the device
    // has seen "r" it sends `requests` requests, "y" and "x" alternating
    // (starting with "y"), each once the answer to the previous one arrived.
    struct Bootloader {
        std::size_t requests = 0;
        // Fault: no further requests once this many were sent.
        std::size_t silentAfter = std::numeric_limits<std::size_t>::max();
        // Fault: request number `wrongAt` (0-based) is `wrongChar` instead.
        std::size_t wrongAt = std::numeric_limits<std::size_t>::max();
        char wrongChar = '?';
        // Fault: an XOFF (0x13) goes out just before request number
        // `xoffBefore` (0-based), and no XON after it.
        std::size_t xoffBefore = std::numeric_limits<std::size_t>::max();
        // Fault: once request number `holdAfter` (0-based) is out, the device
        // reads nothing more; as soon as the program's answer waits on the
        // line it sends XOFF, and no XON: the answer was taken from the
        // program but never arrives, as behind a real UART's held queue.
        std::size_t holdAfter = std::numeric_limits<std::size_t>::max();
        // A stop from outside: `signalNumber` goes to process `signalTo`
        // (kill() has returned) just before request number `signalBefore`
        // goes out, so any answer to it came after the signal.
        std::size_t signalBefore = std::numeric_limits<std::size_t>::max();
        int signalTo = 0;
        int signalNumber = 0;
        // Set once that signal has gone (may be null).
        std::atomic<bool> *signalled = nullptr;
        // Request number `gatedRequest` waits until `*gate` is set: another
        // device's signal, say.
        std::size_t gatedRequest = std::numeric_limits<std::size_t>::max();
        const std::atomic<bool> *gate = nullptr;
        // Set once that request is held at its gate (may be null).
        std::atomic<bool> *atGate = nullptr;
    };

    // steady_clock nanoseconds: when request i was written to the line and
    // when its answer was read back (0 while none came).
    struct RequestTiming {
        std::int64_t sentNs = 0;
        std::int64_t answeredNs = 0;
    };

    using Clock = std::chrono::steady_clock;

    SimDevice();
    ~SimDevice();
    SimDevice(const SimDevice &) = delete;
    SimDevice &operator=(const SimDevice &) = delete;

    // The slave side, for the program to open ("/dev/pts/N").
    std::string path() const;

    // Characters on the wire take 10 / baud seconds each, in both
    // directions; 0 (the start value) sends as fast as the pty goes.
    void setBaud(int baud);

    // Sends `bytes` after `delay`, counted from when the previously scripted
    // bytes went out (or from now when nothing is pending).
    void send(std::string_view bytes, std::chrono::microseconds delay = {});
    void send(const std::vector<std::uint8_t> &bytes, std::chrono::microseconds delay = {});

    // While false the device takes nothing off the line, so the program's
    // writes fill the pty's buffer and then block.
    void setReading(bool reading);

    // Closes the master: the program's side sees a hang-up.
    void hangUp();

    void startBootloader(const Bootloader &script);

    // Everything the program has sent so far.
    std::vector<std::uint8_t> received() const;
    // How many bytes the program has written so far: those received and
    // those still waiting on the line, counted at one instant.
    std::size_t writtenByProgram() const;
    // Waits until at least `count` bytes have come; false on timeout.
    bool waitForReceived(std::size_t count, std::chrono::milliseconds timeout) const;
    // Waits until all scripted sends have gone out; false on timeout.
    bool waitForSent(std::chrono::milliseconds timeout) const;

    std::size_t requestsSent() const;
    std::vector<RequestTiming> requestTimings() const;
    // Waits until the bootloader has got an answer to its last request
    // (or stopped asking, for the silentAfter fault); false on timeout.
    bool waitForBootloaderDone(std::chrono::milliseconds timeout) const;

    // The line settings the program has given the tty, read through the
    // master, and the speed in baud (custom speeds included).
    termios lineSettings() const;
    int lineSpeed() const;

private:
    struct State;
    std::unique_ptr<State> s;
};
