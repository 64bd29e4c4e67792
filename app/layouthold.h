// Keeps a text pane's layout work out of a few steps that must be quick.
//
// QPlainTextEdit::appendPlainText lays the new line out and shapes its glyphs
// at once, to set the scroll bar's range and to scroll: a few hundred
// microseconds after an idle wait, with cold caches. A line appended through
// a hold goes into the document at once (the pane's text is complete and can
// be read), but the layout tells nobody, and neither does the document (its
// listeners update the input method and the accessibility tree); when the
// hold ends they all hear of it, and the scroll bar and the view catch up,
// before the next repaint can run.
#pragma once

class QAbstractTextDocumentLayout;
class QPlainTextEdit;
class QString;

class LayoutHold {
public:
    explicit LayoutHold(QPlainTextEdit *pane);
    ~LayoutHold();
    LayoutHold(const LayoutHold &) = delete;
    LayoutHold &operator=(const LayoutHold &) = delete;

    // The pane's appendPlainText, less the layout.
    void appendLine(const QString &line);

private:
    QPlainTextEdit *m_pane;
    QAbstractTextDocumentLayout *m_layout;
    bool m_wasBlocked;
    bool m_atBottom;
    // What the document kept back: the change, and the pane's cursor moving.
    int m_changeFrom = -1;
    int m_changeLength = 0;
    int m_blockCount;
    int m_cursorAt;
};
