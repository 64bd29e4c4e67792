#include "uploadtext.h"

#include <cstdio>

namespace bootproto {

namespace {

// `text` with its end: the hint that output is held, or a full stop.
std::string endedWithHoldHint(std::string text, bool held, std::string_view chooseNone)
{
    if (!held)
        return text + ".";
    text += ": output is held by flow control (the device sent XOFF and no XON). If the bootloader doesn't use "
            "XON/XOFF, ";
    text += chooseNone;
    return text + ".";
}

} // namespace

std::string byteText(const UploadPlan &plan, long long index)
{
    char text[96];
    if (plan.isImageRequest(index))
        std::snprintf(text, sizeof text, "image byte %lld of %lld (address 0x%04llX)", index + 1,
                      plan.imageLength(), index);
    else
        std::snprintf(text, sizeof text, "finishing byte %lld of %d", index - plan.imageLength() + 1, FinishingCount);
    return text;
}

std::string notTakenText(std::string_view what, const TComFlowControl &flow, std::string_view chooseNone)
{
    std::string text = "Error: the device did not take ";
    text += what;
    text += " (write timeout)";
    return endedWithHoldHint(std::move(text), flow.XonXoffOut, chooseNone);
}

std::string timedOutText(std::string_view message, const TComFlowControl &flow, bool outputHeld,
                         std::string_view chooseNone)
{
    return endedWithHoldHint(std::string(message), flow.XonXoffOut && outputHeld, chooseNone);
}

} // namespace bootproto
