#include "console.h"

#include "hostsystem.h"

namespace console {
bool isTerminal(std::FILE *stream) { return hostsys::streamIsTerminal(stream); }
int columns(std::FILE *stream) { return hostsys::terminalColumns(stream); }
void setBinary(std::FILE *stream) { hostsys::makeStreamBinary(stream); }
void prepare() { hostsys::useUtf8Console(); }

namespace {
std::string asciiOnly(std::string_view text)
{
    std::string ascii;
    for (std::size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c < 0x80) {
            ascii += char(c);
            ++at;
            continue;
        }
        if (text.substr(at, 3) == "\u2013") {
            ascii += '-';
            at += 3;
            continue;
        }
        // One "?" for the whole character: its lead byte and what follows it.
        ascii += '?';
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
            ++at;
    }
    return ascii;
}
} // namespace

std::string shown(std::FILE *stream, std::string_view text)
{
    std::string lines;
    lines.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n')
            continue;
        lines += text[at];
    }
    return hostsys::showsUtf8(stream) ? lines : asciiOnly(lines);
}
} // namespace console
