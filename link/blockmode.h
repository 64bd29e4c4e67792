// The block mode: the faster, checked way of uploading that our own
// bootloader offers beside the byte protocol, in one place for the window
// and the command line. Nothing here reads or writes a port: the front ends
// feed in what they receive and send what this gives them.
//
// The device announces the mode before each "g" of its greeting:
//     "{1" SIG(hex6) PAGE(hex4) APP(hex6) CHK(hex4) "}"  then "g"
// and a host that wants it answers "F" instead of "r". The device then says
// "A" CHK, the host sends the start ("S" LEN(3) IMGCRC(2) CRC(2), binary), and
// the device asks for flash pages ("N" IDX(hex4) CHK), 1 .. COUNT-1 and then
// page 0, each answered with IDX(2) DATA(PAGE) CRC(2). At the end it confirms
// what its flash holds ("V" LEN(hex6) CRC(hex4) CHK) or reports an error
// ("E" CODE(hex2) CHK). Every check is CRC-16/XMODEM; binary numbers are
// big-endian. What the device sends is printable and never holds "g", "y",
// "x", XON or XOFF, so a byte-protocol host drops the announcement and the
// port keeps its flow control.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace blockmode {

constexpr char FastReply = 'F';        // the answer to an announced greeting
constexpr int MostFastReplies = 3;     // then a greeting still coming is answered "r"
constexpr std::size_t StartLength = 8; // of the start command
// A page size beyond this is not a flash page: the announcement is not taken.
constexpr int LargestPage = 1024;

// The device's errors ("E" CODE).
enum ErrorCode : int {
    ImageTooLarge = 0x01,
    BlockFailed = 0x02, // a block failed its check 8 times
    PageReadBack = 0x03,
    ImageCrcDiffers = 0x04,
    StartDamaged = 0x05,
};

// CRC-16/XMODEM (polynomial 0x1021, start 0, not reflected), continued from `crc`.
std::uint16_t crc16(std::span<const std::uint8_t> bytes, std::uint16_t crc = 0);
std::uint16_t crc16(std::string_view text, std::uint16_t crc = 0);

// What the announcement tells.
struct DeviceInfo {
    std::uint32_t signature = 0; // 0x1E950F
    int pageSize = 0;            // bytes per flash page, the size of a block
    long long applicationSize = 0;
    bool operator==(const DeviceInfo &) const = default;
};

// "ATmega328P" for the chips our bootloader is built for, else the
// signature's hex ("1E9587").
std::string chipName(std::uint32_t signature);

// One message the device sent, as the reader recognised it.
struct DeviceMessage {
    enum Kind {
        Greeting,            // a "g" that no valid announcement came right before
        AnnouncedGreeting,   // a valid announcement immediately followed by "g"
        Ready,               // "A": the device took "F" and waits for the start
        Request,             // "N": the device asks for block `index`
        Confirmation,        // "V": the device's flash holds `length` bytes with `crc`
        DamagedConfirmation, // a "V" of the right shape whose check failed
        Error,               // "E": the device gave up with `code`
    };
    Kind kind = Greeting;
    DeviceInfo info;       // AnnouncedGreeting
    long long index = 0;   // Request
    long long length = 0;  // Confirmation
    std::uint16_t crc = 0; // Confirmation
    int code = 0;          // Error
    bool operator==(const DeviceMessage &) const = default;
};

// Turns received characters into the device's messages. Characters that
// make no valid message (line noise, an application's output) are dropped;
// a message is taken only whole and with a matching check.
class MessageReader {
public:
    // One received character; the messages it completes come from next().
    void feed(char c);
    // The oldest message not yet taken, if any.
    std::optional<DeviceMessage> next();
    // Forgets every character and message (after a purge of the port).
    void reset();

private:
    void scan();
    // 0: the characters so far can still become a message; -1: they can't;
    // else the length of the whole message they make (checks not yet looked at).
    int frameState() const;
    // Takes the whole frame at the front as a message; false when its check
    // fails or its values cannot be the device's.
    bool takeFrame(std::size_t length);

    std::string m_pending; // from the first character a message may start with
    std::vector<DeviceMessage> m_ready;
    std::size_t m_readyTaken = 0;
    unsigned long long m_fed = 0; // characters so far
    // m_fed at the end of each ready message taken ahead of its turn, while
    // the scan has still to pass it.
    std::vector<unsigned long long> m_readyEnds;
};

// The reply to each greeting: "F" while the block mode is allowed and the
// device announces it (at most MostFastReplies times, should the device keep
// missing it), else "r" as the byte protocol has it.
class GreetingReply {
public:
    explicit GreetingReply(bool blockModeAllowed) : m_allowed(blockModeAllowed) {}
    char replyTo(const DeviceMessage &greeting);
    // How many "F" went out.
    int fastReplies() const { return m_fastReplies; }

private:
    bool m_allowed;
    int m_fastReplies = 0;
};

// One block-mode upload of an image, without I/O: the start command, the
// block for each request, the count of requests that came again, and the
// check of the device's confirmation. The image must outlive the upload.
class BlockUpload {
public:
    BlockUpload(std::span<const std::uint8_t> image, int pageSize);

    long long imageLength() const { return static_cast<long long>(m_image.size()); }
    int pageSize() const { return m_pageSize; }
    // ceil(length / page size): the blocks the device asks for.
    long long blockCount() const { return m_blockCount; }
    std::uint16_t imageCrc() const { return m_imageCrc; }
    // Whether the image fits the device's application area.
    bool fits(const DeviceInfo &device) const { return imageLength() <= device.applicationSize; }

    // "S" LEN IMGCRC CRC.
    std::array<std::uint8_t, StartLength> startCommand() const;

    // The answer to a request for block `index`: IDX, the page's bytes (past
    // the image 0xFF), CRC. Empty for an index that is no block of the image
    // (the request is then ignored). Counts a block asked for again.
    std::vector<std::uint8_t> answer(long long index);

    // Requests for a block that had been sent before (the device found it
    // damaged, or dropped it while a damaged one ahead of it was resent).
    long long resends() const { return m_resends; }
    // Image bytes in the blocks sent at least once: the progress.
    long long bytesSent() const { return m_bytesSent; }
    // True once every block has gone out at least once.
    bool allSent() const { return m_distinctSent == m_blockCount; }
    // The image bytes of block `index` (the last block's may be fewer).
    long long bytesOf(long long index) const;

    // Whether the device's confirmation names exactly this image.
    bool confirms(const DeviceMessage &confirmation) const
    {
        return confirmation.kind == DeviceMessage::Confirmation && confirmation.length == imageLength()
               && confirmation.crc == m_imageCrc;
    }

private:
    std::span<const std::uint8_t> m_image;
    int m_pageSize;
    long long m_blockCount;
    std::uint16_t m_imageCrc;
    std::vector<bool> m_sent;
    long long m_distinctSent = 0;
    long long m_resends = 0;
    long long m_bytesSent = 0;
};

} // namespace blockmode
