#include "console.h"

#include "hostsystem.h"

namespace console {
bool isTerminal(std::FILE *stream) { return hostsys::streamIsTerminal(stream); }
int columns(std::FILE *stream) { return hostsys::terminalColumns(stream); }
void setBinary(std::FILE *stream) { hostsys::makeStreamBinary(stream); }
void surviveClosedReaders() { hostsys::ignoreBrokenPipes(); }
} // namespace console
