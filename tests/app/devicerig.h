// The real main window, headless, with a simulated device at the far end of
// a pty: what the handshake and upload tests share. Modal boxes are answered
// by a short polling timer, so no test ever blocks on one.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDropEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <functional>
#include <memory>
#include <vector>

#include "comport.h"
#include "simdevice.h"
#include "stepprogressbar.h"
#include "tarvix.h"
#include "terminalview.h"

namespace rig {

// One Intel HEX record, checksum included.
inline QByteArray hexRecord(int address, int type, const QByteArray &data)
{
    int sum = int(data.size()) + (address >> 8) + (address & 0xFF) + type;
    for (char c : data)
        sum += quint8(c);
    QByteArray line = ":" + QByteArray::number(int(data.size()), 16).rightJustified(2, '0')
                      + QByteArray::number(address, 16).rightJustified(4, '0')
                      + QByteArray::number(type, 16).rightJustified(2, '0') + data.toHex()
                      + QByteArray::number((-sum) & 0xFF, 16).rightJustified(2, '0');
    return line.toUpper() + "\r\n";
}

inline QByteArray hexFile(const QByteArray &image)
{
    QByteArray text;
    for (int at = 0; at < image.size(); at += 16)
        text += hexRecord(at, 0, image.mid(at, 16));
    return text + ":00000001FF\r\n";
}

inline std::vector<std::uint8_t> bytes(const QByteArray &a) { return {a.begin(), a.end()}; }

// What the terminal shows for a byte sent on "y" (even) or "x" (odd).
inline QString terminalLine(bool odd, quint8 value)
{
    return (odd ? QString(9, QLatin1Char(' ')) + "xx: " : QString(21, QLatin1Char(' ')) + "yy: ")
           + QStringLiteral("%1").arg(value, 2, 16, QLatin1Char('0')).toUpper();
}

// A modal window as the test saw it when it opened.
struct SeenModal {
    QString name;
    QString text;     // a message box's text, or the task dialog's content line
    QString expanded; // the task dialog's details
};

// Answers every modal window that opens while it lives; `onShow` runs first,
// with the window still open, to look at the program's state. A question
// gets `questionAnswer`'s button clicked, or Escape when it has no such button.
class ModalWatch : public QObject {
public:
    explicit ModalWatch(std::function<void(QWidget *)> onShow = {}) : m_onShow(std::move(onShow))
    {
        connect(&m_timer, &QTimer::timeout, this, [this] { tick(); });
        m_timer.start(2);
    }
    QList<SeenModal> seen;
    QMessageBox::StandardButton questionAnswer = QMessageBox::Yes;

private:
    void tick()
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || modal == m_last)
            return;
        m_last = modal;
        SeenModal s{modal->objectName(), {}, {}};
        if (auto *box = qobject_cast<QMessageBox *>(modal))
            s.text = box->text();
        if (auto *content = modal->findChild<QLabel *>("Content"))
            s.text = content->text();
        if (auto *expanded = modal->findChild<QLabel *>("ExpandedText"))
            s.expanded = expanded->text();
        seen.append(s);
        if (m_onShow)
            m_onShow(modal);
        if (auto *box = qobject_cast<QMessageBox *>(modal); box && box->icon() == QMessageBox::Question) {
            if (QAbstractButton *button = box->button(questionAnswer))
                button->click();
            else
                QTest::keyClick(box, Qt::Key_Escape);
            return;
        }
        if (auto *dialog = qobject_cast<QDialog *>(modal))
            dialog->accept();
    }

    std::function<void(QWidget *)> m_onShow;
    QPointer<QWidget> m_last;
    QTimer m_timer;
};

// A fresh window and device per test; the window never touches a real
// settings file.
struct DeviceRig {
    QTemporaryDir dir;
    SimDevice device;
    std::unique_ptr<TTarvix> win;
    QAbstractButton *connect = nullptr;
    QAbstractButton *upload = nullptr;
    QAbstractButton *setupPort = nullptr;
    QAbstractButton *openHex = nullptr;
    QAbstractButton *closeWhenFinished = nullptr;
    QPlainTextEdit *history = nullptr;
    TerminalView *terminal = nullptr;
    StepProgressBar *progress = nullptr;
    int historyMark = 0;

    DeviceRig()
    {
        TTarvix::StartOptions options;
        options.settingsPath = dir.filePath("Settings.ini");
        win = std::make_unique<TTarvix>(options);
        win->show(); // the show's port check runs before the test sets the port
        win->ComPort1->Port = QString::fromStdString(device.path());
        connect = win->findChild<QAbstractButton *>("ButtonConnect");
        upload = win->findChild<QAbstractButton *>("ButtonStartBootloader");
        setupPort = win->findChild<QAbstractButton *>("ButtonSetupPort");
        openHex = win->findChild<QAbstractButton *>("ButtonOpenHex");
        closeWhenFinished = win->findChild<QAbstractButton *>("CheckBoxClose");
        history = win->findChild<QPlainTextEdit *>("MemoHistoryWindow");
        terminal = win->findChild<TerminalView *>("MemoTerminalWindow");
        progress = win->findChild<StepProgressBar *>("ProgressBar1");
        markHistory();
    }

    bool complete() const
    {
        return win && connect && upload && setupPort && openHex && closeWhenFinished && history && terminal
               && progress;
    }

    // History lines appended since the last mark.
    QStringList allHistory() const
    {
        const QString text = history->toPlainText();
        return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
    }
    void markHistory() { historyMark = int(allHistory().size()); }
    QStringList newHistory() const { return allHistory().mid(historyMark); }

    void click(QAbstractButton *button) { QTest::mouseClick(button, Qt::LeftButton); }

    // Drops the file on the window, the way a user would.
    void drop(const QString &path)
    {
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(path)});
        const QPointF at(40, 40);
        QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(win.get(), &enter);
        QDragMoveEvent move(at.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(win.get(), &move);
        QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(win.get(), &drop);
    }

    QString writeFile(const QString &name, const QByteArray &content)
    {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            return {};
        return file.fileName();
    }

    // Writes the image as a HEX file and drops it on the window.
    QString loadImage(const QByteArray &image)
    {
        const QString path = writeFile("image.hex", hexFile(image));
        drop(path);
        return path;
    }

    // The greeting comes right after the first poll, so the purge has run.
    bool handshake()
    {
        win->setPollObserver([this](int count) {
            if (count == 1)
                device.send("g");
        });
        click(connect);
        win->setPollObserver(nullptr);
        return connect->text() == "Disconnect" && win->ComPort1->connected();
    }

    // Waits a little for bytes beyond `count`; true when none came.
    bool nothingMoreThan(std::size_t count) const
    {
        return !device.waitForReceived(count + 1, std::chrono::milliseconds(100)) && device.received().size() == count;
    }
};

} // namespace rig
