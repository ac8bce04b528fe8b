/*
 * Builds and drives the hub configuration form. FormCreate fills the choice lists and reads the
 * settings store into one TDeviceData per device row and into the global controls. ListBox1Change
 * copies the selected row's record into the per-device controls, and each per-device handler
 * writes its control back through the record Editable() returns. Each record is owned by its
 * TDeviceItem row, and CurDev points at the selected one, so CurDev must be cleared before a row
 * is deleted. The Loading flag, held while a record is shown, keeps cbDeviceTypeClick and
 * rgPortTypeClick from writing into it.
 */
#include "config/kiovahubconfigmain.h"

#include "config/AlertActionDlg.h"
#include "config/CameraNames.h"
#include "config/DialogPrompts.h"
#include "config/RadioGroup.h"
#include "devices/DeviceModels.h"
#include "devices/IS380.h"
#include "devices/vfwutils.h"
#include "engine/alerts/AlertAction.h"
#include "engine/receipts/ReceiptPdf.h"
#include "engine/sitedb/DBFuncs.h"
#include "engine/sitedb/OdbcSource.h"
#include "imports/MCPAPI.h"
#include "support/IntText.h"
#include "support/Locations.h"
#include "support/SettingsKeys.h"
#include "support/TovySeed.h"
#include "support/uCiaComport.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QListWidget>
#include <QPrinterInfo>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTabWidget>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <stdexcept>

namespace K = SettingsKeys;

namespace {

// The most recently constructed form, returned by Instance; the destructor clears it only when it
// still points at that form.
TfrmKiovaConfig* theForm = nullptr;

// fromStdString reads the bytes as UTF-8.
QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

std::string DeviceSection(int n) {
    return K::Device::Section(n);
}
std::string PortSection(int n) {
    return K::Port::Section(n);
}
std::string MagSection(int n) {
    return K::Mag::Section(n);
}

// A Timeout field's text: a whole number is the device's Timeout; other text is kept for Save to
// refuse, never stored as some number.
void TimeoutEdited(TDeviceData& D, const std::string& Text) {
    // "45" sets Timeout to 45 and clears TimeoutText; "45s" is kept in TimeoutText, which
    // ListBox1Change then shows instead of Timeout.
    if (ParseInt32(Text, D.Timeout))
        D.TimeoutText.reset();
    else
        D.TimeoutText = Text;
}

// findText gives -1 for a value not in the list, so an unknown stored value leaves the box with no
// selection rather than the previous device's choice.
void SelectText(QComboBox* Box, const QString& Text) {
    Box->setCurrentIndex(Box->findText(Text, Qt::MatchExactly));
}

// An index outside the box's items, such as a stored 9, clears the selection instead of keeping
// the old one.
void SelectIndex(QComboBox* Box, int Index) {
    Box->setCurrentIndex(Index >= 0 && Index < Box->count() ? Index : -1);
}

// A sorted drop-down list, as the model and capture-driver lists are.
void AddSorted(QComboBox* Box, std::vector<std::string> Items) {
    // Sorted by the locale's collation, not by bytes; Items is taken by value, so the caller's
    // vector keeps its order.
    std::sort(Items.begin(), Items.end(), [](const std::string& a, const std::string& b) {
        return QString::localeAwareCompare(Q(a), Q(b)) < 0;
    });
    for (const std::string& s : Items)
        Box->addItem(Q(s));
    // Nothing is selected until a device's value picks an entry.
    Box->setCurrentIndex(-1);
}

} // namespace

// ---------------------------------------------------------------------------------------------------

std::string CutText(const std::string& Text, int MaxChars) {
    // Counts UTF-8 characters by skipping continuation bytes (10xxxxxx) and cuts just before the
    // first byte of character MaxChars+1, so a multi-byte character is never split. With a limit
    // of 2, "héllo" gives "hé" (3 bytes). A text within the limit is returned whole, and a limit
    // of 0 or less gives "".
    if (MaxChars <= 0)
        return "";
    int chars = 0;
    for (std::size_t i = 0; i < Text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(Text[i]);
        if ((c & 0xC0) != 0x80) { // a character starts here
            if (chars == MaxChars)
                return Text.substr(0, i);
            ++chars;
        }
    }
    return Text;
}

// The row takes ownership of the record. The editable flag allows renaming in place, and each edit
// reaches ListBox1Edited through itemChanged.
TDeviceItem::TDeviceItem(const QString& Caption, std::unique_ptr<TDeviceData> Data)
    : QListWidgetItem(Caption), data(std::move(Data)) {
    setFlags(flags() | Qt::ItemIsEditable);
}

// The label gets the edit's parent rather than the edit itself, so it is laid out on its own; the
// buddy link sends its mnemonic focus to the edit.
TLabeledEdit::TLabeledEdit(const QString& Caption, QWidget* Parent)
    : QLineEdit(Parent), EditLabel(new QLabel(Caption, Parent)) {
    EditLabel->setBuddy(this);
}

// hide() and show() also go through this virtual function, so the label follows them too.
void TLabeledEdit::setVisible(bool Visible) {
    QLineEdit::setVisible(Visible);
    if (EditLabel)
        EditLabel->setVisible(Visible);
}

// ---------------------------------------------------------------------------------------------------

TfrmKiovaConfig* TfrmKiovaConfig::Instance() {
    return theForm;
}

// BuildControls must come first because the two later steps use its widgets. The handlers are
// connected before FormCreate, so FormCreate's selection of the first row already runs
// ListBox1Change and fills the device controls.
TfrmKiovaConfig::TfrmKiovaConfig(QWidget* Parent) : QWidget(Parent), ProgramFolder(Locations::ProgramDir()) {
    theForm = this;
    setObjectName(QStringLiteral("frmKiovaConfig"));
    setWindowTitle(QStringLiteral("KiovaHub Configuration"));
    BuildControls();
    ConnectHandlers();
    FormCreate();
    // One window of fixed size, big enough for the largest set of device controls; centred when shown.
    PageControl1->setFixedSize(LargestTabs());
    // The window then takes its layout's size and cannot be resized by the user.
    layout()->setSizeConstraint(QLayout::SetFixedSize);
}

