#include "styledgroupbox.h"

#include <QPainter>

StyledGroupBox::StyledGroupBox(QWidget *parent) : QFrame(parent) {}

void StyledGroupBox::setColor(const QColor &color)
{
    m_color = color;
    update();
}
void StyledGroupBox::setTransparent(bool on)
{
    m_transparent = on;
    update();
}
void StyledGroupBox::setParentBackground(bool on)
{
    m_parentBackground = on;
    update();
}
void StyledGroupBox::setParentColor(bool on)
{
    m_parentColor = on;
    update();
}
void StyledGroupBox::setBordered(bool on)
{
    m_bordered = on;
    update();
}

void StyledGroupBox::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    // Any of the three "see-through" switches lets the parent show through.
    if (!(m_transparent || m_parentBackground || m_parentColor))
        p.fillRect(rect(), m_color);
    if (m_bordered) {
        p.setPen(QColor(190, 190, 190));
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
    }
}
