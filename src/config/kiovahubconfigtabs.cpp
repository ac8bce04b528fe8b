// The controls of the configuration form, one builder per tab; the handlers are connected and the
// values loaded elsewhere.
#include "config/kiovahubconfigmain.h"

#include "config/AlertActionDlg.h"
#include "config/RadioGroup.h"
#include "support/uCiaComport.h"

#include <QAbstractItemView>
#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

// The rates a technician picks from: only those a serial line here can be set to.
QStringList BitRates() {
    // Only rates that LineSpeedSupported accepts are offered, so a combo index does not stand for
    // a fixed rate; the save reads the rate from the combo's text.
    QStringList rates;
    for (int rate : {300, 1200, 2400, 4800, 9600, 14400, 19200})
        if (LineSpeedSupported(rate))
            rates << QString::number(rate);
    return rates;
}
// Built once, during static initialization, and shared by all three serial boxes.
const QStringList kBitRates = BitRates();
// This order is what a parity index means: SaveStuff stores the combo index, so Even is 0 and
// Space is 4.
const QStringList kParities = {"Even", "Mark", "None", "Odd", "Space"};

QComboBox* MakeList(const QStringList& Items, QWidget* Parent) {
    auto* c = new QComboBox(Parent);
    c->addItems(Items);
    // Starts with nothing chosen (index -1) and empty text until a value is loaded.
    c->setCurrentIndex(-1);
    return c;
}

QLabel* Caption(const QString& Text, QWidget* Parent) {
    return new QLabel(Text, Parent);
}

// The five controls of a serial line: the host's, the device's own, the coin dispenser's.
struct TSerialLineControls {
    // The widgets are owned by the group box they were created in; this struct only hands out
    // pointers to them.
    QLineEdit* Port;
    QComboBox* BitRate;
    QComboBox* Parity;
    TRadioGroup* DataBits;
    TRadioGroup* StopBits;
};

// Lays out one serial line in Box's grid: captions and fields in rows 0 to 2 of columns 0 and 1,
// with the data-bit and stop-bit groups stacked in column 2, each spanning two rows.
TSerialLineControls FillSerialBox(QGroupBox* Box) {
    auto* g = new QGridLayout(Box);
    TSerialLineControls c;
    c.Port = new QLineEdit(Box);
    // Three characters allow port numbers up to 999.
    c.Port->setMaxLength(3);
    c.BitRate = MakeList(kBitRates, Box);
    c.Parity = MakeList(kParities, Box);
    c.DataBits =
        new TRadioGroup(QStringLiteral("Data bits"), {QStringLiteral("7"), QStringLiteral("8")}, 2, Box);
    c.StopBits =
        new TRadioGroup(QStringLiteral("Stop Bits"), {QStringLiteral("1"), QStringLiteral("2")}, 2, Box);
    g->addWidget(Caption(QStringLiteral("Comm Port:"), Box), 0, 0);
    g->addWidget(c.Port, 0, 1);
    g->addWidget(Caption(QStringLiteral("Bit rate"), Box), 1, 0);
    g->addWidget(c.BitRate, 1, 1);
    g->addWidget(Caption(QStringLiteral("Parity"), Box), 2, 0);
    g->addWidget(c.Parity, 2, 1);
    g->addWidget(c.DataBits, 0, 2, 2, 1);
    g->addWidget(c.StopBits, 2, 2, 2, 1);
    return c;
}

// A row of a caption and the widget it names; the widget takes the room left.
void AddRow(QBoxLayout* Column, QWidget* Label, QWidget* Field) {
    auto* row = new QHBoxLayout;
    row->addWidget(Label);
    row->addWidget(Field, 1);
    Column->addLayout(row);
}

} // namespace

// Creates the tab widget with the Save button under it at the right; the tabs appear in the order
// of the calls below.
void TfrmKiovaConfig::BuildControls() {
    auto* top = new QVBoxLayout(this);
    PageControl1 = new QTabWidget(this);
    top->addWidget(PageControl1);
    Button4 = new QPushButton(QStringLiteral("Save"), this);
    auto* saveRow = new QHBoxLayout;
    saveRow->addStretch();
    saveRow->addWidget(Button4);
    top->addLayout(saveRow);

    BuildEncodersTab();
    BuildSnaporaTab();
    BuildCoinTab();
    BuildDatabaseTab();
    BuildAlertsTab();
}

