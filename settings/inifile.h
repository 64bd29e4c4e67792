// The in-memory copy of an INI file: sections of keys, kept in the order they
// were read or first written, so keys and sections nobody here knows survive a
// read-write cycle in their places.
//
// Text is 8-bit, read and written with the same codec: the system's local
// 8-bit encoding, which Qt 6 fixes to UTF-8 on Linux (paths with non-ASCII
// characters make a round trip); byte sequences that are not UTF-8 there come
// back as U+FFFD.
#pragma once

#include <memory>
#include <optional>

#include <QByteArray>
#include <QString>
#include <QStringList>

class IniFile {
public:
    IniFile();
    ~IniFile();
    IniFile(const IniFile &other);
    IniFile &operator=(const IniFile &other);
    IniFile(IniFile &&other) noexcept;
    IniFile &operator=(IniFile &&other) noexcept;

    // Replaces the whole copy with the file text `text`. Lines end at CR LF,
    // LF or CR and are trimmed of blanks and control characters; empty lines,
    // ";" lines and everything before the first "[section]" are dropped.
    void read(const QByteArray &text);
    // The whole copy as file text: "[name]", "key=value" lines, one empty
    // line after each section; every line ends with CR LF.
    QByteArray toText() const;

    void clear();
    bool isEmpty() const;

    // Names are matched without regard to letter case; a name that occurs
    // twice resolves to its first occurrence.
    QStringList sections() const;
    QStringList keys(const QString &section) const;
    bool hasSection(const QString &section) const;
    std::optional<QString> value(const QString &section, const QString &key) const;
    // Replaces an existing key's value in place, else appends the key to its
    // section, else appends a new section holding it.
    void setValue(const QString &section, const QString &key, const QString &value);

    // A storage path "a\b\key" names the key after its last "\" in the
    // section before it; runs of "\" count as one and a leading one is dropped.
    struct Location {
        QString section;
        QString key;
    };
    static Location locate(const QString &path);
    std::optional<QString> valueAt(const QString &path) const;
    void setValueAt(const QString &path, const QString &value);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
