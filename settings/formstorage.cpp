#include "formstorage.h"

#include <limits>
#include <optional>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "inifile.h"

namespace {

// Every entry lies under this storage path; the two objects one level deeper.
const QString kBase = QStringLiteral("frmTarvix\\");
const QString kParity = QStringLiteral("frmTarvix\\ComPort1_Parity\\");
const QString kFlow = QStringLiteral("frmTarvix\\ComPort1_FlowControl\\");

// The version this program stores; an older file (lower number) is not restored.
constexpr int kFormVersion = 0;

// The platform gives no minimized and maximized positions; these stand for "none".
const QString kNoMinMaxPos = QStringLiteral("-1,-1,-1,-1");

QString entry(const QString &prefix, const char *key) { return prefix + QLatin1StringView(key); }

// --- conversions of stored text ------------------------------------------

std::optional<int> parseDecimal(QStringView text)
{
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) {
        negative = text[i] == u'-';
        ++i;
    }
    if (i == text.size())
        return std::nullopt;
    qint64 magnitude = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        magnitude = magnitude * 10 + (c - u'0');
        if (magnitude > qint64(std::numeric_limits<int>::max()) + 1)
            return std::nullopt;
    }
    const qint64 value = negative ? -magnitude : magnitude;
    if (value > std::numeric_limits<int>::max())
        return std::nullopt;
    return int(value);
}

std::optional<int> toSignedInteger(const QString &text)
{
    return text.isEmpty() ? std::optional<int>(0) : parseDecimal(text);
}

std::optional<bool> toBoolean(const QString &text)
{
    if (text.isEmpty())
        return false;
    for (const char *word : {"TRUE", "YES", "Y"}) {
        if (text.compare(QLatin1StringView(word), Qt::CaseInsensitive) == 0)
            return true;
    }
    for (const char *word : {"FALSE", "NO", "N"}) {
        if (text.compare(QLatin1StringView(word), Qt::CaseInsensitive) == 0)
            return false;
    }
    if (const std::optional<int> number = parseDecimal(text))
        return *number != 0;
    return std::nullopt;
}

// A name, or an ordinal inside the enumeration (a stray number must not index past it).
template <typename E> std::optional<E> toEnumeration(const QString &text)
{
    if (text.isEmpty())
        return E(0);
    if (const std::optional<E> named = comEnumFromName<E>(text.toStdString()))
        return named;
    const std::optional<int> ordinal = parseDecimal(text);
    if (ordinal && *ordinal >= 0 && *ordinal < comEnumCount<E>())
        return E(*ordinal);
    return std::nullopt;
}

std::optional<std::uint8_t> toCharacter(const QString &text)
{
    const std::optional<int> code = toSignedInteger(text);
    if (!code || *code < 0 || *code > 255)
        return std::nullopt;
    return std::uint8_t(*code);
}

QString booleanText(bool value) { return value ? QStringLiteral("TRUE") : QStringLiteral("FALSE"); }

template <typename E> QString enumerationText(E value) { return QLatin1StringView(comEnumName(value)); }

// --- reading entries -------------------------------------------------------

enum class ReadResult { Absent,
                        Set,
                        Unconvertible };

// Sets `target` from the stored value at `path` when it is present and converts.
template <typename T, typename Convert>
ReadResult readInto(const IniFile &ini, const QString &path, T &target, Convert convert)
{
    const std::optional<QString> stored = ini.valueAt(path);
    if (!stored)
        return ReadResult::Absent;
    const auto converted = convert(*stored);
    if (!converted)
        return ReadResult::Unconvertible;
    target = *converted;
    return ReadResult::Set;
}

// Reads an object's keys in order; the first one present that doesn't convert
// ends the object, and the keys after it keep their values.
template <typename... Steps> void readObject(Steps... steps)
{
    (void)((steps() != ReadResult::Unconvertible) && ...);
}

