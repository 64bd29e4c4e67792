#include "taskdialog.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

TaskDialog::TaskDialog(QObject *parent) : QObject(parent) {}

TaskDialog::~TaskDialog() = default;

void TaskDialog::Execute(QWidget *parent)
{
    QDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("TaskDialog"));
    dialog.setWindowTitle(Title);
    dialog.setWindowFlag(Qt::WindowContextHelpButtonHint, false);

    auto *layout = new QVBoxLayout(&dialog);
    // The dialog grows and shrinks with its details, like a task dialog.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    auto *instruction = new QLabel(Instruction, &dialog);
    instruction->setObjectName(QStringLiteral("Instruction"));
    QFont big = instruction->font();
    big.setBold(true);
    big.setPointSizeF(big.pointSizeF() * 1.3);
    instruction->setFont(big);
    instruction->setStyleSheet(QStringLiteral("color: rgb(0, 51, 153);"));
    auto *content = new QLabel(Content, &dialog);
    content->setObjectName(QStringLiteral("Content"));
    content->setWordWrap(true);
    auto *toggle = new QToolButton(&dialog);
    toggle->setObjectName(QStringLiteral("ExpandButton"));
    toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toggle->setAutoRaise(true);
    auto *expanded = new QLabel(ExpandedText, &dialog);
    expanded->setObjectName(QStringLiteral("ExpandedText"));
    expanded->setWordWrap(true);
    expanded->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &dialog);

    auto showExpanded = [=, this](bool on) {
        expanded->setVisible(on);
        toggle->setArrowType(on ? Qt::UpArrow : Qt::DownArrow);
        toggle->setText(on ? ExpandControlText : CollapsControlText);
    };
    showExpanded(false);
    QObject::connect(toggle, &QToolButton::clicked, &dialog, [=] { showExpanded(!expanded->isVisible()); });
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);

    layout->addWidget(instruction);
    layout->addWidget(content);
    layout->addWidget(toggle, 0, Qt::AlignLeft);
    layout->addWidget(expanded);
    layout->addWidget(buttons);
    content->setMinimumWidth(340);
    expanded->setMinimumWidth(340);

    m_dialog = &dialog;
    dialog.exec();
    m_dialog = nullptr;
}
