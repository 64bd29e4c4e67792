#include "terminalview.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>

namespace {
// The requests' lines are indented differently so the two columns can be told apart.
const QString kEvenPrefix = QString(21, QLatin1Char(' ')) + QStringLiteral("yy: ");
const QString kOddPrefix = QString(9, QLatin1Char(' ')) + QStringLiteral("xx: ");
} // namespace

TerminalView::TerminalView(QWidget *parent) : QAbstractScrollArea(parent)
{
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setBackgroundRole(QPalette::Base);
}

QString TerminalView::lineText(LineKind kind, std::uint8_t value)
{
    return (kind == EvenRequestLine ? kEvenPrefix : kOddPrefix)
        + QStringLiteral("%1").arg(value, 2, 16, QLatin1Char('0')).toUpper();
}

QString TerminalView::line(qsizetype index) const
{
    if (index < 0 || index >= lineCount())
        return {};
    const std::uint16_t entry = m_lines[std::size_t(index)];
    return lineText(LineKind(entry >> 8), std::uint8_t(entry & 0xFF));
}

QString TerminalView::toPlainText() const
{
    QStringList lines;
    lines.reserve(lineCount());
    for (qsizetype i = 0; i < lineCount(); ++i)
        lines.append(line(i));
    return lines.join(QLatin1Char('\n'));
}

void TerminalView::clear()
{
    m_lines.clear();
    m_lines.shrink_to_fit();
    m_refresh.stop();
    refresh();
}

int TerminalView::lineHeight() const { return qMax(1, fontMetrics().height()); }

int TerminalView::visibleLines() const { return qMax(1, viewport()->height() / lineHeight()); }

void TerminalView::refresh()
{
    QScrollBar *bar = verticalScrollBar();
    // Like a log, follow the end unless the user scrolled up to read.
    const bool atEnd = bar->value() >= bar->maximum();
    bar->setRange(0, int(qMax<qsizetype>(0, lineCount() - visibleLines())));
    bar->setPageStep(visibleLines());
    if (atEnd)
        bar->setValue(bar->maximum());
    viewport()->update();
}

void TerminalView::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == m_refresh.timerId()) {
        m_refresh.stop();
        refresh();
        return;
    }
    QAbstractScrollArea::timerEvent(event);
}

void TerminalView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    refresh();
}

// There are only 512 different lines; each is laid out once and then drawn
// from its layout, which keeps a repaint of the view cheap at screen rate.
const QStaticText &TerminalView::staticLine(std::uint16_t entry) const
{
    if (m_layouts.empty() || m_layoutFont != font()) {
        m_layouts.assign(512, QStaticText());
        m_layoutFont = font();
    }
    QStaticText &text = m_layouts[entry & 0x1FF];
    if (text.text().isEmpty()) {
        text.setText(lineText(LineKind(entry >> 8), std::uint8_t(entry & 0xFF)));
        text.setTextFormat(Qt::PlainText);
        text.prepare(QTransform(), font());
    }
    return text;
}

void TerminalView::paintEvent(QPaintEvent *)
{
    QPainter p(viewport());
    p.setPen(palette().color(QPalette::Text));
    p.setFont(font());
    const int h = lineHeight();
    const int top = (h - fontMetrics().height()) / 2;
    const qsizetype first = verticalScrollBar()->value();
    const qsizetype last = qMin(lineCount(), first + visibleLines() + 1);
    for (qsizetype i = first; i < last; ++i)
        p.drawStaticText(2, int(i - first) * h + top, staticLine(m_lines[std::size_t(i)]));
}

void TerminalView::copyAll() const { QApplication::clipboard()->setText(toPlainText()); }

void TerminalView::keyPressEvent(QKeyEvent *event)
{
    if (event->matches(QKeySequence::Copy) || event->matches(QKeySequence::SelectAll)) {
        copyAll();
        return;
    }
    QAbstractScrollArea::keyPressEvent(event);
}

void TerminalView::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu menu(this);
    menu.addAction(tr("Copy all"), this, &TerminalView::copyAll)->setEnabled(lineCount() > 0);
    menu.exec(event->globalPos());
}
