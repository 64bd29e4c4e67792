// Line settings of a serial port: the enumerations with the value names that
// the settings file stores, their display texts, and the settings block that
// TComPort carries. Plain data, no Qt objects, so the settings file, the setup
// dialog and the tests can copy and compare them freely.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <QString>

enum TBaudRate {
    brCustom,
    br110,
    br300,
    br600,
    br1200,
    br2400,
    br4800,
    br9600,
    br14400,
    br19200,
    br38400,
    br56000,
    br57600,
    br115200,
    br128000,
    br256000
};
enum TDataBits { dbFive,
                 dbSix,
                 dbSeven,
                 dbEight };
enum TStopBits { sbOneStopBit,
                 sbOne5StopBits,
                 sbTwoStopBits };
enum TParityBits { prNone,
                   prOdd,
                   prEven,
                   prMark,
                   prSpace };
enum TFlowControl { fcHardware,
                    fcSoftware,
                    fcNone,
                    fcCustom };
enum TDTRFlowControl { dtrDisable,
                       dtrEnable,
                       dtrHandshake };
enum TRTSFlowControl { rtsDisable,
                       rtsEnable,
                       rtsHandshake,
                       rtsToggle };

// Port events a component may watch; a set of them is a bit mask.
enum TComEvent : std::uint16_t {
    evRxChar = 1 << 0,
    evTxEmpty = 1 << 1,
    evRxFlag = 1 << 2,
    evRing = 1 << 3,
    evBreak = 1 << 4,
    evCTS = 1 << 5,
    evDSR = 1 << 6,
    evError = 1 << 7,
    evRLSD = 1 << 8,
    evRx80Full = 1 << 9
};
using TComEvents = std::uint16_t;

// Value names, in the order of the values; the settings file writes these.
template <typename E> struct ComEnumInfo;
#define CORVENNA_COM_ENUM(E, ...)                       \
    template <> struct ComEnumInfo<E> {                 \
        static constexpr std::array names{__VA_ARGS__}; \
    };
CORVENNA_COM_ENUM(TBaudRate, "brCustom", "br110", "br300", "br600", "br1200", "br2400",
                  "br4800", "br9600", "br14400", "br19200", "br38400", "br56000", "br57600",
                  "br115200", "br128000", "br256000")
CORVENNA_COM_ENUM(TDataBits, "dbFive", "dbSix", "dbSeven", "dbEight")
CORVENNA_COM_ENUM(TStopBits, "sbOneStopBit", "sbOne5StopBits", "sbTwoStopBits")
CORVENNA_COM_ENUM(TParityBits, "prNone", "prOdd", "prEven", "prMark", "prSpace")
CORVENNA_COM_ENUM(TFlowControl, "fcHardware", "fcSoftware", "fcNone", "fcCustom")
CORVENNA_COM_ENUM(TDTRFlowControl, "dtrDisable", "dtrEnable", "dtrHandshake")
CORVENNA_COM_ENUM(TRTSFlowControl, "rtsDisable", "rtsEnable", "rtsHandshake", "rtsToggle")
#undef CORVENNA_COM_ENUM

template <typename E> constexpr int comEnumCount()
{
    return int(ComEnumInfo<E>::names.size());
}

template <typename E> constexpr const char *comEnumName(E value)
{
    const int i = int(value);
    return i >= 0 && i < comEnumCount<E>() ? ComEnumInfo<E>::names[i] : "";
}

// The value whose name equals `name` ignoring ASCII case, if any.
template <typename E> std::optional<E> comEnumFromName(std::string_view name)
{
    for (int i = 0; i < comEnumCount<E>(); ++i) {
        std::string_view candidate = ComEnumInfo<E>::names[i];
        if (candidate.size() != name.size())
            continue;
        bool same = true;
        for (std::size_t k = 0; k < name.size() && same; ++k) {
            auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
            same = lower(candidate[k]) == lower(name[k]);
        }
        if (same)
            return E(i);
    }
    return std::nullopt;
}

// Display texts, in the order of the values: the setup dialog's lists.
std::span<const char *const> baudRateTexts();
std::span<const char *const> dataBitsTexts();
std::span<const char *const> stopBitsTexts();
std::span<const char *const> parityTexts();
std::span<const char *const> flowControlTexts();

// The display text of a baud rate ("Custom", "110", ... "256000").
QString BaudRateText(TBaudRate Value);

// The line speed a baud rate stands for; brCustom runs at `customBaudRate`.
int baudRateValue(TBaudRate rate, int customBaudRate);

struct TComParity {
    TParityBits Bits = prNone;
    bool Check = false;
    bool Replace = false;
    std::uint8_t ReplaceChar = 0;

    bool operator==(const TComParity &) const = default;
};

struct TComFlowControl {
    bool OutCTSFlow = false;
    bool OutDSRFlow = false;
    TDTRFlowControl ControlDTR = dtrDisable;
    TRTSFlowControl ControlRTS = rtsDisable;
    bool XonXoffOut = true;
    bool XonXoffIn = true;
    bool DSRSensitivity = false;
    bool TxContinueOnXoff = false;
    std::uint8_t XonChar = 17;
    std::uint8_t XoffChar = 19;

    // The mode is derived from four switches: the first matching row of
    // hardware/software/none, otherwise fcCustom.
    TFlowControl FlowControl() const;
    // Writes the four switches of the mode's row; fcCustom changes nothing.
    void SetFlowControl(TFlowControl mode);

    bool operator==(const TComFlowControl &) const = default;
};

struct TComBuffer {
    int InputSize = 2048;
    int OutputSize = 2048;

    bool operator==(const TComBuffer &) const = default;
};

// Milliseconds; ReadInterval -1 stands for all bits set.
struct TComTimeouts {
    int ReadInterval = -1;
    int ReadTotalMultiplier = 0;
    int ReadTotalConstant = 0;
    int WriteTotalMultiplier = 100;
    int WriteTotalConstant = 1000;

    bool operator==(const TComTimeouts &) const = default;
};

// Every setting of a port, at the values the main window's design gives.
struct TComPortSettings {
    QString Port = QStringLiteral("COM1");
    TBaudRate BaudRate = br9600;
    int CustomBaudRate = 9600;
    TDataBits DataBits = dbEight;
    TStopBits StopBits = sbOneStopBit;
    TComParity Parity;
    TComFlowControl FlowControl;
    TComBuffer Buffer;
    TComTimeouts Timeouts;
    TComEvents Events = evRxChar | evTxEmpty | evRxFlag;
    bool DiscardNull = false;
    std::uint8_t EventChar = 0;
    // Not a line setting but the user's choice for this port: when our own
    // bootloader announces its block mode, upload in checked blocks; off,
    // every device gets the byte-per-request protocol.
    bool BlockMode = true;

    bool operator==(const TComPortSettings &) const = default;
};
