#include "comsetupdialog.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTimer>
#include <QVBoxLayout>
#include <span>

#include "comport.h"
#include "serialports.h"

namespace {

struct Row {
    TComProperty property;
    const char *caption;
    const char *objectName;
};
// The dialog's rows, top to bottom; also the order in which OK applies them.
constexpr Row kRows[] = {
    {cpPort, "Port", "ComboPort"},
    {cpBaudRate, "Baud rate", "ComboBaudRate"},
    {cpDataBits, "Data bits", "ComboDataBits"},
    {cpStopBits, "Stop bits", "ComboStopBits"},
    {cpParity, "Parity", "ComboParity"},
    {cpFlowControl, "Flow control", "ComboFlowControl"},
};

std::span<const char *const> textsOf(TComProperty property)
{
    switch (property) {
    case cpBaudRate:
        return baudRateTexts();
    case cpDataBits:
        return dataBitsTexts();
    case cpStopBits:
        return stopBitsTexts();
    case cpParity:
        return parityTexts();
    case cpFlowControl:
        return flowControlTexts();
    case cpNone:
    case cpPort:
        break;
    }
    return {};
}

int currentValue(const TComPort &port, TComProperty property)
{
    switch (property) {
    case cpBaudRate:
        return int(port.BaudRate);
    case cpDataBits:
        return int(port.DataBits);
    case cpStopBits:
        return int(port.StopBits);
    case cpParity:
        return int(port.Parity.Bits);
    case cpFlowControl:
        return int(port.FlowControl.FlowControl());
    case cpNone:
    case cpPort:
        break;
    }
    return -1;
}

// A port's row: the list shows "ttyUSB0 — FT232R USB UART (A50285BI)"; the
// edit field, which takes the row's text when it is chosen, gets the name
// alone (an editable combo box reads a row's edit text).
class PortItem : public QStandardItem {
public:
    explicit PortItem(const SerialPortEntry &entry) : QStandardItem(entry.name), m_entry(entry)
    {
        setEditable(false);
        if (!entry.description.isEmpty())
            setToolTip(entry.description);
    }
    const SerialPortEntry &entry() const { return m_entry; }
    QVariant data(int role) const override
    {
        if (role == Qt::DisplayRole && !m_entry.description.isEmpty())
            return m_entry.name + QStringLiteral(" \u2014 ") + m_entry.description;
        return QStandardItem::data(role);
    }

private:
    SerialPortEntry m_entry;
};

// "Port "pts/7" can't be used: ..." when a typed port can't be one; "" when it can.
QString typedPortProblem(const QString &typed)
{
    if (!typed.contains(QLatin1Char('/')))
        return {}; // a name: the device of that name in /dev, as ever
    QString reason;
    if (!typed.startsWith(QLatin1Char('/')))
        reason = QStringLiteral("a path must begin with \"/\" (a name without \"/\" names a device in /dev)");
    else if (const PortPathCheck check = checkPortPath(typed); !check.usable)
        reason = check.reason;
    else
        return {};
    return QStringLiteral("Port \"") + typed + QStringLiteral("\" can't be used: ") + reason + QLatin1Char('.');
}

} // namespace

TComComboBox::TComComboBox(TComProperty property, QWidget *parent)
    : QComboBox(parent), m_property(property)
{
    if (property == cpPort) {
        // A simulator's or bridge's pty is typed or pasted as a path.
        setEditable(true);
        setInsertPolicy(QComboBox::NoInsert);
        setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        m_refresh = new QTimer(this);
        m_refresh->setInterval(RefreshMs);
        connect(m_refresh, &QTimer::timeout, this, [this] {
            if (isVisible())
                refreshPorts();
        });
    } else {
        setEditable(false);
    }
    connect(this, &QComboBox::currentIndexChanged, this, &TComComboBox::remember);
}

void TComComboBox::setPortSource(SerialPortSource source) { m_source = std::move(source); }

QString TComComboBox::portName() const
{
    return m_property == cpPort ? currentText().trimmed() : QString();
}

void TComComboBox::showEntries(const QList<SerialPortEntry> &entries)
{
    // Rows change in place, so the row the user has chosen keeps its place
    // in the model; the edit field is put back as it was, cursor and all.
    auto *rows = qobject_cast<QStandardItemModel *>(model());
    QLineEdit *edit = lineEdit();
    const QString text = edit->text();
    const int cursor = edit->cursorPosition();
    const int selStart = edit->selectionStart();
    const int selLength = int(edit->selectedText().size());
    const QSignalBlocker quiet(this);
    auto entryAt = [rows](int row) { return static_cast<const PortItem *>(rows->item(row))->entry(); };
    for (int row = rows->rowCount() - 1; row >= 0; --row) {
        if (!entries.contains(entryAt(row)))
            rows->removeRow(row);
    }
    for (int row = 0; row < entries.size(); ++row) {
        if (row >= rows->rowCount() || !(entryAt(row) == entries[row]))
            rows->insertRow(row, new PortItem(entries[row]));
    }
    while (rows->rowCount() > entries.size())
        rows->removeRow(rows->rowCount() - 1);
    m_entries = entries;
    int chosen = -1;
    for (int row = 0; row < count() && chosen < 0; ++row)
        if (itemText(row) == text)
            chosen = row;
    if (currentIndex() != chosen)
        setCurrentIndex(chosen);
    if (edit->text() != text)
        edit->setText(text);
    if (selStart >= 0)
        edit->setSelection(selStart, selLength);
    else
        edit->setCursorPosition(cursor);
}

