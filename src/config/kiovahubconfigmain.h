#pragma once
// KiovaHubConfig's one window: the configured devices and the global settings of the engine, read
// from the settings store when the form is made, edited in memory and written back by "Save" in one
// transaction; after a save the desktop engine is restarted and the service offered for installation,
// restart or start.
#include "devices/Encoders.h"
#include "support/SettingsStore.h"
#include "support/uCiaComport.h"

#include <QLineEdit>
#include <QListWidgetItem>
#include <QWidget>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A form field's text as the settings hold it.
inline std::string SettingText(const QString& s) {
    return s.toStdString();
}

class QBoxLayout;
class QCheckBox;
enum class TConfigPanel : std::uint8_t;
class QComboBox;
class QGroupBox;
class QLabel;
class QListWidget;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;
class TAlertAction;
class TRadioGroup;
class TScanShellLow;

// Longest texts of a device record, in characters; longer text is cut.
constexpr int PortTypeChars = 4;
constexpr int InstanceNameChars = 100;
constexpr int PrinterNameChars = 100;
constexpr int CamNameChars = 40;
constexpr int LocationChars = 25;
constexpr int ATMKeyChars = 16;

// The Timeout a save accepts, in seconds: how long a card encoder waits for its card, or a signature pad
// for a signature.
constexpr int MinTimeoutSec = 1;
constexpr int MaxTimeoutSec = 300;

// The first MaxChars characters of Text (UTF-8; a character is never split).
std::string CutText(const std::string& Text, int MaxChars);

// The tool's record of one configured device. The store key of each field is in the loading code. A
// device added in the tool starts on the line settings and the card write limit the engine assumes
// when a key is absent, so that saving it untouched stores settings the engine can use.
struct TDeviceData {
    TZEVModel Model = TZEVModel::MT80;
    std::string NiceName;
    std::string PortType;  // "comm" or "tcp"; other stored text is kept (at most 4 characters)
    std::int32_t Port = 0; // 0 = none chosen yet; refused by Save
    std::int32_t BaudRate = 9600;
    std::int32_t Timeout = 15; // seconds; the pad's "Timeout (sec)" and the encoder's "Timeout"
    // The Timeout field's text while it is not a whole number (Timeout keeps the last one); Save refuses
    // the device until it is.
    std::optional<std::string> TimeoutText;
    std::int32_t ByteSize = 7;
    std::int32_t iStopBits = 1;
    TParity tpParity = ptEven;
    std::string InstanceName; // card-encoder instance (model 1) or capture driver (model 13)
    std::string PrinterName;
    std::string CamName;
    std::string Location;
    bool DoCapture = false;
    bool DoLaunch = false;
    std::int32_t EncPort = 0;
    std::int32_t EncBaudRate = 9600;
    std::int32_t EncByteSize = 7;
    std::int32_t EncStopBits = 1;
    std::int32_t DefaultRegion = 0;
    TParity EncParity = ptEven;
    bool Barcode = false;
    bool ReturnResult = false;
    bool ShowSig = false;
    std::string ATMKey; // a secret: shown only masked, never traced
    std::int32_t KeyDevID = 0;
    bool UseTCPTrigger = false;
    std::string TriggerHost;
    std::int32_t TriggerPort = 0;
    bool PrintFlag = false;
    bool HideClear = false;
};

// One row of the device list; the row owns its record.
class TDeviceItem : public QListWidgetItem {
public:
    TDeviceItem(const QString& Caption, std::unique_ptr<TDeviceData> Data);
    TDeviceData* Data() const { return data.get(); }

private:
    std::unique_ptr<TDeviceData> data;
};

// A line edit with its caption beside it; the caption shows and hides with the edit.
class TLabeledEdit : public QLineEdit {
    Q_OBJECT
public:
    TLabeledEdit(const QString& Caption, QWidget* Parent);
    QLabel* EditLabel = nullptr;
    void setVisible(bool Visible) override;
};

