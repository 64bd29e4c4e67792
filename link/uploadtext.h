// The words the window and corvenna-cli share for what an upload was doing
// when a step failed.
#pragma once

#include <string>
#include <string_view>

#include "comsettings.h"
#include "uploadplan.h"

namespace bootproto {

// "image byte 12 of 4096 (address 0x000B)" / "finishing byte 3 of 511".
std::string byteText(const UploadPlan &plan, long long index);

// "Error: the device did not take WHAT (write timeout)." A write gives up
// when the device doesn't take the byte in time; with XON/XOFF on output
// that is almost always a device that sent XOFF and no XON, so the text says
// so and what to try: `chooseNone` is how the user turns flow control off
// (the window's setup dialog, the command line's option).
std::string notTakenText(std::string_view what, const TComFlowControl &flow, std::string_view chooseNone);

// `message` (a timeout's, without its full stop) ended. A real UART's driver
// takes a byte into its queue even while the device's XOFF stops the line,
// so the write succeeds and the wait for the device's next character is
// what runs out: with XON/XOFF on output and the output held
// (`outputHeld`, from TComPort::outputHeld()), the text gives the same hint
// as notTakenText().
std::string timedOutText(std::string_view message, const TComFlowControl &flow, bool outputHeld,
                         std::string_view chooseNone);

} // namespace bootproto
