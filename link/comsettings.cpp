#include "comsettings.h"

namespace {
constexpr std::array<const char *, 16> kBaudTexts{
    "Custom", "110", "300", "600", "1200", "2400", "4800", "9600", "14400",
    "19200", "38400", "56000", "57600", "115200", "128000", "256000"};
constexpr std::array<int, 16> kBaudValues{
    0, 110, 300, 600, 1200, 2400, 4800, 9600, 14400,
    19200, 38400, 56000, 57600, 115200, 128000, 256000};
constexpr std::array<const char *, 4> kDataBitsTexts{"5", "6", "7", "8"};
constexpr std::array<const char *, 3> kStopBitsTexts{"1", "1.5", "2"};
constexpr std::array<const char *, 5> kParityTexts{"None", "Odd", "Even", "Mark", "Space"};
constexpr std::array<const char *, 4> kFlowTexts{"Hardware", "Software", "None", "Custom"};

struct FlowRow {
    TFlowControl mode;
    TRTSFlowControl rts;
    bool cts, xonIn, xonOut;
};
constexpr std::array<FlowRow, 3> kFlowRows{{
    {fcHardware, rtsHandshake, true, false, false},
    {fcSoftware, rtsDisable, false, true, true},
    {fcNone, rtsDisable, false, false, false},
}};
} // namespace

std::span<const char *const> baudRateTexts() { return kBaudTexts; }
std::span<const char *const> dataBitsTexts() { return kDataBitsTexts; }
std::span<const char *const> stopBitsTexts() { return kStopBitsTexts; }
std::span<const char *const> parityTexts() { return kParityTexts; }
std::span<const char *const> flowControlTexts() { return kFlowTexts; }

QString BaudRateText(TBaudRate Value)
{
    const int i = int(Value);
    return i >= 0 && i < int(kBaudTexts.size()) ? QString::fromLatin1(kBaudTexts[i]) : QString();
}

int baudRateValue(TBaudRate rate, int customBaudRate)
{
    if (rate == brCustom)
        return customBaudRate;
    const int i = int(rate);
    return i > 0 && i < int(kBaudValues.size()) ? kBaudValues[i] : customBaudRate;
}

TFlowControl TComFlowControl::FlowControl() const
{
    for (const FlowRow &row : kFlowRows) {
        if (ControlRTS == row.rts && OutCTSFlow == row.cts && XonXoffIn == row.xonIn
            && XonXoffOut == row.xonOut)
            return row.mode;
    }
    return fcCustom;
}

void TComFlowControl::SetFlowControl(TFlowControl mode)
{
    for (const FlowRow &row : kFlowRows) {
        if (row.mode == mode) {
            ControlRTS = row.rts;
            OutCTSFlow = row.cts;
            XonXoffIn = row.xonIn;
            XonXoffOut = row.xonOut;
            return;
        }
    }
}