class TfrmKiovaConfig : public QWidget {
    Q_OBJECT
public:
    // Builds the window and loads it (FormCreate). Errors of the loading steps are shown in an error
    // box; the form then holds what was loaded before the failing step.
    explicit TfrmKiovaConfig(QWidget* Parent = nullptr);
    ~TfrmKiovaConfig() override;

    // The program's one form, for the dialogs; null before it is made and after it is gone.
    static TfrmKiovaConfig* Instance();

    // --- State ---
    TDeviceData* CurDev = nullptr;       // the selected device's record, not owned
    int NumDevices = 0;                  // Settings/Devices at start
    std::unique_ptr<TSettingsStore> Ini; // open from loading until the end of a save
    std::shared_ptr<TScanShellLow> devScanShell;
    bool Loading = false; // the device controls are being filled from a record
    int KiovaAppPort = 0; // where "TERMINATE!" goes on 127.0.0.1; 0 = none known
    std::vector<std::string> CamNames;
    std::vector<std::string> Devices; // "<dev_id>: <description>"
    std::vector<std::string> Groups;

    // The tool's own folder, ending with "/": KiovaApp is started from here and the service program
    // copied from here. Tests point it at a folder of stand-ins.
    std::string ProgramFolder;
    // How long the restart waits for KiovaApp to end, and for the service to stop.
    int KiovaAppWaitMs = 10000;
    int ServiceStopWaitMs = 15000;

    // --- Controls ---
    QTabWidget* PageControl1 = nullptr;
    QWidget* tsEncoders = nullptr;
    QWidget* tsSnapora = nullptr;
    QWidget* tsCoin = nullptr;
    QWidget* tsDatabase = nullptr;
    QWidget* tsAlerts = nullptr;

    // "Encoders"
    QListWidget* ListBox1 = nullptr;
    QPushButton* Button1 = nullptr; // "Add"
    QPushButton* Button2 = nullptr; // "Delete"
    QLabel* Label20 = nullptr;      // "Device type"
    QComboBox* cbDeviceTypeSorted = nullptr;
    TRadioGroup* rgPortType = nullptr; // "Serial port", "TCP port"
    QGroupBox* GroupBox1 = nullptr;    // the host's serial line
    QLineEdit* edtPort = nullptr;
    QComboBox* cbBitRate = nullptr;
    QComboBox* cbParity = nullptr;
    TRadioGroup* rgData = nullptr;
    TRadioGroup* rgStop = nullptr;
    QLabel* Label4 = nullptr; // "TCP Port:"
    QLineEdit* edtTCPPort = nullptr;
    QLabel* Label5 = nullptr; // "Intellistripe 380 Instance"
    QComboBox* cbInstanceName = nullptr;
    QGroupBox* rgEncoderSerial = nullptr; // the device's own serial line
    QLineEdit* edtEncPort = nullptr;
    QComboBox* cbEncBitrate = nullptr;
    QComboBox* cbEncParity = nullptr;
    TRadioGroup* rgEncDataBits = nullptr;
    TRadioGroup* rgEncStopBits = nullptr;
    QGroupBox* gbScanShell = nullptr;
    TRadioGroup* rgDefaultRegion = nullptr; // "USA", "Canada"
    QPushButton* btnCalibrate = nullptr;
    QPushButton* btnCleanScanner = nullptr;
    QPushButton* Button3 = nullptr; // "Do Test Scan"
    QComboBox* cbVFWlist = nullptr;
    TLabeledEdit* leISTimeout = nullptr;
    QCheckBox* cbBarcode = nullptr;
    QCheckBox* cbPrint = nullptr;
    QComboBox* cbPrinter = nullptr;
    QCheckBox* cbCapture = nullptr;
    QLabel* lblCamName = nullptr;
    QLineEdit* edtCamName = nullptr;
    QWidget* pnlATMKey = nullptr;
    QLineEdit* edtdevATMKey = nullptr; // masked
    QLineEdit* edtdevDevID = nullptr;
    QWidget* pnlSigPad = nullptr;
    QCheckBox* cbSuccess = nullptr;
    QCheckBox* cbShowSig = nullptr;
    QCheckBox* cbHideClear = nullptr;
    TLabeledEdit* leLocation = nullptr;
    TLabeledEdit* leTimeout = nullptr;
    QCheckBox* cbTCPTrigger = nullptr;
    QGroupBox* gbTCPTriggerDest = nullptr;
    TLabeledEdit* leTriggerHost = nullptr;
    TLabeledEdit* leTriggerPort = nullptr;
    QCheckBox* cbDupes = nullptr;
    QCheckBox* cbSecureBarcodes = nullptr;
    QCheckBox* cbNoPartialPay = nullptr;

