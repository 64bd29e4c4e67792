#include "layouthold.h"

#include <QAbstractTextDocumentLayout>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>

LayoutHold::LayoutHold(QPlainTextEdit *pane)
    : m_pane(pane),
      m_layout(pane->document()->documentLayout()),
      m_wasBlocked(m_layout->blockSignals(true)),
      m_atBottom(pane->isVisible() && pane->verticalScrollBar()->value() == pane->verticalScrollBar()->maximum())
{
}

void LayoutHold::appendLine(const QString &line)
{
    QTextDocument *document = m_pane->document();
    QTextCursor cursor(document);
    // Inside the edit block the move needs no x position, which would shape
    // the line it lands on.
    cursor.beginEditBlock();
    cursor.movePosition(QTextCursor::End);
    if (!document->isEmpty())
        cursor.insertBlock();
    cursor.insertText(line);
    cursor.endEditBlock();
}

LayoutHold::~LayoutHold()
{
    m_layout->blockSignals(m_wasBlocked);
    if (m_wasBlocked)
        return; // an outer hold catches up
    // What the layout kept back: its size, from which the pane sets its
    // scroll bar (laying out the lines at the bottom), and that lines changed.
    emit m_layout->documentSizeChanged(m_layout->documentSize());
    m_pane->viewport()->update();
    // A pane that showed its last line follows the new one, as an append does.
    if (m_atBottom) {
        QScrollBar *bar = m_pane->verticalScrollBar();
        bar->setValue(bar->maximum());
    }
}
