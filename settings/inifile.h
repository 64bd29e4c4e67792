// The in-memory copy of an INI file: sections of keys, kept in the order they
// were read or first written, so keys and sections nobody here knows survive a
// read-write cycle in their places.
//
// Text is 8-bit: the system's local 8-bit encoding (the ANSI code page on
// Windows; UTF-8 on Linux, where Qt 6 fixes it), as earlier versions wrote
// it, or UTF-8 marked by a byte order mark at the file's start when the code
// page can't hold the text (a Cyrillic file name under code page 1252).
// Byte sequences that are not in the file's encoding come back as U+FFFD.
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

    // Replaces the whole copy with the file text `text` (UTF-8 after a byte
    // order mark, else the local 8-bit encoding). Lines end at CR LF,
    // LF or CR and are trimmed of blanks and control characters; empty lines,
    // ";" lines and everything before the first "[section]" are dropped.
    void read(const QByteArray &text);
    // The whole copy as file text: "[name]", "key=value" lines, one empty
    // line after each section; every line ends with CR LF. In the local 8-bit
    // encoding when that holds every character; otherwise the byte order mark,
    // an empty line (so that an earlier version, which reads the mark as text,
    // loses no section) and UTF-8.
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
