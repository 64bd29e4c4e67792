#include "comerror.h"

#include "comport_native.h"

const char *EComPort::codeText(int code)
{
    const auto texts = comnative::errorCodeTexts();
    return code >= 1 && code <= int(texts.size()) ? texts[std::size_t(code - 1)] : "";
}

EComPort::EComPort(int code, int systemCode)
    : std::runtime_error(codeText(code) + (systemCode >= 0 ? comnative::systemErrorSuffix(systemCode) : std::string())),
      m_code(code), m_systemCode(systemCode)
{
}