void TComComboBox::refreshPorts()
{
    if (m_property != cpPort || !m_port)
        return;
    const QList<SerialPortEntry> entries = portEntriesFor(m_source ? m_source() : SystemSerialPorts(), m_port->Port);
    if (entries != m_entries)
        showEntries(entries);
}

void TComComboBox::showPopup()
{
    // Wide enough for the descriptions, which the combo box's own measure
    // (the names alone) leaves out.
    if (m_property == cpPort) {
        int widest = 0;
        for (int row = 0; row < count(); ++row)
            widest = std::max(widest, view()->sizeHintForIndex(model()->index(row, 0)).width());
        view()->setMinimumWidth(widest + view()->verticalScrollBar()->sizeHint().width() + 8);
    }
    QComboBox::showPopup();
}

void TComComboBox::setComPort(TComPort *port)
{
    m_port = port;
    clear();
    m_entries.clear();
    m_value = -1;
    if (!port)
        return;
    if (m_property == cpPort) {
        const QList<SerialPortEntry> entries = portEntriesFor(m_source ? m_source() : SystemSerialPorts(), port->Port);
        int index = -1;
        for (int i = 0; i < entries.size() && index < 0; ++i)
            if (entries[i].name.compare(port->Port, Qt::CaseInsensitive) == 0)
                index = i;
        // The configured port shows only when it is listed, as it is listed.
        const QString shown = index >= 0 ? entries[index].name : QString();
        lineEdit()->setText(shown);
        showEntries(entries);
        m_refresh->start();
        return;
    }
    for (const char *text : textsOf(m_property))
        addItem(QString::fromLatin1(text));
    const int value = currentValue(*port, m_property);
    setCurrentIndex(value >= 0 && value < count() ? value : -1);
    remember(currentIndex());
}

void TComComboBox::remember(int index)
{
    if (m_property != cpPort)
        m_value = index;
}

void TComComboBox::ApplySettings()
{
    if (!m_port)
        return;
    TComPort &p = *m_port;
    switch (m_property) {
    case cpPort:
        p.Port = portName();
        return;
    case cpNone:
        return;
    default:
        break;
    }
    if (m_value < 0)
        return;
    switch (m_property) {
    case cpBaudRate:
        p.BaudRate = TBaudRate(m_value);
        break;
    case cpDataBits:
        p.DataBits = TDataBits(m_value);
        break;
    case cpStopBits:
        p.StopBits = TStopBits(m_value);
        break;
    case cpParity:
        p.Parity.Bits = TParityBits(m_value);
        break;
    case cpFlowControl:
        p.FlowControl.SetFlowControl(TFlowControl(m_value));
        break;
    case cpNone:
    case cpPort:
        break;
    }
}

TComSetupFrm::TComSetupFrm(TComPort &port, QWidget *parent, SerialPortSource ports)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint
                          | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_port(port)
{
    setObjectName(QStringLiteral("ComSetupFrm"));
    setWindowTitle(QStringLiteral("Setup"));

    auto *group = new QGroupBox(QStringLiteral(" Settings "), this);
    group->setObjectName(QStringLiteral("GroupSettings"));
    auto *form = new QFormLayout(group);
    for (std::size_t i = 0; i < std::size(kRows); ++i) {
        auto *combo = new TComComboBox(kRows[i].property, group);
        combo->setObjectName(QLatin1String(kRows[i].objectName));
        combo->setMinimumContentsLength(kRows[i].property == cpPort ? 24 : 12);
        if (kRows[i].property == cpPort)
            combo->setPortSource(ports);
        combo->setComPort(&port);
        form->addRow(QLatin1String(kRows[i].caption), combo);
        m_combos[i] = combo;
    }
    m_blockMode = new QCheckBox(QStringLiteral("Fast uploads with Corvenna's bootloader"), group);
    m_blockMode->setObjectName(QStringLiteral("CheckBlockMode"));
    m_blockMode->setToolTip(
        QStringLiteral("When the device announces Corvenna's bootloader, send the image in checked blocks and let the "
                       "device confirm what it wrote.\nOff: every device is spoken to one byte per request."));
    m_blockMode->setChecked(port.BlockMode);
    form->addRow(m_blockMode);

    auto *buttons = new QDialogButtonBox(this);
    QPushButton *ok = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
    QPushButton *cancel = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    ok->setObjectName(QStringLiteral("ButtonOK"));
    cancel->setObjectName(QStringLiteral("ButtonCancel"));
    ok->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(group);
    layout->addWidget(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    adjustSize();
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}

TComComboBox *TComSetupFrm::combo(TComProperty property) const
{
    for (TComComboBox *c : m_combos)
        if (c && c->ComProperty() == property)
            return c;
    return nullptr;
}

void TComSetupFrm::accept()
{
    const QString problem = typedPortProblem(combo(cpPort)->portName());
    if (!problem.isEmpty()) {
        QMessageBox box(QMessageBox::Warning, windowTitle(), problem, QMessageBox::Ok, this);
        box.setObjectName(QStringLiteral("PortProblem"));
        box.exec();
        combo(cpPort)->setFocus();
        return;
    }
    QDialog::accept();
}

void TComSetupFrm::applySettings()
{
    m_port.beginUpdate();
    for (TComComboBox *c : m_combos)
        c->ApplySettings();
    m_port.BlockMode = m_blockMode->isChecked();
    m_port.endUpdate();
}

void RunPortSetupDialog(TComPort &Port, SerialPortSource ports)
{
    TComSetupFrm dialog(Port, nullptr, std::move(ports));
    if (dialog.exec() == QDialog::Accepted)
        dialog.applySettings();
}