// "Encoders": the device list on the left, the selected device's settings on the right.
void TfrmKiovaConfig::BuildEncodersTab() {
    // Created without a parent; addTab makes the tab widget its parent and owner.
    tsEncoders = new QWidget;
    PageControl1->addTab(tsEncoders, QStringLiteral("Encoders"));
    auto* enc = new QHBoxLayout(tsEncoders);

    auto* left = new QVBoxLayout;
    enc->addLayout(left);
    // The left column holds the device list; the right stacks the port, model, key and pad
    // controls, and a stretch at the end keeps them at the top.
    BuildDeviceList(left);

    auto* right = new QVBoxLayout;
    enc->addLayout(right);
    BuildDevicePortControls(right);
    BuildDeviceModelControls(right);
    BuildATMKeyPanel(right);
    BuildSigPadPanel(right);
    right->addStretch();
}

// Also holds the three check boxes under the list, which are saved in the Global section and not
// per device.
void TfrmKiovaConfig::BuildDeviceList(QBoxLayout* Column) {
    ListBox1 = new QListWidget(tsEncoders);
    // Only one row is current at a time, and CheckDevices makes the row it refuses current.
    ListBox1->setSelectionMode(QAbstractItemView::SingleSelection);
    // Editing in place by click, double-click or the edit key is how a device is renamed, as the
    // caption under the list says.
    ListBox1->setEditTriggers(QAbstractItemView::SelectedClicked | QAbstractItemView::DoubleClicked |
                              QAbstractItemView::EditKeyPressed);
    Column->addWidget(ListBox1);
    Column->addWidget(Caption(QStringLiteral("Click to rename."), tsEncoders));
    auto* addDel = new QHBoxLayout;
    Button1 = new QPushButton(QStringLiteral("Add"), tsEncoders);
    Button2 = new QPushButton(QStringLiteral("Delete"), tsEncoders);
    addDel->addWidget(Button1);
    addDel->addWidget(Button2);
    Column->addLayout(addDel);
    // Saved inverted as SendDupes.
    cbDupes = new QCheckBox(QStringLiteral("Disallow DUPLICATE response"), tsEncoders);
    cbSecureBarcodes =
        new QCheckBox(QStringLiteral("Use Secure Barcodes (requires Paylonix 1.2+)"), tsEncoders);
    cbNoPartialPay = new QCheckBox(
        QStringLiteral("Send SUCCESS (instead of PARTIALPAY) for voids where only change has paid"),
        tsEncoders);
    Column->addWidget(cbDupes);
    Column->addWidget(cbSecureBarcodes);
    Column->addWidget(cbNoPartialPay);
}

// The device type and how the engine reaches the device: the host's serial line or a TCP port, the
// card encoder's instance, the device's own serial line.
void TfrmKiovaConfig::BuildDevicePortControls(QBoxLayout* Column) {
    Label20 = Caption(QStringLiteral("Device type"), tsEncoders);
    cbDeviceTypeSorted = new QComboBox(tsEncoders);
    AddRow(Column, Label20, cbDeviceTypeSorted);

    // Index 0 is Serial port and index 1 is TCP port.
    rgPortType = new TRadioGroup(QStringLiteral("Source Data Port Type"),
                                 {QStringLiteral("Serial port"), QStringLiteral("TCP port")}, 2, tsEncoders);
    Column->addWidget(rgPortType);

    GroupBox1 = new QGroupBox(QStringLiteral("Serial port information"), tsEncoders);
    // The host's serial line; its five controls are kept in members.
    const TSerialLineControls host = FillSerialBox(GroupBox1);
    edtPort = host.Port;
    cbBitRate = host.BitRate;
    cbParity = host.Parity;
    rgData = host.DataBits;
    rgStop = host.StopBits;
    Column->addWidget(GroupBox1);

    auto* tcpRow = new QHBoxLayout;
    Label4 = Caption(QStringLiteral("TCP Port:"), tsEncoders);
    edtTCPPort = new QLineEdit(tsEncoders);
    // Six characters admit numbers above the TCP range of 1 to 65535.
    edtTCPPort->setMaxLength(6);
    tcpRow->addWidget(Label4);
    tcpRow->addWidget(edtTCPPort);
    tcpRow->addStretch();
    Column->addLayout(tcpRow);

    Label5 = Caption(QStringLiteral("Intellistripe 380 Instance"), tsEncoders);
    cbInstanceName = new QComboBox(tsEncoders);
    AddRow(Column, Label5, cbInstanceName);

    rgEncoderSerial = new QGroupBox(QStringLiteral("Serial port information"), tsEncoders);
    // A second serial box for the device's own line, kept in the Enc members apart from the
    // host's.
    const TSerialLineControls own = FillSerialBox(rgEncoderSerial);
    edtEncPort = own.Port;
    cbEncBitrate = own.BitRate;
    cbEncParity = own.Parity;
    rgEncDataBits = own.DataBits;
    rgEncStopBits = own.StopBits;
    Column->addWidget(rgEncoderSerial);
}

