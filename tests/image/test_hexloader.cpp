// The loader against small files: checksum pass, conversion errors, line
// ends, families, segment and linear addresses, and what a failed load
// leaves behind.
#include "hexfixtures.h"
#include "hexloader.h"
#include "hostsystem.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <QScopeGuard>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <thread>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h> // POSIX only: a socket file is one that even root can't open
#include <sys/un.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

// AddressSanitizer reserves terabytes of shadow memory, so an address-space
// limit can't be tested under it.
#if defined(__SANITIZE_ADDRESS__)
#define CORVENNA_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVENNA_UNDER_ASAN 1
#endif
#endif

using namespace fixture;

namespace {

QByteArray joined(std::initializer_list<QByteArray> lines, const QByteArray &end = "\n")
{
    QByteArray text;
    for (const QByteArray &line : lines)
        text += line + end;
    return text;
}

QByteArray bytesOf(const FirmwareImage &image)
{
    return QByteArray(reinterpret_cast<const char *>(image.FImage.data()), qsizetype(image.FImage.size()));
}

// What a previous load left; every load that gets past the existence test
// must leave no trace of it.
FirmwareImage previousImage()
{
    FirmwareImage image;
    image.FImage = {0x5A, 0x5A, 0x5A};
    image.FImageEnd = 3;
    image.complete = true;
    return image;
}

const QByteArray kBadChecksum = ":01000000AA00";

enum LimitedLoad { LoadedWhole = 0,
                   OtherOutcome = 1,
                   OutOfMemory = 2 };

#if defined(__linux__) && !defined(CORVENNA_UNDER_ASAN)
std::size_t addressSpaceInUse()
{
    std::size_t pages = 0;
    if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%zu", &pages) != 1)
            pages = 0;
        std::fclose(statm);
    }
    return pages * std::size_t(sysconf(_SC_PAGESIZE));
}

// Loads the file in a child process whose address space may grow by `room`
// bytes beyond what it holds already.
LimitedLoad loadWithRoom(const std::string &path, std::size_t room, std::size_t length)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const rlimit limit{addressSpaceInUse() + room, addressSpaceInUse() + room};
        int outcome = OtherOutcome;
        if (setrlimit(RLIMIT_AS, &limit) == 0) {
            try {
                FirmwareImage image;
                LoadHexFile(image, path, familyNone);
                if (image.complete && image.FImage.size() == length)
                    outcome = LoadedWhole;
            } catch (const HexLoadError &error) {
                if (std::strcmp(error.what(), "Out of memory") == 0)
                    outcome = OutOfMemory;
            } catch (...) {
            }
        }
        _exit(outcome);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return OtherOutcome;
    return LimitedLoad(WEXITSTATUS(status));
}
#endif

} // namespace

class TestHexLoader : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void load_data();
    void load();
    void familyBound_data();
    void familyBound();
    void missingFileLeavesImage_data();
    void missingFileLeavesImage();
    void unopenableFile_data();
    void unopenableFile();
    void namesBeyondAnyCodePage_data();
    void namesBeyondAnyCodePage();
    void failedLoadsCloseTheFile_data();
    void failedLoadsCloseTheFile();
    void growImage_data();
    void growImage();
    void farApartRecordsNeedOneImage_data();
    void farApartRecordsNeedOneImage();
    void pieceEdgesAnywhere_data();
    void pieceEdgesAnywhere();
    void memoryStaysSmall_data();
    void memoryStaysSmall();
    void checksumWarningText_data();
    void checksumWarningText();
    void lineCountPast32Bits_data();
    void lineCountPast32Bits();
    void rewrittenWhileLoading_data();
    void rewrittenWhileLoading();
    void writerStillAtWork();
    void pipeIsNamedWhole();

private:
    QString write(const QByteArray &contents)
    {
        const QString path = m_dir.filePath(QString("f%1.hex").arg(m_files++));
        if (!writeFile(path, contents))
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

    QTemporaryDir m_dir;
#if defined(__linux__)
    void loadOneHundred(const QString &file, const QString &cause, const QByteArray &message);
#endif
    int m_files = 0;
};

enum Outcome { Loaded,
               Checksum,
               Error };

