#include "comsetupdialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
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

} // namespace

TComComboBox::TComComboBox(TComProperty property, QWidget *parent)
    : QComboBox(parent), m_property(property)
{
    setEditable(false);
    connect(this, &QComboBox::currentIndexChanged, this, &TComComboBox::remember);
}

void TComComboBox::setComPort(TComPort *port)
{
    m_port = port;
    clear();
    m_portName.clear();
    m_value = -1;
    if (!port)
        return;
    if (m_property == cpPort) {
        QStringList ports;
        ListSerialPorts(ports, port->Port);
        addItems(ports);
        int index = -1;
        for (int i = 0; i < ports.size() && index < 0; ++i)
            if (ports[i].compare(port->Port, Qt::CaseInsensitive) == 0)
                index = i;
        setCurrentIndex(index);
        remember(index);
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
    if (m_property == cpPort)
        m_portName = index >= 0 ? itemText(index) : QString();
    else
        m_value = index;
}

void TComComboBox::ApplySettings()
{
    if (!m_port)
        return;
    TComPort &p = *m_port;
    switch (m_property) {
    case cpPort:
        p.Port = m_portName;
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

TComSetupFrm::TComSetupFrm(TComPort &port, QWidget *parent)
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
        combo->setMinimumContentsLength(12);
        combo->setComPort(&port);
        form->addRow(QLatin1String(kRows[i].caption), combo);
        m_combos[i] = combo;
    }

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

void TComSetupFrm::applySettings()
{
    m_port.beginUpdate();
    for (TComComboBox *c : m_combos)
        c->ApplySettings();
    m_port.endUpdate();
}

void RunPortSetupDialog(TComPort &Port)
{
    TComSetupFrm dialog(Port);
    if (dialog.exec() == QDialog::Accepted)
        dialog.applySettings();
}
