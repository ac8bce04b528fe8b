// "Save": every setting the tool edits goes back to the store in one transaction, then the engines
// are made to pick the settings up.
#include "config/kiovahubconfigmain.h"

#include "config/AlertActionDlg.h"
#include "config/DialogPrompts.h"
#include "config/RadioGroup.h"
#include "devices/DeviceModels.h"
#include "engine/alerts/AlertAction.h"
#include "support/IntText.h"
#include "support/SettingsKeys.h"
#include "support/TovySeed.h"
#include "support/TovyTicket.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>
#include <stdexcept>
#include <string>
#include <vector>

namespace K = SettingsKeys;

// Save is disabled while SaveStuff runs, since its prompts and waits process events and could take
// a second click; it is enabled again on both paths.
void TfrmKiovaConfig::Button4Click() {
    Button4->setEnabled(false);
    try {
        SaveStuff();
        Button4->setEnabled(true);
        // The form closes only when the whole save, the kiovaapp restart and the service steps
        // returned without throwing.
        close();
    } catch (const std::exception& e) {
        Button4->setEnabled(true);
        // A refusal from CheckDevices arrives here with its own text, ending in Nothing was
        // saved., and the form stays open so it can be corrected.
        ShowErrorBox(this, QString::fromStdString(e.what()));
    }
}

namespace {

// "Device 2 ("Lane")": how a refusal or a warning names a device (Row counts from 0).
std::string DeviceNamed(int Row, const TDeviceData& D) {
    // For example Row 1 with NiceName Lane gives Device 2 ("Lane").
    return "Device " + std::to_string(Row + 1) + " (\"" + D.NiceName + "\")";
}

// The models whose Timeout the tool shows: the card encoder's instance panel and the signature pad's.
bool HasTimeoutField(const TDeviceModel& Row) {
    for (TConfigPanel panel : Row.Panels)
        if (panel == TConfigPanel::EncoderInstance || panel == TConfigPanel::SigPad)
            return true;
    return false;
}

} // namespace

// Walks the device rows in order and throws at the first refusal, before SaveStuff writes
// anything; warnings for keyless keyed models are only collected and returned.
std::vector<std::string> TfrmKiovaConfig::CheckDevices() {
    const std::string timeoutRange = "Enter the seconds it waits, a whole number from " +
                                     std::to_string(MinTimeoutSec) + " to " + std::to_string(MaxTimeoutSec) +
                                     ".";
    std::vector<std::string> warnings;
    for (int row = 0; row < ListBox1->count(); ++row) {
        const TDeviceItem* item = DeviceItem(row);
        if (!item || !item->Data())
            continue;
        const TDeviceData& d = *item->Data();
        const TDeviceModel* model = FindDeviceModel(static_cast<int>(d.Model));
        std::string refusal;
        // For example a TCP Port of 0 or 70000 is refused; a serial port is checked only to be at
        // least 1.
        if (d.PortType == "tcp" && (d.Port < 1 || d.Port > 65535))
            refusal = "has TCP port " + std::to_string(d.Port) +
                      ", on which no host program can reach it. Enter the port its host program connects "
                      "to (1 to 65535).";
        else if (d.PortType == "comm" && d.Port < 1)
            refusal = "has serial port " + std::to_string(d.Port) +
                      ", which names no serial line. Enter the number of its host's serial line (1 for "
                      "COM1).";
        // Of two listeners on one port only the first opens it: the other device is never reached.
        for (int earlier = 0; refusal.empty() && d.PortType == "tcp" && earlier < row; ++earlier) {
            const TDeviceItem* other = DeviceItem(earlier);
            if (other && other->Data() && other->Data()->PortType == "tcp" && other->Data()->Port == d.Port)
                refusal = "has the same Port as " + DeviceNamed(earlier, *other->Data()) + ", TCP port " +
                          std::to_string(d.Port) +
                          ": only one of them can listen on it. Enter another Port for one of them.";
        }
        // A set TimeoutText holds what was typed when it is not a whole number; otherwise Timeout
        // must lie within MinTimeoutSec to MaxTimeoutSec, both ends allowed.
        if (refusal.empty() && model && HasTimeoutField(*model)) {
            if (d.TimeoutText)
                refusal =
                    "has Timeout \"" + *d.TimeoutText + "\", which is not a whole number. " + timeoutRange;
            else if (d.Timeout < MinTimeoutSec || d.Timeout > MaxTimeoutSec)
                refusal = "has Timeout " + std::to_string(d.Timeout) + ", outside " +
                          std::to_string(MinTimeoutSec) + " to " + std::to_string(MaxTimeoutSec) + ". " +
                          timeoutRange;
        }
        if (!refusal.empty()) {
            // The technician sees the device the refusal is about.
            ListBox1->setCurrentRow(row);
            // The exception carries the whole message up to Button4Click, which shows it.
            throw std::runtime_error(DeviceNamed(row, d) + " " + refusal + " Nothing was saved.");
        }
        // A served model that takes a key refuses every encode and void without a key of its own or one
        // from the site database.
        if (model && model->Keyed && model->Make && d.ATMKey.empty() && d.KeyDevID == 0)
            warnings.push_back(DeviceNamed(row, d) +
                               " has no ATM Key and no Device ID to take its key from: it cannot encode "
                               "or void a ticket until it has one.");
    }
    // Warnings do not stop the save: SaveStuff shows them only after the commit.
    return warnings;
}

