// The block mode's core without a port: the check, the reader of the
// device's messages (noise, truncated and faked announcements, a "g" inside
// one), the reply to a greeting, the start command, the blocks and the
// count of resends.
#include "blockmode.h"
#include "blocktext.h"

#include <QtTest>

#include <cstdio>

using namespace blockmode;

namespace {

std::string withCheck(const std::string &body)
{
    char check[8];
    std::snprintf(check, sizeof check, "%04X", crc16(body));
    return body + check;
}

std::string announcement(const std::string &fields) { return withCheck("{1" + fields) + "}"; }
const std::string uno = announcement("1E950F0080007C00");
const std::string ready = withCheck("A");
std::string request(const char *index) { return withCheck(std::string("N") + index); }

// A message as one short word, so a table compares whole sequences:
// "g", "g{1E950F/128/31744}", "A", "N5", "V1024/ABCD", "V?" (damaged), "E2".
QString word(const DeviceMessage &m)
{
    switch (m.kind) {
    case DeviceMessage::Greeting:
        return QStringLiteral("g");
    case DeviceMessage::AnnouncedGreeting:
        return QStringLiteral("g{%1/%2/%3}")
            .arg(QString::number(m.info.signature, 16).toUpper())
            .arg(m.info.pageSize)
            .arg(m.info.applicationSize);
    case DeviceMessage::Ready:
        return QStringLiteral("A");
    case DeviceMessage::Request:
        return QStringLiteral("N%1").arg(m.index);
    case DeviceMessage::Confirmation:
        return QStringLiteral("V%1/%2").arg(m.length).arg(QString::number(m.crc, 16).toUpper());
    case DeviceMessage::DamagedConfirmation:
        return QStringLiteral("V?");
    case DeviceMessage::Error:
        return QStringLiteral("E%1").arg(m.code);
    }
    return QStringLiteral("?");
}

QStringList read(const std::string &stream)
{
    MessageReader reader;
    QStringList words;
    for (const char c : stream) {
        reader.feed(c);
        while (const std::optional<DeviceMessage> m = reader.next())
            words << word(*m);
    }
    return words;
}

std::vector<std::uint8_t> bytes(const QByteArray &text) { return {text.begin(), text.end()}; }

} // namespace

class TestBlockMode : public QObject {
    Q_OBJECT

private slots:
    void crc_data();
    void crc();
    void crcContinues();
    void reader_data();
    void reader();
    void readerReset();
    void greetingReply_data();
    void greetingReply();
    void startCommand_data();
    void startCommand();
    void blocks();
    void resends();
    void confirmation_data();
    void confirmation();
    void chipNames_data();
    void chipNames();
    void texts();
};

void TestBlockMode::crc_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("crc");
    QTest::newRow("nothing") << QByteArray() << 0x0000;
    // The catalogue's check value of CRC-16/XMODEM.
    QTest::newRow("123456789") << QByteArray("123456789") << 0x31C3;
    QTest::newRow("A") << QByteArray("A") << 0x58E5;
    // A zero byte leaves the start value; one bit more must not.
    QTest::newRow("one zero byte") << QByteArray(1, '\0') << 0x0000;
    QTest::newRow("0x80") << QByteArray(1, char(0x80)) << 0x9188;
    QTest::newRow("0xFF") << QByteArray(1, char(0xFF)) << 0x1EF0;
}

void TestBlockMode::crc()
{
    QFETCH(QByteArray, input);
    QFETCH(int, crc);
    QCOMPARE(int(crc16(bytes(input))), crc);
    QCOMPARE(int(crc16(input.toStdString())), crc);
}

// A check over several pieces is the check over their whole.
void TestBlockMode::crcContinues()
{
    const std::vector<std::uint8_t> all = bytes("123456789");
    const std::span<const std::uint8_t> whole(all);
    for (std::size_t cut = 0; cut <= all.size(); ++cut)
        QCOMPARE(crc16(whole.subspan(cut), crc16(whole.first(cut))), std::uint16_t(0x31C3));
}

