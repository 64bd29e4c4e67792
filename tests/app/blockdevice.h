// Our bootloader's block mode, played on a SimDevice's line by a thread of
// its own (the window's thread sits in its waits meanwhile): it announces
// before its greeting, takes "F", says "A", takes the start, asks for the
// blocks 1 .. COUNT-1 and then 0 with several requests in flight, checks
// each block's CRC and index, keeps what it got as its flash and confirms.
// Faults are switches of the script. Written against the wire protocol
// alone: it uses the core only for the CRC.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "blockmode.h"
#include "simdevice.h"

namespace rig {

inline std::string hexDigits(unsigned long value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "%0*lX", digits, value);
    return text;
}

// A message with its four-digit check after it.
inline std::string checked(const std::string &body) { return body + hexDigits(blockmode::crc16(body), 4); }

inline std::string announcement(std::uint32_t signature, int page, long applicationSize)
{
    return checked("{1" + hexDigits(signature, 6) + hexDigits(unsigned(page), 4) + hexDigits(applicationSize, 6))
           + "}";
}

class BlockDevice {
public:
    struct Script {
        std::uint32_t signature = 0x1E950F;
        int page = 128;
        long applicationSize = 0x7C00;
        int inFlight = 3;
        // Replies "F" it acts as if it missed (it greets again instead).
        int missedReplies = 0;
        // Its announcement's check is off by one bit: no host may take it.
        bool brokenAnnouncement = false;
        // Takes "F" and then says nothing.
        bool neverReady = false;
        // The first time each of these blocks comes, it counts as damaged.
        std::set<long> damagedOnce;
        // Stops asking once this many blocks have been taken (-1: never).
        long silentAfter = -1;
        enum Ending { Confirm,
                      WrongCrc,
                      WrongLength,
                      DamagedConfirmation,
                      ErrorE02,
                      GreetAgain } ending = Confirm;
    };

    BlockDevice(SimDevice &device, Script script) : m_device(device), m_script(std::move(script)) {}
    ~BlockDevice()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

    // The greeting with its announcement; the device then waits for the reply.
    void greet()
    {
        m_device.send(greeting());
        if (!m_thread.joinable())
            m_thread = std::thread([this] { run(); });
    }
    std::string greeting() const
    {
        std::string text = announcement(m_script.signature, m_script.page, m_script.applicationSize);
        if (m_script.brokenAnnouncement)
            text[text.size() - 2] = text[text.size() - 2] == '0' ? '1' : '0';
        return text + "g";
    }

    bool waitForEnd(std::chrono::milliseconds timeout)
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (!m_ended && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return m_ended;
    }

    // What it ended with.
    std::vector<std::uint8_t> flash() const
    {
        std::lock_guard lock(m_lock);
        return m_flash;
    }
    std::vector<long> requests() const
    {
        std::lock_guard lock(m_lock);
        return m_requests;
    }
    std::string outcome() const
    {
        std::lock_guard lock(m_lock);
        return m_outcome;
    }
    // Bytes the host sent in all, as the device took them; where the start began.
    std::size_t startAt() const { return m_startAt; }

private:
    static constexpr auto kWait = std::chrono::seconds(5);

    bool take(std::size_t count, std::vector<std::uint8_t> &bytes)
    {
        while (!m_stop) {
            if (m_device.waitForReceived(m_read + count, std::chrono::milliseconds(50))) {
                const std::vector<std::uint8_t> all = m_device.received();
                bytes.assign(all.begin() + std::ptrdiff_t(m_read), all.begin() + std::ptrdiff_t(m_read + count));
                m_read += count;
                return true;
            }
            if (std::chrono::steady_clock::now() > m_deadline)
                return false;
        }
        return false;
    }

    void end(const std::string &outcome)
    {
        {
            std::lock_guard lock(m_lock);
            m_outcome = outcome;
        }
        m_ended = true;
    }

    void request(long index)
    {
        {
            std::lock_guard lock(m_lock);
            m_requests.push_back(index);
        }
        m_device.send(checked("N" + hexDigits(unsigned(index), 4)));
    }

