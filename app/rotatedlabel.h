// A label whose text reads bottom to top, beside the signal lamps.
#pragma once

#include <QLabel>

class RotatedLabel : public QLabel {
    Q_OBJECT
public:
    explicit RotatedLabel(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};