void TestBlockMode::reader_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QStringList>("messages");

    const QString unoWord = QStringLiteral("g{1E950F/128/31744}");
    const QByteArray announced = QByteArray::fromStdString(uno) + "g";
    QTest::newRow("a plain greeting") << QByteArray("g") << QStringList{"g"};
    // As the device's note writes it out.
    QTest::newRow("the ATmega328P's announcement") << QByteArray("{11E950F0080007C00C040}g") << QStringList{unoWord};
    QTest::newRow("greeting after greeting") << announced + announced + "g" << QStringList{unoWord, unoWord, "g"};
    QTest::newRow("noise before it") << "xz\x13?{{1EN" + announced << QStringList{unoWord};
    QTest::newRow("not followed by g") << QByteArray::fromStdString(uno) + " g" << QStringList{"g"};
    QTest::newRow("cut at the front") << announced.mid(5) << QStringList{"g"};
    QTest::newRow("cut in the middle") << announced.left(10) + announced.mid(11) << QStringList{"g"};
    QTest::newRow("without its version") << QByteArray::fromStdString(withCheck("{2" + std::string("1E950F0080007C00")) + "}g")
                                         << QStringList{"g"};
    // Line noise that happens to give the right shape.
    QTest::newRow("a faked check") << QByteArray("{11E950F0080007C00C041}g") << QStringList{"g"};
    QTest::newRow("a changed digit") << QByteArray("{11E950F0080007C01C040}g") << QStringList{"g"};
    QTest::newRow("lower-case digits") << QByteArray::fromStdString(announcement("1e950f0080007c00") + "g") << QStringList{"g"};
    // No message holds a "g": one inside breaks it and is a greeting of its own.
    QTest::newRow("a g inside") << QByteArray("{11E9g0F0080007C00C040}g") << QStringList{"g", "g"};
    QTest::newRow("no page") << QByteArray::fromStdString(announcement("1E950F0000007C00") + "g") << QStringList{"g"};
    QTest::newRow("a page too large for flash")
        << QByteArray::fromStdString(announcement("1E950F0800007C00") + "g") << QStringList{"g"};
    QTest::newRow("no application area")
        << QByteArray::fromStdString(announcement("1E950F0080000000") + "g") << QStringList{"g"};
    QTest::newRow("a digit short") << QByteArray::fromStdString(announcement("1E950F0080007C0") + "g")
                                   << QStringList{"g"};
    QTest::newRow("256-byte pages") << QByteArray::fromStdString(announcement("1E9801010003E000") + "g")
                                    << QStringList{"g{1E9801/256/253952}"};

    QTest::newRow("ready") << QByteArray::fromStdString(ready) << QStringList{"A"};
    QTest::newRow("requests back to back")
        << QByteArray::fromStdString(ready + request("0001") + request("0002") + request("FFFF"))
        << QStringList{"A", "N1", "N2", "N65535"};
    QTest::newRow("a request with a wrong check") << QByteArray("N0001146C") << QStringList{};
    QTest::newRow("the byte protocol's requests") << QByteArray("yxyxyx") << QStringList{};
    // "E" and "A" are hex digits too: a stray one must not swallow what follows.
    QTest::newRow("a stray E before the ready message")
        << QByteArray::fromStdString("E" + ready + request("0001")) << QStringList{"A", "N1"};
    // The device says nothing after it until the start: it must not wait
    // for the stray message to break.
    QTest::newRow("a stray V before the ready message, then silence")
        << QByteArray::fromStdString("V" + ready) << QStringList{"A"};
    QTest::newRow("a stray N before the ready message, then silence")
        << QByteArray::fromStdString("N0" + ready) << QStringList{"A"};
    QTest::newRow("a request inside a broken one")
        << QByteArray::fromStdString("N00" + request("0003")) << QStringList{"N3"};
    QTest::newRow("a request cut short, then another")
        << QByteArray::fromStdString(request("0004").substr(0, 6) + request("0005")) << QStringList{"N5"};
    QTest::newRow("confirmation") << QByteArray::fromStdString(withCheck("V000400ABCD")) << QStringList{"V1024/ABCD"};
    QTest::newRow("a damaged confirmation")
        << QByteArray::fromStdString(withCheck("V000400ABCD")).replace(8, 1, "E") << QStringList{"V?"};
    QTest::newRow("a confirmation cut short") << QByteArray::fromStdString(withCheck("V000400ABCD")).left(14) + "g"
                                              << QStringList{"g"};
    QTest::newRow("errors") << QByteArray::fromStdString(withCheck("E02") + withCheck("E05")) << QStringList{"E2", "E5"};
    QTest::newRow("an error with a wrong check") << QByteArray("E020000") << QStringList{};
}

