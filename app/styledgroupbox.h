// A flat group box: until the show handler restyles it, it lets its parent
// show through and draws a thin border; then it becomes an opaque rectangle
// in its own colour, without a border.
#pragma once

#include <QColor>
#include <QFrame>

class StyledGroupBox : public QFrame {
    Q_OBJECT
    Q_PROPERTY(QColor color READ color WRITE setColor)
    Q_PROPERTY(bool transparent READ transparent WRITE setTransparent)
    Q_PROPERTY(bool parentBackground READ parentBackground WRITE setParentBackground)
    Q_PROPERTY(bool parentColor READ parentColor WRITE setParentColor)
    Q_PROPERTY(bool bordered READ bordered WRITE setBordered)
public:
    explicit StyledGroupBox(QWidget *parent = nullptr);

    QColor color() const { return m_color; }
    void setColor(const QColor &color);
    bool transparent() const { return m_transparent; }
    void setTransparent(bool on);
    bool parentBackground() const { return m_parentBackground; }
    void setParentBackground(bool on);
    bool parentColor() const { return m_parentColor; }
    void setParentColor(bool on);
    bool bordered() const { return m_bordered; }
    void setBordered(bool on);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_color{250, 250, 250};
    bool m_transparent = true;
    bool m_parentBackground = true;
    bool m_parentColor = true;
    bool m_bordered = true;
};
