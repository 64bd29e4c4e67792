// A progress bar that advances by a fixed step and never passes its maximum.
// It only schedules a repaint when the drawn bar changes, so stepping once
// per byte of an upload costs next to nothing.
#pragma once

#include <QWidget>

class StepProgressBar : public QWidget {
    Q_OBJECT
    Q_PROPERTY(int Min READ minimum WRITE setMinimum)
    Q_PROPERTY(int Max READ maximum WRITE setMaximum)
    Q_PROPERTY(int Position READ position WRITE setPosition)
    Q_PROPERTY(int Step READ step WRITE setStep)
public:
    explicit StepProgressBar(QWidget *parent = nullptr);

    int minimum() const { return m_min; }
    void setMinimum(int value);
    int maximum() const { return m_max; }
    void setMaximum(int value);
    int position() const { return m_position; }
    void setPosition(int value);
    int step() const { return m_step; }
    void setStep(int value) { m_step = value; }
    void StepIt() { setPosition(m_position + m_step); }
    // While paced, a changed bar is drawn at the next showPending() (the
    // window's screen frame during an upload). Ending the pacing draws it.
    void setPaced(bool paced);
    void showPending();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int filledWidth() const;
    void changed();

    int m_min = 0;
    int m_max = 100;
    int m_position = 0;
    int m_step = 7;
    int m_drawnWidth = -1;
    bool m_paced = false;
};