    // "Snapora"
    TLabeledEdit* edtSnaporaAddr = nullptr;
    TLabeledEdit* edtSnaporaPort = nullptr;
    TLabeledEdit* edtXqPath = nullptr;   // "Panomira Path"
    QToolButton* SpeedButton1 = nullptr; // browse
    QLabel* Label11 = nullptr;           // "Found." / "Not found."
    QCheckBox* cbLaunch = nullptr;       // per device

    // "Coin Dispenser"
    TRadioGroup* rgCoinOptions = nullptr;
    QGroupBox* gbCoinDispenser = nullptr;
    TRadioGroup* rgCoinPortType = nullptr; // "Telequip USB", "Telequip Serial"
    QGroupBox* gbCoinSerial = nullptr;
    QLineEdit* edtcPort = nullptr;
    QComboBox* cbcBitRate = nullptr;
    QComboBox* cbcParity = nullptr;
    TRadioGroup* rgcData = nullptr;
    TRadioGroup* rgcStop = nullptr;
    TRadioGroup* rgRoundMethod = nullptr;
    TRadioGroup* rgSmallCoin = nullptr;
    QLabel* lblRoundExample1 = nullptr;  // "1 -> ..."
    QLabel* lblRoundExample99 = nullptr; // "99 -> ..."
    TLabeledEdit* edtCoinDevID = nullptr;

    // "Database Settings"
    TRadioGroup* rgDatabaseType = nullptr; // "None", "Paylonix"
    QWidget* pnlLogin = nullptr;
    TLabeledEdit* edtMTHostName = nullptr;

    // "Alerts"
    QCheckBox* cbAlerts = nullptr;
    TLabeledEdit* edtAlertPort = nullptr;
    QGroupBox* gbAlerts = nullptr;
    QRadioButton* rbGMail = nullptr;
    QRadioButton* rbOtherSMTP = nullptr;
    TLabeledEdit* edtSMTPServer = nullptr;
    TLabeledEdit* edtSMTPLogin = nullptr;
    TLabeledEdit* edtSMTPPassword = nullptr; // masked
    QTreeWidget* lvAlerts = nullptr;
    QPushButton* Button5 = nullptr; // "Add..."
    QPushButton* btnEditAlert = nullptr;
    QPushButton* btnDeleteAlert = nullptr;

    QPushButton* Button4 = nullptr; // "Save"

    // --- Operations ---
    // Refills Devices and Groups from the site database named by edtMTHostName (an empty name: the
    // embedded database, when it exists). Raises what the connection or the statements raise.
    void LoadDevices();
    // True when the site database is the kiosk's embedded one (no middle-tier host, its file present).
    bool UsesEmbeddedDatabase() const;

    // The device list.
    void ListBox1Change();
    void ListBox1Edited(QListWidgetItem* Item);
    void cbDeviceTypeClick();
    void rgPortTypeClick();
    void Button1Click(); // "Add"
    void Button2Click(); // "Delete"
    TDeviceItem* DeviceItem(int Row) const;