void TestHexLoader::load_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("family");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<int>("checksumLine");
    QTest::addColumn<QByteArray>("error");
    QTest::addColumn<QByteArray>("image");

    auto loaded = [](const char *name, const QByteArray &text, int family, const QByteArray &image) {
        QTest::newRow(name) << text << family << int(Loaded) << -1 << QByteArray() << image;
    };
    auto checksum = [](const char *name, const QByteArray &text, int line) {
        QTest::newRow(name) << text << int(familyNone) << int(Checksum) << line << QByteArray() << QByteArray();
    };
    auto error = [](const char *name, const QByteArray &text, int family, const QByteArray &message,
                    const QByteArray &image) {
        QTest::newRow(name) << text << family << int(Error) << -1 << message << image;
    };
    const QByteArray invalid = "' is not a valid integer value";

    // Plain files
    loaded("empty file", "", familyNone, "");
    loaded("end-of-file record only", endOfFile + "\r\n", familyNone, "");
    loaded("blank lines pass and are skipped", "\n" + joined({data(0, "\xAA"), "", "", endOfFile}), familyNone, "\xAA");
    loaded("any first character, lower case digits", "X01000000aa55", familyNone, "\xAA");
    loaded("even length: last digit alone", ":01000000F69", familyNone, "\xF6");
    loaded("NUL ends the text", data(0, "\x11") + '\n' + QByteArray(1, '\0') + "not hex at all\n", familyNone, "\x11");
    loaded("NUL inside a line", data(0, "\x11") + QByteArray(1, '\0') + "ZZ", familyNone, "\x11");
    loaded("data after the end-of-file record", joined({endOfFile, data(1, "\x22")}), familyNone, "\xFF\x22");
    loaded("later record wins, length kept", joined({data(0, "\x11\x22\x33"), data(1, "\x44")}), familyNone, "\x11\x44\x33");
    loaded("fill ahead of the first record", data(0x10, "\x01"), familyNone, filled(0x11, 0x10, "\x01"));
    loaded("other record types change nothing",
           joined({record(3, 0x1234, QByteArray::fromHex("00001234")), record(5, 0xFFFF, QByteArray::fromHex("00000000")), data(0, "\x01")}),
           familyNone, "\x01");
    loaded("every line end",
           data(0, "\x01") + "\r\n" + data(1, "\x02") + "\r" + data(2, "\x03") + "\n" + data(3, "\x04") + "\n\r"
               + data(4, "\x05"),
           familyNone, "\x01\x02\x03\x04\x05");
    QByteArray upperImage = filled(0x10001, 0, "\xFF\xFF\x02\xFF\x04");
    upperImage[0x10000] = 0x01;
    loaded("upper address holds until the next",
           joined({data(4, "\x04"), upper(1), data(0, "\x01"), upper(0), data(2, "\x02")}), familyNone, upperImage);

    // Checksum pass: the line index counts from 0 and shows how lines split
    const QByteArray good = data(0, "\x01");
    checksum("third line wrong", joined({good, good, kBadChecksum, good}), 2);
    checksum("CR LF is one break", good + "\r\n" + good + "\r\n" + kBadChecksum, 2);
    checksum("LF", good + "\n" + good + "\n" + kBadChecksum, 2);
    checksum("CR", good + "\r" + good + "\r" + kBadChecksum, 2);
    checksum("LF CR is two breaks", good + "\n\r" + kBadChecksum, 2);
    checksum("first line", kBadChecksum + "\n" + good, 0);

    // Conversion errors, in the checksum pass (nothing taken) and in the parse pass
    error("pair G1", joined({good, ":01000000G1EE"}), familyNone, "'$G1" + invalid, "");
    error("trailing blank", good + " ", familyNone, "'$ " + invalid, "");
    error("byte-order mark", "\xEF\xBB\xBF" + endOfFile, familyNone, "'$\xBB\xBF" + invalid, "");
    error("lone colon after data", joined({data(0, "\x11"), ":", data(1, "\x22")}), familyNone, "'$" + invalid, "\x11");
    error("missing data pair", joined({data(4, "\x44"), ":0300000001FC"}), familyNone, "'$" + invalid,
          "\x01\xFC\xFF\xFF\x44");

    // Families
    loaded("P16 fill", joined({data(0, "\x01\x02\x03\x04"), data(0x10, "\x05\x06")}), familyP16,
           QByteArray("\x01\x02\x03\x04\xFF\x3F\xFF\x3F\xFF\x3F\xFF\x3F\xFF\x3F\xFF\x3F\x05\x06", 18));
    loaded("P16 judges each record", joined({upper(1), data(0, "\x01"), upper(0), data(2, "\x02")}), familyP16,
           "\xFF\x3F\x02");
    loaded("dsPIC compaction", data(0, "\xB0\xB1\xB2\xB3\xB4\xB5\xB6\xB7\xB8\xB9"), familyDsPic,
           "\xB0\xB1\xB2\xB4\xB5\xB6\xB8\xB9");
    error("dsPIC not compacted after an error", joined({data(0, "\xB0\xB1\xB2\xB3\xB4"), ":"}), familyDsPic,
          "'$" + invalid, "\xB0\xB1\xB2\xB3\xB4");

    // Segment addresses (type 02) and linear ones (type 04) replace each other
    loaded("segment is times 16", joined({segment(0x0001), data(0, "\x01")}), familyNone, filled(0x11, 0x10, "\x01"));
    QByteArray segmentThenUpper = filled(0x10001, 1, "\xBB");
    segmentThenUpper[0x10000] = char(0xAA);
    loaded("upper replaces segment", joined({segment(0x1000), data(0, "\xAA"), upper(0), data(1, "\xBB")}), familyNone,
           segmentThenUpper);
    loaded("segment replaces upper", joined({upper(2), segment(0x0800), data(0, "\x01")}), familyNone,
           filled(0x8001, 0x8000, "\x01"));

    // Addresses the image can't hold
    error("start at 0x80000000", joined({data(0, "\x01"), upper(0x8000), data(0, "\x02")}), familyNone,
          "Address 80000000 at line 2 is beyond what the image can hold", "\x01");
    error("end past 2147483647 under P24", joined({upper(0x7FFF), data(0xFFF0, QByteArray(16, '\x77'))}), familyP24,
          "Address 7FFFFFF0 at line 1 is beyond what the image can hold", "");
    error("empty record at 0x80000000", joined({upper(0x8000), data(0, "")}), familyNone,
          "Address 80000000 at line 1 is beyond what the image can hold", "");
    loaded("the family bound stops it first", joined({upper(0x8000), data(0, "\x01")}), familyP18, "");
    loaded("only data records count", joined({upper(0xFFFF), record(5, 0xFFFF, QByteArray::fromHex("00000000")), endOfFile}),
           familyNone, "");
}