void TestBlockMode::reader()
{
    QFETCH(QByteArray, stream);
    QFETCH(QStringList, messages);
    QCOMPARE(read(stream.toStdString()), messages);
}

// After a purge the half of a message read before it is gone.
void TestBlockMode::readerReset()
{
    MessageReader reader;
    for (const char c : ready.substr(0, 3))
        reader.feed(c);
    reader.reset();
    for (const char c : ready.substr(3))
        reader.feed(c);
    QVERIFY(!reader.next());
    for (const char c : ready)
        reader.feed(c);
    QCOMPARE(reader.next()->kind, DeviceMessage::Ready);
}

void TestBlockMode::greetingReply_data()
{
    QTest::addColumn<bool>("allowed");
    QTest::addColumn<QByteArray>("greetings"); // "a" announced, "g" plain
    QTest::addColumn<QByteArray>("replies");
    QTest::newRow("plain") << true << QByteArray("g") << QByteArray("r");
    QTest::newRow("announced") << true << QByteArray("a") << QByteArray("F");
    QTest::newRow("turned off") << false << QByteArray("aa") << QByteArray("rr");
    QTest::newRow("missed three times") << true << QByteArray("aaaa") << QByteArray("FFFr");
    QTest::newRow("then a broken announcement") << true << QByteArray("ag") << QByteArray("Fr");
}

void TestBlockMode::greetingReply()
{
    QFETCH(bool, allowed);
    QFETCH(QByteArray, greetings);
    QFETCH(QByteArray, replies);
    GreetingReply reply(allowed);
    QByteArray got;
    for (const char g : greetings) {
        DeviceMessage m;
        m.kind = g == 'a' ? DeviceMessage::AnnouncedGreeting : DeviceMessage::Greeting;
        got += reply.replyTo(m);
    }
    QCOMPARE(got, replies);
}

void TestBlockMode::startCommand_data()
{
    QTest::addColumn<int>("length");
    QTest::newRow("empty") << 0;
    QTest::newRow("one byte") << 1;
    QTest::newRow("a page") << 128;
    // Past 64 KiB the length's high byte counts.
    QTest::newRow("past 64 KiB") << 70000;
}

void TestBlockMode::startCommand()
{
    QFETCH(int, length);
    std::vector<std::uint8_t> image(static_cast<std::size_t>(length));
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = std::uint8_t(i * 7 + i / 256);
    const BlockUpload upload(image, 128);
    const auto s = upload.startCommand();
    QCOMPARE(char(s[0]), 'S');
    QCOMPARE((s[1] << 16) | (s[2] << 8) | s[3], length);
    QCOMPARE(std::uint16_t((s[4] << 8) | s[5]), crc16(image));
    QCOMPARE(std::uint16_t((s[6] << 8) | s[7]), crc16(std::span(s).subspan(1, 5)));
    QCOMPARE(upload.blockCount(), (length + 127) / 128);
}

// Block i is the image's page i, past the end 0xFF, behind its index and
// ahead of its check; an index the image has no page for gets nothing.
void TestBlockMode::blocks()
{
    std::vector<std::uint8_t> image(300);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = std::uint8_t(i ^ 0x5A);
    BlockUpload upload(image, 128);
    QCOMPARE(upload.blockCount(), 3);
    for (long long index = 0; index < 3; ++index) {
        const std::vector<std::uint8_t> block = upload.answer(index);
        QCOMPARE(block.size(), std::size_t(2 + 128 + 2));
        QCOMPARE((block[0] << 8) | block[1], int(index));
        for (std::size_t i = 0; i < 128; ++i) {
            const std::size_t at = std::size_t(index) * 128 + i;
            QCOMPARE(block[2 + i], at < image.size() ? image[at] : std::uint8_t(0xFF));
        }
        const std::uint16_t check = crc16(std::span(block).first(130));
        QCOMPARE(std::uint16_t((block[130] << 8) | block[131]), check);
    }
    QVERIFY(upload.answer(3).empty());
    QVERIFY(upload.answer(-1).empty());
    QVERIFY(upload.answer(0x100).empty()); // the low byte names a block, the whole does not
}

