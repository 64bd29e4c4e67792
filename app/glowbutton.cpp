#include "glowbutton.h"

#include <QLinearGradient>
#include <QPainter>
#include <QRegularExpression>

GlowButton::GlowButton(QWidget *parent) : QPushButton(parent) {}

void GlowButton::enterEvent(QEnterEvent *event)
{
    m_hover = true;
    update();
    QPushButton::enterEvent(event);
}

void GlowButton::leaveEvent(QEvent *event)
{
    m_hover = false;
    update();
    QPushButton::leaveEvent(event);
}

void GlowButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QLinearGradient g(r.topLeft(), r.bottomLeft());
    if (!isEnabled()) {
        g.setColorAt(0, QColor(244, 244, 244));
        g.setColorAt(1, QColor(228, 228, 228));
    } else if (isDown()) {
        g.setColorAt(0, QColor(252, 214, 158));
        g.setColorAt(1, QColor(250, 180, 90));
    } else if (m_hover) {
        g.setColorAt(0, QColor(255, 244, 204));
        g.setColorAt(1, QColor(255, 214, 112));
    } else {
        g.setColorAt(0, QColor(255, 255, 255));
        g.setColorAt(0.5, QColor(240, 240, 240));
        g.setColorAt(1, QColor(222, 222, 222));
    }
    p.setBrush(g);
    p.setPen(isEnabled() ? QColor(160, 160, 160) : QColor(200, 200, 200));
    p.drawRoundedRect(r, 3, 3);
    p.setPen(isEnabled() ? palette().color(QPalette::ButtonText) : QColor(160, 160, 160));
    // Runs of blanks are where the caption may break, as on the designed buttons.
    QString caption = text();
    caption.replace(QRegularExpression(QStringLiteral(" {2,}")), QStringLiteral("\n"));
    p.drawText(rect().adjusted(2, 1, -2, -1), Qt::AlignCenter | Qt::TextWordWrap, caption);
}
