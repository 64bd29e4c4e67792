#include "officestatusbar.h"

#include <QLinearGradient>
#include <QPainter>

namespace {
const QColor kShade(213, 209, 201);
}

OfficeStatusBar::OfficeStatusBar(QWidget *parent) : QWidget(parent) {}

void OfficeStatusBar::addPanel(int width, const QString &text)
{
    m_panels.append({width, text});
    update();
}

QString OfficeStatusBar::panelText(int panel) const
{
    return panel >= 0 && panel < m_panels.size() ? m_panels.at(panel).text : QString();
}

void OfficeStatusBar::setPanelText(int panel, const QString &text)
{
    if (panel < 0 || panel >= m_panels.size() || m_panels[panel].text == text)
        return;
    m_panels[panel].text = text;
    update(panelRect(panel));
}

QRect OfficeStatusBar::panelRect(int panel) const
{
    int x = 0;
    for (int i = 0; i < panel && i < m_panels.size(); ++i)
        x += m_panels.at(i).width;
    return QRect(x, 1, panel < m_panels.size() ? m_panels.at(panel).width : 0, height() - 1);
}

void OfficeStatusBar::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    QLinearGradient g(0, 0, 0, height());
    g.setColorAt(0, Qt::white);
    g.setColorAt(1, kShade);
    p.fillRect(rect(), g);
    p.setPen(kShade);
    p.drawLine(0, 0, width(), 0);
    for (int i = 0; i < m_panels.size(); ++i) {
        const QRect r = panelRect(i);
        p.save();
        p.setFont(font());
        p.setPen(palette().color(QPalette::WindowText));
        p.setBrush(Qt::NoBrush);
        emit drawPanel(this, i, r, &p);
        p.restore();
        p.setPen(kShade);
        p.drawLine(r.right(), r.top() + 2, r.right(), r.bottom() - 2);
    }
}