// One key of an object, read when readObject() gets to it.
template <typename T, typename Convert>
auto objectKey(const IniFile &ini, const QString &prefix, T &field, Convert convert, const char *key)
{
    return [&ini, &prefix, &field, convert, key] {
        return readInto(ini, entry(prefix, key), field, convert);
    };
}

void readParity(const IniFile &ini, TComParity &p)
{
    readObject(objectKey(ini, kParity, p.Bits, toEnumeration<TParityBits>, "Bits"),
               objectKey(ini, kParity, p.Check, toBoolean, "Check"),
               objectKey(ini, kParity, p.Replace, toBoolean, "Replace"),
               objectKey(ini, kParity, p.ReplaceChar, toCharacter, "ReplaceChar"));
}

void readFlowControl(const IniFile &ini, TComFlowControl &f)
{
    // The mode sets its four switches; the switch keys after it then decide.
    auto mode = [&ini, &f] {
        TFlowControl stored = fcCustom;
        const ReadResult result =
            readInto(ini, entry(kFlow, "FlowControl"), stored, toEnumeration<TFlowControl>);
        if (result == ReadResult::Set)
            f.SetFlowControl(stored);
        return result;
    };
    readObject(mode,
               objectKey(ini, kFlow, f.OutCTSFlow, toBoolean, "OutCTSFlow"),
               objectKey(ini, kFlow, f.OutDSRFlow, toBoolean, "OutDSRFlow"),
               objectKey(ini, kFlow, f.ControlDTR, toEnumeration<TDTRFlowControl>, "ControlDTR"),
               objectKey(ini, kFlow, f.ControlRTS, toEnumeration<TRTSFlowControl>, "ControlRTS"),
               objectKey(ini, kFlow, f.XonXoffOut, toBoolean, "XonXoffOut"),
               objectKey(ini, kFlow, f.XonXoffIn, toBoolean, "XonXoffIn"),
               objectKey(ini, kFlow, f.DSRSensitivity, toBoolean, "DSRSensitivity"),
               objectKey(ini, kFlow, f.TxContinueOnXoff, toBoolean, "TxContinueOnXoff"),
               objectKey(ini, kFlow, f.XonChar, toCharacter, "XonChar"),
               objectKey(ini, kFlow, f.XoffChar, toCharacter, "XoffChar"));
}

void writeParity(IniFile &ini, const TComParity &parity)
{
    ini.setValueAt(entry(kParity, "Bits"), enumerationText(parity.Bits));
    ini.setValueAt(entry(kParity, "Check"), booleanText(parity.Check));
    ini.setValueAt(entry(kParity, "Replace"), booleanText(parity.Replace));
    ini.setValueAt(entry(kParity, "ReplaceChar"), QString::number(parity.ReplaceChar));
}

void writeFlowControl(IniFile &ini, const TComFlowControl &flow)
{
    ini.setValueAt(entry(kFlow, "FlowControl"), enumerationText(flow.FlowControl()));
    ini.setValueAt(entry(kFlow, "OutCTSFlow"), booleanText(flow.OutCTSFlow));
    ini.setValueAt(entry(kFlow, "OutDSRFlow"), booleanText(flow.OutDSRFlow));
    ini.setValueAt(entry(kFlow, "ControlDTR"), enumerationText(flow.ControlDTR));
    ini.setValueAt(entry(kFlow, "ControlRTS"), enumerationText(flow.ControlRTS));
    ini.setValueAt(entry(kFlow, "XonXoffOut"), booleanText(flow.XonXoffOut));
    ini.setValueAt(entry(kFlow, "XonXoffIn"), booleanText(flow.XonXoffIn));
    ini.setValueAt(entry(kFlow, "DSRSensitivity"), booleanText(flow.DSRSensitivity));
    ini.setValueAt(entry(kFlow, "TxContinueOnXoff"), booleanText(flow.TxContinueOnXoff));
    ini.setValueAt(entry(kFlow, "XonChar"), QString::number(flow.XonChar));
    ini.setValueAt(entry(kFlow, "XoffChar"), QString::number(flow.XoffChar));
}

// --- the window placement ----------------------------------------------------

