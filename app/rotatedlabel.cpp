#include "rotatedlabel.h"

#include <QPainter>

RotatedLabel::RotatedLabel(QWidget *parent) : QLabel(parent) {}

void RotatedLabel::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setPen(palette().color(QPalette::WindowText));
    p.translate(0, height());
    p.rotate(-90);
    p.drawText(QRect(0, 0, height(), width()), Qt::AlignCenter, text());
}
