// A push button drawn with a soft vertical gradient that brightens under the
// mouse; its caption wraps at blanks like the designed buttons' captions.
#pragma once

#include <QPushButton>

class GlowButton : public QPushButton {
    Q_OBJECT
public:
    explicit GlowButton(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    bool m_hover = false;
};