TfrmKiovaConfig::~TfrmKiovaConfig() {
    // The rows own the device records; nothing may point into them past this.
    CurDev = nullptr;
    // Only the form that set the pointer clears it, so a newer form keeps its own entry.
    if (theForm == this)
        theForm = nullptr;
}

// Measures PageControl1's size hint for the current state and for each listed set of per-device
// controls shown alone, hides every other control in perDevice for each measurement, then puts
// back each control's own hidden state.
QSize TfrmKiovaConfig::LargestTabs() {
    const std::vector<QWidget*> perDevice = {Label20,         cbDeviceTypeSorted,
                                             rgPortType,      GroupBox1,
                                             Label4,          edtTCPPort,
                                             Label5,          cbInstanceName,
                                             rgEncoderSerial, gbScanShell,
                                             cbVFWlist,       leISTimeout,
                                             cbBarcode,       cbPrint,
                                             cbPrinter,       cbCapture,
                                             lblCamName,      edtCamName,
                                             pnlATMKey,       pnlSigPad,
                                             gbTCPTriggerDest};
    const std::vector<std::vector<QWidget*>> combinations = {
        {Label20, cbDeviceTypeSorted, rgPortType, GroupBox1, rgEncoderSerial, pnlATMKey, cbCapture,
         lblCamName, edtCamName},
        {Label20, cbDeviceTypeSorted, rgPortType, GroupBox1, pnlSigPad, gbTCPTriggerDest},
        {Label20, cbDeviceTypeSorted, rgPortType, GroupBox1, Label5, cbInstanceName, leISTimeout, pnlATMKey,
         cbCapture, lblCamName, edtCamName},
        {Label20, cbDeviceTypeSorted, rgPortType, GroupBox1, Label5, cbInstanceName, cbBarcode, cbPrint,
         cbPrinter, pnlATMKey, cbCapture, lblCamName, edtCamName},
        {Label20, cbDeviceTypeSorted, rgPortType, GroupBox1, Label5, cbInstanceName, gbScanShell},
    };
    // Every nested layout caches its size until the event loop gets to it.
    auto measure = [this] {
        for (QLayout* l : findChildren<QLayout*>())
            l->invalidate();
        return PageControl1->sizeHint();
    };
    // isHidden is recorded rather than isVisible, because before the form is first shown isVisible
    // is false for every control.
    std::vector<bool> hidden;
    for (QWidget* w : perDevice)
        hidden.push_back(w->isHidden());
    QSize largest = measure();
    for (const auto& shown : combinations) {
        for (QWidget* w : perDevice)
            w->setVisible(std::find(shown.begin(), shown.end(), w) != shown.end());
        // Width and height grow separately: 500 by 300 and 450 by 360 give 500 by 360.
        largest = largest.expandedTo(measure());
    }
    for (std::size_t i = 0; i < perDevice.size(); ++i)
        perDevice[i]->setVisible(!hidden[i]);
    // Measured once more so that no layout keeps the cached sizes of the last set tried.
    measure();
    return largest;
}