    void run()
    {
        m_deadline = std::chrono::steady_clock::now() + kWait;
        std::vector<std::uint8_t> bytes;
        int missed = 0;
        for (;;) {
            if (!take(1, bytes))
                return end("no reply");
            if (bytes[0] != blockmode::FastReply)
                return end(std::string("reply ") + char(bytes[0]));
            if (missed++ < m_script.missedReplies) {
                m_device.send(greeting());
                continue;
            }
            break;
        }
        if (m_script.neverReady)
            return end("never ready");
        m_device.send(checked("A"));
        m_startAt = m_read;
        m_deadline = std::chrono::steady_clock::now() + kWait;
        if (!take(blockmode::StartLength, bytes))
            return end("no start");
        if (bytes[0] != 'S' || blockmode::crc16(std::span(bytes).subspan(1, 5)) != (bytes[6] << 8 | bytes[7]))
            return end("bad start");
        const long length = long(bytes[1]) << 16 | long(bytes[2]) << 8 | bytes[3];
        const std::uint16_t imageCrc = std::uint16_t(bytes[4] << 8 | bytes[5]);
        const long page = m_script.page;
        const long count = (length + page - 1) / page;
        std::vector<long> order;
        for (long i = 1; i < count; ++i)
            order.push_back(i);
        if (count > 0)
            order.push_back(0);
        std::vector<std::uint8_t> flash(std::size_t(count * page), 0xFF);
        std::set<long> damaged = m_script.damagedOnce;
        std::size_t taken = 0, asked = 0;
        while (taken < order.size()) {
            const bool silent = m_script.silentAfter >= 0 && long(taken) >= m_script.silentAfter;
            while (!silent && asked < order.size() && asked - taken < std::size_t(m_script.inFlight))
                request(order[asked++]);
            m_deadline = std::chrono::steady_clock::now() + kWait;
            if (!take(std::size_t(page) + 4, bytes))
                return end(silent ? "silent" : "no block");
            const long index = long(bytes[0]) << 8 | bytes[1];
            const std::uint16_t crc = std::uint16_t(bytes[page + 2] << 8 | bytes[page + 3]);
            if (index != order[taken] || blockmode::crc16(std::span(bytes).first(std::size_t(page) + 2)) != crc)
                return end("wrong block");
            if (damaged.erase(index)) {
                // The blocks still in flight are dropped; then it asks again from this one.
                for (std::size_t more = taken + 1; more < asked; ++more)
                    if (!take(std::size_t(page) + 4, bytes))
                        return end("no block");
                asked = taken;
                continue;
            }
            std::copy(bytes.begin() + 2, bytes.begin() + 2 + page, flash.begin() + index * page);
            ++taken;
        }
        flash.resize(std::size_t(length));
        {
            std::lock_guard lock(m_lock);
            m_flash = flash;
        }
        const std::uint16_t crc = blockmode::crc16(flash);
        switch (m_script.ending) {
        case Script::Confirm:
            m_device.send(checked("V" + hexDigits(length, 6) + hexDigits(crc, 4)));
            break;
        case Script::WrongCrc:
            m_device.send(checked("V" + hexDigits(length, 6) + hexDigits(crc ^ 0x0100, 4)));
            break;
        case Script::WrongLength:
            m_device.send(checked("V" + hexDigits(length - 1, 6) + hexDigits(crc, 4)));
            break;
        case Script::DamagedConfirmation: {
            std::string message = checked("V" + hexDigits(length, 6) + hexDigits(crc, 4));
            message.back() = message.back() == '0' ? '1' : '0';
            m_device.send(message);
            break;
        }
        case Script::ErrorE02:
            m_device.send(checked("E02"));
            break;
        case Script::GreetAgain:
            m_device.send(greeting());
            break;
        }
        end(crc == imageCrc ? "confirmed" : "crc differs");
    }

    SimDevice &m_device;
    Script m_script;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_ended{false};
    std::size_t m_read = 0; // bytes of the host's taken so far
    std::atomic<std::size_t> m_startAt{0};
    std::chrono::steady_clock::time_point m_deadline;
    mutable std::mutex m_lock;
    std::vector<std::uint8_t> m_flash;
    std::vector<long> m_requests;
    std::string m_outcome;
};

} // namespace rig
