// The HEX loader against arbitrary files, every family (the first input byte
// picks it): it throws nothing but its own error, and the image it leaves
// equals the one a plain, slow reading of the same records makes: length,
// high-water mark, fill bytes, the complete flag, and after an error the
// image as far as the load got. The text is read in small pieces, so that
// the pieces' edges fall everywhere.
#include "hexloader.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

// Images beyond this are skipped: filling megabytes under the sanitizers on
// every input would slow the search down a hundredfold.
constexpr std::size_t kLargestImage = std::size_t(64) << 10;
constexpr std::uint64_t kImageLimit = 0x7FFFFFFF;

struct NotValid {};

// A field of up to `width` hexadecimal characters; cut short by the line's
// end it is what there is, and empty or with a non-digit it is an error.
std::uint32_t field(std::string_view line, std::size_t at, std::size_t width)
{
    if (at >= line.size())
        throw NotValid{};
    std::uint32_t value = 0;
    for (char c : line.substr(at, width)) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            throw NotValid{};
        value = value << 4 | std::uint32_t(digit);
    }
    return value;
}

std::vector<std::string_view> linesOf(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t stop = text.find_first_of("\r\n", start);
        if (stop == std::string_view::npos)
            stop = text.size();
        lines.push_back(text.substr(start, stop - start));
        start = stop + (text.compare(stop, 2, "\r\n") == 0 ? 2 : 1);
    }
    return lines;
}

bool allowed(int family, std::uint32_t address)
{
    switch (family) {
    case familyP16:
        return address < 16398;
    case familyP18:
        return address < 0x300000;
    case familyDsPic:
        return address < 0x7FF000;
    default:
        return true;
    }
}

struct Expected {
    enum Outcome {
        Loaded,
        ChecksumFailed,
        Error
    };
    Outcome outcome = Loaded;
    std::vector<std::uint8_t> image;
    std::int32_t end = 0;
};

struct Write {
    std::string_view line;
    std::uint32_t address;
    std::uint32_t count;
};

// nullopt when the image would be too large to check.
std::optional<Expected> expectedLoad(std::string_view text, int family)
{
    text = text.substr(0, text.find('\0'));
    const std::vector<std::string_view> lines = linesOf(text);
    Expected expected;
    try {
        for (std::string_view line : lines) {
            // Pairs from the second character on; a last single one counts
            // as its own value.
            unsigned sum = 0;
            for (std::size_t k = 0; k < line.size() / 2; ++k)
                sum += field(line, 1 + 2 * k, 2);
            if (sum & 0xFF) {
                expected.outcome = Expected::ChecksumFailed;
                return expected;
            }
        }
    } catch (NotValid) {
        expected.outcome = Expected::Error;
        return expected;
    }

    std::vector<Write> writes;
    std::uint32_t base = 0;
    try {
        for (std::string_view line : lines) {
            if (line.empty())
                continue;
            const std::uint32_t type = field(line, 7, 2);
            if (type == 4)
                base = (field(line, 9, 4) & 0xFFFF) << 16;
            else if (type == 2)
                base = (field(line, 9, 4) & 0xFFFF) << 4;
            const std::uint32_t count = field(line, 1, 2);
            const std::uint32_t address = base + (field(line, 3, 4) & 0xFFFF);
            if (type != 0 || !allowed(family, address))
                continue;
            if (address > kImageLimit || std::uint64_t(address) + count > kImageLimit) {
                expected.outcome = Expected::Error;
                break;
            }
            writes.push_back({line, address, count});
        }
    } catch (NotValid) {
        expected.outcome = Expected::Error;
    }

    for (const Write &w : writes) {
        if (std::size_t(w.address) + w.count > kLargestImage)
            return std::nullopt;
    }
    auto fill = [&](std::size_t length) {
        std::size_t a = expected.image.size();
        expected.image.resize(std::max(a, length), 0xFF);
        for (; a < length; ++a) {
            if (family == familyP16 && (a & 1))
                expected.image[a] = 0x3F;
        }
    };
    for (std::size_t k = 0; k < writes.size(); ++k) {
        const Write &w = writes[k];
        expected.end = std::max<std::int32_t>(expected.end, std::int32_t(w.address + w.count));
        fill(std::size_t(expected.end));
        try {
            for (std::uint32_t j = 0; j < w.count; ++j)
                expected.image[w.address + j] = std::uint8_t(field(w.line, 9 + 2 * std::size_t(j), 2));
        } catch (NotValid) {
            // The bytes before the bad one are written; the load ends here.
            expected.outcome = Expected::Error;
            return expected;
        }
    }
    if (expected.outcome == Expected::Loaded && family == familyDsPic) {
        std::vector<std::uint8_t> kept;
        for (std::size_t a = 0; a < expected.image.size(); ++a) {
            if ((a & 3) != 3)
                kept.push_back(expected.image[a]);
        }
        expected.image = std::move(kept);
    }
    return expected;
}

// The loader reads a named file: the input goes to a file in memory, opened
// again by its /proc name (a file on disk costs more than the load).
struct InputFile {
    int fd = memfd_create("fuzz_hexloader", 0);
    std::string path = "/proc/self/fd/" + std::to_string(fd);
};

const std::string &writeInput(const std::uint8_t *data, std::size_t size)
{
    static const InputFile file;
    if (file.fd < 0 || ftruncate(file.fd, 0) != 0 || pwrite(file.fd, data, size, 0) != ssize_t(size))
        std::abort();
    return file.path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const int family = int(data[0] % 5) - 1;
    const std::string_view text(reinterpret_cast<const char *>(data + 1), size - 1);
    const std::optional<Expected> expected = expectedLoad(text, family);
    if (!expected)
        return -1; // not added to the corpus

    const std::string &path = writeInput(data + 1, size - 1);
    // Pieces of a few hundred bytes, their edges at an offset that varies
    // with the input: lines, line breaks and long lines cut at every place.
    setHexReadPiece(HexReadPieceMin + size % 1024);
    setHexSettleTime(std::chrono::milliseconds::zero()); // the input was written a moment ago, on purpose
    FirmwareImage image;
    image.FImage = {1, 2, 3};
    image.FImageEnd = 3;
    image.complete = true;
    Expected::Outcome outcome = Expected::Error;
    try {
        const HexLoadResult result = LoadHexFile(image, path, family);
        if (result.status == HexLoadResult::FileMissing)
            std::abort();
        outcome = result.status == HexLoadResult::Loaded ? Expected::Loaded : Expected::ChecksumFailed;
    } catch (const HexLoadError &) {
    }

    if (outcome != expected->outcome || image.complete != (outcome == Expected::Loaded)
        || image.FImage != expected->image
        || (outcome != Expected::ChecksumFailed && image.FImageEnd != expected->end)
        || (outcome == Expected::ChecksumFailed && image.FImageEnd != 0))
        std::abort();
    return 0;
}
