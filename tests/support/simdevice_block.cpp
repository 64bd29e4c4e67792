#include "simdevice_block.h"

#include <algorithm>
#include <cstdio>

namespace simdevice {

namespace {

constexpr int kMostTries = 8;

// CRC-16/XMODEM as avr-libc's _crc_xmodem_update computes it, written apart
// from the program's own so that a fault there can't hide here.
std::uint16_t crcUpdate(std::uint16_t crc, std::uint8_t data)
{
    crc = std::uint16_t(crc ^ (std::uint16_t(data) << 8));
    for (int i = 0; i < 8; ++i)
        crc = (crc & 0x8000) ? std::uint16_t((crc << 1) ^ 0x1021) : std::uint16_t(crc << 1);
    return crc;
}

template <typename Bytes> std::uint16_t crcOf(const Bytes &bytes, std::size_t from, std::size_t count)
{
    std::uint16_t crc = 0;
    for (std::size_t i = from; i < from + count; ++i)
        crc = crcUpdate(crc, std::uint8_t(bytes[i]));
    return crc;
}

std::string hex(unsigned long value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "%0*lX", digits, value);
    return text;
}

// The text with its check behind it.
std::string checked(const std::string &body) { return body + hex(crcOf(body, 0, body.size()), 4); }

// A hex digit that differs from `c`, so a changed text keeps its shape.
char otherDigit(char c) { return c == '0' ? '1' : '0'; }

} // namespace

BlockBootloader::BlockBootloader(const Script &script) : m_script(script) {}

std::string BlockBootloader::announcement() const
{
    std::string text = checked("{1" + hex(m_script.signature, 6) + hex(unsigned(m_script.pageSize), 4)
                               + hex(static_cast<unsigned long>(m_script.applicationSize), 6))
                       + "}";
    if (m_script.fault == Script::Fault::BrokenAnnouncement)
        text[text.size() - 2] = otherDigit(text[text.size() - 2]);
    return text;
}

std::string BlockBootloader::greeting()
{
    return (m_script.fault == Script::Fault::NeverAnnounces ? std::string() : announcement()) + "g";
}

long long BlockBootloader::blockAt(long long position) const { return position + 1 < m_count ? position + 1 : 0; }

void BlockBootloader::onByte(std::uint8_t byte, Clock::time_point when, std::string &out)
{
    switch (m_state) {
    case State::Greeting:
        if (byte == 'r') {
            m_state = State::ByteMode;
            return;
        }
        if (byte != 'F')
            return;
        ++m_outcome.fastReplies;
        if (m_repliesHeard++ < m_script.missedReplies) {
            out += greeting();
            return;
        }
        if (m_script.fault == Script::Fault::Nonsense) {
            out += "HELLO FROM THE APPLICATION, VERSION 1.2 (BUILT 2026-12-21) 0123456789ABCDEF\r\n";
            m_state = State::Silent;
            m_outcome.finished = true;
            return;
        }
        out += checked("A");
        m_state = State::WaitStart;
        return;
    case State::WaitStart:
        if (m_input.empty() && byte != 'S')
            return;
        m_input.push_back(byte);
        if (m_input.size() == 8)
            onStart(out);
        return;
    case State::Blocks:
        m_input.push_back(byte);
        if (m_script.fault == Script::Fault::StopsMidBlock && m_arrivals == m_script.faultAt
            && m_input.size() == std::size_t(m_script.pageSize + 4) / 2) {
            m_state = State::Silent;
            m_outcome.finished = true;
            return;
        }
        if (m_input.size() == std::size_t(m_script.pageSize) + 4)
            onBlock(out);
        if (m_state == State::Dropping)
            m_quietEnd = when + m_script.quiet;
        return;
    case State::Dropping:
        m_quietEnd = when + m_script.quiet;
        return;
    case State::Silent:
    case State::ByteMode:
    case State::Done:
        return;
    }
}

void BlockBootloader::onDeadline(Clock::time_point now, std::string &out)
{
    if (m_state != State::Dropping || !m_quietEnd || now < *m_quietEnd)
        return;
    m_quietEnd.reset();
    m_state = State::Blocks;
    m_asked = m_expected;
    askAhead(out);
}