// Connects each signal to its handler through a lambda. Boxes connected with activated fire only
// on a user choice, so ListBox1Change's programmatic selections in them run no handler. Text
// fields and boxes connected with currentIndexChanged or toggled also fire when ListBox1Change
// sets them.
void TfrmKiovaConfig::ConnectHandlers() {
    connect(ListBox1, &QListWidget::itemSelectionChanged, this, [this] { ListBox1Change(); });
    connect(ListBox1, &QListWidget::itemChanged, this,
            [this](QListWidgetItem* item) { ListBox1Edited(item); });
    connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
    connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(); });
    connect(cbDeviceTypeSorted, &QComboBox::activated, this, [this] { cbDeviceTypeClick(); });
    connect(rgPortType, &TRadioGroup::Click, this, [this] { rgPortTypeClick(); });

    connect(edtPort, &QLineEdit::textChanged, this, [this] { edtPortChange(); });
    connect(edtTCPPort, &QLineEdit::textChanged, this, [this] { edtTCPPortChange(); });
    connect(cbBitRate, &QComboBox::currentIndexChanged, this, [this] { cbBitRateChange(); });
    connect(cbParity, &QComboBox::currentIndexChanged, this, [this] { cbParityChange(); });
    connect(rgData, &TRadioGroup::Click, this, [this] { rgDataClick(); });
    connect(rgStop, &TRadioGroup::Click, this, [this] { rgStopClick(); });
    connect(cbInstanceName, &QComboBox::activated, this, [this] { cbInstanceNameClick(); });
    connect(edtEncPort, &QLineEdit::textChanged, this, [this] { edtEncPortChange(); });
    connect(cbEncBitrate, &QComboBox::currentIndexChanged, this, [this] { cbEncBitrateChange(); });
    connect(cbEncParity, &QComboBox::currentIndexChanged, this, [this] { cbEncParityChange(); });
    connect(rgEncDataBits, &TRadioGroup::Click, this, [this] { rgEncDataBitsClick(); });
    connect(rgEncStopBits, &TRadioGroup::Click, this, [this] { rgEncStopBitsClick(); });
    connect(edtCamName, &QLineEdit::textChanged, this, [this] { edtCamNameChange(); });
    connect(cbCapture, &QCheckBox::toggled, this, [this] { cbCaptureClick(); });
    connect(cbLaunch, &QCheckBox::toggled, this, [this] { cbLaunchClick(); });
    connect(cbBarcode, &QCheckBox::toggled, this, [this] { cbBarcodeClick(); });
    connect(edtdevATMKey, &QLineEdit::textChanged, this, [this] { edtdevATMKeyChange(); });
    connect(edtdevDevID, &QLineEdit::textChanged, this, [this] { edtdevDevIDChange(); });
    connect(cbPrint, &QCheckBox::toggled, this, [this] { cbPrintClick(); });
    connect(cbPrinter, &QComboBox::activated, this, [this] { cbPrinterClick(); });
    connect(rgDefaultRegion, &TRadioGroup::Click, this, [this] { rgDefaultRegionClick(); });
    connect(cbSuccess, &QCheckBox::toggled, this, [this] { cbSuccessClick(); });
    connect(cbShowSig, &QCheckBox::toggled, this, [this] { cbShowSigClick(); });
    connect(cbHideClear, &QCheckBox::toggled, this, [this] { cbHideClearClick(); });
    connect(cbTCPTrigger, &QCheckBox::toggled, this, [this] { cbTCPTriggerClick(); });
    connect(leLocation, &QLineEdit::textChanged, this, [this] { leLocationChange(); });
    connect(leTimeout, &QLineEdit::textChanged, this, [this] { leTimeoutChange(); });
    connect(leISTimeout, &QLineEdit::textChanged, this, [this] { leISTimeoutChange(); });
    connect(leTriggerHost, &QLineEdit::textChanged, this, [this] { leTriggerHostChange(); });
    connect(leTriggerPort, &QLineEdit::textChanged, this, [this] { leTriggerPortChange(); });
    connect(cbVFWlist, &QComboBox::activated, this, [this] { cbVFWlistSelect(); });

    connect(rgCoinOptions, &TRadioGroup::Click, this, [this] { rgCoinOptionsClick(); });
    connect(rgCoinPortType, &TRadioGroup::Click, this, [this] { rgCoinPortTypeClick(); });
    connect(rgDatabaseType, &TRadioGroup::Click, this, [this] { rgDatabaseTypeClick(); });
    connect(cbAlerts, &QCheckBox::toggled, this, [this] { cbAlertsClick(); });
    // Both radio buttons run the same handler, which reads only rbOtherSMTP, so either toggle
    // updates the SMTP fields.
    connect(rbGMail, &QRadioButton::toggled, this, [this] { rbOtherSMTPClick(); });
    connect(rbOtherSMTP, &QRadioButton::toggled, this, [this] { rbOtherSMTPClick(); });
    connect(rgRoundMethod, &TRadioGroup::Click, this, [this] { rgRoundMethodClick(); });
    connect(rgSmallCoin, &TRadioGroup::Click, this, [this] { rgSmallCoinClick(); });

    connect(lvAlerts, &QTreeWidget::itemSelectionChanged, this, [this] { lvAlertsSelectItem(); });
    connect(Button5, &QPushButton::clicked, this, [this] { Button5Click(); });
    connect(btnEditAlert, &QPushButton::clicked, this, [this] { btnEditAlertClick(); });
    connect(btnDeleteAlert, &QPushButton::clicked, this, [this] { btnDeleteAlertClick(); });

    connect(edtXqPath, &QLineEdit::textChanged, this, [this] { edtXqPathChange(); });
    connect(SpeedButton1, &QToolButton::clicked, this, [this] { SpeedButton1Click(); });
    connect(btnCalibrate, &QPushButton::clicked, this, [this] { btnCalibrateClick(); });
    connect(btnCleanScanner, &QPushButton::clicked, this, [this] { btnCleanScannerClick(); });
    connect(Button3, &QPushButton::clicked, this, [this] { Button3Click(); });

    connect(Button4, &QPushButton::clicked, this, [this] { Button4Click(); });
}

// On the first Show only, the form is sized and centred; the centred flag stops later shows from
// recentring it. Each activation runs FormActivate, and its exceptions are shown in a box so none
// escapes the event handler. The base event handler always runs afterwards.
bool TfrmKiovaConfig::event(QEvent* E) {
    if (E->type() == QEvent::Show && !centred) {
        centred = true;
        adjustSize();
        if (QScreen* screen = this->screen())
            move(screen->availableGeometry().center() - rect().center());
    }
    if (E->type() == QEvent::WindowActivate) {
        try {
            FormActivate();
        } catch (const std::exception& e) {
            ShowErrorBox(this, QString::fromStdString(e.what()));
        }
    }
    return QWidget::event(E);
}

// ---------------------------------------------------------------------------------------------------
// Loading

