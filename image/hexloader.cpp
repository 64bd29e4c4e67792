#include "hexloader.h"

#include "largepages.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>

namespace {

// Character classes: a digit's value, or kNotHex; CR and LF also carry
// kLineEnd, so the scans find a line's end in the same lookup.
constexpr std::uint8_t kNotHex = 0x80;
constexpr std::uint8_t kLineEnd = 0x40;

constexpr std::array<std::uint8_t, 256> makeHexTable()
{
    std::array<std::uint8_t, 256> table{};
    for (auto &v : table)
        v = kNotHex;
    for (int c = '0'; c <= '9'; ++c)
        table[c] = std::uint8_t(c - '0');
    for (int c = 'A'; c <= 'F'; ++c)
        table[c] = std::uint8_t(c - 'A' + 10);
    for (int c = 'a'; c <= 'f'; ++c)
        table[c] = std::uint8_t(c - 'a' + 10);
    table['\r'] = table['\n'] = kNotHex | kLineEnd;
    return table;
}
constexpr std::array<std::uint8_t, 256> kHex = makeHexTable();

inline std::uint8_t hexDigit(char c)
{
    return kHex[static_cast<unsigned char>(c)];
}

// The highest start address the image can hold; one more byte than that
// would not fit the signed 32-bit length.
constexpr std::uint64_t kImageLimit = std::numeric_limits<std::int32_t>::max();

[[noreturn]] void throwConversionError(std::string_view taken)
{
    std::string message = "'$";
    message.append(taken);
    message += "' is not a valid integer value";
    throw HexLoadError(message);
}

[[noreturn]] void throwOutOfMemory()
{
    throw HexLoadError("Out of memory");
}

// The hexadecimal field of up to `width` characters at index `at` of the
// line; a field cut short by the line's end is converted from what there
// is, and an empty or non-hexadecimal one fails as the whole text does.
std::uint32_t convertField(std::string_view line, std::size_t at, std::size_t width)
{
    const std::string_view taken = at < line.size() ? line.substr(at, width) : std::string_view();
    if (taken.empty())
        throwConversionError(taken);
    std::uint32_t value = 0;
    for (char c : taken) {
        const std::uint8_t digit = hexDigit(c);
        if (digit & kNotHex)
            throwConversionError(taken);
        value = value << 4 | digit;
    }
    return value;
}

inline std::uint8_t convertPair(std::string_view line, std::size_t at)
{
    if (at + 2 <= line.size()) {
        const std::uint8_t hi = hexDigit(line[at]);
        const std::uint8_t lo = hexDigit(line[at + 1]);
        if (!((hi | lo) & kNotHex))
            return std::uint8_t(hi << 4 | lo);
    }
    return std::uint8_t(convertField(line, at, 2));
}

// The text is followed by a '\n' the file doesn't hold and by padding (see
// readText), so the scans below find every line's end without testing for
// the text's end.
constexpr std::size_t kPadding = 8;

// Finds the end of a line that the checksum pass has accepted: it converted
// every character after the first, so those are all hex digits, which sort
// at or above '0', while CR, LF and the sentinel sort below. The first byte
// below '0' is looked for eight at a time.
inline const char *acceptedLineEnd(const char *p)
{
    if (hexDigit(*p) & kLineEnd)
        return p;
    ++p;
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t ones = 0x0101010101010101u;
        constexpr std::uint64_t highBits = 0x8080808080808080u;
        for (;; p += 8) {
            std::uint64_t word;
            std::memcpy(&word, p, sizeof word);
            // A high bit for each byte below '0'; borrows run only towards
            // later bytes, so the lowest bit marks the first such byte.
            const std::uint64_t below = (word - ones * '0') & ~word & highBits;
            if (below)
                return p + (std::countr_zero(below) >> 3);
        }
    } else {
        while (static_cast<unsigned char>(*p) >= '0')
            ++p;
        return p;
    }
}