void TestHexLoader::load()
{
    QFETCH(QByteArray, text);
    QFETCH(int, family);
    QFETCH(int, outcome);
    QFETCH(int, checksumLine);
    QFETCH(QByteArray, error);
    QFETCH(QByteArray, image);

    FirmwareImage target = previousImage();
    const std::string path = write(text).toStdString();
    HexLoadResult result;
    QByteArray thrown;
    try {
        result = LoadHexFile(target, path, family);
    } catch (const HexLoadError &e) {
        thrown = e.what();
    }

    QCOMPARE(thrown, error);
    if (outcome != Error) {
        QCOMPARE(int(result.status), outcome == Loaded ? int(HexLoadResult::Loaded) : int(HexLoadResult::ChecksumFailed));
        QCOMPARE(result.checksumLine, checksumLine);
    }
    QCOMPARE(bytesOf(target), image);
    QCOMPARE(target.complete, outcome == Loaded);
    if (family != familyDsPic)
        QCOMPARE(qsizetype(target.FImageEnd), image.size());
}

void TestHexLoader::familyBound_data()
{
    QTest::addColumn<int>("family");
    QTest::addColumn<bool>("bySegment");
    QTest::addColumn<quint32>("address");
    QTest::addColumn<bool>("taken");

    QTest::newRow("P16 0x400C") << int(familyP16) << false << 0x400Cu << true;
    QTest::newRow("P16 0x400D") << int(familyP16) << false << 0x400Du << true;
    QTest::newRow("P16 0x400E") << int(familyP16) << false << 0x400Eu << false;
    QTest::newRow("P16 segment 0x400D") << int(familyP16) << true << 0x400Du << true;
    QTest::newRow("P16 segment 0x400E") << int(familyP16) << true << 0x400Eu << false;
    QTest::newRow("P18 below") << int(familyP18) << false << 0x2FFFFFu << true;
    QTest::newRow("P18 at, by upper 0x0030") << int(familyP18) << false << 0x300000u << false;
    QTest::newRow("P18 segment below") << int(familyP18) << true << 0x0FFFFFu << true;
    QTest::newRow("dsPIC below") << int(familyDsPic) << false << 0x7FEFFFu << true;
    QTest::newRow("dsPIC at") << int(familyDsPic) << false << 0x7FF000u << false;
    QTest::newRow("none past dsPIC bound") << int(familyNone) << false << 0x7FF000u << true;
    QTest::newRow("none 16 MiB") << int(familyNone) << false << 0x1000000u << true;
    QTest::newRow("P24 16 MiB") << int(familyP24) << false << 0x1000000u << true;
}

void TestHexLoader::familyBound()
{
    QFETCH(int, family);
    QFETCH(bool, bySegment);
    QFETCH(quint32, address);
    QFETCH(bool, taken);

    // A segment reaches up to 0xFFFFF: segment address >> 4, offset the last digit.
    const QByteArray base = bySegment ? segment(std::uint16_t(address >> 4)) : upper(std::uint16_t(address >> 16));
    const std::uint16_t offset = std::uint16_t(bySegment ? address & 0xF : address & 0xFFFF);
    FirmwareImage image;
    QCOMPARE(LoadHexFile(image, write(joined({base, data(offset, "\x5A")})).toStdString(), family).status,
             HexLoadResult::Loaded);

    const std::size_t length = taken ? address + 1 : 0;
    if (family == familyDsPic) {
        QCOMPARE(image.FImage.size(), length - length / 4);
    } else {
        QCOMPARE(image.FImage.size(), length);
        if (taken)
            QCOMPARE(image.FImage.back(), std::uint8_t(0x5A));
    }
}

void TestHexLoader::missingFileLeavesImage_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("no such file") << m_dir.filePath("absent.hex");
    QTest::newRow("folder") << m_dir.path();
}

