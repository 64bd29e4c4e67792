#include "hexloader.h"

#include "hostsystem.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>

#include <sys/stat.h>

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

// The pairs of `text` from index `at` on, a last single character counted
// as its own value; a pair that isn't hexadecimal fails as the whole text
// does.
unsigned pairsSum(std::string_view text, std::size_t at)
{
    unsigned sum = 0;
    for (; at < text.size(); at += 2)
        sum += convertPair(text, at);
    return sum;
}

// The pairs that begin at the second character and every second one after
// it, a last single character included, must add up to 0 modulo 256.
bool checksumHolds(std::string_view line)
{
    return (pairsSum(line, 1) & 0xFF) == 0;
}

// Adds up the pairs from `p` to the line's end (CR, LF or the sentinel
// behind the text), which `stop` is left at; a last single character counts
// as its own value. False when a character isn't a digit: the sum is of no
// use then, and the bounded conversion finds the pair that fails.
inline bool scanPairs(const char *p, const char *&stop, unsigned &sum)
{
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
    return !(seen & kNotHex);
}

// The end of a line's digits from `p` on, in a line the first walk has
// accepted: all its characters after the first are hex digits, which sort
// at or above '0', while CR, LF and the sentinel sort below. The first byte
// below '0' is looked for eight at a time.
inline const char *digitsEnd(const char *p)
{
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

[[noreturn]] void throwBeyondImage(std::uint32_t address, std::int64_t line)
{
    char text[96];
    std::snprintf(text, sizeof text, "Address %08X at line %lld is beyond what the image can hold",
                  unsigned(address), static_cast<long long>(line));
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
    const std::filesystem::path path = std::filesystem::absolute(hostsys::pathOf(fileName), ec);
    return ec ? fileName : hostsys::pathName(path.lexically_normal());
}

// An open file that is closed on every way out, a constructor's throw
// included; it stands for its FILE * wherever one is asked for.
class OwnedFile {
public:
    OwnedFile() = default;
    OwnedFile(const OwnedFile &) = delete;
    OwnedFile &operator=(const OwnedFile &) = delete;
    ~OwnedFile()
    {
        if (m_file)
            std::fclose(m_file);
    }
    OwnedFile &operator=(std::FILE *file)
    {
        if (m_file)
            std::fclose(m_file);
        m_file = file;
        return *this;
    }
    operator std::FILE *() const { return m_file; }

private:
    std::FILE *m_file = nullptr;
};

std::size_t readPiece = HexReadPieceDefault;
std::int64_t firstLineIndex = 0;
std::function<void()> afterPieceRead;
std::chrono::milliseconds settleTime = HexSettleTimeDefault;

// The file's text, read a piece at a time into a buffer of a fixed size, so
// that what a load holds stays near the image's size whatever the file's
// (a line longer than the buffer keeps its first characters only: no field
// reaches past them). A NUL ends the text. The load walks the text twice; a
// file that can't be read again (a pipe) is copied aside as it is read.
class HexText {
public:
    explicit HexText(const std::string &fileName) : m_fileName(fileName)
    {
        m_file = hostsys::openFile(fileName, "rb");
        if (!m_file)
            throwFileError("Cannot open file", errno);
        if (::fstat(::fileno(m_file), &m_opened) != 0 || !S_ISREG(m_opened.st_mode)) {
            m_copy = hostsys::temporaryFile();
            if (!m_copy)
                throwFileError("Cannot read file", errno, ": it can be read only once, and its temporary copy could not be made");
        }
        try {
            m_buffer.reset(new char[m_pieceSize + kPadding]);
        } catch (const std::bad_alloc &) {
            throwOutOfMemory();
        }
    }
    HexText(const HexText &) = delete;
    HexText &operator=(const HexText &) = delete;

    // Calls onLine(line, checksumHolds, index) for each line from the file's
    // start, in order, until it returns false. A line's index counts from 0,
    // empty lines included; CR, LF and CR LF each end one. One byte is a
    // line, so a stream can hold more lines than 32 bits count.
    // With Sums false the lines are only found, not checked (the first walk
    // has checked them), which is several times quicker; their checksums
    // are taken to hold.
    template <bool Sums, class OnLine> void forEachLine(OnLine onLine)
    {
        restart();
        const char *p = m_buffer.get();
        std::int64_t index = firstLineIndex;
        bool skipLineFeed = false; // the last line ended with a CR at the buffer's end
        bool longLine = false;     // the line's first characters are in m_head
        unsigned sum = 0;          // of a long line's pairs so far
        for (;;) {
            const char *stop = nullptr;
            unsigned part = 0;
            bool holds = true;
            std::string_view line;
            if (longLine) {
                // The rest of a long line; it starts with a pair.
                bool digits = true;
                if constexpr (Sums)
                    digits = scanPairs(p, stop, part);
                else
                    stop = digitsEnd(p);
                if (stop == m_end && !m_eof) {
                    if constexpr (Sums)
                        p = foldPairs(p, sum);
                    else
                        p = refill(m_end);
                    continue;
                }
                if constexpr (Sums) {
                    sum += digits ? part : pairsSum(std::string_view(p, std::size_t(stop - p)), 0);
                    holds = (sum & 0xFF) == 0;
                }
                line = m_head;
            } else {
                if (skipLineFeed && p < m_end) {
                    skipLineFeed = false;
                    if (*p == '\n')
                        ++p;
                }
                if (p == m_end) {
                    if (m_eof)
                        return;
                    p = refill(p);
                    continue;
                }
                bool digits = true;
                if (hexDigit(*p) & kLineEnd)
                    stop = p;
                else if constexpr (Sums)
                    digits = scanPairs(p + 1, stop, part);
                else
                    stop = digitsEnd(p + 1);
                if (stop == m_end && !m_eof) {
                    if (p != m_buffer.get() || std::size_t(m_end - p) < m_pieceSize) {
                        p = refill(p); // the line goes on in the next piece
                        continue;
                    }
                    // Longer than the buffer: its head is kept, its pairs counted as they come.
                    longLine = true;
                    m_head.assign(p, kHeadLength);
                    if constexpr (Sums) {
                        sum = pairsSum(m_head, 1);
                        p = foldPairs(p + kHeadLength, sum);
                    } else {
                        p = refill(m_end);
                    }
                    continue;
                }
                line = std::string_view(p, std::size_t(stop - p));
                if constexpr (Sums)
                    holds = digits ? (part & 0xFF) == 0 : checksumHolds(line);
            }
            if (!onLine(line, holds, index))
                return;
            ++index;
            longLine = false;
            sum = 0;
            p = afterLineBreak(stop, skipLineFeed);
        }
    }

    static bool sameState(const struct stat &a, const struct stat &b) { return hostsys::sameFileState(a, b); }

    bool plainFile() const { return m_copy == nullptr; }

    // Throws when the file is no longer what the walks read (a plain file
    // written meanwhile): its lines may not be the ones checked.
    void checkUnchanged() const
    {
        struct stat now {};
        if (m_copy || (::fstat(::fileno(m_file), &now) == 0 && sameState(now, m_opened)))
            return;
        throw HexLoadError("The file \"" + fullPath(m_fileName) + "\" changed while it was read.");
    }

    // After a line failed: a file changed shortly before it was opened may
    // be one that a writer (a build tool) is still writing, pausing between
    // its writes, and the load may have met its end before the rest came.
    // Such a file is watched until the settle time has passed since its
    // last change; a change meanwhile throws as above.
    void checkUnchangedAfterFailure() const
    {
        using namespace std::chrono;
        checkUnchanged();
        if (m_copy || settleTime <= milliseconds::zero())
            return;
        const auto now = system_clock::now();
        // Never longer than the settle time, however the clock was set.
        const auto until = std::min(hostsys::fileModifiedAt(m_opened) + settleTime, now + settleTime);
        for (auto at = now; at < until; at = system_clock::now()) {
            std::this_thread::sleep_for(std::min<system_clock::duration>(until - at, milliseconds(5)));
            checkUnchanged();
        }
    }

private:
    // A long line keeps this many of its characters: an odd number (its
    // pairs begin at odd indexes), and all that the longest record's fields
    // take (9 + 2 × 255 + 2); a piece holds at least one character more.
    static constexpr std::size_t kHeadLength = 521;
    static_assert(HexReadPieceMin > kHeadLength);
    // Behind the text: a '\n' the file doesn't hold, so the scans find every
    // line's end without testing for the text's end, and room for the eight
    // bytes at a time that digitsEnd reads.
    static constexpr std::size_t kPadding = 9;

    // What failed, on which file (and why, when `why` says), then the system's reason.
    [[noreturn]] void throwFileError(const char *what, int reason, const char *why = "") const
    {
        throw HexLoadError(std::string(what) + " \"" + fullPath(m_fileName) + "\"" + why + ". " + std::strerror(reason));
    }
    [[noreturn]] void throwReadError(int reason) const
    {
        throwFileError(m_in == m_copy ? "Cannot read the temporary copy of file" : "Cannot read file", reason);
    }

    void restart()
    {
        if (m_walked) {
            // The copy, if there is one, is read from now on, and not copied.
            m_in = m_copy ? m_copy : m_file;
            m_copying = false;
            if (std::fflush(m_in) != 0 || std::fseek(m_in, 0, SEEK_SET) != 0)
                throwReadError(errno);
        } else {
            m_in = m_file;
            m_copying = m_copy != nullptr;
        }
        m_walked = true;
        m_eof = false;
        m_end = m_buffer.get();
        refill(m_end);
    }

    // Moves the text from `keep` on to the buffer's start and reads on
    // behind it; returns the buffer's start.
    char *refill(const char *keep)
    {
        char *const begin = m_buffer.get();
        const std::size_t kept = std::size_t(m_end - keep);
        std::memmove(begin, keep, kept);
        m_end = begin + kept;
        if (!m_eof) {
            std::size_t got = std::fread(m_end, 1, m_pieceSize - kept, m_in);
            if (got < m_pieceSize - kept) {
                if (std::ferror(m_in))
                    throwReadError(errno);
                m_eof = true;
            }
            if (m_copying && std::fwrite(m_end, 1, got, m_copy) != got)
                throwFileError("Cannot write the temporary copy of file", errno);
            if (m_in == m_file && afterPieceRead)
                afterPieceRead();
            if (const void *nul = std::memchr(m_end, '\0', got)) {
                got = std::size_t(static_cast<const char *>(nul) - m_end);
                m_eof = true;
            }
            m_end += got;
        }
        m_end[0] = '\n';
        std::memset(m_end + 1, 0, kPadding - 1);
        return begin;
    }

    // Adds the whole pairs from `from` to the buffer's end to `sum`, then
    // refills behind what is left of them (a single character at most).
    const char *foldPairs(const char *from, unsigned &sum)
    {
        const std::size_t whole = std::size_t(m_end - from) & ~std::size_t(1);
        sum += pairsSum(std::string_view(from, whole), 0);
        return refill(from + whole);
    }

    const char *afterLineBreak(const char *stop, bool &skipLineFeed) const
    {
        if (stop >= m_end)
            return m_end;
        if (stop[0] == '\r' && stop + 1 == m_end) {
            skipLineFeed = !m_eof;
            return m_end;
        }
        return stop[0] == '\r' && stop[1] == '\n' ? stop + 2 : stop + 1;
    }

    std::string m_fileName;
    const std::size_t m_pieceSize = readPiece;
    OwnedFile m_file;
    OwnedFile m_copy;          // of a file that can't be read twice
    std::FILE *m_in = nullptr; // the one the walk reads
    bool m_copying = false;
    bool m_walked = false;
    bool m_eof = false;
    std::unique_ptr<char[]> m_buffer;
    char *m_end = nullptr;
    std::string m_head;
    struct stat m_opened {};
};

// Like reserve(), but the new block is advised before the old bytes are
// copied in, which is when its pages are first touched.
void reserveBytes(std::vector<std::uint8_t> &bytes, std::size_t capacity)
{
    if (bytes.capacity() >= capacity)
        return;
    std::vector<std::uint8_t> larger;
    larger.reserve(capacity);
    hostsys::adviseLargePages(larger.data(), larger.capacity());
    larger.assign(bytes.begin(), bytes.end());
    bytes.swap(larger);
}

// Where each data record goes, in file order: type 04 sets the upper 16
// bits, type 02 a segment (× 16); each replaces the other.
struct RecordPlacer {
    int family;
    std::uint32_t base = 0;

    // True for a data record the family's bound lets in, with its address
    // and count; a record the image can't hold throws its error.
    bool dataRecord(std::string_view line, std::int64_t index, std::uint32_t &address, std::uint32_t &count)
    {
        if (line.empty())
            return false;
        const std::uint32_t type = convertPair(line, 7);
        if (type == 4)
            base = (convertField(line, 9, 4) & 0xFFFF) << 16;
        else if (type == 2)
            base = (convertField(line, 9, 4) & 0xFFFF) << 4;
        count = convertPair(line, 1);
        address = base + (convertField(line, 3, 4) & 0xFFFF);
        if (type != 0 || !boundAllows(family, address))
            return false;
        if (address > kImageLimit || std::uint64_t(address) + count > kImageLimit)
            throwBeyondImage(address, index);
        return true;
    }
};

// A line that fails in a file written meanwhile was most likely torn by
// the writer, not wrong in the file: the change is what the user must hear
// of, so it is looked for before a failure is reported.
template <class Walk> auto failingAsChanged(const HexText &text, Walk walk)
{
    try {
        return walk();
    } catch (const HexLoadError &) {
        text.checkUnchangedAfterFailure();
        throw;
    }
}

// The first walk checks every line's checksum and finds the length the
// data records reach, up to the first error in their headers (data bytes
// aren't converted here; the second walk stops at the same error). A
// checksum failure is left in `result`.
std::size_t checkWalk(HexText &text, int family, HexLoadResult &result)
{
    std::size_t length = 0;
    bool placing = true;
    RecordPlacer lengthPlacer{family};
    text.forEachLine<true>([&](std::string_view line, bool holds, std::int64_t index) {
        if (!holds) {
            result.status = HexLoadResult::ChecksumFailed;
            result.checksumLine = index;
            return false;
        }
        try {
            std::uint32_t address, count;
            if (placing && lengthPlacer.dataRecord(line, index, address, count))
                length = std::max<std::size_t>(length, std::size_t(address) + count);
        } catch (const HexLoadError &) {
            placing = false;
        }
        return true;
    });
    return length;
}

// The image is reserved once at the length the file's records reach, so
// that it is never copied while it grows: a copy would hold the old block
// and the new one at the same time, twice the image for a file of a few
// bytes whose records lie far apart.
void reserveImage(FirmwareImage &image, std::size_t length)
{
    try {
        reserveBytes(image.FImage, length);
    } catch (const std::bad_alloc &) {
        // Growing record by record ends in "Out of memory" at the first
        // record that can't be had, or earlier at an error of the file's own.
    }
}

// The second walk places the data records the first walk has checked.
void placeWalk(HexText &text, FirmwareImage &image, int family)
{
    RecordPlacer placer{family};
    text.forEachLine<false>([&](std::string_view line, bool, std::int64_t index) {
        std::uint32_t address, count;
        if (!placer.dataRecord(line, index, address, count))
            return true;
        if (image.pastAvrFlashLine == 0 && std::uint64_t(address) + count > AvrFlashLimit) {
            image.pastAvrFlashLine = index + 1;
            image.pastAvrFlashAddress = address;
        }
        writeRecord(image, line, address, count, family);
        return true;
    });
}

bool namesExistingFile(const std::string &fileName)
{
    std::error_code ec;
    const auto status = std::filesystem::status(hostsys::pathOf(fileName), ec);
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

void setHexReadPiece(std::size_t bytes)
{
    readPiece = std::max(bytes, HexReadPieceMin);
}

void setHexFirstLineIndex(std::int64_t index) { firstLineIndex = index; }

void setHexAfterPieceRead(std::function<void()> hook) { afterPieceRead = std::move(hook); }

void setHexSettleTime(std::chrono::milliseconds time) { settleTime = time; }

std::string fileMissingText(const std::string &FileName)
{
    std::error_code ec;
    const bool folder = std::filesystem::is_directory(hostsys::pathOf(FileName), ec);
    return (folder ? "Folder, not a file: " : "File not found: ") + FileName;
}

std::string checksumWarningText(std::int64_t line, const std::string &FileName, bool plainFile)
{
    const std::size_t cut = plainFile ? FileName.find_last_of("\\:/") : std::string::npos;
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

    HexText text(FileName);
    result.plainFile = text.plainFile();
    const std::size_t length = failingAsChanged(text, [&] { return checkWalk(text, family, result); });
    if (result.status == HexLoadResult::ChecksumFailed) {
        text.checkUnchangedAfterFailure();
        return result;
    }
    reserveImage(image, length);
    failingAsChanged(text, [&] { placeWalk(text, image, family); });
    text.checkUnchanged();

    if (family == familyDsPic)
        compactDsPic(image.FImage);
    image.complete = true;
    result.status = HexLoadResult::Loaded;
    return result;
}
