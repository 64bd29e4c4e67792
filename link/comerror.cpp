#include "comerror.h"

#include <array>

namespace {
constexpr std::array<const char *, 23> kTexts{
    "Unable to open com port",
    "WriteFile function failed",
    "ReadFile function failed",
    "Invalid Async parameter",
    "PurgeComm function failed",
    "Unable to get async status",
    "SetCommState function failed",
    "SetCommTimeouts failed",
    "SetupComm function failed",
    "ClearCommError function failed",
    "GetCommModemStatus function failed",
    "EscapeCommFunction function failed",
    "TransmitCommChar function failed",
    "Cannot set property while connected",
    "EnumPorts function failed",
    "Failed to store settings",
    "Failed to load settings",
    "Link (un)registration failed",
    "Cannot change led state if ComPort is selected",
    "Cannot wait for event if event thread is created",
    "WaitForEvent method failed",
    "A component is linked to OnRxBuf event",
    "Registry error",
};

std::string messageFor(int code, int systemCode)
{
    std::string text = EComPort::codeText(code);
    if (systemCode >= 0)
        text += " (win error code: " + std::to_string(systemCode) + ")";
    return text;
}
} // namespace

const char *EComPort::codeText(int code)
{
    return code >= 1 && code <= int(kTexts.size()) ? kTexts[code - 1] : "";
}

EComPort::EComPort(int code, int systemCode)
    : std::runtime_error(messageFor(code, systemCode)), m_code(code), m_systemCode(systemCode)
{
}
