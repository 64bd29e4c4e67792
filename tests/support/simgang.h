// SimGang: many simulated bootloaders at once, each on its own
// pseudo-terminal, for the gang upload's test and benchmark. One thread
// serves them all: an epoll loop over the pty masters, each device paced
// like a UART by its own timerfd. Nothing spins, so sixteen devices at
// 115200 baud cost a fraction of one core (SimDevice spins for the last
// stretch of every wait, which is fine for one device but not for sixteen).
//
// Each device greets with "g" every few milliseconds until it gets "r"
// (so it needs no cue from the program), then asks for `requests` bytes with
// "y" and "x" in turn, each once the answer to the previous one arrived.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

class SimGang {
public:
    struct Board {
        std::size_t requests = 0;
        // Fault: a device that never greets (and so never asks).
        bool greets = true;
        // Fault: the device hangs up once this many answers have come.
        std::size_t hangUpAfter = std::numeric_limits<std::size_t>::max();
    };

    // What one device has seen. Times are steady_clock nanoseconds, 0 while
    // the event hasn't happened.
    struct Result {
        std::vector<std::uint8_t> received; // everything the program sent
        std::size_t answers = 0;            // answers to requests
        std::int64_t replyNs = 0;           // "r" read
        std::int64_t lastAnswerNs = 0;      // the latest answer read
        bool hungUp = false;
        // Where an upload's time goes: summed over the requests, from each
        // request's write to its answer's read (the program and the line),
        // and from when a request was due to its write (the simulator late).
        std::int64_t roundTripNs = 0;
        std::int64_t lateNs = 0;
    };

    // `baud`: characters take 10 / baud seconds each on the wire, both ways.
    SimGang(const std::vector<Board> &boards, int baud);
    ~SimGang();
    SimGang(const SimGang &) = delete;
    SimGang &operator=(const SimGang &) = delete;

    std::size_t size() const;
    // The slave side of device `board`, for the program to open.
    std::string path(std::size_t board) const;
    Result result(std::size_t board) const;
    // Waits until device `board` has received at least `count` bytes.
    bool waitForReceived(std::size_t board, std::size_t count, std::chrono::milliseconds timeout) const;
    // CPU time the serving thread has used so far, in seconds.
    double cpuSeconds() const;

private:
    struct State;
    std::unique_ptr<State> s;
};
