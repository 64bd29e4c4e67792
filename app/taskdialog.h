// The completion dialog: a title, a bold instruction, a content line, and an
// expandable details text behind a "Show details"/"Hide details" toggle, with
// one OK button. It is configured once and shown again for each outcome.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class QDialog;
class QWidget;

class TaskDialog : public QObject {
    Q_OBJECT
public:
    explicit TaskDialog(QObject *parent = nullptr);
    ~TaskDialog() override;

    QString Title;
    QString Instruction;
    QString Content;
    QString ExpandedText;
    QString ExpandControlText;  // shown while the details are expanded
    QString CollapsControlText; // shown while they are hidden

    // Shows the dialog modally over `parent`; returns when it is closed.
    void Execute(QWidget *parent);
    // The dialog while Execute runs (for tests), else null.
    QDialog *dialog() const { return m_dialog; }

private:
    QPointer<QDialog> m_dialog;
};
