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
    m_picture = QPixmap();
    update();
}

// The lamp is drawn once and then copied: lamps repaint often while data flows.
void LampImage::paintEvent(QPaintEvent *)
{
    const qreal ratio = devicePixelRatioF();
    if (m_picture.isNull() || m_picture.devicePixelRatio() != ratio) {
        m_picture = QPixmap(QSize(13, 13) * ratio);
        m_picture.setDevicePixelRatio(ratio);
        m_picture.fill(Qt::transparent);
        drawLamp(m_picture);
    }
    QPainter(this).drawPixmap(0, 0, m_picture);
}

void LampImage::drawLamp(QPaintDevice &device) const
{
    QPainter p(&device);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(0.5, 0.5, 12, 12);
    QRadialGradient g(r.center() - QPointF(2, 2), 7);
    g.setColorAt(0, m_color.lighter(170));
    g.setColorAt(1, m_color.darker(120));
    p.setBrush(g);
    p.setPen(m_color.darker(180));
    p.drawEllipse(r);
}
