// The program's one way of reporting an error that escaped a handler: a
// message box captioned with the application's title, an error icon and one
// OK button. Every handler runs inside guardedCall(), so no exception ever
// unwinds through Qt's own frames.
#pragma once

#include <QString>
#include <exception>
#include <utility>

#include "hostsystem.h"

class QWidget;

// A deliberate, silent end of a handler.
class EAbort : public std::exception {
public:
    const char *what() const noexcept override { return "Operation aborted"; }
};

// The text the box shows: "." is appended when the last character sorts
// after "." (so "value" gets a full stop, "done." and "stop!" don't).
QString errorBoxText(const QString &message);

void showErrorBox(QWidget *parent, const QString &message);

// Runs f; an escaping exception is shown in the error box (EAbort silently).
// Returns false when f ended with an exception.
template <typename F> bool guardedCall(QWidget *parent, F &&f)
{
    try {
        std::forward<F>(f)();
        return true;
    } catch (const EAbort &) {
    } catch (const std::exception &e) {
        showErrorBox(parent, hostsys::fromSystemName(e.what())); // a message may hold a file name
    } catch (...) {
        showErrorBox(parent, QStringLiteral("Unknown error"));
    }
    return false;
}