void TestHexLoader::missingFileLeavesImage()
{
    QFETCH(QString, path);
    FirmwareImage image = previousImage();
    QCOMPARE(LoadHexFile(image, path.toStdString(), familyNone).status, HexLoadResult::FileMissing);
    QCOMPARE(bytesOf(image), QByteArray("\x5A\x5A\x5A"));
    QCOMPARE(image.FImageEnd, 3);
    QVERIFY(image.complete);
}

void TestHexLoader::unopenableFile_data()
{
    QTest::addColumn<bool>("socket");
    QTest::newRow("socket file") << true;
    QTest::newRow("no read permission") << false;
}

void TestHexLoader::unopenableFile()
{
#ifdef _WIN32
    QSKIP("socket files and permission bits are POSIX's");
#else
    QFETCH(bool, socket);
    // Given relative to the working folder, so the message must expand it.
    const QString name = socket ? "socket.hex" : "locked.hex";
    const QString full = QDir(m_dir.path()).absoluteFilePath(name);
    QFile::remove(full);
    int expectedErrno = 0;
    if (socket) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        QVERIFY(fd >= 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray native = QFile::encodeName(full);
        QVERIFY(std::size_t(native.size()) < sizeof address.sun_path);
        std::memcpy(address.sun_path, native.constData(), std::size_t(native.size()));
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        ::close(fd);
        expectedErrno = ENXIO;
    } else {
        QVERIFY(writeFile(full, data(0, "\x01")));
        QVERIFY(QFile::setPermissions(full, QFileDevice::Permissions()));
        QFile probe(full);
        if (probe.open(QIODevice::ReadOnly))
            QSKIP("running as root: a file without read permission still opens");
        expectedErrno = EACCES;
    }

    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_dir.path()));
    FirmwareImage image = previousImage();
    QByteArray thrown;
    try {
        LoadHexFile(image, name.toStdString(), familyNone);
    } catch (const HexLoadError &e) {
        thrown = e.what();
    }
    QDir::setCurrent(before);

    QCOMPARE(thrown, "Cannot open file \"" + QFile::encodeName(full) + "\". " + std::strerror(expectedErrno));
    QVERIFY(image.FImage.empty());
    QVERIFY(!image.complete);
#endif
}

// Folders a user's name gives (C:\\Users\\Иван), and on Linux a name whose
// bytes aren't UTF-8: each opens by the name the system has for it.
void TestHexLoader::namesBeyondAnyCodePage_data()
{
    QTest::addColumn<QByteArray>("folder"); // the system's bytes of its name
    QTest::newRow("Cyrillic") << QByteArray("\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD");
    QTest::newRow("CJK") << QByteArray("\xE6\xB8\xAC\xE8\xA9\xA6");
#ifndef _WIN32
    QTest::newRow("not UTF-8") << QByteArray("caf\xE9");
#endif
}

void TestHexLoader::namesBeyondAnyCodePage()
{
    QFETCH(QByteArray, folder);
    // On Windows the system's name is the UTF-16 of the folder; its UTF-8
    // is how the loader's callers pass it.
    const std::string base = hostsys::systemName(m_dir.path());
    const std::string dir = base + "/" + folder.toStdString();
    std::error_code ec;
    std::filesystem::create_directory(hostsys::pathOf(dir), ec);
    QVERIFY2(!ec, ec.message().c_str());
    const auto cleanup = qScopeGuard([&] { std::filesystem::remove_all(hostsys::pathOf(dir), ec); });
    const std::string file = dir + "/fw.hex";
    {
        std::FILE *out = hostsys::openFile(file, "wb");
        QVERIFY(out);
        const QByteArray text = joined({data(0, "\x01\x02\x03"), endOfFile});
        QCOMPARE(std::fwrite(text.constData(), 1, std::size_t(text.size()), out), std::size_t(text.size()));
        QCOMPARE(std::fclose(out), 0);
    }
    FirmwareImage image = previousImage();
    QCOMPARE(LoadHexFile(image, file, familyNone).status, HexLoadResult::Loaded);
    QCOMPARE(bytesOf(image), QByteArray("\x01\x02\x03"));
    QVERIFY(image.complete);
    // A message names the file as it was given.
    QCOMPARE(fileMissingText(dir + "/gone.hex"), "File not found: " + dir + "/gone.hex");
    QCOMPARE(fileMissingText(dir), "Folder, not a file: " + dir);
}

// A load that fails after the file was opened (its reading, its temporary
// copy, its buffer) closes it, and says which step failed: a hundred such
// loads leave no descriptor open.
void TestHexLoader::failedLoadsCloseTheFile_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("cause");
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("reading fails") << "/proc/self/mem"
                                   << ""
                                   << QByteArray("Cannot read file \"/proc/self/mem\". ") + std::strerror(EIO);
    // The last descriptor below the limit is the file's; a pipe-like file
    // then gets no copy.
    QTest::newRow("no temporary copy")
        << "/dev/null"
        << "descriptors"
        << QByteArray("Cannot read file \"/dev/null\": it can be read only once, and its temporary copy could not be made. ")
               + std::strerror(EMFILE);
    QTest::newRow("no buffer") << "{hex}"
                               << "buffer" << QByteArray("Out of memory");
}

