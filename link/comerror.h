// The error a serial port raises: a code from 1 to 23 with its fixed text,
// followed by the system's error where it gave one. The texts are the
// platform's own: on Linux "Reading from the port failed: Input/output error
// (error 5)", on Windows "ReadFile function failed (win error code: 5)".
#pragma once

#include <stdexcept>
#include <string>

class EComPort : public std::runtime_error {
public:
    // systemCode < 0 means the system gave no code.
    explicit EComPort(int code, int systemCode = -1);

    int code() const noexcept { return m_code; }
    int systemCode() const noexcept { return m_systemCode; }

    // The fixed text of a code ("Opening the port failed", ...); "" when out of range.
    static const char *codeText(int code);

    enum : int {
        OpenFailed = 1,
        WriteFailed = 2,
        ReadFailed = 3,
        InvalidAsync = 4,
        PurgeFailed = 5,
        AsyncStatus = 6,
        SetStateFailed = 7,
        SetTimeoutsFailed = 8,
        SetupFailed = 9,
        ClearErrorFailed = 10,
        ModemStatusFailed = 11,
        EscapeFailed = 12,
        TransmitCharFailed = 13,
        ConnectedSetting = 14,
        EnumPortsFailed = 15,
        StoreFailed = 16,
        LoadFailed = 17,
        LinkRegistration = 18,
        LedState = 19,
        WaitWithThread = 20,
        WaitFailed = 21,
        RxBufLinked = 22,
        RegistryError = 23
    };

private:
    int m_code;
    int m_systemCode;
};