inline const char *afterLineBreak(const char *stop, const char *textEnd)
{
    if (stop >= textEnd)
        return textEnd;
    return stop[0] == '\r' && stop + 1 < textEnd && stop[1] == '\n' ? stop + 2 : stop + 1;
}

// The pairs that begin at the second character and every second one after
// it, a last single character included, must add up to 0 modulo 256.
bool checksumHolds(std::string_view line)
{
    const std::size_t pairs = line.size() / 2;
    unsigned sum = 0;
    std::size_t at = 1;
    for (std::size_t k = 0; k < pairs; ++k, at += 2)
        sum += convertPair(line, at);
    return (sum & 0xFF) == 0;
}

// The same test while finding the line's end in one walk; a line with a
// character that isn't a digit is converted again by the bounded version,
// which fails on its first bad pair.
bool checksumHolds(const char *line, const char *&stop)
{
    if (hexDigit(line[0]) & kLineEnd) {
        stop = line;
        return true;
    }
    const char *p = line + 1;
    unsigned sum = 0;
    unsigned seen = 0;
    for (;;) {
        const std::uint8_t hi = hexDigit(p[0]);
        if (hi & kLineEnd)
            break;
        const std::uint8_t lo = hexDigit(p[1]);
        if (lo & kLineEnd) {
            seen |= hi;
            sum += hi;
            ++p;
            break;
        }
        seen |= hi | lo;
        sum += unsigned(hi << 4 | lo);
        p += 2;
    }
    stop = p;
    if (seen & kNotHex)
        return checksumHolds(std::string_view(line, std::size_t(p - line)));
    return (sum & 0xFF) == 0;
}

bool boundAllows(int family, std::uint32_t address)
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

[[noreturn]] void throwBeyondImage(std::uint32_t address, int line)
{
    char text[96];
    std::snprintf(text, sizeof text, "Address %08X at line %d is beyond what the image can hold",
                  unsigned(address), line);
    throw HexLoadError(text);
}

void writeRecord(FirmwareImage &image, std::string_view line, std::uint32_t address,
                 std::uint32_t count, int family)
{
    const std::int32_t end = std::int32_t(address + count);
    if (end > image.FImageEnd)
        image.FImageEnd = end;
    GrowImage(image, image.FImageEnd, family);

    std::uint8_t *out = image.FImage.data() + address;
    std::size_t at = 9;
    std::uint32_t j = 0;
    // Whole pairs inside the line: the common case, converted without the
    // bounds check of convertPair.
    const std::uint32_t inside = line.size() > at ? std::uint32_t((line.size() - at) / 2) : 0;
    for (const std::uint32_t fast = std::min(count, inside); j < fast; ++j, at += 2) {
        const std::uint8_t hi = hexDigit(line[at]);
        const std::uint8_t lo = hexDigit(line[at + 1]);
        if ((hi | lo) & kNotHex)
            break;
        out[j] = std::uint8_t(hi << 4 | lo);
    }
    for (; j < count; ++j, at += 2)
        out[j] = convertPair(line, at);
}

void compactDsPic(std::vector<std::uint8_t> &bytes)
{
    const std::size_t length = bytes.size();
    std::size_t kept = 0;
    for (std::size_t address = 0; address < length; ++address) {
        if ((address & 3) != 3)
            bytes[kept++] = bytes[address];
    }
    bytes.resize(kept);
}

std::string fullPath(const std::string &fileName)
{
    std::error_code ec;
    const std::filesystem::path path = std::filesystem::absolute(fileName, ec);
    return ec ? fileName : path.lexically_normal().string();
}

struct FileText {
    std::unique_ptr<char[]> bytes;
    std::size_t length = 0;
};

