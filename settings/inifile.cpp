#include "inifile.h"

#include <QStringDecoder>

#include <utility>
#include <vector>

namespace {

// A line of a section: a key with its value, or a line without "=" that is
// only carried along (then `text` holds it and `isKey` is false).
struct Entry {
    bool isKey = true;
    QString key;
    QString text;
};

struct Section {
    QString name;
    std::vector<Entry> entries;
};

// Marks a file in UTF-8 (the code page's files have no such start).
const QByteArray kUtf8Mark = QByteArrayLiteral("\xEF\xBB\xBF");

bool isBlankOrControl(QChar c) { return c.unicode() <= 0x20; }

QString trimmedText(const QString &s)
{
    qsizetype begin = 0;
    qsizetype end = s.size();
    while (begin < end && isBlankOrControl(s[begin]))
        ++begin;
    while (end > begin && isBlankOrControl(s[end - 1]))
        --end;
    return s.mid(begin, end - begin);
}

bool sameName(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Cuts at CR LF, LF and CR alike.
std::vector<QByteArray> splitLines(const QByteArray &text)
{
    std::vector<QByteArray> lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\r' && c != '\n')
            continue;
        lines.push_back(text.mid(start, i - start));
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    if (start < text.size())
        lines.push_back(text.mid(start));
    return lines;
}

} // namespace

struct IniFile::Private {
    std::vector<Section> sections;

    Section *findSection(const QString &name)
    {
        for (Section &s : sections) {
            if (sameName(s.name, name))
                return &s;
        }
        return nullptr;
    }
    const Section *findSection(const QString &name) const
    {
        return const_cast<Private *>(this)->findSection(name);
    }
    static Entry *findKey(Section &section, const QString &key)
    {
        for (Entry &e : section.entries) {
            if (e.isKey && sameName(e.key, key))
                return &e;
        }
        return nullptr;
    }
};

IniFile::IniFile() : d(std::make_unique<Private>()) {}
IniFile::~IniFile() = default;
IniFile::IniFile(const IniFile &other) : d(std::make_unique<Private>(*other.d)) {}
IniFile &IniFile::operator=(const IniFile &other)
{
    if (this != &other)
        *d = *other.d;
    return *this;
}
IniFile::IniFile(IniFile &&other) noexcept : d(std::exchange(other.d, std::make_unique<Private>())) {}
IniFile &IniFile::operator=(IniFile &&other) noexcept
{
    std::swap(d, other.d);
    return *this;
}

namespace {
// A line's text. The file's own mark is taken off before; a U+FEFF that
// starts a line is a character of it, which Qt's plain conversions would
// drop, and a second read would then find another file than was written.
QString lineText(const QByteArray &raw, bool utf8)
{
    QStringDecoder decode(utf8 ? QStringConverter::Utf8 : QStringConverter::System,
                          QStringConverter::Flag::ConvertInitialBom);
    return decode(raw);
}
} // namespace

void IniFile::read(const QByteArray &text)
{
    const bool utf8 = text.startsWith(kUtf8Mark);
    std::vector<Section> sections;
    for (const QByteArray &raw : splitLines(utf8 ? text.mid(kUtf8Mark.size()) : text)) {
        const QString line = trimmedText(lineText(raw, utf8));
        if (line.isEmpty() || line.startsWith(u';'))
            continue;
        if (line.size() >= 2 && line.startsWith(u'[') && line.endsWith(u']')) {
            sections.push_back(Section{trimmedText(line.mid(1, line.size() - 2)), {}});
            continue;
        }
        if (sections.empty())
            continue;
        const qsizetype eq = line.indexOf(u'=');
        if (eq < 0)
            sections.back().entries.push_back(Entry{false, QString(), line});
        else
            sections.back().entries.push_back(
                Entry{true, trimmedText(line.left(eq)), trimmedText(line.mid(eq + 1))});
    }
    d->sections = std::move(sections);
}

QByteArray IniFile::toText() const
{
    QString out;
    const QLatin1StringView crlf("\r\n");
    for (const Section &s : d->sections) {
        out += u'[' + s.name + u']' + crlf;
        for (const Entry &e : s.entries)
            out += (e.isKey ? e.key + u'=' + e.text : e.text) + crlf;
        out += crlf;
    }
    const QByteArray local = out.toLocal8Bit();
    if (QString::fromLocal8Bit(local) == out)
        return local;
    return kUtf8Mark + crlf.toString().toLatin1() + out.toUtf8();
}

void IniFile::clear() { d->sections.clear(); }

bool IniFile::isEmpty() const { return d->sections.empty(); }

QStringList IniFile::sections() const
{
    QStringList names;
    for (const Section &s : d->sections)
        names << s.name;
    return names;
}

QStringList IniFile::keys(const QString &section) const
{
    QStringList names;
    if (const Section *s = d->findSection(section)) {
        for (const Entry &e : s->entries) {
            if (e.isKey)
                names << e.key;
        }
    }
    return names;
}

bool IniFile::hasSection(const QString &section) const
{
    return d->findSection(section) != nullptr;
}

std::optional<QString> IniFile::value(const QString &section, const QString &key) const
{
    const Section *s = d->findSection(section);
    if (!s)
        return std::nullopt;
    const Entry *e = Private::findKey(*const_cast<Section *>(s), key);
    if (!e)
        return std::nullopt;
    return e->text;
}

void IniFile::setValue(const QString &section, const QString &key, const QString &value)
{
    Section *s = d->findSection(section);
    if (!s) {
        d->sections.push_back(Section{section, {}});
        s = &d->sections.back();
    }
    if (Entry *e = Private::findKey(*s, key))
        e->text = value;
    else
        s->entries.push_back(Entry{true, key, value});
}

IniFile::Location IniFile::locate(const QString &path)
{
    QString joined;
    joined.reserve(path.size());
    for (QChar c : path) {
        if (c == u'\\' && (joined.isEmpty() || joined.endsWith(u'\\')))
            continue; // a leading "\" and the repeats of a run
        joined += c;
    }
    const qsizetype cut = joined.lastIndexOf(u'\\');
    if (cut < 0)
        return {QString(), joined};
    return {joined.left(cut), joined.mid(cut + 1)};
}

std::optional<QString> IniFile::valueAt(const QString &path) const
{
    const Location where = locate(path);
    return value(where.section, where.key);
}

void IniFile::setValueAt(const QString &path, const QString &value)
{
    const Location where = locate(path);
    setValue(where.section, where.key, value);
}
