// The main window's settings storage: reads "Settings.ini" once at start,
// puts the stored values back at the first show, takes them at the close and
// writes the file once at the end. No widgets and no message boxes: errors are
// thrown, and the window's one error handler shows them.
#pragma once

#include <memory>
#include <stdexcept>

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include "comsettings.h"
#include "settingslocation.h"

class IniFile;

// What the settings steps need of the main window.
class StoredForm {
public:
    virtual ~StoredForm() = default;
    virtual TComPortSettings &comPortSettings() = 0; // ComPort1's settings
    virtual int familyIndex() const = 0;             // RadioGroupPICFamily.ItemIndex, -1..3
    virtual void setFamilyIndex(int index) = 0;
    virtual bool closeWhenFinished() const = 0; // CheckBoxClose.Checked
    virtual void setCloseWhenFinished(bool checked) = 0;
    virtual QString dialogInitialDir() const = 0; // OpenDialog1.InitialDir
    virtual void setDialogInitialDir(const QString &dir) = 0;
    virtual QString dialogFileName() const = 0; // OpenDialog1.FileName
    virtual void setDialogFileName(const QString &file) = 0;
    // Window placement. normalRect: left, top, right, bottom of the normal frame
    // rectangle (right = left + frame width, bottom = top + frame height), held
    // as QRect(QPoint(left, top), QPoint(right, bottom)): the file stores
    // rect.left(), rect.top(), rect.right(), rect.bottom() as they are. So for a
    // frame geometry g the window returns
    // QRect(g.topLeft(), QPoint(g.x() + g.width(), g.y() + g.height())).
    virtual QRect normalRect() const = 0;
    // Moves the window's normal frame so that its top-left corner is there.
    virtual void moveNormalTopLeft(const QPoint &topLeft) = 0;
    virtual int showCmd() const = 0;          // 1 normal, 2 minimized (also when the app is), 3 maximized
    virtual void applyShowCmd(int state) = 0; // 1 normal, 2 minimize the app right after the show, 3 maximize
    virtual QSize screenSize() const = 0;     // pixels, for the "(%dx%d)" suffix
    virtual int pixelsPerInch() const = 0;    // the screen's logical dpi
};

// The settings file exists but could not be read. what() names the file and
// the reason (UTF-8).
class SettingsFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A value that had to be an integer was not: "'abc' is not a valid integer
// value" (UTF-8).
class EConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class FormStorage {
public:
    FormStorage();
    ~FormStorage();
    FormStorage(const FormStorage &) = delete;
    FormStorage &operator=(const FormStorage &) = delete;

    // Reads the file into memory; a missing file gives an empty copy. A file
    // without any write permission bit makes the storage read-only for the
    // run. A file that exists but can't be read leaves the copy empty, makes
    // the storage write nothing for the rest of the run (so the file is not
    // overwritten) and throws SettingsFileError.
    void LoadSettingsFile(const QString &fullPath);
    // The same for a chosen location; a folder made on write is made, owner
    // only, by the first WriteSettingsFile.
    void LoadSettingsFile(const SettingsLocation &where);

    // Puts the stored values back into the window; only the first call does
    // anything. Throws EConvertError when FormVersion, Flags, PixelsPerInch or
    // ShowCmd is not an integer; the ten entries are then not restored.
    void RestoreSettings(StoredForm &form);

    // Takes the window's values into the in-memory copy (nothing when the
    // storage is read-only). Afterwards the window counts as saved. Takes a
    // non-const form only because comPortSettings() is; nothing is changed.
    void SaveSettings(StoredForm &form);

    // Replaces the file with the in-memory copy, unless the storage is
    // read-only. The new text goes to a file beside the old one and only
    // replaces it once written whole, so a failed write leaves the old file as
    // it was. Returns true when the file now holds the copy, false when the
    // write was skipped or failed; nothing is shown.
    bool WriteSettingsFile();

    QString fileName() const; // the full path given to LoadSettingsFile
    bool readOnly() const;    // nothing will be written (read-only or unreadable file)
    bool restored() const;
    bool saved() const;

    // The in-memory copy.
    const IniFile &iniFile() const;
    IniFile &iniFile();

private:
    struct Private;
    std::unique_ptr<Private> d;
};