void TfrmKiovaConfig::FormCreate() {
    for (QWidget* w : std::initializer_list<QWidget*>{
             cbDeviceTypeSorted, cbBarcode, pnlATMKey, cbCapture, edtCamName, lblCamName, Label5,
             cbInstanceName, gbScanShell, rgEncoderSerial, pnlSigPad, cbPrint, cbPrinter, Label20})
        w->hide();
    // Reset before devices and alerts are read, because only the first of them to find it at 0
    // sets it.
    KiovaAppPort = 0;
    // Before any device is selected none of the per-device controls has anything to show.
    for (QWidget* w :
         std::initializer_list<QWidget*>{rgPortType, GroupBox1, Label4, edtTCPPort, cbVFWlist, leISTimeout})
        w->hide();

    // The first exception stops the remaining loading and is shown in a box; the visibility update
    // after this block still runs.
    try {
        // The capture drivers, the models offered, the card-encoder instances and the printers.
        std::vector<std::string> drivers = GetCaptureDriverList();
        AddSorted(cbVFWlist, drivers);

        // Each model by its name, its number beside it; the number is the item's data.
        std::vector<const TDeviceModel*> models;
        // Only offered models are listed. Each item's data holds the model number, so findData and
        // currentData find a model whatever its sorted position.
        for (const TDeviceModel* row : DeviceModels())
            if (row->Offered)
                models.push_back(row);
        std::sort(models.begin(), models.end(), [](const TDeviceModel* a, const TDeviceModel* b) {
            return QString::localeAwareCompare(Q(DeviceModelCaption(*a)), Q(DeviceModelCaption(*b))) < 0;
        });
        for (const TDeviceModel* row : models)
            cbDeviceTypeSorted->addItem(Q(DeviceModelCaption(*row)), static_cast<int>(row->Model));
        cbDeviceTypeSorted->setCurrentIndex(-1);
        PageControl1->setCurrentWidget(tsEncoders);
        // No scanner wrapper exists until the first scanner button press makes one.
        devScanShell.reset();
        CurDev = nullptr;

        // The API is loaded before it is checked. When it is not loaded, cbInstanceName stays
        // empty and any stored instance name shows no selection.
        LoadMcpApi();
        for (const QString& printer : PrintersWithPdf(QPrinterInfo::availablePrinterNames()))
            cbPrinter->addItem(printer);
        cbPrinter->setCurrentIndex(-1);
        if (McpApiLoaded()) {
            std::vector<std::string> instances;
            {
                // The encoder lives in its own block, so it is destroyed as soon as the instances
                // are listed.
                TIS380 encoder;
                encoder.ListDevices(instances);
            }
            for (const std::string& name : instances)
                cbInstanceName->addItem(Q(name));
            cbInstanceName->setCurrentIndex(-1);
        }

        // The store, seeded once.
        Ini = std::make_unique<TSettingsStore>();
        CopyToRegistry("kiovahub.INI", "kiovahub", *Ini, false);

        // Devices 1 to NumDevices are read in order, each appended as a row; a count of 0 or less
        // reads none.
        NumDevices = Ini->ReadInteger(K::Global::Section, K::Global::Devices, 0);
        // The box is the opposite of SendDupes: with the default SendDupes of true, it starts
        // unticked.
        cbDupes->setChecked(!Ini->ReadBool(K::Global::Section, K::Global::SendDupes, true));
        cbSecureBarcodes->setChecked(Ini->ReadBool(K::Global::Section, K::Global::SecureBarcodes, false));
        cbNoPartialPay->setChecked(Ini->ReadBool(K::Global::Section, K::Global::NoPartialPay, false));

        for (int n = 1; n <= NumDevices; ++n)
            LoadDevice(n);

        // Runs ListBox1Change through the already connected signal, which makes the first device
        // current.
        if (NumDevices > 0 && ListBox1->count() > 0)
            ListBox1->setCurrentRow(0);

        // The other tabs.
        LoadCamServerFields(*Ini, edtSnaporaAddr, edtSnaporaPort);
        edtXqPath->setText(Q(Ini->ReadString(K::Global::Section, K::Global::SnaporaPath,
                                             Locations::UnderRoot("/opt/snapora"))));

        const char* coin = K::Coin::Section;
        rgCoinOptions->SetItemIndex(Ini->ReadInteger(coin, K::Coin::Type, 0));
        rgCoinPortType->SetItemIndex(Ini->ReadInteger(coin, K::Coin::PortType, 0));
        edtcPort->setText(Q(Ini->ReadString(coin, K::Coin::Port, "1")));
        SelectText(cbcBitRate, Q(Ini->ReadString(coin, K::Coin::Baud, "9600")));
        // Data bits 7 or 8 become index 0 or 1, and stop bits 1 or 2 become index 0 or 1; the
        // device controls use the same offsets.
        rgcData->SetItemIndex(Ini->ReadInteger(coin, K::Coin::Data, 7) - 7);
        rgcStop->SetItemIndex(Ini->ReadInteger(coin, K::Coin::Stop, 1) - 1);
        SelectIndex(cbcParity, Ini->ReadInteger(coin, K::Coin::Parity, 0));
        rgRoundMethod->SetItemIndex(Ini->ReadInteger(coin, K::Coin::RoundMethod, 0));
        rgSmallCoin->SetItemIndex(Ini->ReadInteger(coin, K::Coin::SmallCoinIndex, 0));
        edtCoinDevID->setText(Q(Ini->ReadString(coin, K::Coin::CoinDevID, "0")));

        // Any stored database type above 1 shows as index 1.
        rgDatabaseType->SetItemIndex(
            std::min(Ini->ReadInteger(K::Global::Section, K::Global::DatabaseType, 0), 1));

        // An empty middle-tier host is taken from the ODBC source and written at once.
        FillHostFromOdbc(*Ini);
        edtMTHostName->setText(Q(Ini->ReadString(K::Global::Section, K::Global::MTHostName, "")));

        // A database failure only warns and lets the rest load; Devices and Groups may then be
        // empty or partly filled.
        try {
            LoadDevices();
        } catch (const std::exception&) {
            DialogPrompts().Show(
                this, windowTitle(),
                QStringLiteral("There is a problem with Paylonix database settings. Unable to load "
                               "devices and descritpions."),
                TPromptIcon::Warning);
        }

        cbAlerts->setChecked(Ini->ReadBool(K::Alerts::Section, K::Alerts::Enable, false));
        edtAlertPort->setText(Q(Ini->ReadString(K::Alerts::Section, K::Alerts::Port, "3444")));
        // The alert port is used only when no TCP device served by KiovaApp has already set
        // KiovaAppPort.
        if (cbAlerts->isChecked() && KiovaAppPort == 0)
            KiovaAppPort = Ini->ReadInteger(K::Alerts::Section, K::Alerts::Port, 0);

        edtSMTPServer->setText(Q(Ini->ReadString(K::Smtp::Section, K::Smtp::Server, "")));
        edtSMTPLogin->setText(Q(Ini->ReadString(K::Smtp::Section, K::Smtp::Login, "")));
        edtSMTPPassword->setText(Q(Ini->ReadString(K::Smtp::Section, K::Smtp::Password, "")));
        // Only the other-server case is set here; otherwise the SMTP choice stays as the controls
        // start.
        if (!Ini->ReadBool(K::Smtp::Section, K::Smtp::UseGMail, true))
            rbOtherSMTP->setChecked(true);

        const int count = Ini->ReadInteger(K::Alerts::Section, K::Alerts::Count, 0);
        // Alerts are read at indices 0 to count-1, and each row takes ownership of its action.
        for (int i = 0; i < count; ++i) {
            auto action = std::make_unique<TAlertAction>();
            action->LoadFromReg(*Ini, i);
            AddAlertRow(lvAlerts, std::move(action));
        }
    } catch (const std::exception& e) {
        ShowErrorBox(this, QString::fromStdString(e.what()));
    }
    // Runs even after a failed load, so the global controls match whatever values did load.
    ApplyGlobalVisibility();
}

