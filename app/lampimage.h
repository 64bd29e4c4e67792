// One signal lamp: a small round lamp in the given colour on a transparent
// background. A green lamp lies over a red one and is shown while the signal
// is on.
#pragma once

#include <QColor>
#include <QPixmap>
#include <QWidget>

class LampImage : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QColor color READ color WRITE setColor)
public:
    explicit LampImage(QWidget *parent = nullptr);
    QColor color() const { return m_color; }
    void setColor(const QColor &color);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void drawLamp(QPaintDevice &device) const;

    QColor m_color{Qt::red};
    QPixmap m_picture;
};
