#include "console.h"

#include <string>

#include "hostsystem.h"

namespace console {
bool isTerminal(std::FILE *stream) { return hostsys::streamIsTerminal(stream); }
int columns(std::FILE *stream) { return hostsys::terminalColumns(stream); }
void setBinary(std::FILE *stream) { hostsys::makeStreamBinary(stream); }
void prepare() { hostsys::useUtf8Console(); }

void printLine(std::FILE *stream, std::string_view text)
{
    std::string lines;
    lines.reserve(text.size() + 1);
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n')
            continue;
        lines += text[at];
    }
    lines += '\n';
    hostsys::writeText(stream, lines);
}
void surviveClosedReaders() { hostsys::ignoreBrokenPipes(); }
} // namespace console