void TestHexLoader::failedLoadsCloseTheFile()
{
#if !defined(__linux__)
    QSKIP("needs /proc and the descriptor limit of Linux");
#else
    QFETCH(QString, file);
    QFETCH(QString, cause);
    QFETCH(QByteArray, message);
#if defined(CORVENNA_UNDER_ASAN)
    if (cause == "buffer")
        QSKIP("AddressSanitizer ends the program at an allocation that large instead of failing it");
#endif
    if (file == "{hex}")
        file = write(joined({data(0, "\x01"), endOfFile}));
    const auto openDescriptors = [] { return QDir("/proc/self/fd").entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size(); };
    const qsizetype before = openDescriptors();
    loadOneHundred(file, cause, message);
    QCOMPARE(openDescriptors(), before);
#endif
}

#if defined(__linux__)
void TestHexLoader::loadOneHundred(const QString &file, const QString &cause, const QByteArray &message)
{
    // Every descriptor number below the limit taken but one.
    std::vector<int> fillers;
    rlimit saved{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const auto restore = qScopeGuard([&] {
        ::setrlimit(RLIMIT_NOFILE, &saved);
        for (int fd : fillers)
            ::close(fd);
        setHexReadPiece(HexReadPieceDefault);
    });
    if (cause == "descriptors") {
        int highest = 0;
        for (const QString &name : QDir("/proc/self/fd").entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
            highest = std::max(highest, name.toInt());
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            QVERIFY(fd >= 0);
            if (fd > highest) {
                ::close(fd);
                break;
            }
            fillers.push_back(fd);
        }
        rlimit tight = saved;
        tight.rlim_cur = rlim_t(highest + 2);
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    }
    if (cause == "buffer")
        setHexReadPiece(std::size_t(1) << 62);

    for (int i = 0; i < 100; ++i) {
        FirmwareImage image = previousImage();
        QByteArray thrown;
        try {
            LoadHexFile(image, file.toStdString(), familyNone);
        } catch (const HexLoadError &e) {
            thrown = e.what();
        }
        QCOMPARE(thrown, message);
        QVERIFY(image.FImage.empty() && !image.complete);
    }
}
#endif

void TestHexLoader::growImage_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<int>("newLength");
    QTest::addColumn<int>("family");
    QTest::addColumn<QByteArray>("after");

    QTest::newRow("P16 from an odd length") << QByteArray("\x01\x02\x03") << 7 << int(familyP16)
                                            << QByteArray("\x01\x02\x03\x3F\xFF\x3F\xFF");
    QTest::newRow("P16 from empty") << QByteArray() << 3 << int(familyP16) << QByteArray("\xFF\x3F\xFF");
    QTest::newRow("none") << QByteArray("\x01") << 3 << int(familyNone) << QByteArray("\x01\xFF\xFF");
    QTest::newRow("dsPIC fills FF") << QByteArray() << 2 << int(familyDsPic) << QByteArray("\xFF\xFF");
    QTest::newRow("never shortens") << QByteArray("\x01\x02\x03") << 2 << int(familyP16) << QByteArray("\x01\x02\x03");
    QTest::newRow("negative length") << QByteArray("\x01") << -5 << int(familyNone) << QByteArray("\x01");
}

void TestHexLoader::growImage()
{
    QFETCH(QByteArray, before);
    QFETCH(int, newLength);
    QFETCH(int, family);
    QFETCH(QByteArray, after);

    FirmwareImage image;
    image.FImage.assign(before.begin(), before.end());
    image.FImageEnd = 9;
    GrowImage(image, newLength, family);
    QCOMPARE(bytesOf(image), after);
    QCOMPARE(image.FImageEnd, 9);
}

// Two records 256 MiB apart: the image is never copied as it grows, so an
// address space that holds one image (and not two) is enough, and one that
// holds less ends in the clean error.
void TestHexLoader::farApartRecordsNeedOneImage_data()
{
    QTest::addColumn<qulonglong>("room");
    QTest::addColumn<int>("outcome");
    constexpr qulonglong MiB = 1 << 20;
    QTest::newRow("room for one image") << 320 * MiB << int(LoadedWhole);
    QTest::newRow("room for half of it") << 128 * MiB << int(OutOfMemory);
}

void TestHexLoader::farApartRecordsNeedOneImage()
{
#if defined(CORVENNA_UNDER_ASAN) || !defined(__linux__)
    QSKIP("needs an address-space limit (Linux, not under AddressSanitizer)");
#else
    QFETCH(qulonglong, room);
    QFETCH(int, outcome);
    const QString path = m_dir.filePath("far.hex");
    QVERIFY(writeFile(path, joined({upper(0x0FFF), data(0x0000, "\x01"), data(0xFFFE, "\x02"), endOfFile})));
    QCOMPARE(int(loadWithRoom(path.toStdString(), std::size_t(room), 0x0FFFFFFF)), outcome);
#endif
}