// The settings only some models show: the scanner's, the capture driver, the barcode, the receipt
// printer and the camera.
void TfrmKiovaConfig::BuildDeviceModelControls(QBoxLayout* Column) {
    // Calibrate, Clean Scanner and Do Test Scan have empty click handlers, so pressing them has no
    // effect.
    gbScanShell = new QGroupBox(QStringLiteral("ScanShell configuration"), tsEncoders);
    {
        auto* g = new QHBoxLayout(gbScanShell);
        // USA is index 0 and Canada is index 1.
        rgDefaultRegion = new TRadioGroup(QStringLiteral("Default Region"),
                                          {QStringLiteral("USA"), QStringLiteral("Canada")}, 1, gbScanShell);
        btnCalibrate = new QPushButton(QStringLiteral("Calibrate"), gbScanShell);
        btnCleanScanner = new QPushButton(QStringLiteral("Clean Scanner"), gbScanShell);
        Button3 = new QPushButton(QStringLiteral("Do Test Scan"), gbScanShell);
        auto* buttons = new QVBoxLayout;
        buttons->addWidget(btnCalibrate);
        buttons->addWidget(btnCleanScanner);
        buttons->addWidget(Button3);
        g->addWidget(rgDefaultRegion);
        g->addLayout(buttons);
    }
    Column->addWidget(gbScanShell);

    cbVFWlist = new QComboBox(tsEncoders);
    Column->addWidget(cbVFWlist);

    // A TLabeledEdit's caption is a separate widget, EditLabel, which each layout here places
    // itself next to the edit.
    leISTimeout = new TLabeledEdit(QStringLiteral("Timeout"), tsEncoders);
    auto* isRow = new QHBoxLayout;
    isRow->addWidget(leISTimeout->EditLabel);
    isRow->addWidget(leISTimeout);
    isRow->addStretch();
    Column->addLayout(isRow);

    cbBarcode = new QCheckBox(QStringLiteral("Return barcode on ENCODE commands"), tsEncoders);
    Column->addWidget(cbBarcode);
    // The print check box also serves as the caption of the printer list in the row.
    cbPrint = new QCheckBox(QStringLiteral("Print Barcode receipt for Paylonix on printer:"), tsEncoders);
    cbPrinter = new QComboBox(tsEncoders);
    AddRow(Column, cbPrint, cbPrinter);
    cbCapture =
        new QCheckBox(QStringLiteral("Capture Images when track 2 written on this device"), tsEncoders);
    Column->addWidget(cbCapture);
    lblCamName = Caption(QStringLiteral("Camera Name:"), tsEncoders);
    edtCamName = new QLineEdit(tsEncoders);
    AddRow(Column, lblCamName, edtCamName);
}

void TfrmKiovaConfig::BuildATMKeyPanel(QBoxLayout* Column) {
    // Zero margins keep the panel's grid in line with the column's other rows.
    pnlATMKey = new QWidget(tsEncoders);
    auto* g = new QGridLayout(pnlATMKey);
    g->setContentsMargins(0, 0, 0, 0);
    edtdevATMKey = new QLineEdit(pnlATMKey);
    // Capped at ATMKeyChars and echoed as a password, so the key is hidden on screen.
    edtdevATMKey->setMaxLength(ATMKeyChars);
    edtdevATMKey->setEchoMode(QLineEdit::Password);
    edtdevDevID = new QLineEdit(pnlATMKey);
    g->addWidget(Caption(QStringLiteral("ATM Key:"), pnlATMKey), 0, 0);
    g->addWidget(edtdevATMKey, 0, 1);
    g->addWidget(Caption(QStringLiteral("Use key from Device ID (database only)"), pnlATMKey), 1, 0);
    g->addWidget(edtdevDevID, 1, 1);
    // A Device ID of 0 means the key typed above is used; when that key is also empty,
    // CheckDevices warns for keyed models.
    g->addWidget(Caption(QStringLiteral("(Enter 0 to use above key)"), pnlATMKey), 2, 1);
    Column->addWidget(pnlATMKey);
}

