// The words the window and corvenna-cli share for the block mode: what the
// device said it is, how the upload ended, and what each fault means.
#pragma once

#include <string>
#include <string_view>

#include "blockmode.h"

namespace blockmode {

// 31744 -> "31,744"
std::string withThousands(long long value);

// "Connected: ATmega328P, 31,744 bytes for the application; fast uploads."
std::string connectedText(const DeviceInfo &device);

// "Completed successfully; the device verified 1,024 bytes."
std::string verifiedText(long long length);

// "Blocks sent again at the device's request: 3." (only said when there were)
std::string resendText(long long resends);

// Refused before a byte goes out: "Error: the image has 31,745 bytes, more
// than the device's application area of 31,744 bytes; nothing was sent."
std::string tooLargeText(long long imageLength, const DeviceInfo &device);

// "block 3 of 8 (address 0x0100)"
std::string blockText(const BlockUpload &upload, long long index);

// The device answered "F" with anything but its ready message.
// `within` names the wait ("10 s"), or is empty where the wait has no
// length to name; `turnOff` is how the user turns fast uploads off ("upload
// with --byte-protocol").
std::string notReadyText(std::string_view within, std::string_view turnOff = {});

// No message from the device during the upload; `lastBlock` is the block
// answered last, -1 while none was.
std::string silenceText(const BlockUpload &upload, long long lastBlock, std::string_view within);

// The device greeted again in the middle of the upload: it started over.
std::string startedOverText(const BlockUpload &upload, long long lastBlock);

// The device's error message "E" CODE, with what it means and what to try.
std::string deviceErrorText(int code);

// A confirmation that names other bytes than the image's.
std::string disagreementText(const DeviceMessage &confirmation, const BlockUpload &upload);

// A confirmation whose own check failed: it proves nothing.
std::string damagedConfirmationText();

} // namespace blockmode
