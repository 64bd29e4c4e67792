#include "layouthold.h"

#include <QAbstractTextDocumentLayout>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTextCursor>

LayoutHold::LayoutHold(QPlainTextEdit *pane)
    : m_pane(pane),
      m_layout(pane->document()->documentLayout()),
      m_wasBlocked(m_layout->blockSignals(true)),
      m_atBottom(pane->isVisible() && pane->verticalScrollBar()->value() == pane->verticalScrollBar()->maximum()),
      m_blockCount(pane->document()->blockCount()),
      m_cursorAt(pane->textCursor().position())
{
}

void LayoutHold::appendLine(const QString &line)
{
    QTextDocument *document = m_pane->document();
    const QSignalBlocker quiet(document);
    QTextCursor cursor(document);
    // Inside the edit block the move needs no x position, which would shape
    // the line it lands on.
    cursor.beginEditBlock();
    cursor.movePosition(QTextCursor::End);
    const int from = cursor.position();
    if (!document->isEmpty())
        cursor.insertBlock();
    cursor.insertText(line);
    cursor.endEditBlock();
    if (m_changeFrom < 0)
        m_changeFrom = from;
    m_changeLength = cursor.position() - m_changeFrom;
}

LayoutHold::~LayoutHold()
{
    QTextDocument *document = m_pane->document();
    if (m_changeFrom >= 0 && !document->signalsBlocked()) {
        // In the order the document itself would have told them.
        emit document->contentsChange(m_changeFrom, 0, m_changeLength);
        const QTextCursor paneCursor = m_pane->textCursor();
        if (paneCursor.position() != m_cursorAt)
            emit document->cursorPositionChanged(paneCursor);
        emit document->contentsChanged();
        if (document->blockCount() != m_blockCount)
            emit document->blockCountChanged(document->blockCount());
    }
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