// The signature pad's settings and where its trigger goes.
void TfrmKiovaConfig::BuildSigPadPanel(QBoxLayout* Column) {
    // The pad's options fill a seven-row grid, and the trigger destination group comes last.
    pnlSigPad = new QWidget(tsEncoders);
    auto* g = new QGridLayout(pnlSigPad);
    g->setContentsMargins(0, 0, 0, 0);
    cbSuccess = new QCheckBox(QStringLiteral("Return SUCCESS/FAILED on completion"), pnlSigPad);
    cbShowSig = new QCheckBox(QStringLiteral("Show Signature after capture"), pnlSigPad);
    cbHideClear = new QCheckBox(QStringLiteral("Hide the 'Clear' Button"), pnlSigPad);
    leLocation = new TLabeledEdit(QStringLiteral("Snapora Location"), pnlSigPad);
    leTimeout = new TLabeledEdit(QStringLiteral("Timeout (sec)"), pnlSigPad);
    cbTCPTrigger = new QCheckBox(QStringLiteral("Send TCP trigger after capture"), pnlSigPad);
    gbTCPTriggerDest = new QGroupBox(QStringLiteral("TCP Trigger Destination "), pnlSigPad);
    auto* t = new QGridLayout(gbTCPTriggerDest);
    leTriggerHost = new TLabeledEdit(QStringLiteral("IP/Hostname"), gbTCPTriggerDest);
    leTriggerPort = new TLabeledEdit(QStringLiteral("Port number"), gbTCPTriggerDest);
    t->addWidget(leTriggerHost->EditLabel, 0, 0);
    t->addWidget(leTriggerHost, 0, 1);
    t->addWidget(leTriggerPort->EditLabel, 1, 0);
    t->addWidget(leTriggerPort, 1, 1);
    // Check boxes span both columns; labeled edits put their caption in column 0 and their field
    // in column 1.
    g->addWidget(cbSuccess, 0, 0, 1, 2);
    g->addWidget(cbShowSig, 1, 0, 1, 2);
    g->addWidget(cbHideClear, 2, 0, 1, 2);
    g->addWidget(leLocation->EditLabel, 3, 0);
    g->addWidget(leLocation, 3, 1);
    g->addWidget(leTimeout->EditLabel, 4, 0);
    g->addWidget(leTimeout, 4, 1);
    g->addWidget(cbTCPTrigger, 5, 0, 1, 2);
    g->addWidget(gbTCPTriggerDest, 6, 0, 1, 2);
    Column->addWidget(pnlSigPad);
}

void TfrmKiovaConfig::BuildSnaporaTab() {
    tsSnapora = new QWidget;
    PageControl1->addTab(tsSnapora, QStringLiteral("Snapora"));
    auto* g = new QGridLayout(tsSnapora);
    edtSnaporaAddr = new TLabeledEdit(QStringLiteral("Snapora Address"), tsSnapora);
    edtSnaporaPort = new TLabeledEdit(QStringLiteral("Snapora Port"), tsSnapora);
    // Its change handler checks the folder and writes the result to Label11, the label placed
    // under it; SpeedButton1, the ... button, opens a folder browser for it.
    edtXqPath = new TLabeledEdit(QStringLiteral("Panomira Path"), tsSnapora);
    SpeedButton1 = new QToolButton(tsSnapora);
    SpeedButton1->setText(QStringLiteral("..."));
    Label11 = new QLabel(tsSnapora);
    cbLaunch = new QCheckBox(QStringLiteral("Launch Snapora Viewer when MAP command received"), tsSnapora);
    g->addWidget(edtSnaporaAddr->EditLabel, 0, 0);
    g->addWidget(edtSnaporaAddr, 0, 1);
    g->addWidget(edtSnaporaPort->EditLabel, 1, 0);
    g->addWidget(edtSnaporaPort, 1, 1);
    g->addWidget(edtXqPath->EditLabel, 2, 0);
    g->addWidget(edtXqPath, 2, 1);
    g->addWidget(SpeedButton1, 2, 2);
    g->addWidget(Label11, 3, 1);
    g->addWidget(cbLaunch, 4, 0, 1, 3);
    // Stretching the empty row 5 keeps the rows above it at the top.
    g->setRowStretch(5, 1);
}

