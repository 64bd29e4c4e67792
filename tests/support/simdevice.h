// SimDevice: a serial device at the far end of a pseudo-terminal, for tests
// and benchmarks. It owns the pty master, runs on its own thread (so it
// keeps working while the program's thread sits in a poll loop) and can be
// scripted: send bytes with delays, record what the program sends, stay
// silent, stop reading, hang up, pace itself like a real UART, and play a
// bootloader that asks for each byte with "y" and "x" in turn, or our own
// bootloader's block mode.
#pragma once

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
    };

    // Our bootloader's block mode, started by startBlockBootloader(): the
    // device greets `greetAfter` later, its announcement ahead of the "g".
    // Answered "F" it says it is ready ("A"), takes the start, asks for the
    // blocks 1 .. COUNT-1 and then 0 with up to `inFlight` requests out at
    // once, checks each block (a damaged one, or one out of turn: it drops
    // what comes until the line has been quiet for `quiet`, then asks again
    // from that block, up to 8 tries) and confirms the image ("V"), or
    // reports an error ("E"). Answered "r" it is the byte bootloader above
    // with `byteRequests` requests.
    struct BlockBootloader {
        enum class Fault {
            None,
            NeverAnnounces,        // a plain "g"
            BrokenAnnouncement,    // one digit of its check changed
            Nonsense,              // answers "F" with text, never "A"
            StopsMidBlock,         // goes silent halfway through the block that arrives as number `faultAt`
            CheckNeverMatches,     // the block at position `faultAt` of the order always arrives damaged
            ConfirmationDisagrees, // confirms another CRC (with a right check of its own)
            DamagedConfirmation,   // a confirmation whose check digit is wrong
            StartsOver,            // greets again (announced) once the block that arrives as number `faultAt` came
            StrayGreeting,         // a lone "g" (line noise) ahead of the requests after that block
        };
        std::uint32_t signature = 0x1E950F;
        int pageSize = 128;
        long long applicationSize = 0x7C00;
        int inFlight = 3;
        std::chrono::milliseconds greetAfter{200};
        std::chrono::milliseconds quiet{100};
        std::size_t byteRequests = 0;
        int missedReplies = 0; // the first replies are taken as not heard: the device greets again
        Fault fault = Fault::None;
        long long faultAt = 0;
        // Arrivals of blocks (0-based, in the order they come) taken as damaged.
        std::vector<long long> damagedArrivals;
    };

    // What the block-mode device has seen and done so far.
    struct BlockOutcome {
        int fastReplies = 0;             // "F" heard
        bool started = false;            // a valid start came
        long long length = 0;            // its image length
        std::vector<std::uint8_t> image; // what the device took as the image (past the blocks that came: 0xFF)
        long long requests = 0;          // requests sent, the repeated ones included
        long long repeated = 0;          // requests for a block asked for before
        long long damaged = 0;           // blocks taken as damaged
        bool confirmed = false;          // the confirmation went out
        int error = 0;                   // the error code sent, 0 for none
        bool finished = false;           // confirmed, failed or gone silent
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
    void startBlockBootloader(const BlockBootloader &script);
    BlockOutcome blockOutcome() const;
    // Waits until the block-mode device has finished; false on timeout.
    bool waitForBlockDone(std::chrono::milliseconds timeout) const;

    // Everything the program has sent so far.
    std::vector<std::uint8_t> received() const;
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
