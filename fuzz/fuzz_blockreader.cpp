// The reader of the block mode's device messages against arbitrary line
// traffic: every message it gives stands on the line so far, written out
// whole with its right check, at least as often as it was given (a message
// may come late: a stray character ahead of it that starts a longer message
// holds it until that one breaks); every "g" gives exactly one greeting at
// once; a damaged confirmation ends where it is told. The check of a message
// is computed here apart from the reader's own.
#include "blockmode.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace {

std::uint16_t xmodem(const std::string &text)
{
    std::uint16_t crc = 0;
    for (const char c : text) {
        crc ^= std::uint16_t(std::uint8_t(c) << 8);
        for (int i = 0; i < 8; ++i)
            crc = std::uint16_t(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

std::string hex(unsigned long value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "%0*lX", digits, value);
    return text;
}

std::string checked(const std::string &body) { return body + hex(xmodem(body), 4); }

// The message as the device writes it; empty for the ones that have no one text.
std::string wireText(const blockmode::DeviceMessage &m)
{
    using K = blockmode::DeviceMessage;
    switch (m.kind) {
    case K::AnnouncedGreeting:
        return checked("{1" + hex(m.info.signature, 6) + hex(unsigned(m.info.pageSize), 4)
                       + hex(static_cast<unsigned long>(m.info.applicationSize), 6))
               + "}g";
    case K::Ready:
        return checked("A");
    case K::Request:
        return checked("N" + hex(static_cast<unsigned long>(m.index), 4));
    case K::Confirmation:
        return checked("V" + hex(static_cast<unsigned long>(m.length), 6) + hex(m.crc, 4));
    case K::Error:
        return checked("E" + hex(unsigned(m.code), 2));
    case K::Greeting:
    case K::DamagedConfirmation:
        break;
    }
    return {};
}

// How often `part` stands in the first `end` characters of `text`.
int occurrences(const std::string &text, std::size_t end, const std::string &part)
{
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos && at + part.size() <= end;
         at = text.find(part, at + 1))
        ++count;
    return count;
}

// "V" and 14 hex digits end at `end`, and the last four are not the check of the rest.
bool isDamagedConfirmation(const std::string &text, std::size_t end)
{
    if (end < 15 || text[end - 15] != 'V')
        return false;
    const std::string frame = text.substr(end - 15, 15);
    for (std::size_t i = 1; i < frame.size(); ++i) {
        if (!((frame[i] >= '0' && frame[i] <= '9') || (frame[i] >= 'A' && frame[i] <= 'F')))
            return false;
    }
    return checked(frame.substr(0, 11)) != frame;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string line(reinterpret_cast<const char *>(data), size);
    blockmode::MessageReader reader;
    std::map<std::string, int> given;
    for (std::size_t at = 0; at < line.size(); ++at) {
        reader.feed(line[at]);
        int greetings = 0;
        while (const std::optional<blockmode::DeviceMessage> m = reader.next()) {
            using K = blockmode::DeviceMessage;
            if (m->kind == K::Greeting || m->kind == K::AnnouncedGreeting)
                ++greetings;
            if (m->kind == K::Greeting)
                continue;
            if (m->kind == K::DamagedConfirmation) {
                if (!isDamagedConfirmation(line, at + 1))
                    std::abort();
                continue;
            }
            const std::string text = wireText(*m);
            if (++given[text] > occurrences(line, at + 1, text))
                std::abort();
            if (m->kind == K::AnnouncedGreeting
                && (m->info.pageSize < 1 || m->info.pageSize > blockmode::LargestPage || m->info.applicationSize < 1))
                std::abort();
        }
        if (greetings != (line[at] == 'g' ? 1 : 0))
            std::abort();
    }
    return 0;
}