// What a load came to, in one line: "loaded HEX-OF-IMAGE", "checksum LINE"
// or "error TEXT".
QByteArray outcomeOf(const std::string &path)
{
    FirmwareImage image = previousImage();
    try {
        const HexLoadResult result = LoadHexFile(image, path, familyNone);
        if (result.status == HexLoadResult::ChecksumFailed)
            return "checksum " + QByteArray::number(result.checksumLine);
        return "loaded " + bytesOf(image).toHex();
    } catch (const HexLoadError &error) {
        return QByteArray("error ") + error.what();
    }
}

// Short records whose line breaks are CR LF, LF and CR in turn, enough of
// them to reach past the smallest piece, then what the row puts behind.
QByteArray manyBreaks(const QByteArray &behind)
{
    static const char *const breaks[] = {"\r\n", "\n", "\r"};
    QByteArray text;
    for (int i = 0; i < 48; ++i)
        text += data(std::uint16_t(i), QByteArray(1, char(i))) + breaks[i % 3];
    return text + behind;
}

// A line far longer than a piece: a data record whose pairs go on after its
// checksum, adding up to nothing more.
QByteArray longLine(std::uint16_t address, char value, int extraPairs)
{
    return data(address, QByteArray(1, value)) + QByteArray(2 * extraPairs, '0');
}

void TestHexLoader::pieceEdgesAnywhere_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("outcome");
    QByteArray first;
    for (int i = 0; i < 48; ++i)
        first += char(i);
    const QByteArray image = first.toHex();
    QTest::newRow("short lines") << manyBreaks(endOfFile + "\r\n") << "loaded " + image;
    QTest::newRow("a checksum failure after them") << manyBreaks(kBadChecksum + "\r\n") << QByteArray("checksum 48");
    QTest::newRow("a long line's record and its checksum")
        << manyBreaks(longLine(48, 'Z', 700) + "\r\n" + data(49, "Y") + "\r\n" + kBadChecksum)
        << QByteArray("checksum 50");
    QTest::newRow("a long line's record loaded")
        << manyBreaks(longLine(48, 'Z', 700) + "\r\n" + longLine(49, 'Y', 301) + "\n" + endOfFile)
        << "loaded " + image + "5a59";
    QTest::newRow("a long line whose pairs don't add up")
        << manyBreaks(longLine(48, 'Z', 700) + "01\r\n") << QByteArray("checksum 48");
    QTest::newRow("a bad pair deep in a long line")
        << manyBreaks(longLine(48, 'Z', 700) + "0G00\r\n") << QByteArray("error '$0G' is not a valid integer value");
    QTest::newRow("a single last character in a long line")
        << manyBreaks(longLine(48, 'Z', 700) + "0") << "loaded " + image + "5a";
    QTest::newRow("a NUL ends the text")
        << manyBreaks(QByteArray("\0", 1) + kBadChecksum) << "loaded " + image;
}

// The file read in pieces of every size from the smallest on: each line,
// break and long line is cut at every place, and the load is the same.
void TestHexLoader::pieceEdgesAnywhere()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, outcome);
    const QString path = m_dir.filePath("pieces.hex");
    QVERIFY(writeFile(path, text));
    const auto restore = qScopeGuard([] { setHexReadPiece(HexReadPieceDefault); });
    QCOMPARE(outcomeOf(path.toStdString()), outcome);
    for (std::size_t piece = HexReadPieceMin; piece < HexReadPieceMin + 64; ++piece) {
        setHexReadPiece(piece);
        const QByteArray got = outcomeOf(path.toStdString());
        QVERIFY2(got == outcome, qPrintable(QString("pieces of %1 bytes: %2").arg(piece).arg(QString(got))));
    }
#ifndef _WIN32
    // A pipe is read twice too, from a copy.
    setHexReadPiece(HexReadPieceMin);
    const std::string fifo = m_dir.filePath("pieces.fifo").toStdString();
    ::unlink(fifo.c_str());
    QCOMPARE(::mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] {
        QFile out(QString::fromStdString(fifo));
        if (out.open(QIODevice::WriteOnly))
            out.write(text);
    });
    const QByteArray fromPipe = outcomeOf(fifo);
    writer.join();
    QCOMPARE(fromPipe, outcome);
#endif
}

// The peak of the memory the process has resident, after a reset; 0 where
// the system can't reset it.
std::size_t residentPeakAfterReset(bool reset)
{
    if (reset) {
        QFile clear("/proc/self/clear_refs");
        if (!clear.open(QIODevice::WriteOnly) || clear.write("5") != 1)
            return 0;
    }
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toULongLong() << 10;
    }
    return 0;
}

void TestHexLoader::memoryStaysSmall_data()
{
    QTest::addColumn<bool>("nulBytes"); // else one long line
    QTest::addColumn<QByteArray>("outcome");
    QTest::newRow("256 MiB of NUL bytes") << true << QByteArray("loaded ");
    QTest::newRow("a line of 64 MiB") << false << QByteArray("loaded aa");
}

