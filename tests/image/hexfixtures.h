// Builds HEX records for the tests, checksum included, so a table row reads
// as the records it holds.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstdint>

namespace fixture {

inline QByteArray record(int type, std::uint16_t address, const QByteArray &data)
{
    QByteArray bytes;
    bytes += char(data.size());
    bytes += char(address >> 8);
    bytes += char(address & 0xFF);
    bytes += char(type);
    bytes += data;
    std::uint8_t sum = 0;
    for (char c : bytes)
        sum = std::uint8_t(sum + std::uint8_t(c));
    bytes += char(std::uint8_t(0x100 - sum));
    return ':' + bytes.toHex().toUpper();
}

inline QByteArray data(std::uint16_t address, const QByteArray &bytes) { return record(0, address, bytes); }
inline QByteArray upper(std::uint16_t value) { return record(4, 0, QByteArray::fromHex(QByteArray::number(value, 16).rightJustified(4, '0'))); }
inline QByteArray segment(std::uint16_t value) { return record(2, 0, QByteArray::fromHex(QByteArray::number(value, 16).rightJustified(4, '0'))); }
inline const QByteArray endOfFile = ":00000001FF";

// An image under the family none: `size` bytes of 0xFF with `bytes` at `at`.
inline QByteArray filled(int size, int at = 0, const QByteArray &bytes = {})
{
    QByteArray image(size, char(0xFF));
    image.replace(at, bytes.size(), bytes);
    return image;
}

// `image` as a HEX file of 16-byte data records.
inline QByteArray hexOfImage(const QByteArray &image)
{
    QByteArray hex;
    for (int at = 0; at < image.size(); at += 16)
        hex += data(std::uint16_t(at), image.mid(at, 16)) + "\r\n";
    return hex + endOfFile + "\r\n";
}

// `size` image bytes that start with the ones a line can trip over: the
// flow-control characters, newline, NUL, 0xFF and the protocol's letters.
inline QByteArray awkwardBytes(int size)
{
    static const char kBytes[] = {0x11, 0x13, 0x0A, 0x00, char(0xFF), 0x67, 0x72, 0x79, 0x78};
    QByteArray bytes;
    for (int i = 0; i < size; ++i)
        bytes += i < int(sizeof kBytes) ? kBytes[i] : char(i * 7 + 3);
    return bytes;
}

inline bool writeFile(const QString &path, const QByteArray &contents)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(contents) == contents.size();
}

} // namespace fixture