// Reads device n's settings, spread over its device, port and card-reader sections, into a new
// record and appends it as a row. Text fields are cut to their character limits with CutText; a
// missing name gives "Device3" for n = 3.
void TfrmKiovaConfig::LoadDevice(int n) {
    TSettingsStore& s = *Ini;
    const std::string dev = DeviceSection(n), port = PortSection(n), mag = MagSection(n);
    auto d = std::make_unique<TDeviceData>();
    d->Model = static_cast<TZEVModel>(s.ReadInteger(dev, K::Device::Model, 1));
    d->NiceName = s.ReadString(dev, K::Device::NiceName, "Device" + std::to_string(n));
    d->PortType = CutText(s.ReadString(port, K::Port::Type, "comm"), PortTypeChars);
    d->Port = s.ReadInteger(port, K::Port::Port, 0);
    d->BaudRate = s.ReadInteger(port, K::Port::Baud, 9600);
    d->Timeout = s.ReadInteger(dev, K::Device::Timeout, 60);
    d->ByteSize = s.ReadInteger(port, K::Port::Data, 7);
    d->iStopBits = s.ReadInteger(port, K::Port::Stop, 1);
    d->tpParity = ParityFromSetting(s.ReadInteger(port, K::Port::Parity, 0));
    d->InstanceName = CutText(s.ReadString(mag, K::Mag::Instance, ""), InstanceNameChars);
    d->PrinterName = CutText(s.ReadString(dev, K::Device::PrinterName, ""), PrinterNameChars);
    d->CamName = CutText(s.ReadString(dev, K::Device::CamName, ""), CamNameChars);
    d->Location = CutText(s.ReadString(dev, K::Device::Location, ""), LocationChars);
    d->DoCapture = s.ReadBool(dev, K::Device::DoCapture, false);
    d->DoLaunch = s.ReadBool(dev, K::Device::DoLaunch, false);
    d->EncPort = s.ReadInteger(port, K::Port::EncPort, 0);
    d->EncBaudRate = s.ReadInteger(port, K::Port::EncBaud, 9600);
    d->EncByteSize = s.ReadInteger(port, K::Port::EncData, 7);
    d->EncStopBits = s.ReadInteger(port, K::Port::EncStop, 1);
    d->DefaultRegion = s.ReadInteger(dev, K::Device::DefaultRegion, 0);
    d->EncParity = ParityFromSetting(s.ReadInteger(port, K::Port::EncParity, 0));
    d->Barcode = s.ReadBool(dev, K::Device::Barcode, false);
    d->ReturnResult = s.ReadBool(dev, K::Device::ReturnResult, false);
    d->ShowSig = s.ReadBool(dev, K::Device::ShowSig, false);
    d->ATMKey = CutText(s.ReadString(dev, K::Device::ATMKey, ""), ATMKeyChars);
    d->KeyDevID = s.ReadInteger(dev, K::Device::KeyDevID, 0);
    d->UseTCPTrigger = s.ReadBool(dev, K::Device::UseTCPTrigger, false);
    d->TriggerHost = s.ReadString(dev, K::Device::TriggerHost, "");
    d->TriggerPort = s.ReadInteger(dev, K::Device::TriggerPort, 0);
    d->PrintFlag = s.ReadBool(dev, K::Device::PrintFlag, false);
    d->HideClear = s.ReadBool(dev, K::Device::HideClear, false);

    // The first TCP device that KiovaApp serves takes "TERMINATE!".
    if (KiovaAppPort == 0 && d->PortType == "tcp" &&
        ServedByDesktop(static_cast<int>(d->Model), d->PrintFlag))
        KiovaAppPort = d->Port;

    // The caption is taken before the record is moved into the row.
    const QString caption = Q(d->NiceName);
    ListBox1->addItem(new TDeviceItem(caption, std::move(d)));
}

// When the SiteDb file does not exist, LoadDevices returns without opening a connection.
bool TfrmKiovaConfig::UsesEmbeddedDatabase() const {
    // Without a host name the site database is the embedded one; a tool that only lists must not
    // create it.
    return edtMTHostName->text().isEmpty() && QFileInfo(Q(Locations::SiteDb())).isFile();
}

// With no host and no embedded database, it returns early and leaves Devices and Groups untouched.
// Otherwise it clears both, opens the connection TCDDB names, and throws std::runtime_error with
// the driver's text on any failure. A device row reads like "12: Lobby", and empty groups are
// dropped.
void TfrmKiovaConfig::LoadDevices() {
    const std::string host = SettingText(edtMTHostName->text());
    if (host.empty() && !UsesEmbeddedDatabase())
        return;
    Devices.clear();
    Groups.clear();
    TCDDB db(host);
    // The false argument only looks up the connection, so open() below reports the failure.
    QSqlDatabase sql = QSqlDatabase::database(db.ConnectionName(), false);
    if (!sql.isValid())
        throw std::runtime_error("the database driver is not available");
    if (!sql.open())
        throw std::runtime_error(SettingText(sql.lastError().text()));
    {
        // Each query lives in its own block and is destroyed before close().
        QSqlQuery q(sql);
        if (!q.exec(QStringLiteral("select dev_id, description from devices order by 1")))
            throw std::runtime_error(SettingText(q.lastError().text()));
        while (q.next())
            Devices.push_back(SettingText(q.value(0).toString()) + ": " + SettingText(q.value(1).toString()));
    }
    {
        QSqlQuery q(sql);
        if (!q.exec(QStringLiteral("select distinct dev_group from devices order by dev_group")))
            throw std::runtime_error(SettingText(q.lastError().text()));
        while (q.next()) {
            const std::string group = SettingText(q.value(0).toString());
            if (!group.empty())
                Groups.push_back(group);
        }
    }
    sql.close();
}

// ---------------------------------------------------------------------------------------------------
// The device list

TDeviceItem* TfrmKiovaConfig::DeviceItem(int Row) const {
    // Returns null for a row number out of range or a row that is not a TDeviceItem.
    return dynamic_cast<TDeviceItem*>(ListBox1->item(Row));
}

