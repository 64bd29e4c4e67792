#include "terminalview.h"

#include <QApplication>
#include <algorithm>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>

namespace {
// The requests' lines are indented differently so the two columns can be told apart.
const QString kEvenPrefix = QString(21, QLatin1Char(' ')) + QStringLiteral("yy: ");
const QString kOddPrefix = QString(9, QLatin1Char(' ')) + QStringLiteral("xx: ");

// The terminal's scroll bar moves with every frame of an upload. The style's
// own drawing of it (gradients, rounded handle) took half a millisecond a
// time on screen, and it repainted on every change of its value, even when
// the handle stayed on the same pixel. This one keeps the style's geometry
// (so clicks and drags land where they always did), draws flat, and repaints
// only when what it shows changes.
class LogScrollBar : public QScrollBar {
public:
    explicit LogScrollBar(QWidget *parent) : QScrollBar(Qt::Vertical, parent) {}

protected:
    void sliderChange(SliderChange change) override
    {
        if (change == SliderValueChange || change == SliderRangeChange || change == SliderStepsChange) {
            const QRect handle = handleRect();
            const bool atEnds[2] = {value() == minimum(), value() == maximum()};
            if (handle == m_drawnHandle && atEnds[0] == m_drawnAtEnds[0] && atEnds[1] == m_drawnAtEnds[1])
                return; // nothing on screen would change
        }
        QScrollBar::sliderChange(change);
    }

    void paintEvent(QPaintEvent *) override
    {
        QStyleOptionSlider option;
        initStyleOption(&option);
        QPainter p(this);
        const QPalette &pal = palette();
        p.fillRect(rect(), pal.color(QPalette::Window).darker(104));
        const bool enabled = isEnabled() && maximum() > minimum();
        const QColor arrowColor = enabled ? pal.color(QPalette::ButtonText) : pal.color(QPalette::Mid);
        drawArrow(p, style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSubLine, this),
                  true, arrowColor);
        drawArrow(p, style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarAddLine, this),
                  false, arrowColor);
        m_drawnHandle = handleRect();
        m_drawnAtEnds[0] = value() == minimum();
        m_drawnAtEnds[1] = value() == maximum();
        if (enabled) {
            p.setPen(pal.color(QPalette::Mid));
            p.setBrush(isSliderDown() ? pal.color(QPalette::Mid) : pal.color(QPalette::Button));
            p.drawRect(m_drawnHandle.adjusted(1, 0, -2, -1));
        }
    }

private:
    QRect handleRect() const
    {
        QStyleOptionSlider option;
        initStyleOption(&option);
        return style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this);
    }

    static void drawArrow(QPainter &p, const QRect &r, bool up, const QColor &color)
    {
        if (r.isEmpty())
            return;
        const QPointF c = QRectF(r).center();
        const qreal w = qMin(r.width(), r.height()) / 4.0;
        const qreal dy = up ? -w / 2 : w / 2;
        const QPointF points[3] = {{c.x() - w, c.y() - dy}, {c.x() + w, c.y() - dy}, {c.x(), c.y() + dy}};
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawPolygon(points, 3);
        p.setRenderHint(QPainter::Antialiasing, false);
    }

    QRect m_drawnHandle;
    bool m_drawnAtEnds[2] = {false, false};
};
} // namespace

TerminalView::TerminalView(QWidget *parent) : QAbstractScrollArea(parent)
{
    setVerticalScrollBar(new LogScrollBar(this));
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
    if (LineKind(entry >> 8) == TextLine) {
        const auto at = std::lower_bound(m_textAt.begin(), m_textAt.end(), std::size_t(index));
        return m_texts[std::size_t(at - m_textAt.begin())];
    }
    return lineText(LineKind(entry >> 8), std::uint8_t(entry & 0xFF));
}

void TerminalView::appendTextLine(const QString &text)
{
    m_textAt.push_back(m_lines.size());
    m_texts.push_back(text);
    m_lines.push_back(std::uint16_t(TextLine << 8));
    if (!m_paced)
        scheduleRefresh();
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
    clearLines();
    m_refresh.stop();
    refresh();
}

void TerminalView::clearLines()
{
    m_lines.clear();
    m_lines.shrink_to_fit();
    m_texts.clear();
    m_textAt.clear();
    m_cleared = m_shownCount > 0;
}

int TerminalView::lineHeight() const { return qMax(1, fontMetrics().height()); }

int TerminalView::visibleLines() const { return qMax(1, viewport()->height() / lineHeight()); }

void TerminalView::setPaced(bool paced)
{
    m_paced = paced;
    if (!paced)
        showPending();
}

void TerminalView::showPending()
{
    if (m_cleared || m_lines.size() != m_shownCount) {
        m_refresh.stop();
        refresh();
    }
}

void TerminalView::refresh()
{
    m_shownCount = m_lines.size();
    m_cleared = false;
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
    for (qsizetype i = first; i < last; ++i) {
        const std::uint16_t entry = m_lines[std::size_t(i)];
        const int y = int(i - first) * h + top;
        if (LineKind(entry >> 8) == TextLine)
            p.drawText(QRect(2, y, viewport()->width() - 2, h), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                       line(i));
        else
            p.drawStaticText(2, y, staticLine(entry));
    }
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
