// The terminal log: one line per byte sent during an upload, possibly
// hundreds of thousands of them. A text widget costs tens of microseconds and
// ~700 bytes per line; this view keeps two bytes per line (which request, and
// the byte), and the text of the few lines that say more (one per block of
// the block mode), renders only the lines on screen, and repaints at most 30 times
// a second (plenty for a scrolling log), so adding a line costs almost
// nothing. Every line stays there to scroll to and read, and can be copied.
#pragma once

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QFont>
#include <QStaticText>
#include <cstdint>
#include <vector>

class TerminalView : public QAbstractScrollArea {
    Q_OBJECT
public:
    enum LineKind : std::uint8_t { EvenRequestLine,
                                   OddRequestLine,
                                   TextLine };

    explicit TerminalView(QWidget *parent = nullptr);

    void appendByteLine(LineKind kind, std::uint8_t value)
    {
        m_lines.push_back(std::uint16_t(kind << 8 | value));
        if (!m_paced)
            scheduleRefresh();
    }
    // A line in words of its own: a few per upload, not one per byte.
    void appendTextLine(const QString &text);
    // While paced, new lines show at the next showPending() (the window's
    // screen frame during an upload) rather than on the view's own timer.
    // Ending the pacing shows what is pending at once.
    void setPaced(bool paced);
    void showPending();
    void clear();
    // Empties the log at once and leaves the view to catch up at the next
    // showPending(), for a caller with something more urgent to do first.
    void clearLines();

    qsizetype lineCount() const { return qsizetype(m_lines.size()); }
    QString line(qsizetype index) const;
    QString toPlainText() const;

    static QString lineText(LineKind kind, std::uint8_t value);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void timerEvent(QTimerEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    void scheduleRefresh()
    {
        if (!m_refresh.isActive())
            m_refresh.start(33, this);
    }
    void refresh();
    int lineHeight() const;
    int visibleLines() const;
    void copyAll() const;
    const QStaticText &staticLine(std::uint16_t entry) const;

    std::vector<std::uint16_t> m_lines;
    // The TextLine entries' texts, and at which line each stands (ascending).
    std::vector<QString> m_texts;
    std::vector<std::size_t> m_textAt;
    std::size_t m_shownCount = 0; // lines when the view last refreshed
    bool m_cleared = false;       // emptied since, with lines on show
    bool m_paced = false;
    QBasicTimer m_refresh;
    mutable std::vector<QStaticText> m_layouts; // one per kind and byte value
    mutable QFont m_layoutFont;
};