    // Per-device control handlers.
    void edtPortChange();
    void edtTCPPortChange();
    void cbBitRateChange();
    void cbParityChange();
    void rgDataClick();
    void rgStopClick();
    void cbInstanceNameClick();
    void edtEncPortChange();
    void cbEncBitrateChange();
    void cbEncParityChange();
    void rgEncDataBitsClick();
    void rgEncStopBitsClick();
    void edtCamNameChange();
    void cbCaptureClick();
    void cbLaunchClick();
    void cbBarcodeClick();
    void edtdevATMKeyChange();
    void edtdevDevIDChange();
    void cbPrintClick();
    void cbPrinterClick();
    void rgDefaultRegionClick();
    void cbSuccessClick();
    void cbShowSigClick();
    void cbHideClearClick();
    void cbTCPTriggerClick();
    void leLocationChange();
    void leTimeoutChange();
    void leISTimeoutChange();
    void leTriggerHostChange();
    void leTriggerPortChange();
    void cbVFWlistSelect();

    // Visibility of the global controls.
    void rgCoinOptionsClick();
    void rgCoinPortTypeClick();
    void rgDatabaseTypeClick();
    void cbAlertsClick();
    void rbOtherSMTPClick();

    // Saving. Button4Click: SaveStuff, then close; an error is shown and the form stays open.
    void Button4Click();
    // Writes every key in one transaction (nothing is written when any write fails), releases the
    // store, shows CheckDevices's warnings, then restarts KiovaApp and runs the service steps. Raises
    // CheckDevices's refusal, the store's errors, the conversion error of the coin serial fields and
    // the service-control errors.
    void SaveStuff();
    // Raises, naming the device and selecting it, when a device cannot work as set: a host port the
    // engine cannot open (a TCP port outside 1 to 65535, a serial line below 1), a TCP port an earlier
    // device has too (naming both), or, where the model shows its Timeout, a Timeout that is not a
    // whole number from MinTimeoutSec to MaxTimeoutSec; nothing is written then. Returns a warning for
    // each device of a served model that takes a key (Keyed) and has none: no ATM Key, no Device ID.
    std::vector<std::string> CheckDevices();
    void rgRoundMethodClick();
    void rgSmallCoinClick();
    void RoundingExamples();

    // The alert list (the rows own their actions).
    void lvAlertsSelectItem();
    void Button5Click();        // "Add..."
    void btnEditAlertClick();   // "Edit..."
    void btnDeleteAlertClick(); // "Delete"

    // Camera names, viewer folder, scanner tests.
    void FormActivate();
    void OnCamNames(const std::string& Reply, const std::string& CallBackData);
    void edtXqPathChange();
    void SpeedButton1Click();
    void btnCalibrateClick();
    void btnCleanScannerClick();
    void Button3Click();

protected:
    bool event(QEvent* E) override;

private:
    // The controls, one builder per tab (kiovahubconfigtabs.cpp).
    void BuildControls();
    void BuildEncodersTab();
    void BuildDeviceList(QBoxLayout* Column);
    void BuildDevicePortControls(QBoxLayout* Column);
    void BuildDeviceModelControls(QBoxLayout* Column);
    void BuildATMKeyPanel(QBoxLayout* Column);
    void BuildSigPadPanel(QBoxLayout* Column);
    void BuildSnaporaTab();
    void BuildCoinTab();
    void BuildDatabaseTab();
    void BuildAlertsTab();
    QSize LargestTabs();
    void ConnectHandlers();
    void FormCreate();
    void LoadDevice(int n);
    void HideModelControls();
    // The controls of each panel that a model's row may list.
    std::vector<std::pair<TConfigPanel, std::vector<QWidget*>>> ModelPanels() const;
    void ApplyGlobalVisibility();

    // The second part of a save.
    void RestartKiovaApp();
    void ServiceSteps();
    void InstallService();

    bool centred = false;
    bool camNamesAsked = false; // the camera names are asked for once per run

    // The device-required handlers act only with a selected record; the others only while their
    // control shows, which needs one too.
    TDeviceData* Editable() const { return Loading ? nullptr : CurDev; }
};
