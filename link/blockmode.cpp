#include "blockmode.h"

#include <algorithm>
#include <cstdio>

namespace blockmode {

namespace {

constexpr char AnnounceStart = '{';
constexpr char AnnounceVersion = '1';
constexpr char AnnounceEnd = '}';
constexpr char Greeting = 'g';
constexpr char ReadyMark = 'A';
constexpr char RequestMark = 'N';
constexpr char ConfirmationMark = 'V';
constexpr char ErrorMark = 'E';
constexpr char StartMark = 'S';

// Whole lengths, the check's four digits included; the announcement's
// counts the "g" after it.
constexpr std::size_t AnnounceLength = 24;
constexpr std::size_t ReadyLength = 5;
constexpr std::size_t RequestLength = 9;
constexpr std::size_t ConfirmationLength = 15;
constexpr std::size_t ErrorLength = 7;

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

unsigned hexValue(char c) { return c <= '9' ? unsigned(c - '0') : unsigned(c - 'A' + 10); }

// The value of `count` hex digits from `at`; the frame has been checked to hold them.
unsigned long hexAt(std::string_view text, std::size_t at, std::size_t count)
{
    unsigned long value = 0;
    for (std::size_t i = 0; i < count; ++i)
        value = value * 16 + hexValue(text[at + i]);
    return value;
}

// The length of the message a character starts, 0 when it starts none.
std::size_t lengthStartedBy(char c)
{
    switch (c) {
    case AnnounceStart:
        return AnnounceLength;
    case ReadyMark:
        return ReadyLength;
    case RequestMark:
        return RequestLength;
    case ConfirmationMark:
        return ConfirmationLength;
    case ErrorMark:
        return ErrorLength;
    default:
        return 0;
    }
}

// Whether `c` may stand at `at` of a message that starts with `start`.
bool fitsAt(char start, std::size_t at, char c)
{
    if (start == AnnounceStart) {
        if (at == 1)
            return c == AnnounceVersion;
        if (at == AnnounceLength - 2)
            return c == AnnounceEnd;
        if (at == AnnounceLength - 1)
            return c == Greeting;
    }
    return isHexDigit(c);
}

// The four hex digits at the end of `frame` are the CRC of what comes before them.
bool checkHolds(std::string_view frame)
{
    const std::size_t body = frame.size() - 4;
    return crc16(frame.substr(0, body)) == hexAt(frame, body, 4);
}

std::string readyText()
{
    char text[8];
    std::snprintf(text, sizeof text, "%c%04X", ReadyMark, crc16(std::string_view(&ReadyMark, 1)));
    return text;
}

} // namespace

std::uint16_t crc16(std::span<const std::uint8_t> bytes, std::uint16_t crc)
{
    for (const std::uint8_t byte : bytes) {
        crc = std::uint16_t(crc ^ (unsigned(byte) << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc = std::uint16_t((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

std::uint16_t crc16(std::string_view text, std::uint16_t crc)
{
    return crc16(std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()), crc);
}

std::string chipName(std::uint32_t signature)
{
    switch (signature) {
    case 0x1E950F:
        return "ATmega328P";
    case 0x1E940B:
        return "ATmega168PA";
    case 0x1E960A:
        return "ATmega644P";
    case 0x1E9705:
        return "ATmega1284P";
    case 0x1E9801:
        return "ATmega2560";
    default:
        break;
    }
    char text[16];
    std::snprintf(text, sizeof text, "%06lX", static_cast<unsigned long>(signature & 0xFFFFFF));
    return text;
}

// ---- MessageReader --------------------------------------------------------

// The ready message is "A" and hex digits only, so a stray character
// ahead of it that starts a longer message ("E", "N", "V") would keep it
// from being read until more came; but the device says nothing more until
// it gets the start. So it is taken wherever it ends (one that later turns
// out to be the tail of another message is harmless: only the wait for it
// looks at it), and not a second time when the scan reaches it.
void MessageReader::feed(char c)
{
    m_pending.push_back(c);
    ++m_fed;
    static const std::string ready = readyText();
    if (m_pending.size() > ready.size() && std::string_view(m_pending).ends_with(ready)) {
        DeviceMessage message;
        message.kind = DeviceMessage::Ready;
        m_ready.push_back(message);
        m_readyEnds.push_back(m_fed);
    }
    scan();
    const unsigned long long scanned = m_fed - m_pending.size();
    std::erase_if(m_readyEnds, [scanned](unsigned long long end) { return end <= scanned; });
}

std::optional<DeviceMessage> MessageReader::next()
{
    if (m_readyTaken == m_ready.size())
        return std::nullopt;
    DeviceMessage message = m_ready[m_readyTaken++];
    if (m_readyTaken == m_ready.size()) {
        m_ready.clear();
        m_readyTaken = 0;
    }
    return message;
}

void MessageReader::reset()
{
    m_pending.clear();
    m_readyEnds.clear();
    m_ready.clear();
    m_readyTaken = 0;
}

int MessageReader::frameState() const
{
    const std::size_t length = lengthStartedBy(m_pending.front());
    if (length == 0)
        return -1;
    const std::size_t have = std::min(length, m_pending.size());
    for (std::size_t at = 1; at < have; ++at) {
        if (!fitsAt(m_pending.front(), at, m_pending[at]))
            return -1;
    }
    return have == length ? int(length) : 0;
}

// A character that could start no message is dropped; so is the first one
// of a frame that breaks its shape or check, and what follows it is read
// again, since a message may begin inside what looked like another one.
void MessageReader::scan()
{
    while (!m_pending.empty()) {
        if (m_pending.front() == Greeting) {
            m_ready.push_back({});
            m_pending.erase(0, 1);
            continue;
        }
        const int state = frameState();
        if (state == 0)
            return;
        if (state > 0 && takeFrame(std::size_t(state))) {
            m_pending.erase(0, std::size_t(state));
            continue;
        }
        m_pending.erase(0, 1);
    }
}

// False when the frame's check fails or its values can't be the device's.
bool MessageReader::takeFrame(std::size_t length)
{
    const std::string_view frame(m_pending.data(), length);
    DeviceMessage message;
    switch (frame.front()) {
    case AnnounceStart: {
        // The check covers "{1" SIG PAGE APP; "}" and "g" follow it.
        if (!checkHolds(frame.substr(0, AnnounceLength - 2)))
            return false;
        message.kind = DeviceMessage::AnnouncedGreeting;
        message.info.signature = std::uint32_t(hexAt(frame, 2, 6));
        message.info.pageSize = int(hexAt(frame, 8, 4));
        message.info.applicationSize = static_cast<long long>(hexAt(frame, 12, 6));
        if (message.info.pageSize < 1 || message.info.pageSize > LargestPage || message.info.applicationSize < 1)
            return false;
        break;
    }
    case ReadyMark:
        if (!checkHolds(frame))
            return false;
        if (const auto taken = std::find(m_readyEnds.begin(), m_readyEnds.end(), m_fed - m_pending.size() + length);
            taken != m_readyEnds.end()) {
            m_readyEnds.erase(taken);
            return true;
        }
        message.kind = DeviceMessage::Ready;
        break;
    case RequestMark:
        if (!checkHolds(frame))
            return false;
        message.kind = DeviceMessage::Request;
        message.index = static_cast<long long>(hexAt(frame, 1, 4));
        break;
    case ConfirmationMark:
        if (!checkHolds(frame)) {
            // Told, so that a damaged one is not mistaken for none; the
            // characters are still read again for a message inside them.
            DeviceMessage damaged;
            damaged.kind = DeviceMessage::DamagedConfirmation;
            m_ready.push_back(damaged);
            return false;
        }
        message.kind = DeviceMessage::Confirmation;
        message.length = static_cast<long long>(hexAt(frame, 1, 6));
        message.crc = std::uint16_t(hexAt(frame, 7, 4));
        break;
    case ErrorMark:
        if (!checkHolds(frame))
            return false;
        message.kind = DeviceMessage::Error;
        message.code = int(hexAt(frame, 1, 2));
        break;
    default:
        return false;
    }
    m_ready.push_back(message);
    return true;
}

// ---- GreetingReply --------------------------------------------------------

char GreetingReply::replyTo(const DeviceMessage &greeting)
{
    if (m_allowed && greeting.kind == DeviceMessage::AnnouncedGreeting && m_fastReplies < MostFastReplies) {
        ++m_fastReplies;
        return FastReply;
    }
    return 'r';
}

// ---- BlockUpload ----------------------------------------------------------

BlockUpload::BlockUpload(std::span<const std::uint8_t> image, int pageSize)
    : m_image(image), m_pageSize(std::max(pageSize, 1)),
      m_blockCount((imageLength() + m_pageSize - 1) / m_pageSize), m_imageCrc(crc16(image)),
      m_sent(std::size_t(m_blockCount), false)
{
}

std::array<std::uint8_t, StartLength> BlockUpload::startCommand() const
{
    const auto length = static_cast<unsigned long long>(imageLength());
    std::array<std::uint8_t, StartLength> command{
        std::uint8_t(StartMark),
        std::uint8_t(length >> 16),
        std::uint8_t(length >> 8),
        std::uint8_t(length),
        std::uint8_t(m_imageCrc >> 8),
        std::uint8_t(m_imageCrc),
    };
    const std::uint16_t check = crc16(std::span(command).subspan(1, 5));
    command[6] = std::uint8_t(check >> 8);
    command[7] = std::uint8_t(check);
    return command;
}

long long BlockUpload::bytesOf(long long index) const
{
    if (index < 0 || index >= m_blockCount)
        return 0;
    return std::min<long long>(m_pageSize, imageLength() - index * m_pageSize);
}

std::vector<std::uint8_t> BlockUpload::answer(long long index)
{
    if (index < 0 || index >= m_blockCount)
        return {};
    std::vector<std::uint8_t> block(std::size_t(m_pageSize) + 4, 0xFF);
    block[0] = std::uint8_t(index >> 8);
    block[1] = std::uint8_t(index);
    const auto from = m_image.begin() + std::ptrdiff_t(index * m_pageSize);
    std::copy(from, from + std::ptrdiff_t(bytesOf(index)), block.begin() + 2);
    const std::uint16_t check = crc16(std::span(block).first(std::size_t(m_pageSize) + 2));
    block[std::size_t(m_pageSize) + 2] = std::uint8_t(check >> 8);
    block[std::size_t(m_pageSize) + 3] = std::uint8_t(check);

    if (m_sent[std::size_t(index)]) {
        ++m_resends;
    } else {
        m_sent[std::size_t(index)] = true;
        ++m_distinctSent;
        m_bytesSent += bytesOf(index);
    }
    return block;
}

} // namespace blockmode
