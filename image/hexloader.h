// The Intel HEX loader: turns a HEX file into the flat firmware image that
// the upload sends, byte 0 first. Plain C++, no Qt, no widgets: the window
// shows the checksum warning and the error box, the loader only reports.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

// Index of the hidden family selector; the loader's bound, fill and compaction
// depend on it.
enum DeviceFamily : int { familyNone = -1,
                          familyP16 = 0,
                          familyP18 = 1,
                          familyP24 = 2,
                          familyDsPic = 3 };

// No AVR has more flash than this; a file that reaches past it holds
// something else too (EEPROM or fuse sections).
constexpr std::uint32_t AvrFlashLimit = 256 * 1024;

struct FirmwareImage {
    std::vector<std::uint8_t> FImage; // index = device byte address, from 0
    std::int32_t FImageEnd = 0;       // high-water mark of the current load
    // True only when the last load that got past the existence test ran to
    // its end: no checksum failure, no error. The upload refuses otherwise.
    bool complete = false;
    // The first data record of the last load, in file order, whose bytes
    // reach past AvrFlashLimit: its line (counted from 1) and address; line
    // 0 when there is none.
    std::int64_t pastAvrFlashLine = 0;
    std::uint32_t pastAvrFlashAddress = 0;
};

// A load that ends with an error: conversion error, unreadable file, out of
// memory, an address the image can't hold. what() is the message to show.
class HexLoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct HexLoadResult {
    enum Status { FileMissing,
                  Loaded,
                  ChecksumFailed };
    Status status = FileMissing;
    // Line index from 0, when status is ChecksumFailed. Lines are counted
    // in 64 bits: a stream may well hold more than 2^31 of them.
    std::int64_t checksumLine = -1;
    // False for what isn't a plain file (a pipe, a device): its bare name
    // ("63" of /dev/fd/63) would say nothing, so messages give the name whole.
    bool plainFile = true;
};

// Replaces `image` with the file's contents under `family`. A missing file
// (or a folder) leaves the image alone. On a checksum failure the image is
// empty and the caller shows checksumWarningText(). Throws HexLoadError; the
// image is then as far as the load got. Data records are placed by the last
// type 04 (upper 16 bits) or type 02 (segment × 16) record before them; a
// record the image can't hold (from 0x80000000, or ending past 2147483647)
// ends the load with an error naming its line and address. A plain file
// written while it loads ends it with "The file "PATH" changed while it was
// read.", also when a line failed first (the writer likely tore it): a file
// changed within the settle time before the load is watched that long
// before a failure of one of its lines is reported.
HexLoadResult LoadHexFile(FirmwareImage &image, const std::string &FileName, int family);

// A load reads the file's text a piece of this many bytes at a time and
// holds no more of it than that (and a long line's first characters), so
// that its memory stays near the image's size whatever the file's size.
// Tests and the fuzz target make the pieces small to reach their edges.
constexpr std::size_t HexReadPieceDefault = std::size_t(256) << 10;
constexpr std::size_t HexReadPieceMin = 522;
void setHexReadPiece(std::size_t bytes); // clamped to at least HexReadPieceMin

// What to say when LoadHexFile found no file to read: "File not found: NAME",
// or "Folder, not a file: NAME" when NAME is a folder.
std::string fileMissingText(const std::string &FileName);

// Lengthens the image to NewLength bytes with the family's fill; never shortens.
void GrowImage(FirmwareImage &image, std::int32_t NewLength, int family);

// "CRC check failed. Invalid CRC at line N in file 'NAME'.\r\nNo data will be loaded."
// NAME is FileName without its folders, or FileName whole when it names no
// plain file (see HexLoadResult::plainFile).
std::string checksumWarningText(std::int64_t line, const std::string &FileName, bool plainFile);

// The index the first line of a load gets (0); tests start near 2^31 to
// reach the counter's edge without billions of lines.
void setHexFirstLineIndex(std::int64_t index);

// Runs after each piece is read from the file itself (not from the copy of
// a pipe); tests write the file there, as a build tool might while a load
// runs. An empty function (the default) runs nothing.
void setHexAfterPieceRead(std::function<void()> hook);

// How long after its last change a file whose line failed is watched for a
// writer still at work (a build tool writes a HEX file in one go, within
// milliseconds). The fuzz target, which writes each input just before its
// load, sets 0.
constexpr std::chrono::milliseconds HexSettleTimeDefault{100};
void setHexSettleTime(std::chrono::milliseconds time);
