// Answers the next modal window that opens (a message box, a dialog) from a
// short polling timer, so a test never blocks on one.
#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>

class ModalAnswer : public QObject {
public:
    // `answer` runs on the active modal widget of type W, once.
    template <typename W = QWidget>
    static std::unique_ptr<ModalAnswer> of(std::function<void(W *)> answer)
    {
        return std::make_unique<ModalAnswer>([answer](QWidget *modal) {
            W *w = qobject_cast<W *>(modal);
            if (w)
                answer(w);
            return w != nullptr;
        });
    }

    // Records the text of the next message box into `text` and closes it.
    static std::unique_ptr<ModalAnswer> recordingMessage(QString &text)
    {
        return of<QMessageBox>([&text](QMessageBox *box) {
            text = box->text();
            QMetaObject::invokeMethod(box, "accept");
        });
    }

    // `answer` is offered each modal widget and returns true once it answered.
    explicit ModalAnswer(std::function<bool(QWidget *)> answer) : m_answer(std::move(answer))
    {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            QWidget *modal = QApplication::activeModalWidget();
            if (!modal || !m_answer || m_busy)
                return;
            m_busy = true;
            const bool done = m_answer(modal);
            m_busy = false;
            if (done) {
                m_answer = nullptr;
                m_timer.stop();
                ++m_answered;
            }
        });
        m_timer.start(5);
    }
    int answered() const { return m_answered; }

private:
    std::function<bool(QWidget *)> m_answer;
    bool m_busy = false;
    QTimer m_timer;
    int m_answered = 0;
};
