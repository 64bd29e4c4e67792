#include "lampimage.h"

#include <QPainter>
#include <QRadialGradient>

LampImage::LampImage(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
}

void LampImage::setColor(const QColor &color)
{
    m_color = color;
    update();
}

void LampImage::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(0.5, 0.5, 12, 12);
    QRadialGradient g(r.center() - QPointF(2, 2), 7);
    g.setColorAt(0, m_color.lighter(170));
    g.setColorAt(1, m_color.darker(120));
    p.setBrush(g);
    p.setPen(m_color.darker(180));
    p.drawEllipse(r);
}