// A stored value as an error text shows it: control characters as \xHH, so
// that a NUL doesn't end the text where it is shown and nothing is hidden.
QString shownValue(const QString &value)
{
    QString shown;
    shown.reserve(value.size());
    for (const QChar c : value) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            shown += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            shown += c;
    }
    return shown;
}

// The storage's own integers must be integers: anything else ends the restore.
std::optional<int> storedInteger(const IniFile &ini, const QString &key)
{
    const std::optional<QString> stored = ini.valueAt(kBase + key);
    if (!stored)
        return std::nullopt;
    const std::optional<int> number = toSignedInteger(*stored);
    if (!number)
        throw EConvertError(
            QStringLiteral("'%1' is not a valid integer value").arg(shownValue(*stored)).toStdString());
    return number;
}

QString screenSuffix(QSize screen)
{
    return QStringLiteral("(%1x%2)").arg(screen.width()).arg(screen.height());
}

// The key of the current screen if there is one, else the plain key.
std::optional<QString> placementValue(const IniFile &ini, const QString &key, QSize screen)
{
    if (std::optional<QString> own = ini.valueAt(kBase + key + screenSuffix(screen)))
        return own;
    return ini.valueAt(kBase + key);
}

QList<QStringView> placementNumbers(const QString &text)
{
    QList<QStringView> numbers;
    qsizetype start = -1;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        const bool separator = i == text.size() || text[i] == u',' || text[i] == u' ';
        if (separator && start >= 0) {
            numbers << QStringView(text).mid(start, i - start);
            start = -1;
        } else if (!separator && start < 0) {
            start = i;
        }
    }
    return numbers;
}

// Left and top from NormPos; a number that can't be read keeps the current one.
QPoint normalTopLeft(const QString &normPos, QPoint current)
{
    const QList<QStringView> numbers = placementNumbers(normPos);
    QPoint topLeft = current;
    if (numbers.size() > 0)
        topLeft.setX(parseDecimal(numbers[0]).value_or(current.x()));
    if (numbers.size() > 1)
        topLeft.setY(parseDecimal(numbers[1]).value_or(current.y()));
    return topLeft;
}

int showState(int showCmd)
{
    switch (showCmd) {
    case 2:
    case 6:
    case 7:
        return 2;
    case 3:
        return 3;
    default: // 1, 5, 9 and anything unknown
        return 1;
    }
}

QString placementText(const QRect &r)
{
    return QStringLiteral("%1,%2,%3,%4").arg(r.left()).arg(r.top()).arg(r.right()).arg(r.bottom());
}

// The per-user configuration folder and any missing folder above it, for
// the owner only, as the XDG base directory rules ask.
bool makeFolderOf(const QString &filePath)
{
    QStringList missing;
    for (QString folder = QFileInfo(filePath).absolutePath(); !QFileInfo::exists(folder);
         folder = QFileInfo(folder).absolutePath())
        missing.prepend(folder);
    const QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    for (const QString &folder : std::as_const(missing)) {
        if (!QDir().mkdir(folder, ownerOnly))
            return false;
    }
    return true;
}

} // namespace

struct FormStorage::Private {
    IniFile ini;
    QString fileName;
    bool readOnly = false;   // the file had no write permission at start
    bool unreadable = false; // the file existed but couldn't be read: never overwrite it
    bool restored = false;
    bool saved = false;
    bool makeFolder = false; // the file's folder is made by the first write

    bool writesNothing() const { return readOnly || unreadable; }
    void restorePlacement(StoredForm &form) const;
    void restoreEntries(StoredForm &form) const;
    [[noreturn]] void failRead(const QString &reason);
};

void FormStorage::Private::restorePlacement(StoredForm &form) const
{
    storedInteger(ini, QStringLiteral("Flags")); // nothing to apply, but it must be a number
    const int dpi = form.pixelsPerInch();
    const int storedDpi = storedInteger(ini, QStringLiteral("PixelsPerInch")).value_or(dpi);
    const QSize screen = form.screenSize();
    const std::optional<QString> normPos = placementValue(ini, QStringLiteral("NormPos"), screen);
    // MinMaxPos alone would only give the minimized and maximized positions,
    // which the platform has no way to take; so only NormPos moves the window.
    if (normPos && storedDpi == dpi)
        form.moveNormalTopLeft(normalTopLeft(*normPos, form.normalRect().topLeft()));
}

