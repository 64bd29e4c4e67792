#include "stepprogressbar.h"

#include <QLinearGradient>
#include <QPainter>

StepProgressBar::StepProgressBar(QWidget *parent) : QWidget(parent) {}

void StepProgressBar::setMinimum(int value)
{
    m_min = value;
    changed();
}
void StepProgressBar::setMaximum(int value)
{
    m_max = value;
    setPosition(m_position);
    changed();
}

void StepProgressBar::setPosition(int value)
{
    m_position = qBound(m_min, value, qMax(m_min, m_max));
    changed();
}

int StepProgressBar::filledWidth() const
{
    const qint64 span = qint64(m_max) - m_min;
    if (span <= 0)
        return 0;
    return int((qint64(m_position) - m_min) * (width() - 2) / span);
}

void StepProgressBar::setPaced(bool paced)
{
    m_paced = paced;
    if (!paced)
        showPending();
}

void StepProgressBar::showPending()
{
    const int w = filledWidth();
    if (w != m_drawnWidth) {
        m_drawnWidth = w;
        update();
    }
}

void StepProgressBar::changed()
{
    if (!m_paced)
        showPending();
}

void StepProgressBar::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setPen(QColor(160, 160, 160));
    p.setBrush(Qt::white);
    p.drawRect(rect().adjusted(0, 0, -1, -1));
    const int w = filledWidth();
    if (w > 0) {
        QLinearGradient g(0, 1, 0, height() - 1);
        g.setColorAt(0, QColor(170, 230, 170));
        g.setColorAt(1, QColor(40, 160, 40));
        p.fillRect(QRect(1, 1, w, height() - 2), g);
    }
}