// Hides every control some model may show; cbDeviceTypeClick then shows only those the selected
// model needs.
void TfrmKiovaConfig::HideModelControls() {
    for (QWidget* w : std::initializer_list<QWidget*>{
             cbBarcode, pnlATMKey, cbCapture, edtCamName, lblCamName, Label5, cbInstanceName, leISTimeout,
             gbScanShell, rgEncoderSerial, pnlSigPad, cbPrint, cbPrinter, cbVFWlist})
        w->hide();
}

void TfrmKiovaConfig::ListBox1Change() {
    Loading = true;
    // The guard clears Loading on every exit, including the early return and exceptions, so no
    // handler stays locked out.
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{Loading};

    const QList<QListWidgetItem*> selected = ListBox1->selectedItems();
    auto* item = selected.isEmpty() ? nullptr : dynamic_cast<TDeviceItem*>(selected.front());
    // With no row selected, CurDev is null, so the handlers write nothing while the controls are
    // hidden.
    if (!item) {
        CurDev = nullptr;
        for (QWidget* w : std::initializer_list<QWidget*>{rgPortType, GroupBox1, Label4, edtTCPPort, Label5,
                                                          Label20, cbInstanceName})
            w->hide();
        cbDeviceTypeSorted->setCurrentIndex(-1);
        HideModelControls();
        cbDeviceTypeSorted->hide();
        return;
    }

    CurDev = item->Data();
    TDeviceData& d = *CurDev;
    Label20->show();
    cbDeviceTypeSorted->show();
    rgPortType->show();
    Label5->show();
    cbInstanceName->show();
    // The TCP and serial port fields share the single Port value; rgPortType decides which field
    // shows.
    edtTCPPort->setText(QString::number(d.Port));
    edtPort->setText(QString::number(d.Port));
    // Any port type other than "comm" shows as TCP.
    rgPortType->SetItemIndex(d.PortType == "comm" ? 0 : 1);
    // Called directly, with Loading set, so the port controls follow the loaded type without
    // writing into the record.
    rgPortTypeClick();
    SelectText(cbBitRate, QString::number(d.BaudRate));
    SelectIndex(cbParity, ParitySetting(d.tpParity));
    rgData->SetItemIndex(d.ByteSize - 7);
    rgStop->SetItemIndex(d.iStopBits - 1);
    SelectText(cbInstanceName, Q(d.InstanceName));
    // A model not offered gives -1, and cbDeviceTypeClick then hides all model controls.
    cbDeviceTypeSorted->setCurrentIndex(cbDeviceTypeSorted->findData(static_cast<int>(d.Model)));
    cbDeviceTypeClick();
    edtEncPort->setText(QString::number(d.EncPort));
    SelectText(cbEncBitrate, QString::number(d.EncBaudRate));
    SelectIndex(cbEncParity, ParitySetting(d.EncParity));
    rgEncDataBits->SetItemIndex(d.EncByteSize - 7);
    rgEncStopBits->SetItemIndex(d.EncStopBits - 1);
    cbCapture->setChecked(d.DoCapture);
    cbLaunch->setChecked(d.DoLaunch);
    cbPrint->setChecked(d.PrintFlag);
    SelectText(cbPrinter, Q(d.PrinterName));
    edtCamName->setText(Q(d.CamName));
    leLocation->setText(Q(d.Location));
    rgDefaultRegion->SetItemIndex(d.DefaultRegion);
    cbBarcode->setChecked(d.Barcode);
    cbSuccess->setChecked(d.ReturnResult);
    cbShowSig->setChecked(d.ShowSig);
    edtdevATMKey->setText(Q(d.ATMKey));
    edtdevDevID->setText(QString::number(d.KeyDevID));
    // Pending text that is not a number is shown as typed rather than as the last valid number.
    const QString timeout = d.TimeoutText ? Q(*d.TimeoutText) : QString::number(d.Timeout);
    leTimeout->setText(timeout);
    leISTimeout->setText(timeout);
    cbHideClear->setChecked(d.HideClear);
    cbTCPTrigger->setChecked(d.UseTCPTrigger);
    // Called directly because setChecked emits toggled only on a change, and the trigger group
    // must follow this device even when the box state stays the same.
    cbTCPTriggerClick();
    leTriggerHost->setText(Q(d.TriggerHost));
    leTriggerPort->setText(QString::number(d.TriggerPort));
    // cbVFWlist and cbInstanceName both show and write InstanceName.
    SelectText(cbVFWlist, Q(d.InstanceName));
}

// itemChanged fires for any change to a row, and each time the name is copied from the row's
// current text.
void TfrmKiovaConfig::ListBox1Edited(QListWidgetItem* Item) {
    auto* item = dynamic_cast<TDeviceItem*>(Item);
    if (item && item->Data())
        item->Data()->NiceName = SettingText(item->text());
}

// Writes the model only on a user choice with a device selected. Each control appears in only one
// panel of ModelPanels, so the panel loop never undoes another panel's setting.
void TfrmKiovaConfig::cbDeviceTypeClick() {
    const TDeviceModel* row = nullptr;
    if (cbDeviceTypeSorted->currentIndex() >= 0)
        row = FindDeviceModel(cbDeviceTypeSorted->currentData().toInt());
    if (!row) {
        HideModelControls();
        return;
    }
    if (!Loading && CurDev)
        CurDev->Model = row->Model;
    const bool keyed = row->Keyed;
    cbBarcode->setVisible(row->Barcode);
    pnlATMKey->setVisible(keyed);
    cbCapture->setVisible(keyed);
    edtCamName->setVisible(keyed);
    lblCamName->setVisible(keyed);
    rgEncoderSerial->setVisible(row->SerialLine);
    for (const auto& [panel, controls] : ModelPanels()) {
        const bool listed = std::find(row->Panels.begin(), row->Panels.end(), panel) != row->Panels.end();
        for (QWidget* w : controls)
            w->setVisible(listed);
    }
}