// One read of the whole file. Its bytes are taken as they are; a NUL ends
// the text.
FileText readText(const std::string &fileName)
{
    std::FILE *file = std::fopen(fileName.c_str(), "rb");
    if (!file) {
        const int reason = errno;
        throw HexLoadError("Cannot open file \"" + fullPath(fileName) + "\". " + std::strerror(reason));
    }
    struct Closer {
        std::FILE *f;
        ~Closer() { std::fclose(f); }
    } closer{file};

    std::error_code ec;
    std::size_t capacity = std::size_t(std::filesystem::file_size(fileName, ec));
    if (ec)
        capacity = 0;
    // One byte more than the file's size, so that the read that finds the
    // end costs no extra allocation; the sentinel goes there. The padding
    // behind it is for the line scans, which read eight bytes at a time.
    capacity += 1;

    FileText text;
    try {
        text.bytes.reset(new char[capacity + kPadding]);
        adviseLargePages(text.bytes.get(), capacity + kPadding);
        for (;;) {
            const std::size_t got = std::fread(text.bytes.get() + text.length, 1,
                                               capacity - text.length, file);
            text.length += got;
            if (text.length < capacity) {
                if (std::ferror(file)) {
                    const int reason = errno;
                    throw HexLoadError("Cannot open file \"" + fullPath(fileName) + "\". "
                                       + std::strerror(reason));
                }
                break;
            }
            // The file was longer than its size said (it grew, or it is not a
            // plain file): double the buffer and read on.
            std::unique_ptr<char[]> larger(new char[capacity * 2 + kPadding]);
            std::memcpy(larger.get(), text.bytes.get(), text.length);
            text.bytes = std::move(larger);
            capacity *= 2;
        }
    } catch (const std::bad_alloc &) {
        throwOutOfMemory();
    }
    if (const void *nul = std::memchr(text.bytes.get(), '\0', text.length))
        text.length = std::size_t(static_cast<const char *>(nul) - text.bytes.get());
    // The read always leaves at least one byte of the buffer unused.
    text.bytes[text.length] = '\n';
    std::memset(text.bytes.get() + text.length + 1, 0, kPadding);
    return text;
}

// Like reserve(), but the new block is advised before the old bytes are
// copied in, which is when its pages are first touched.
void reserveBytes(std::vector<std::uint8_t> &bytes, std::size_t capacity)
{
    if (bytes.capacity() >= capacity)
        return;
    std::vector<std::uint8_t> larger;
    larger.reserve(capacity);
    adviseLargePages(larger.data(), larger.capacity());
    larger.assign(bytes.begin(), bytes.end());
    bytes.swap(larger);
}

// Calls onData(line, address, count, index) for each data record the
// family's bound lets in, in file order. Type 04 sets the upper 16 bits, type
// 02 a segment (× 16); each replaces the other. A record the image can't
// hold ends the walk with its error.
template <class OnData>
void forEachDataRecord(const char *begin, const char *end, int family, OnData onData)
{
    std::uint32_t base = 0;
    int index = 0;
    for (const char *p = begin; p < end; ++index) {
        const char *stop = acceptedLineEnd(p);
        const std::string_view line(p, std::size_t(stop - p));
        p = afterLineBreak(stop, end);
        if (line.empty())
            continue;
        const std::uint32_t type = convertPair(line, 7);
        if (type == 4)
            base = (convertField(line, 9, 4) & 0xFFFF) << 16;
        else if (type == 2)
            base = (convertField(line, 9, 4) & 0xFFFF) << 4;
        const std::uint32_t count = convertPair(line, 1);
        const std::uint32_t address = base + (convertField(line, 3, 4) & 0xFFFF);
        if (type != 0 || !boundAllows(family, address))
            continue;
        if (address > kImageLimit || std::uint64_t(address) + count > kImageLimit)
            throwBeyondImage(address, index);
        onData(line, address, count, index);
    }
}

// The length the load will grow the image to: the furthest end of the data
// records before the first error in their headers. Data bytes aren't
// converted here; a record whose bytes fail still grows the image first.
std::size_t finalLength(const char *begin, const char *end, int family)
{
    std::size_t length = 0;
    try {
        forEachDataRecord(begin, end, family,
                          [&](std::string_view, std::uint32_t address, std::uint32_t count, int) {
                              length = std::max<std::size_t>(length, std::size_t(address) + count);
                          });
    } catch (const HexLoadError &) {
        // The load itself stops at the same record with this error.
    }
    return length;
}