void TfrmKiovaConfig::SaveStuff() {
    // Run first, so a refused device leaves the store exactly as it was.
    const std::vector<std::string> warnings = CheckDevices();
    if (!Ini) {
        // A save whose service steps failed left the form open without its store object.
        Ini = std::make_unique<TSettingsStore>();
        CopyToRegistry("kiovahub.INI", "kiovahub", *Ini, false);
    }
    TSettingsStore& s = *Ini;
    {
        // Every write lands together or none does.
        TSettingsTransaction tx(s);

        s.WriteString(K::Global::Section, K::Global::SnaporaAddr, SettingText(edtSnaporaAddr->text()));
        s.WriteString(K::Global::Section, K::Global::SnaporaPort, SettingText(edtSnaporaPort->text()));
        s.WriteString(K::Global::Section, K::Global::SnaporaPath, SettingText(edtXqPath->text()));
        // The count covers every row, including any skipped below for lacking data.
        s.WriteInteger(K::Global::Section, K::Global::Devices, ListBox1->count());
        s.WriteInteger(K::Global::Section, K::Global::DatabaseType, rgDatabaseType->ItemIndex());
        s.WriteString(K::Global::Section, K::Global::MTHostName, SettingText(edtMTHostName->text()));
        // Stored inverted: ticking Disallow DUPLICATE response writes SendDupes as false.
        s.WriteBool(K::Global::Section, K::Global::SendDupes, !cbDupes->isChecked());
        s.WriteBool(K::Global::Section, K::Global::SecureBarcodes, cbSecureBarcodes->isChecked());
        s.WriteBool(K::Global::Section, K::Global::NoPartialPay, cbNoPartialPay->isChecked());

        // Sections are numbered from 1: row 0 writes to the sections for device 1, matching the
        // Devices count above.
        for (int row = 0; row < ListBox1->count(); ++row) {
            const TDeviceItem* item = DeviceItem(row);
            if (!item || !item->Data())
                continue;
            const TDeviceData& d = *item->Data();
            const int n = row + 1;
            const std::string port = K::Port::Section(n), dev = K::Device::Section(n),
                              mag = K::Mag::Section(n);
            s.WriteString(port, K::Port::Type, d.PortType);
            s.WriteInteger(port, K::Port::Port, d.Port);
            s.WriteInteger(port, K::Port::Baud, d.BaudRate);
            s.WriteInteger(port, K::Port::Data, d.ByteSize);
            s.WriteInteger(port, K::Port::Stop, d.iStopBits);
            s.WriteInteger(port, K::Port::Parity, ParitySetting(d.tpParity));
            s.WriteString(mag, K::Mag::Instance, d.InstanceName);
            s.WriteString(dev, K::Device::NiceName, d.NiceName);
            s.WriteString(dev, K::Device::CamName, d.CamName);
            s.WriteString(dev, K::Device::Location, d.Location);
            s.WriteBool(dev, K::Device::DoCapture, d.DoCapture);
            s.WriteBool(dev, K::Device::DoLaunch, d.DoLaunch);
            s.WriteBool(dev, K::Device::Barcode, d.Barcode);
            s.WriteBool(dev, K::Device::ReturnResult, d.ReturnResult);
            s.WriteInteger(dev, K::Device::Model, static_cast<int>(d.Model));
            s.WriteInteger(port, K::Port::EncPort, d.EncPort);
            s.WriteInteger(port, K::Port::EncBaud, d.EncBaudRate);
            s.WriteInteger(port, K::Port::EncData, d.EncByteSize);
            s.WriteInteger(port, K::Port::EncStop, d.EncStopBits);
            s.WriteInteger(port, K::Port::EncParity, ParitySetting(d.EncParity));
            s.WriteInteger(dev, K::Device::DefaultRegion, d.DefaultRegion);
            s.WriteBool(dev, K::Device::ShowSig, d.ShowSig);
            s.WriteString(dev, K::Device::ATMKey, d.ATMKey); // protected by the store
            s.WriteInteger(dev, K::Device::KeyDevID, d.KeyDevID);
            // Timeout is written for every model, not only for those that show the field.
            s.WriteInteger(dev, K::Device::Timeout, d.Timeout);
            s.WriteBool(dev, K::Device::UseTCPTrigger, d.UseTCPTrigger);
            s.WriteString(dev, K::Device::TriggerHost, d.TriggerHost);
            s.WriteInteger(dev, K::Device::TriggerPort, d.TriggerPort);
            s.WriteBool(dev, K::Device::HideClear, d.HideClear);
            s.WriteBool(dev, K::Device::PrintFlag, d.PrintFlag);
            s.WriteString(dev, K::Device::PrinterName, d.PrinterName);
        }

        const char* coin = K::Coin::Section;
        s.WriteInteger(coin, K::Coin::Type, rgCoinOptions->ItemIndex());
        s.WriteInteger(coin, K::Coin::PortType, rgCoinPortType->ItemIndex());
        s.WriteString(coin, K::Coin::CoinDevID, SettingText(edtCoinDevID->text()));
        // Index 1 is the serial port type; for the USB choice the coin serial keys are not written
        // and keep what the store held.
        if (rgCoinPortType->ItemIndex() == 1) {
            const int port = StrToInt(SettingText(edtcPort->text()));
            // The bit rate is read from the combo's text, since its items depend on which rates
            // LineSpeedSupported allowed.
            const int baud = StrToInt(SettingText(cbcBitRate->currentText()));
            s.WriteInteger(coin, K::Coin::Port, port);
            s.WriteInteger(coin, K::Coin::Baud, baud);
            // Radio indexes become line values: data bits index 0 or 1 gives 7 or 8, and stop bits
            // index 0 or 1 gives 1 or 2.
            s.WriteInteger(coin, K::Coin::Data, rgcData->ItemIndex() + 7);
            s.WriteInteger(coin, K::Coin::Stop, rgcStop->ItemIndex() + 1);
            // The parity index is stored as is, in the kParities order Even, Mark, None, Odd,
            // Space.
            s.WriteInteger(coin, K::Coin::Parity, cbcParity->currentIndex());
        }
        s.WriteInteger(coin, K::Coin::RoundMethod, rgRoundMethod->ItemIndex());
        s.WriteInteger(coin, K::Coin::SmallCoinIndex, rgSmallCoin->ItemIndex());

        s.WriteString(K::Smtp::Section, K::Smtp::Server, SettingText(edtSMTPServer->text()));
        s.WriteString(K::Smtp::Section, K::Smtp::Login, SettingText(edtSMTPLogin->text()));
        s.WriteString(K::Smtp::Section, K::Smtp::Password,
                      SettingText(edtSMTPPassword->text())); // protected by the store
        s.WriteBool(K::Smtp::Section, K::Smtp::UseGMail, rbGMail->isChecked());

        // Each handler is saved under its row index, and the count written is the row count, so a
        // row without an action leaves its index unwritten.
        const int count = lvAlerts->topLevelItemCount();
        s.WriteInteger(K::Alerts::Section, K::Alerts::Count, count);
        s.WriteBool(K::Alerts::Section, K::Alerts::Enable, cbAlerts->isChecked());
        s.WriteString(K::Alerts::Section, K::Alerts::Port, SettingText(edtAlertPort->text()));
        for (int i = 0; i < count; ++i)
            if (const TAlertAction* action = AlertOfRow(lvAlerts->topLevelItem(i)))
                action->SaveToReg(s, i);

        // Commit is the last step in the block: an exception before it leaves the transaction
        // uncommitted.
        tx.Commit();
    }

    // The store object is dropped before the kiovaapp and service steps, so if they throw, the
    // form stays open with Ini empty and the next save rebuilds it above.
    Ini.reset();

    if (!warnings.empty()) {
        std::string text = "The settings are saved.";
        for (const std::string& w : warnings)
            text += "\n\n" + w;
        DialogPrompts().Show(this, windowTitle(), QString::fromStdString(text), TPromptIcon::Warning);
    }

    // kiovaapp is dealt with first, then the service.
    RestartKiovaApp();
    ServiceSteps();
}

