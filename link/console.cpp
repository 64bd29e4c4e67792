#include "console.h"

#include "comport_native.h"

namespace console {
bool isTerminal(std::FILE *stream) { return comnative::streamIsTerminal(stream); }
int columns(std::FILE *stream) { return comnative::terminalColumns(stream); }
void setBinary(std::FILE *stream) { comnative::makeStreamBinary(stream); }
void surviveClosedReaders() { comnative::ignoreBrokenPipes(); }
} // namespace console