std::vector<std::pair<TConfigPanel, std::vector<QWidget*>>> TfrmKiovaConfig::ModelPanels() const {
    return {
        {TConfigPanel::EncoderInstance, {Label5, cbInstanceName, leISTimeout}},
        {TConfigPanel::ScanShell, {gbScanShell}},
        {TConfigPanel::SigPad, {pnlSigPad}},
        {TConfigPanel::ReceiptPrinter, {cbPrint, cbPrinter}},
        {TConfigPanel::CaptureDriver, {cbVFWlist}},
    };
}

// Only index 0 or 1 changes the record's port type; any other index leaves it as it is.
void TfrmKiovaConfig::rgPortTypeClick() {
    const int index = rgPortType->ItemIndex();
    GroupBox1->setVisible(index == 0);
    Label4->setVisible(index != 0);
    edtTCPPort->setVisible(index != 0);
    if (!Loading && CurDev) {
        if (index == 0)
            CurDev->PortType = "comm";
        else if (index == 1)
            CurDev->PortType = "tcp";
    }
}

// The default name counts rows, so with 2 rows the new device is "Device3". Making it current runs
// ListBox1Change on it, and editItem then opens the in-place name editor.
void TfrmKiovaConfig::Button1Click() {
    const int n = ListBox1->count() + 1;
    auto d = std::make_unique<TDeviceData>();
    d->NiceName = "Device" + std::to_string(n);
    d->PortType = "tcp";
    // Kept because d is empty after the move.
    TDeviceData* record = d.get();
    const QString caption = Q(d->NiceName);
    auto* item = new TDeviceItem(caption, std::move(d));
    ListBox1->addItem(item);
    ListBox1->setCurrentItem(item);
    ListBox1->editItem(item);
    // Set again after the selection has run its handlers on this record, so the new device ends up
    // as TCP.
    record->PortType = "tcp";
}

// Deleting row 2 of 4 selects the new row 2, and deleting the last of 3 selects row 1;
// ListBox1Change then runs once for the final selection.
void TfrmKiovaConfig::Button2Click() {
    const QList<QListWidgetItem*> selected = ListBox1->selectedItems();
    if (selected.isEmpty())
        return;
    const int row = ListBox1->row(selected.front());
    CurDev = nullptr;
    {
        // The selection wanders while the row goes; the row now at the same place (or the last one)
        // is selected below, once.
        QSignalBlocker block(ListBox1);
        // takeItem only removes the row from the list, so the delete is what frees the row and its
        // record.
        delete ListBox1->takeItem(row);
        ListBox1->clearSelection();
        if (ListBox1->count() > 0)
            ListBox1->setCurrentRow(std::min(row, ListBox1->count() - 1));
    }
    ListBox1Change();
}

// ---------------------------------------------------------------------------------------------------
// Per-device control handlers

void TfrmKiovaConfig::edtPortChange() {
    // Both port fields write the same Port.
    if (TDeviceData* d = Editable())
        ParseInt32(SettingText(edtPort->text()), d->Port);
}
void TfrmKiovaConfig::edtTCPPortChange() {
    if (TDeviceData* d = Editable())
        ParseInt32(SettingText(edtTCPPort->text()), d->Port);
}
void TfrmKiovaConfig::cbBitRateChange() {
    if (TDeviceData* d = Editable())
        ParseInt32(SettingText(cbBitRate->currentText()), d->BaudRate);
}
void TfrmKiovaConfig::cbParityChange() {
    if (TDeviceData* d = Editable())
        d->tpParity = ParityFromSetting(cbParity->currentIndex(), d->tpParity);
}
void TfrmKiovaConfig::rgDataClick() {
    // The inverse of ListBox1Change: index 1 stores 8 data bits.
    if (TDeviceData* d = Editable())
        d->ByteSize = rgData->ItemIndex() + 7;
}
void TfrmKiovaConfig::rgStopClick() {
    if (TDeviceData* d = Editable())
        d->iStopBits = rgStop->ItemIndex() + 1;
}
void TfrmKiovaConfig::cbInstanceNameClick() {
    if (TDeviceData* d = Editable())
        d->InstanceName = CutText(SettingText(cbInstanceName->currentText()), InstanceNameChars);
}
void TfrmKiovaConfig::edtEncPortChange() {
    if (TDeviceData* d = Editable())
        ParseInt32(SettingText(edtEncPort->text()), d->EncPort);
}
void TfrmKiovaConfig::cbEncBitrateChange() {
    if (TDeviceData* d = Editable())
        ParseInt32(SettingText(cbEncBitrate->currentText()), d->EncBaudRate);
}
void TfrmKiovaConfig::cbEncParityChange() {
    if (TDeviceData* d = Editable())
        d->EncParity = ParityFromSetting(cbEncParity->currentIndex(), d->EncParity);
}
void TfrmKiovaConfig::rgEncDataBitsClick() {
    if (TDeviceData* d = Editable())
        d->EncByteSize = rgEncDataBits->ItemIndex() + 7;
}
void TfrmKiovaConfig::rgEncStopBitsClick() {
    if (TDeviceData* d = Editable())
        d->EncStopBits = rgEncStopBits->ItemIndex() + 1;
}
void TfrmKiovaConfig::edtCamNameChange() {
    if (TDeviceData* d = Editable())
        d->CamName = CutText(SettingText(edtCamName->text()), CamNameChars);
}
void TfrmKiovaConfig::cbCaptureClick() {
    if (TDeviceData* d = Editable())
        d->DoCapture = cbCapture->isChecked();
}
void TfrmKiovaConfig::cbLaunchClick() {
    if (TDeviceData* d = Editable())
        d->DoLaunch = cbLaunch->isChecked();
}
void TfrmKiovaConfig::cbBarcodeClick() {
    if (TDeviceData* d = Editable())
        d->Barcode = cbBarcode->isChecked();
}
void TfrmKiovaConfig::edtdevATMKeyChange() {
    if (TDeviceData* d = Editable())
        d->ATMKey = CutText(SettingText(edtdevATMKey->text()), ATMKeyChars);
}
void TfrmKiovaConfig::edtdevDevIDChange() {
    if (TDeviceData* d = Editable())
        ParseInt32(SettingText(edtdevDevID->text()), d->KeyDevID);
}
void TfrmKiovaConfig::cbPrintClick() {
    if (TDeviceData* d = Editable())
        d->PrintFlag = cbPrint->isChecked();
}
void TfrmKiovaConfig::cbPrinterClick() {
    if (TDeviceData* d = Editable())
        d->PrinterName = CutText(SettingText(cbPrinter->currentText()), PrinterNameChars);
}
// The index is stored directly, and the test scan passes it on as the device's region.
void TfrmKiovaConfig::rgDefaultRegionClick() {
    if (TDeviceData* d = Editable())
        d->DefaultRegion = rgDefaultRegion->ItemIndex();
}
void TfrmKiovaConfig::cbSuccessClick() {
    if (TDeviceData* d = Editable())
        d->ReturnResult = cbSuccess->isChecked();
}
void TfrmKiovaConfig::cbShowSigClick() {
    if (TDeviceData* d = Editable())
        d->ShowSig = cbShowSig->isChecked();
}
void TfrmKiovaConfig::cbHideClearClick() {
    if (TDeviceData* d = Editable())
        d->HideClear = cbHideClear->isChecked();
}
void TfrmKiovaConfig::cbTCPTriggerClick() {
    // Visibility follows the box even when no record is current.
    gbTCPTriggerDest->setVisible(cbTCPTrigger->isChecked());
    if (TDeviceData* d = Editable())
        d->UseTCPTrigger = cbTCPTrigger->isChecked();
}
void TfrmKiovaConfig::leLocationChange() {
    if (TDeviceData* d = Editable())
        d->Location = CutText(SettingText(leLocation->text()), LocationChars);
}
void TfrmKiovaConfig::leTimeoutChange() {
    // Either timeout field feeds the one Timeout of the record.
    if (TDeviceData* d = Editable())
        TimeoutEdited(*d, SettingText(leTimeout->text()));
}
void TfrmKiovaConfig::leISTimeoutChange() {
    if (TDeviceData* d = Editable())
        TimeoutEdited(*d, SettingText(leISTimeout->text()));
}
void TfrmKiovaConfig::leTriggerHostChange() {
    if (TDeviceData* d = Editable())
        d->TriggerHost = SettingText(leTriggerHost->text());
}
void TfrmKiovaConfig::leTriggerPortChange() {
    if (TDeviceData* d = Editable())
        ParseInt32(SettingText(leTriggerPort->text()), d->TriggerPort);
}
void TfrmKiovaConfig::cbVFWlistSelect() {
    if (TDeviceData* d = Editable())
        d->InstanceName = CutText(SettingText(cbVFWlist->currentText()), InstanceNameChars);
}