void TfrmKiovaConfig::rgRoundMethodClick() {
    RoundingExamples();
}

void TfrmKiovaConfig::rgSmallCoinClick() {
    RoundingExamples();
}

// Shows what amounts of 1 and 99 become under the chosen method and smallest coin; coins are Penny
// 1, Nickel 5, Dime 10 and Quarter 25, in the order of the Smallest Coin buttons.
void TfrmKiovaConfig::RoundingExamples() {
    static const int coins[] = {1, 5, 10, 25};
    const int coinIndex = rgSmallCoin->ItemIndex();
    // With no button chosen (index -1) the example labels keep their text.
    if (coinIndex < 0 || coinIndex > 3)
        return;
    const int coin = coins[coinIndex];
    // The Rounding Method button order is used directly as TRoundMethod.
    const auto method = static_cast<TRoundMethod>(rgRoundMethod->ItemIndex());
    try {
        // With Nickel chosen (index 1), both calls get coin 5.
        lblRoundExample1->setText(QStringLiteral("1 -> %1").arg(RoundAmount(1, method, coin)));
        lblRoundExample99->setText(QStringLiteral("99 -> %1").arg(RoundAmount(99, method, coin)));
    } catch (const std::exception&) {
        // Both examples are small amounts of a valid coin: nothing to report.
    }
}
