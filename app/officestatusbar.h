// The window's status bar: a shaded strip with owner-drawn panels. The bar
// paints its background, prepares the painter (its own font and text colour,
// no brush) and then asks for each panel's contents through drawPanel().
#pragma once

#include <QVector>
#include <QWidget>

class QPainter;

class OfficeStatusBar : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QString simpleText READ simpleText WRITE setSimpleText)
public:
    explicit OfficeStatusBar(QWidget *parent = nullptr);

    int panelCount() const { return int(m_panels.size()); }
    void addPanel(int width, const QString &text);
    QString panelText(int panel) const;
    void setPanelText(int panel, const QString &text);
    QRect panelRect(int panel) const;
    QString simpleText() const { return m_simpleText; }
    void setSimpleText(const QString &text) { m_simpleText = text; }

signals:
    // Emitted while painting; handlers must connect directly.
    void drawPanel(OfficeStatusBar *bar, int panel, const QRect &rect, QPainter *painter);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    struct Panel {
        int width;
        QString text;
    };
    QVector<Panel> m_panels;
    QString m_simpleText;
};