void TestBlockMode::resends()
{
    const std::vector<std::uint8_t> image(300, 0x11);
    BlockUpload upload(image, 128);
    QVERIFY(!upload.allSent());
    upload.answer(1);
    upload.answer(2);
    QCOMPARE(upload.bytesSent(), 128 + 44);
    upload.answer(1); // the device found block 1 damaged, dropped 2 and asks for both again
    upload.answer(2);
    upload.answer(7); // ignored: no such block
    QCOMPARE(upload.resends(), 2);
    QVERIFY(!upload.allSent());
    upload.answer(0);
    QVERIFY(upload.allSent());
    QCOMPARE(upload.bytesSent(), 300);
    QCOMPARE(upload.resends(), 2);
}

void TestBlockMode::confirmation_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("crcXor"); // against the image's
    QTest::addColumn<bool>("confirms");
    QTest::newRow("the image") << int(DeviceMessage::Confirmation) << 200 << 0 << true;
    QTest::newRow("another CRC") << int(DeviceMessage::Confirmation) << 200 << 1 << false;
    QTest::newRow("fewer bytes") << int(DeviceMessage::Confirmation) << 199 << 0 << false;
    QTest::newRow("damaged") << int(DeviceMessage::DamagedConfirmation) << 200 << 0 << false;
}

void TestBlockMode::confirmation()
{
    QFETCH(int, kind);
    QFETCH(int, length);
    QFETCH(int, crcXor);
    QFETCH(bool, confirms);
    const std::vector<std::uint8_t> image(200, 0x42);
    const BlockUpload upload(image, 64);
    DeviceMessage m;
    m.kind = DeviceMessage::Kind(kind);
    m.length = length;
    m.crc = std::uint16_t(upload.imageCrc() ^ crcXor);
    QCOMPARE(upload.confirms(m), confirms);
}

void TestBlockMode::chipNames_data()
{
    QTest::addColumn<uint>("signature");
    QTest::addColumn<QString>("name");
    QTest::newRow("328P") << 0x1E950Fu << "ATmega328P";
    QTest::newRow("168PA") << 0x1E940Bu << "ATmega168PA";
    QTest::newRow("644P") << 0x1E960Au << "ATmega644P";
    QTest::newRow("1284P") << 0x1E9705u << "ATmega1284P";
    QTest::newRow("2560") << 0x1E9801u << "ATmega2560";
    QTest::newRow("another chip") << 0x1E9587u << "1E9587";
    QTest::newRow("leading zeros") << 0x00000Au << "00000A";
}

void TestBlockMode::chipNames()
{
    QFETCH(uint, signature);
    QFETCH(QString, name);
    QCOMPARE(QString::fromStdString(chipName(signature)), name);
}

void TestBlockMode::texts()
{
    DeviceInfo uno328;
    uno328.signature = 0x1E950F;
    uno328.pageSize = 128;
    uno328.applicationSize = 31744;
    QCOMPARE(connectedText(uno328), std::string("Connected: ATmega328P, 31,744 bytes for the application; fast uploads."));
    QCOMPARE(verifiedText(1234567), std::string("Completed successfully; the device verified 1,234,567 bytes."));
    const std::string tooLarge = tooLargeText(31745, uno328);
    QVERIFY2(tooLarge.find("31,745 bytes") != std::string::npos && tooLarge.find("31,744 bytes") != std::string::npos,
             tooLarge.c_str());
}

QTEST_APPLESS_MAIN(TestBlockMode)
#include "test_blockmode.moc"