void BlockBootloader::onStart(std::string &out)
{
    const std::vector<std::uint8_t> start = std::move(m_input);
    m_input.clear();
    if (crcOf(start, 1, 5) != ((start[6] << 8) | start[7])) {
        fail(0x05, out);
        return;
    }
    m_length = (static_cast<long long>(start[1]) << 16) | (start[2] << 8) | start[3];
    m_imageCrc = std::uint16_t((start[4] << 8) | start[5]);
    if (m_length > m_script.applicationSize) {
        fail(0x01, out);
        return;
    }
    m_outcome.started = true;
    m_outcome.length = m_length;
    m_image.assign(std::size_t(m_length), 0xFF);
    m_outcome.image = m_image;
    m_count = (m_length + m_script.pageSize - 1) / m_script.pageSize;
    m_tries.assign(std::size_t(m_count), 0);
    if (m_count == 0) {
        confirm(out);
        return;
    }
    m_state = State::Blocks;
    askAhead(out);
}

void BlockBootloader::askAhead(std::string &out)
{
    while (m_asked < m_count && m_asked - m_expected < m_script.inFlight) {
        if (m_asked < m_highestAsked)
            ++m_outcome.repeated;
        out += checked("N" + hex(static_cast<unsigned long>(blockAt(m_asked)), 4));
        ++m_outcome.requests;
        ++m_asked;
        m_highestAsked = std::max(m_highestAsked, m_asked);
    }
}

void BlockBootloader::onBlock(std::string &out)
{
    const std::vector<std::uint8_t> block = std::move(m_input);
    m_input.clear();
    const long long arrival = m_arrivals++;
    const std::size_t page = std::size_t(m_script.pageSize);
    const long long index = blockAt(m_expected);
    const bool damaged = crcOf(block, 0, page + 2) != ((block[page + 2] << 8) | block[page + 3])
                         || ((block[0] << 8) | block[1]) != index
                         || std::find(m_script.damagedArrivals.begin(), m_script.damagedArrivals.end(), arrival)
                                != m_script.damagedArrivals.end()
                         || (m_script.fault == Script::Fault::CheckNeverMatches && m_expected == m_script.faultAt);
    if (damaged) {
        ++m_outcome.damaged;
        if (++m_tries[std::size_t(m_expected)] == kMostTries) {
            fail(0x02, out);
            return;
        }
        m_state = State::Dropping;
        return;
    }
    if (m_script.fault == Script::Fault::StartsOver && arrival == m_script.faultAt) {
        out += greeting();
        m_state = State::Greeting;
        m_outcome.finished = true;
        return;
    }
    if (m_script.fault == Script::Fault::StrayGreeting && arrival == m_script.faultAt)
        out += "g";
    const std::size_t at = std::size_t(index) * page;
    for (std::size_t i = 0; i < page && at + i < m_image.size(); ++i)
        m_image[at + i] = block[2 + i];
    m_outcome.image = m_image;
    if (++m_expected == m_count) {
        confirm(out);
        return;
    }
    askAhead(out);
}

void BlockBootloader::confirm(std::string &out)
{
    std::uint16_t crc = crcOf(m_image, 0, m_image.size());
    if (crc != m_imageCrc) {
        fail(0x04, out);
        return;
    }
    if (m_script.fault == Script::Fault::ConfirmationDisagrees)
        crc ^= 0x0100;
    std::string text = checked("V" + hex(static_cast<unsigned long>(m_length), 6) + hex(crc, 4));
    if (m_script.fault == Script::Fault::DamagedConfirmation)
        text.back() = otherDigit(text.back());
    out += text;
    m_outcome.confirmed = true;
    m_outcome.finished = true;
    m_state = State::Done;
}

void BlockBootloader::fail(int code, std::string &out)
{
    out += checked("E" + hex(unsigned(code), 2));
    m_outcome.error = code;
    m_outcome.finished = true;
    m_state = State::Done;
}

} // namespace simdevice
