#include "comerror.h"

#include "comport_native.h"

const char *EComPort::codeText(int code) { return comnative::errorCodeText(code); }

EComPort::EComPort(int code, int systemCode)
    : std::runtime_error(comnative::errorMessage(code, systemCode)), m_code(code), m_systemCode(systemCode)
{
}
