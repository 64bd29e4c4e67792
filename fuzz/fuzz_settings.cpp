// The settings file against arbitrary text: read, written and read again it
// holds the same content; the restore over whatever values it holds throws
// nothing but its conversion error and hands the window only values it can
// take; and what the save writes reads back as written.
#include "formstorage.h"
#include "inifile.h"

#include <QByteArray>

#include <cstdint>
#include <cstdlib>

namespace {

class FuzzForm : public StoredForm {
public:
    TComPortSettings port;
    int family = -1;
    bool close = false;
    QString dir, file;
    QRect rect{QPoint(10, 20), QPoint(500, 400)};

    TComPortSettings &comPortSettings() override { return port; }
    int familyIndex() const override { return family; }
    void setFamilyIndex(int index) override
    {
        if (index < -1 || index > 3)
            std::abort();
        family = index;
    }
    bool closeWhenFinished() const override { return close; }
    void setCloseWhenFinished(bool checked) override { close = checked; }
    QString dialogInitialDir() const override { return dir; }
    void setDialogInitialDir(const QString &d) override { dir = d; }
    QString dialogFileName() const override { return file; }
    void setDialogFileName(const QString &f) override { file = f; }
    QRect normalRect() const override { return rect; }
    void moveNormalTopLeft(const QPoint &topLeft) override { rect.moveTopLeft(topLeft); }
    int showCmd() const override { return 1; }
    void applyShowCmd(int state) override
    {
        if (state < 1 || state > 3)
            std::abort();
    }
    QSize screenSize() const override { return {1280, 1024}; }
    int pixelsPerInch() const override { return 96; }
};

void checkRoundTrip(const QByteArray &text)
{
    IniFile first;
    first.read(text);
    const QByteArray written = first.toText();
    IniFile second;
    second.read(written);
    if (second.toText() != written || second.sections() != first.sections())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray text(reinterpret_cast<const char *>(data), qsizetype(size));
    checkRoundTrip(text);

    FormStorage storage;
    storage.iniFile().read(text);
    FuzzForm form;
    try {
        storage.RestoreSettings(form);
    } catch (const EConvertError &) {
    }
    storage.SaveSettings(form);
    const QByteArray saved = storage.iniFile().toText();
    checkRoundTrip(saved);
    return 0;
}