// A load holds a piece of the file at a time, not the whole text: the peak
// of resident memory grows by far less than the file's size.
void TestHexLoader::memoryStaysSmall()
{
    QFETCH(bool, nulBytes);
    QFETCH(QByteArray, outcome);
    constexpr qint64 MiB = 1 << 20;
    const QString path = m_dir.filePath("large.hex");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    if (nulBytes) {
        QVERIFY(file.resize(256 * MiB)); // a sparse file: no disk used
    } else {
        QVERIFY(file.write(data(0, "\xAA")) > 0);
        const QByteArray zeros(MiB, '0');
        for (int i = 0; i < 64; ++i)
            QVERIFY(file.write(zeros) == MiB);
    }
    file.close();
    if (residentPeakAfterReset(true) == 0)
        QSKIP("the system can't reset the peak of resident memory (/proc/self/clear_refs)");
    const std::size_t before = residentPeakAfterReset(false);

    QCOMPARE(outcomeOf(path.toStdString()), outcome);

    const std::size_t grown = residentPeakAfterReset(false) - before;
    QVERIFY2(grown < std::size_t(16 * MiB), qPrintable(QString("the peak grew by %1 KiB").arg(grown >> 10)));
    QFile::remove(path);
}

void TestHexLoader::checksumWarningText_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<bool>("plainFile");
    QTest::addColumn<qint64>("line");
    QTest::addColumn<QString>("shown");
    QTest::newRow("Windows path") << "C:\\fw\\out\\blink.hex" << true << qint64(7) << "line 7 in file 'blink.hex'";
    QTest::newRow("drive only") << "C:blink.hex" << true << qint64(7) << "line 7 in file 'blink.hex'";
    QTest::newRow("Linux path") << "/home/dev/fw/blink.hex" << true << qint64(7) << "line 7 in file 'blink.hex'";
    QTest::newRow("bare name") << "blink.hex" << true << qint64(7) << "line 7 in file 'blink.hex'";
    // A pipe's bare name is its descriptor's number.
    QTest::newRow("a pipe, named whole") << "/dev/fd/63" << false << qint64(7) << "line 7 in file '/dev/fd/63'";
    QTest::newRow("past 2^32 lines") << "blink.hex" << true << qint64(5'000'000'000) << "line 5000000000 in file 'blink.hex'";
}

void TestHexLoader::checksumWarningText()
{
    QFETCH(QString, fileName);
    QFETCH(bool, plainFile);
    QFETCH(qint64, line);
    QFETCH(QString, shown);
    QCOMPARE(QString::fromStdString(::checksumWarningText(line, fileName.toStdString(), plainFile)),
             "CRC check failed. Invalid CRC at " + shown + ".\r\nNo data will be loaded.");
}

// Lines are counted in 64 bits all the way: the count starts just below
// 2^31 here, as it would stand after two billion empty lines of a stream.
void TestHexLoader::lineCountPast32Bits_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("outcome");
    const QByteArray good = data(0, "\x01");
    QTest::newRow("a checksum failure") << joined({good, good, good, kBadChecksum}) << QByteArray("checksum 2147483649");
    QTest::newRow("an address beyond the image")
        << joined({good, good, good, upper(0x8000), data(0, "\x02")})
        << QByteArray("error Address 80000000 at line 2147483650 is beyond what the image can hold");
    QTest::newRow("the first record past 256 KiB")
        << joined({good, good, good, upper(0x0004), data(0, "\x02")}) << QByteArray("loaded, past the flash at 2147483651");
}

void TestHexLoader::lineCountPast32Bits()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, outcome);
    const std::string path = write(text).toStdString();
    setHexFirstLineIndex((std::int64_t(1) << 31) - 2);
    const auto restore = qScopeGuard([] { setHexFirstLineIndex(0); });
    FirmwareImage image;
    QByteArray got;
    try {
        const HexLoadResult result = LoadHexFile(image, path, familyNone);
        got = result.status == HexLoadResult::ChecksumFailed
                  ? "checksum " + QByteArray::number(result.checksumLine)
                  : "loaded, past the flash at " + QByteArray::number(image.pastAvrFlashLine);
    } catch (const HexLoadError &e) {
        got = QByteArray("error ") + e.what();
    }
    QCOMPARE(got, outcome);
}

// A file that a build tool writes while it loads: whatever line the writing
// tore, the load says that the file changed, not that a line is wrong. The
// file is written again after the first piece of the first walk; each new
// version has another length than the old one, as a rebuilt file has.
void TestHexLoader::rewrittenWhileLoading_data()
{
    QTest::addColumn<QByteArray>("rewrite"); // null: the file is left alone
    QTest::addColumn<QByteArray>("outcome");
    QTest::newRow("being written again: the line at its end is torn") << QByteArray("half") << QByteArray("changed");
    QTest::newRow("written anew: lines of both versions join") << QByteArray("new") << QByteArray("changed");
    QTest::newRow("not hex where the read goes on") << QByteArray("text") << QByteArray("changed");
    QTest::newRow("left alone, with a wrong line of its own") << QByteArray() << QByteArray("checksum 200");
}