// Coin options sit above, with the dispenser group below holding the port type, serial line,
// rounding, examples and device ID.
void TfrmKiovaConfig::BuildCoinTab() {
    tsCoin = new QWidget;
    PageControl1->addTab(tsCoin, QStringLiteral("Coin Dispenser"));
    auto* v = new QVBoxLayout(tsCoin);
    // Four choices, index 0 to 3, saved as the Coin Type.
    rgCoinOptions = new TRadioGroup(QStringLiteral("Coin Encoding Options (per device)"),
                                    {QStringLiteral("Change paid at ATM (Do not modify amount)"),
                                     QStringLiteral("Pay change manually (truncate)"),
                                     QStringLiteral("Use attached coin dispenser"),
                                     QStringLiteral("Change paid with Telequip at ATM")},
                                    1, tsCoin);
    v->addWidget(rgCoinOptions);
    gbCoinDispenser = new QGroupBox(QStringLiteral("Coin Dispenser Settings"), tsCoin);
    v->addWidget(gbCoinDispenser);
    v->addStretch();
    auto* g = new QGridLayout(gbCoinDispenser);
    // Index 1, the serial choice, is the only one for which the save writes the serial settings
    // below.
    rgCoinPortType = new TRadioGroup(QStringLiteral("Port Type"),
                                     {QStringLiteral("Telequip USB"), QStringLiteral("Telequip Serial")}, 1,
                                     gbCoinDispenser);
    gbCoinSerial = new QGroupBox(QStringLiteral("Serial port settings"), gbCoinDispenser);
    // The dispenser's serial line, with its own set of five controls.
    const TSerialLineControls coin = FillSerialBox(gbCoinSerial);
    edtcPort = coin.Port;
    cbcBitRate = coin.BitRate;
    cbcParity = coin.Parity;
    rgcData = coin.DataBits;
    rgcStop = coin.StopBits;
    // The button order is cast straight to TRoundMethod when the examples are worked out.
    rgRoundMethod = new TRadioGroup(QStringLiteral("Rounding Method"),
                                    {QStringLiteral("Always Round UP"), QStringLiteral("Normal rounding"),
                                     QStringLiteral("Always round DOWN")},
                                    1, gbCoinDispenser);
    // Penny to Quarter, index 0 to 3, stand for coins of 1, 5, 10 and 25 in the rounding examples.
    rgSmallCoin = new TRadioGroup(QStringLiteral("Smallest Coin"),
                                  {QStringLiteral("Penny"), QStringLiteral("Nickel"), QStringLiteral("Dime"),
                                   QStringLiteral("Quarter")},
                                  1, gbCoinDispenser);
    // Placeholder texts until RoundingExamples replaces them with its results.
    lblRoundExample1 = new QLabel(QStringLiteral(".01 -> 0.01"), gbCoinDispenser);
    lblRoundExample99 = new QLabel(QStringLiteral(".99 -> 0.99"), gbCoinDispenser);
    edtCoinDevID = new TLabeledEdit(QStringLiteral("Device ID"), gbCoinDispenser);
    auto* examples = new QVBoxLayout;
    examples->addWidget(Caption(QStringLiteral("Rounding Examples:"), gbCoinDispenser));
    examples->addWidget(lblRoundExample1);
    examples->addWidget(lblRoundExample99);
    auto* dev = new QHBoxLayout;
    dev->addWidget(edtCoinDevID->EditLabel);
    dev->addWidget(edtCoinDevID);
    g->addWidget(rgCoinPortType, 0, 0);
    // The serial box spans rows 0 and 1 of column 1, beside the port type.
    g->addWidget(gbCoinSerial, 0, 1, 2, 1);
    g->addWidget(rgRoundMethod, 2, 0);
    g->addWidget(rgSmallCoin, 2, 1);
    g->addLayout(examples, 3, 0);
    g->addLayout(dev, 3, 1);
}