void FormStorage::Private::restoreEntries(StoredForm &form) const
{
    TComPortSettings &port = form.comPortSettings();
    auto text = [](const QString &v) { return std::optional<QString>(v); };
    readInto(ini, entry(kBase, "ComPort1_Port"), port.Port, text);
    readInto(ini, entry(kBase, "ComPort1_BaudRate"), port.BaudRate, toEnumeration<TBaudRate>);
    readInto(ini, entry(kBase, "ComPort1_DataBits"), port.DataBits, toEnumeration<TDataBits>);
    readInto(ini, entry(kBase, "ComPort1_StopBits"), port.StopBits, toEnumeration<TStopBits>);
    readParity(ini, port.Parity);
    readFlowControl(ini, port.FlowControl);

    int family = form.familyIndex();
    auto familyIndex = [](const QString &v) {
        const std::optional<int> index = toSignedInteger(v);
        return index && *index >= -1 && *index <= 3 ? index : std::nullopt;
    };
    const QString familyKey = entry(kBase, "RadioGroupPICFamily_ItemIndex");
    if (readInto(ini, familyKey, family, familyIndex) == ReadResult::Set)
        form.setFamilyIndex(family);

    bool close = form.closeWhenFinished();
    if (readInto(ini, entry(kBase, "CheckBoxClose_Checked"), close, toBoolean) == ReadResult::Set)
        form.setCloseWhenFinished(close);

    QString dir;
    if (readInto(ini, entry(kBase, "OpenDialog1_InitialDir"), dir, text) == ReadResult::Set)
        form.setDialogInitialDir(dir);
    QString file;
    if (readInto(ini, entry(kBase, "OpenDialog1_FileName"), file, text) == ReadResult::Set)
        form.setDialogFileName(file);
    // Absent in the files of older versions: the block mode stays allowed.
    readInto(ini, entry(kBase, "ComPort1_BlockMode"), port.BlockMode, toBoolean);
}

void FormStorage::Private::failRead(const QString &reason)
{
    unreadable = true;
    ini.clear();
    throw SettingsFileError(QStringLiteral("Unable to read the settings file \"%1\": %2")
                                .arg(QDir::toNativeSeparators(fileName), reason)
                                .toStdString());
}

// --- FormStorage -------------------------------------------------------------

FormStorage::FormStorage() : d(std::make_unique<Private>()) {}
FormStorage::~FormStorage() = default;

void FormStorage::LoadSettingsFile(const QString &fullPath)
{
    LoadSettingsFile(SettingsLocation{fullPath, false});
}

void FormStorage::LoadSettingsFile(const SettingsLocation &where)
{
    *d = Private();
    d->fileName = where.filePath;
    d->makeFolder = where.folderMadeOnWrite;
    const QString &fullPath = where.filePath;
    const QFileInfo info(fullPath);
    if (!info.exists())
        return;
    // The read-only attribute's counterpart: no write bit at all. The bits,
    // not the caller's access rights, so that it holds for root too.
    const QFile::Permissions anyWrite = QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther;
    d->readOnly = (info.permissions() & anyWrite) == 0;
    if (info.isDir())
        d->failRead(QStringLiteral("it is a folder"));
    QFile file(fullPath);
    if (!file.open(QIODevice::ReadOnly))
        d->failRead(file.errorString());
    const QByteArray text = file.readAll();
    if (file.error() != QFileDevice::NoError)
        d->failRead(file.errorString());
    d->ini.read(text);
}

