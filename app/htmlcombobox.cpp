#include "htmlcombobox.h"

#include <QAbstractTextDocumentLayout>
#include <QPainter>
#include <QStyleOptionComboBox>
#include <QStyledItemDelegate>
#include <QTextDocument>
#include <QStylePainter>

namespace {
void drawRichText(QPainter *p, const QRect &r, const QString &html, const QFont &font, const QColor &color)
{
    QTextDocument doc;
    doc.setDefaultFont(font);
    doc.setDocumentMargin(0);
    doc.setDefaultStyleSheet(QStringLiteral("p { margin: 0; }"));
    doc.setHtml(html);
    doc.setTextWidth(r.width());
    p->save();
    p->translate(r.left(), r.top() + (r.height() - doc.size().height()) / 2);
    QAbstractTextDocumentLayout::PaintContext ctx;
    ctx.palette.setColor(QPalette::Text, color);
    doc.documentLayout()->draw(p, ctx);
    p->restore();
}

class HtmlItemDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        const QString html = opt.text;
        opt.text.clear();
        opt.widget->style()->drawControl(QStyle::CE_ItemViewItem, &opt, p, opt.widget);
        drawRichText(p, opt.rect, html, opt.font, opt.palette.color(QPalette::Text));
    }
};
} // namespace

HtmlComboBox::HtmlComboBox(QWidget *parent) : QComboBox(parent)
{
    setItemDelegate(new HtmlItemDelegate(this));
}

void HtmlComboBox::paintEvent(QPaintEvent *)
{
    QStylePainter p(this);
    QStyleOptionComboBox opt;
    initStyleOption(&opt);
    const QString html = opt.currentText;
    opt.currentText.clear();
    p.drawComplexControl(QStyle::CC_ComboBox, opt);
    const QRect textRect = style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, this);
    drawRichText(&p, textRect, html, font(),
                 isEnabled() ? palette().color(QPalette::Text) : QColor(128, 128, 128));
}