void TestHexLoader::rewrittenWhileLoading()
{
    QFETCH(QByteArray, rewrite);
    QFETCH(QByteArray, outcome);
    // Longer than the C library's buffer, so that the reads after the
    // rewrite find the new text.
    QByteArray old;
    for (int i = 0; i < 200; ++i)
        old += data(std::uint16_t(16 * i), QByteArray(16, char(i))) + "\r\n";
    if (rewrite.isNull())
        old += kBadChecksum + "\r\n";
    QByteArray fresh;
    if (rewrite == "new") {
        for (int i = 0; i < 250; ++i)
            fresh += data(std::uint16_t(16 * i), QByteArray(16, char(0x80 + i))) + "\n";
    } else if (rewrite == "half") {
        fresh = old.left(4110);
    } else if (rewrite == "text") {
        fresh = QByteArray(12000, 'Z');
    }
    const QString path = write(old);
    int pieces = 0;
    setHexReadPiece(HexReadPieceMin);
    setHexAfterPieceRead([&] {
        if (++pieces == 1 && !rewrite.isNull())
            QVERIFY(writeFile(path, fresh));
    });
    const auto restore = qScopeGuard([] {
        setHexAfterPieceRead({});
        setHexReadPiece(HexReadPieceDefault);
    });
    FirmwareImage image;
    QByteArray got;
    try {
        const HexLoadResult result = LoadHexFile(image, path.toStdString(), familyNone);
        got = result.status == HexLoadResult::ChecksumFailed ? "checksum " + QByteArray::number(result.checksumLine)
                                                             : QByteArray("loaded");
    } catch (const HexLoadError &e) {
        // The full path, in the system's own spelling.
        const QByteArray changed = QFile::encodeName(QFileInfo(path).fileName()) + "\" changed while it was read.";
        const QByteArray what = e.what();
        got = what.startsWith("The file \"") && what.endsWith(changed) ? QByteArray("changed") : "error " + what;
    }
    QCOMPARE(got, outcome);
    QVERIFY(image.FImage.empty());
    QVERIFY(!image.complete);
}

// A build tool that pauses while it writes: the load opens the file in a
// pause, reads to its end, which cuts a line, and the file changes only
// after the read. The line's failure is not reported before the file has
// been left alone for the settle time (long here: it ends at the change).
void TestHexLoader::writerStillAtWork()
{
    QByteArray whole;
    for (int i = 0; i < 200; ++i)
        whole += data(std::uint16_t(16 * i), QByteArray(16, char(i))) + "\r\n";
    const QString path = write(whole.left(4110));
    std::thread writer;
    setHexSettleTime(std::chrono::seconds(20));
    setHexAfterPieceRead([&] {
        if (writer.joinable())
            return;
        writer = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            QFile file(path);
            if (file.open(QIODevice::Append))
                file.write(whole.mid(4110));
        });
    });
    const auto restore = qScopeGuard([&] {
        if (writer.joinable())
            writer.join();
        setHexAfterPieceRead({});
        setHexSettleTime(HexSettleTimeDefault);
    });
    FirmwareImage image;
    QByteArray got;
    try {
        const HexLoadResult result = LoadHexFile(image, path.toStdString(), familyNone);
        got = result.status == HexLoadResult::ChecksumFailed ? "checksum " + QByteArray::number(result.checksumLine)
                                                             : QByteArray("loaded");
    } catch (const HexLoadError &e) {
        got = QByteArray(e.what()).endsWith("\" changed while it was read.") ? QByteArray("changed")
                                                                             : QByteArray("error ") + e.what();
    }
    QCOMPARE(got, QByteArray("changed"));
}

#ifndef _WIN32
// A FIFO, as the shell's <(...) gives one: the result says it is no plain
// file, so that the checksum warning names it whole.
void TestHexLoader::pipeIsNamedWhole()
{
    const QByteArray fifo = QFile::encodeName(m_dir.filePath("fifo"));
    QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
    std::thread writer([&] {
        if (FILE *f = std::fopen(fifo.constData(), "wb")) {
            const QByteArray text = kBadChecksum + "\n";
            std::fwrite(text.constData(), 1, std::size_t(text.size()), f);
            std::fclose(f);
        }
    });
    FirmwareImage image;
    const HexLoadResult result = LoadHexFile(image, fifo.toStdString(), familyNone);
    writer.join();
    QCOMPARE(int(result.status), int(HexLoadResult::ChecksumFailed));
    QCOMPARE(qint64(result.checksumLine), qint64(0));
    QVERIFY(!result.plainFile);
    FirmwareImage other;
    QVERIFY(LoadHexFile(other, write(kBadChecksum).toStdString(), familyNone).plainFile);
}
#else
void TestHexLoader::pipeIsNamedWhole()
{
    QSKIP("a FIFO is POSIX's");
}
#endif

QTEST_GUILESS_MAIN(TestHexLoader)
#include "test_hexloader.moc"
