// The bootloader's upload protocol, in one place for the window and the
// command line: the device greets with "g" and is answered "r"; then it asks
// for every byte with "y" and "x" in turn and gets exactly one byte per
// request: the image, then a finishing run of 511 bytes 0xFF. Nothing else
// (no length, address or checksum) passes on the line.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace bootproto {

constexpr char Greeting = 'g';
constexpr char Reply = 'r';
constexpr char EvenRequest = 'y'; // asks for bytes 0, 2, 4, ...
constexpr char OddRequest = 'x';  // asks for bytes 1, 3, 5, ...
constexpr std::uint8_t FinishingByte = 0xFF;
constexpr int FinishingCount = 511;
constexpr int ProgressStep = 7;

class UploadPlan {
public:
    explicit UploadPlan(std::span<const std::uint8_t> image) : m_image(image) {}

    long long imageLength() const { return static_cast<long long>(m_image.size()); }
    // Every request of the upload, the finishing run included.
    long long requestCount() const { return imageLength() + FinishingCount; }
    bool isImageRequest(long long index) const { return index < imageLength(); }

    // The requests alternate through the whole upload, starting with "y".
    static char requestFor(long long index) { return (index & 1) ? OddRequest : EvenRequest; }
    std::uint8_t answerFor(long long index) const
    {
        return isImageRequest(index) ? m_image[static_cast<std::size_t>(index)] : FinishingByte;
    }

    // The progress bar's maximum for the image: length x 3.5 rounded to the
    // nearest integer, an exact half to the even neighbour (the bar steps 7
    // per "x"). Capped at the largest int for images beyond 600 MiB.
    int dataProgressMax() const
    {
        const long long twice = 7 * imageLength(); // 2 x (3.5 x length)
        long long value = twice / 2;
        if ((twice & 1) && (value & 1))
            ++value;
        return value > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : int(value);
    }
    static constexpr int finishingProgressMax() { return FinishingCount * ProgressStep; }

private:
    std::span<const std::uint8_t> m_image;
};

} // namespace bootproto