void FormStorage::RestoreSettings(StoredForm &form)
{
    if (d->restored)
        return;
    d->restored = true;
    if (storedInteger(d->ini, QStringLiteral("FormVersion")).value_or(0) < kFormVersion)
        return;
    d->restorePlacement(form);
    form.applyShowCmd(showState(storedInteger(d->ini, QStringLiteral("ShowCmd")).value_or(0)));
    d->restoreEntries(form);
}

void FormStorage::SaveSettings(StoredForm &form)
{
    d->saved = true;
    if (d->writesNothing())
        return;
    IniFile &ini = d->ini;
    const QString suffix = screenSuffix(form.screenSize());
    const QString normPos = placementText(form.normalRect());
    ini.setValueAt(entry(kBase, "FormVersion"), QString::number(kFormVersion));
    ini.setValueAt(entry(kBase, "ShowCmd"), QString::number(form.showCmd()));
    ini.setValueAt(entry(kBase, "Flags"), QStringLiteral("0"));
    ini.setValueAt(entry(kBase, "PixelsPerInch"), QString::number(form.pixelsPerInch()));
    ini.setValueAt(entry(kBase, "MinMaxPos") + suffix, kNoMinMaxPos);
    ini.setValueAt(entry(kBase, "MinMaxPos"), kNoMinMaxPos);
    ini.setValueAt(entry(kBase, "NormPos") + suffix, normPos);
    ini.setValueAt(entry(kBase, "NormPos"), normPos);

    const TComPortSettings &port = form.comPortSettings();
    ini.setValueAt(entry(kBase, "ComPort1_Port"), port.Port);
    ini.setValueAt(entry(kBase, "ComPort1_BaudRate"), enumerationText(port.BaudRate));
    ini.setValueAt(entry(kBase, "ComPort1_DataBits"), enumerationText(port.DataBits));
    ini.setValueAt(entry(kBase, "ComPort1_StopBits"), enumerationText(port.StopBits));
    writeParity(ini, port.Parity);
    writeFlowControl(ini, port.FlowControl);
    ini.setValueAt(entry(kBase, "RadioGroupPICFamily_ItemIndex"), QString::number(form.familyIndex()));
    ini.setValueAt(entry(kBase, "CheckBoxClose_Checked"), booleanText(form.closeWhenFinished()));
    ini.setValueAt(entry(kBase, "OpenDialog1_InitialDir"), form.dialogInitialDir());
    ini.setValueAt(entry(kBase, "OpenDialog1_FileName"), form.dialogFileName());
    // After the ten older entries, where a file of an older version gets it too.
    ini.setValueAt(entry(kBase, "ComPort1_BlockMode"), booleanText(port.BlockMode));
}

bool FormStorage::WriteSettingsFile()
{
    if (d->writesNothing() || d->fileName.isEmpty())
        return false;
    // Replacing the file gives it the writer's default mode; keep the old bits.
    const QFileInfo old(d->fileName);
    const QFile::Permissions modeBits = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                        | QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup
                                        | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    const bool existed = old.exists();
    const QFile::Permissions keep = old.permissions() & modeBits;

    if (d->makeFolder && !makeFolderOf(d->fileName))
        return false;
    // QSaveFile writes beside the file, syncs it to disk and renames it over
    // the old one only on commit. Unbuffered, so that a write the system cuts
    // short (disk full, size limit) shows in the count: a buffered QSaveFile
    // would still commit the truncated file.
    QSaveFile file(d->fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return false;
    const QByteArray text = d->ini.toText();
    if (file.write(text) != text.size()) {
        file.cancelWriting();
        return false;
    }
    if (!file.commit())
        return false;
    if (existed && (QFileInfo(d->fileName).permissions() & modeBits) != keep)
        QFile::setPermissions(d->fileName, keep);
    return true;
}

QString FormStorage::fileName() const { return d->fileName; }
bool FormStorage::readOnly() const { return d->writesNothing(); }
bool FormStorage::restored() const { return d->restored; }
bool FormStorage::saved() const { return d->saved; }
const IniFile &FormStorage::iniFile() const { return d->ini; }
IniFile &FormStorage::iniFile() { return d->ini; }