void TfrmKiovaConfig::BuildDatabaseTab() {
    tsDatabase = new QWidget;
    PageControl1->addTab(tsDatabase, QStringLiteral("Database Settings"));
    auto* v = new QVBoxLayout(tsDatabase);
    // None is index 0 and the other choice is index 1, saved as DatabaseType.
    rgDatabaseType = new TRadioGroup(QStringLiteral("Database Type"),
                                     {QStringLiteral("None"), QStringLiteral("Paylonix")}, 1, tsDatabase);
    v->addWidget(rgDatabaseType);
    pnlLogin = new QWidget(tsDatabase);
    auto* h = new QHBoxLayout(pnlLogin);
    // The caption and field sit in pnlLogin, and the field takes the remaining width.
    edtMTHostName = new TLabeledEdit(QStringLiteral("Middle Tier IP Host Name (or IP):"), pnlLogin);
    h->addWidget(edtMTHostName->EditLabel);
    h->addWidget(edtMTHostName, 1);
    v->addWidget(pnlLogin);
    v->addStretch();
}

// "Alerts": the listener, the mail server and the list of alert handlers.
void TfrmKiovaConfig::BuildAlertsTab() {
    tsAlerts = new QWidget;
    PageControl1->addTab(tsAlerts, QStringLiteral("Alerts"));
    auto* v = new QVBoxLayout(tsAlerts);
    auto* listen = new QHBoxLayout;
    cbAlerts = new QCheckBox(QStringLiteral("Listen for Alerts"), tsAlerts);
    edtAlertPort = new TLabeledEdit(QStringLiteral("on Port #"), tsAlerts);
    listen->addWidget(cbAlerts);
    listen->addWidget(edtAlertPort->EditLabel);
    listen->addWidget(edtAlertPort);
    listen->addStretch();
    v->addLayout(listen);
    gbAlerts = new QGroupBox(QStringLiteral("Alert Settings"), tsAlerts);
    v->addWidget(gbAlerts);
    auto* g = new QGridLayout(gbAlerts);
    // Both buttons have gbAlerts as parent, so Qt makes them exclusive; GMail starts chosen, and
    // only its state is saved.
    rbGMail = new QRadioButton(QStringLiteral("Use GMail to send mail"), gbAlerts);
    rbOtherSMTP = new QRadioButton(QStringLiteral("Use other SMTP server"), gbAlerts);
    rbGMail->setChecked(true);
    edtSMTPServer = new TLabeledEdit(QStringLiteral("SMTP hostname or IP (for e-mail)"), gbAlerts);
    edtSMTPLogin = new TLabeledEdit(QStringLiteral("Login (optional)"), gbAlerts);
    edtSMTPPassword = new TLabeledEdit(QStringLiteral("Password (optional)"), gbAlerts);
    // The typed password is hidden; it is written with the SMTP settings on save.
    edtSMTPPassword->setEchoMode(QLineEdit::Password);
    g->addWidget(rbGMail, 0, 0, 1, 2);
    g->addWidget(rbOtherSMTP, 1, 0, 1, 2);
    g->addWidget(edtSMTPServer->EditLabel, 2, 0);
    g->addWidget(edtSMTPServer, 2, 1);
    g->addWidget(edtSMTPLogin->EditLabel, 3, 0);
    g->addWidget(edtSMTPLogin, 3, 1);
    g->addWidget(edtSMTPPassword->EditLabel, 4, 0);
    g->addWidget(edtSMTPPassword, 4, 1);
    g->addWidget(Caption(QStringLiteral("Alert Handlers"), gbAlerts), 5, 0, 1, 2);
    lvAlerts = new QTreeWidget(gbAlerts);
    // SetupAlertList prepares the list; on save each row's action is found through AlertOfRow.
    SetupAlertList(lvAlerts);
    g->addWidget(lvAlerts, 6, 0, 1, 2);
    auto* buttons = new QHBoxLayout;
    Button5 = new QPushButton(QStringLiteral("Add..."), gbAlerts);
    btnEditAlert = new QPushButton(QStringLiteral("Edit..."), gbAlerts);
    btnDeleteAlert = new QPushButton(QStringLiteral("Delete"), gbAlerts);
    // Edit and Delete start disabled, so Add is the only alert button usable at first.
    btnEditAlert->setEnabled(false);
    btnDeleteAlert->setEnabled(false);
    buttons->addWidget(Button5);
    buttons->addWidget(btnEditAlert);
    buttons->addWidget(btnDeleteAlert);
    buttons->addStretch();
    g->addLayout(buttons, 7, 0, 1, 2);
}