// ---------------------------------------------------------------------------------------------------
// Visibility of the global controls

void TfrmKiovaConfig::rgCoinOptionsClick() {
    // Option 2 can show all three groups, while option 3 shows only the dispenser. isHidden is
    // used because isVisible is false for every control before the form is first shown.
    const int option = rgCoinOptions->ItemIndex();
    gbCoinDispenser->setVisible(option > 1);
    rgCoinPortType->setVisible(option < 3);
    gbCoinSerial->setVisible(!rgCoinPortType->isHidden() && rgCoinPortType->ItemIndex() == 1);
}

void TfrmKiovaConfig::rgCoinPortTypeClick() {
    gbCoinSerial->setVisible(rgCoinPortType->ItemIndex() == 1);
}

// The login panel shows for any database type other than 0.
void TfrmKiovaConfig::rgDatabaseTypeClick() {
    pnlLogin->setVisible(rgDatabaseType->ItemIndex() > 0);
}

void TfrmKiovaConfig::cbAlertsClick() {
    edtAlertPort->setVisible(cbAlerts->isChecked());
    gbAlerts->setVisible(cbAlerts->isChecked());
}

void TfrmKiovaConfig::rbOtherSMTPClick() {
    const bool other = rbOtherSMTP->isChecked();
    edtSMTPServer->setVisible(other);
    edtSMTPLogin->setVisible(other);
    edtSMTPPassword->setVisible(other);
}

void TfrmKiovaConfig::ApplyGlobalVisibility() {
    rgCoinOptionsClick();
    rgDatabaseTypeClick();
    cbAlertsClick();
    rbOtherSMTPClick();
    RoundingExamples();
}

// ---------------------------------------------------------------------------------------------------
// The alert list

namespace {

// Each lambda reads the form when it is called, not when the link is made, so alert dialogs see
// lists reloaded later. The lists are returned by value, and the link is usable only while the
// form exists.
TAlertFormLink FormLink(TfrmKiovaConfig* form) {
    TAlertFormLink link;
    link.Devices = [form] { return form->Devices; };
    link.Groups = [form] { return form->Groups; };
    link.CamNames = [form] { return form->CamNames; };
    link.MTHostName = [form] { return form->edtMTHostName->text().toStdString(); };
    link.SetMTHostName = [form](const std::string& host) {
        form->edtMTHostName->setText(QString::fromStdString(host));
    };
    link.LoadDevices = [form] { form->LoadDevices(); };
    link.UsesEmbeddedDatabase = [form] { return form->UsesEmbeddedDatabase(); };
    return link;
}

} // namespace

void TfrmKiovaConfig::lvAlertsSelectItem() {
    AlertListSelectItem(lvAlerts, btnEditAlert, btnDeleteAlert);
}

void TfrmKiovaConfig::Button5Click() {
    AlertListAdd(lvAlerts, FormLink(this), this);
}

void TfrmKiovaConfig::btnEditAlertClick() {
    AlertListEdit(lvAlerts, FormLink(this), this);
}

void TfrmKiovaConfig::btnDeleteAlertClick() {
    // Deleting needs no form link, only the list.
    AlertListDelete(lvAlerts);
}
