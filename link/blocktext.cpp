#include "blocktext.h"

#include <cstdio>

namespace blockmode {

namespace {

std::string hex4(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", value & 0xFFFF);
    return text;
}

std::string bytesText(long long count) { return withThousands(count) + (count == 1 ? " byte" : " bytes"); }

std::string withinText(std::string_view within)
{
    return within.empty() ? std::string() : " within " + std::string(within);
}

} // namespace

std::string withThousands(long long value)
{
    std::string digits = std::to_string(value < 0 ? -value : value);
    for (std::size_t at = digits.size(); at > 3; at -= 3)
        digits.insert(at - 3, 1, ',');
    return value < 0 ? "-" + digits : digits;
}

std::string connectedText(const DeviceInfo &device)
{
    return "Connected: " + chipName(device.signature) + ", " + bytesText(device.applicationSize)
           + " for the application; fast uploads.";
}

std::string verifiedText(long long length)
{
    return "Completed successfully; the device verified " + bytesText(length) + ".";
}

std::string resendText(long long resends)
{
    return "Blocks sent again at the device's request: " + withThousands(resends) + ".";
}

std::string tooLargeText(long long imageLength, const DeviceInfo &device)
{
    return "Error: the image has " + bytesText(imageLength) + ", more than the application area of the "
           + chipName(device.signature) + " (" + bytesText(device.applicationSize) + "); nothing was sent.";
}

std::string blockText(const BlockUpload &upload, long long index)
{
    char text[96];
    std::snprintf(text, sizeof text, "block %lld of %lld (address 0x%04llX)", index + 1, upload.blockCount(),
                  index * upload.pageSize());
    return text;
}

std::string notReadyText(std::string_view within, std::string_view turnOff)
{
    std::string text = "Error: the device offered fast uploads but did not start one: no ready message \"A\""
                       + withinText(within) + " after the reply \"F\".";
    if (!turnOff.empty())
        text += " If the bootloader can't do them, " + std::string(turnOff) + ".";
    return text;
}

std::string silenceText(const BlockUpload &upload, long long lastBlock, std::string_view within)
{
    if (lastBlock < 0)
        return "Error: Timeout waiting for MCU: no request for a block" + withinText(within) + " after the start.";
    if (upload.allSent())
        return "Error: Timeout waiting for MCU: no confirmation" + withinText(within)
               + " after the last block; the upload is not verified.";
    return "Error: Timeout waiting for MCU: no request or confirmation" + withinText(within) + " after "
           + blockText(upload, lastBlock) + "; the device stopped in the middle of the upload.";
}

std::string startedOverText(const BlockUpload &upload, long long lastBlock)
{
    return "Error: the device started over (it greets again) "
           + (lastBlock < 0 ? std::string("after the start") : "after " + blockText(upload, lastBlock))
           + "; the upload did not complete.";
}

std::string deviceErrorText(int code)
{
    char mark[8];
    std::snprintf(mark, sizeof mark, "E%02X", unsigned(code) & 0xFF);
    const std::string head = std::string("Error: the device reported ") + mark + ": ";
    switch (code) {
    case ImageTooLarge:
        return head + "the image is larger than its application area.";
    case BlockFailed:
        return head + "a block failed its check 8 times; the line damages too many bytes (check the cable, "
                      "or try a lower baud rate).";
    case PageReadBack:
        return head + "a flash page did not read back as written; the upload is not verified.";
    case ImageCrcDiffers:
        return head + "the image in its flash differs from the one sent; the upload is not verified.";
    case StartDamaged:
        return head + "the start of the upload arrived damaged; nothing was written. Try again.";
    default:
        return head + "an error this program does not know; the upload did not complete.";
    }
}

std::string disagreementText(const DeviceMessage &confirmation, const BlockUpload &upload)
{
    return "Error: the device's confirmation disagrees: its flash holds " + bytesText(confirmation.length)
           + " with CRC " + hex4(confirmation.crc) + ", the image has " + bytesText(upload.imageLength())
           + " with CRC " + hex4(upload.imageCrc()) + "; the upload is not verified.";
}

std::string damagedConfirmationText()
{
    return "Error: the device's confirmation arrived damaged (its check failed); the upload is not verified.";
}

} // namespace blockmode
