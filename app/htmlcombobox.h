// A drop-down list whose items are small rich texts (the MCU selector shows
// "AVR" centred).
#pragma once

#include <QComboBox>

class HtmlComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit HtmlComboBox(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};
