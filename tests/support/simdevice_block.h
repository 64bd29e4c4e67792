// The part of SimDevice that plays our bootloader's block mode: its own
// state machine, fed with the host's bytes and the clock, handing back what
// the device sends. SimDevice runs it on its thread and puts its bytes on
// the line.
#pragma once

#include "simdevice.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace simdevice {

class BlockBootloader {
public:
    using Clock = SimDevice::Clock;
    using Script = SimDevice::BlockBootloader;
    using Outcome = SimDevice::BlockOutcome;

    explicit BlockBootloader(const Script &script);

    // What goes out first: the greeting, announced or not.
    std::string greeting();
    // A byte from the host; what the device sends in answer is appended to `out`.
    void onByte(std::uint8_t byte, Clock::time_point when, std::string &out);
    // When the device next acts by itself (the end of a quiet wait), if it will.
    std::optional<Clock::time_point> deadline() const { return m_quietEnd; }
    void onDeadline(Clock::time_point now, std::string &out);

    // True once the host answered "r": the byte protocol takes over.
    bool byteMode() const { return m_state == State::ByteMode; }
    const Outcome &outcome() const { return m_outcome; }

private:
    enum class State { Greeting,
                       WaitStart,
                       Blocks,
                       Dropping,
                       Silent,
                       ByteMode,
                       Done };

    std::string announcement() const;
    void onStart(std::string &out);
    void onBlock(std::string &out);
    void askAhead(std::string &out);
    void confirm(std::string &out);
    void fail(int code, std::string &out);
    long long blockAt(long long position) const; // 1, 2, ..., COUNT-1, then 0

    Script m_script;
    State m_state = State::Greeting;
    Outcome m_outcome;
    int m_repliesHeard = 0;
    std::vector<std::uint8_t> m_input; // of the start or the block arriving
    long long m_length = 0;
    std::uint16_t m_imageCrc = 0;
    long long m_count = 0;
    long long m_expected = 0; // position in the order of the block due next
    long long m_asked = 0;    // positions asked for so far
    long long m_highestAsked = 0;
    long long m_arrivals = 0; // blocks that came, damaged ones included
    std::vector<int> m_tries; // per position
    std::vector<std::uint8_t> m_image;
    std::optional<Clock::time_point> m_quietEnd;
};

} // namespace simdevice