bool namesExistingFile(const std::string &fileName)
{
    std::error_code ec;
    const auto status = std::filesystem::status(fileName, ec);
    return !ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

} // namespace

void GrowImage(FirmwareImage &image, std::int32_t NewLength, int family)
{
    std::vector<std::uint8_t> &bytes = image.FImage;
    if (NewLength <= 0 || bytes.size() >= std::size_t(NewLength))
        return;
    const std::size_t oldLength = bytes.size();
    const std::size_t newLength = std::size_t(NewLength);
    try {
        if (bytes.capacity() < newLength) {
            const std::size_t geometric = std::min<std::size_t>(bytes.capacity() * 2, std::size_t(kImageLimit));
            try {
                reserveBytes(bytes, std::max(newLength, geometric));
            } catch (const std::bad_alloc &) {
                // The doubled block may be more than there is; the exact one
                // may still be had.
                reserveBytes(bytes, newLength);
            }
        }
        bytes.resize(newLength, 0xFF);
    } catch (const std::bad_alloc &) {
        throwOutOfMemory();
    } catch (const std::length_error &) {
        throwOutOfMemory();
    }
    if (family == familyP16) {
        for (std::size_t address = oldLength | 1; address < newLength; address += 2)
            bytes[address] = 0x3F;
    }
}

std::string fileMissingText(const std::string &FileName)
{
    std::error_code ec;
    const bool folder = std::filesystem::is_directory(FileName, ec);
    return (folder ? "Folder, not a file: " : "File not found: ") + FileName;
}

std::string checksumWarningText(int line, const std::string &FileName)
{
    const std::size_t cut = FileName.find_last_of("\\:/");
    const std::string name = cut == std::string::npos ? FileName : FileName.substr(cut + 1);
    return "CRC check failed. Invalid CRC at line " + std::to_string(line) + " in file '" + name
           + "'.\r\nNo data will be loaded.";
}

HexLoadResult LoadHexFile(FirmwareImage &image, const std::string &FileName, int family)
{
    HexLoadResult result;
    if (!namesExistingFile(FileName))
        return result;

    // From here on the previous image is gone, whatever happens next.
    image.FImage = {};
    image.FImageEnd = 0;
    image.complete = false;
    image.pastAvrFlashLine = 0;
    image.pastAvrFlashAddress = 0;

    const FileText text = readText(FileName);
    const char *const begin = text.bytes.get();
    const char *const end = begin + text.length;

    int index = 0;
    for (const char *p = begin; p < end; ++index) {
        const char *stop = nullptr;
        if (!checksumHolds(p, stop)) {
            result.status = HexLoadResult::ChecksumFailed;
            result.checksumLine = index;
            return result;
        }
        p = afterLineBreak(stop, end);
    }

    // The image is reserved once at the length the file's records reach, so
    // that it is never copied while it grows: a copy would hold the old block
    // and the new one at the same time, twice the image for a file of a few
    // bytes whose records lie far apart.
    try {
        reserveBytes(image.FImage, finalLength(begin, end, family));
    } catch (const std::bad_alloc &) {
        // Growing record by record ends in "Out of memory" at the first
        // record that can't be had, or earlier at an error of the file's own.
    }

    forEachDataRecord(begin, end, family,
                      [&](std::string_view line, std::uint32_t address, std::uint32_t count, int index) {
                          if (image.pastAvrFlashLine == 0 && std::uint64_t(address) + count > AvrFlashLimit) {
                              image.pastAvrFlashLine = index + 1;
                              image.pastAvrFlashAddress = address;
                          }
                          writeRecord(image, line, address, count, family);
                      });

    if (family == familyDsPic)
        compactDsPic(image.FImage);
    image.complete = true;
    result.status = HexLoadResult::Loaded;
    return result;
}
