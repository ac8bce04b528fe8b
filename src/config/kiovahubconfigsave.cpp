// "Save": every setting the tool edits goes back to the store in one transaction, then the engines
// are made to pick the settings up.
#include "kiovahubconfigmain.h"

#include "AlertAction.h"
#include "AlertActionDlg.h"
#include "DialogPrompts.h"
#include "RadioGroup.h"
#include "TovySeed.h"
#include "TovyTicket.h"

#include <QComboBox>
#include <QCheckBox>
#include <QListWidget>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>
#include <charconv>
#include <stdexcept>

namespace {

std::string S(const QString& s) { return s.toStdString(); }

// The conversion the two coin serial fields must pass: a whole number, or the error that stops the save.
int StrToInt(const QString& Text) {
    const std::string t = S(Text.trimmed());
    const char* first = t.data();
    const char* last = t.data() + t.size();
    if (first != last && *first == '+')
        ++first;
    int v = 0;
    auto [ptr, ec] = std::from_chars(first, last, v);
    if (first == last || ec != std::errc() || ptr != last)
        throw std::invalid_argument("'" + S(Text) + "' is not a valid integer value");
    return v;
}

}  // namespace

void TfrmKiovaConfig::Button4Click() {
    Button4->setEnabled(false);
    try {
        SaveStuff();
        Button4->setEnabled(true);
        close();
    } catch (const std::exception& e) {
        Button4->setEnabled(true);
        ShowErrorBox(this, QString::fromStdString(e.what()));
    }
}

void TfrmKiovaConfig::SaveStuff() {
    if (!Ini) {
        // A save whose service steps failed left the form open without its store object.
        Ini = std::make_unique<TSettingsStore>();
        CopyToRegistry("kiovahub.INI", "kiovahub", *Ini, false);
    }
    TSettingsStore& s = *Ini;
    {
        // Every write lands together or none does.
        TSettingsTransaction tx(s);

        s.WriteString("Settings", "SnaporaAddr", S(edtSnaporaAddr->text()));
        s.WriteString("Settings", "SnaporaPort", S(edtSnaporaPort->text()));
        s.WriteString("Settings", "SnaporaPath", S(edtXqPath->text()));
        s.WriteInteger("Settings", "Devices", ListBox1->count());
        s.WriteInteger("Settings", "Database Type", rgDatabaseType->ItemIndex());
        s.WriteString("Settings", "MTHostName", S(edtMTHostName->text()));
        s.WriteBool("Settings", "SendDupes", !cbDupes->isChecked());
        s.WriteBool("Settings", "SecureBarcodes", cbSecureBarcodes->isChecked());
        s.WriteBool("Settings", "NoPartialPay", cbNoPartialPay->isChecked());

        for (int row = 0; row < ListBox1->count(); ++row) {
            const TDeviceItem* item = DeviceItem(row);
            if (!item || !item->Data())
                continue;
            const TDeviceData& d = *item->Data();
            const std::string n = std::to_string(row + 1);
            const std::string port = "Port" + n, dev = "Device" + n, mag = "Mag" + n;
            s.WriteString(port, "Type", d.PortType);
            s.WriteInteger(port, "Port", d.Port);
            s.WriteInteger(port, "Baud", d.BaudRate);
            s.WriteInteger(port, "Data", d.ByteSize);
            s.WriteInteger(port, "Stop", d.iStopBits);
            s.WriteInteger(port, "Parity", static_cast<int>(d.tpParity));
            s.WriteString(mag, "Instance", d.InstanceName);
            s.WriteString(dev, "NiceName", d.NiceName);
            s.WriteString(dev, "CamName", d.CamName);
            s.WriteString(dev, "Location", d.Location);
            s.WriteBool(dev, "DoCapture", d.DoCapture);
            s.WriteBool(dev, "DoLaunch", d.DoLaunch);
            s.WriteBool(dev, "Barcode", d.Barcode);
            s.WriteBool(dev, "ReturnResult", d.ReturnResult);
            s.WriteInteger(dev, "Model", static_cast<int>(d.Model));
            s.WriteInteger(port, "EncPort", d.EncPort);
            s.WriteInteger(port, "EncBaud", d.EncBaudRate);
            s.WriteInteger(port, "EncData", d.EncByteSize);
            s.WriteInteger(port, "EncStop", d.EncStopBits);
            s.WriteInteger(port, "EncParity", static_cast<int>(d.EncParity));
            s.WriteInteger(dev, "DefaultRegion", d.DefaultRegion);
            s.WriteBool(dev, "ShowSig", d.ShowSig);
            s.WriteString(dev, "ATMKey", d.ATMKey);  // protected by the store
            s.WriteInteger(dev, "KeyDevID", d.KeyDevID);
            s.WriteInteger(dev, "Timeout", d.Timeout);
            s.WriteBool(dev, "UseTCPTrigger", d.UseTCPTrigger);
            s.WriteString(dev, "TriggerHost", d.TriggerHost);
            s.WriteInteger(dev, "TriggerPort", d.TriggerPort);
            s.WriteBool(dev, "HideClear", d.HideClear);
            s.WriteBool(dev, "PrintFlag", d.PrintFlag);
            s.WriteString(dev, "PrinterName", d.PrinterName);
        }

        const char* coin = "Coin Settings";
        s.WriteInteger(coin, "Type", rgCoinOptions->ItemIndex());
        s.WriteInteger(coin, "PortType", rgCoinPortType->ItemIndex());
        s.WriteString(coin, "CoinDevID", S(edtCoinDevID->text()));
        if (rgCoinPortType->ItemIndex() == 1) {
            const int port = StrToInt(edtcPort->text());
            const int baud = StrToInt(cbcBitRate->currentText());
            s.WriteInteger(coin, "Port", port);
            s.WriteInteger(coin, "Baud", baud);
            s.WriteInteger(coin, "Data", rgcData->ItemIndex() + 7);
            s.WriteInteger(coin, "Stop", rgcStop->ItemIndex() + 1);
            s.WriteInteger(coin, "Parity", cbcParity->currentIndex());
        }
        s.WriteInteger(coin, "RoundMethod", rgRoundMethod->ItemIndex());
        s.WriteInteger(coin, "SmallCoinIndex", rgSmallCoin->ItemIndex());

        s.WriteString("SMTP", "Server", S(edtSMTPServer->text()));
        s.WriteString("SMTP", "Login", S(edtSMTPLogin->text()));
        s.WriteString("SMTP", "Password", S(edtSMTPPassword->text()));  // protected by the store
        s.WriteBool("SMTP", "UseGMail", rbGMail->isChecked());

        const int count = lvAlerts->topLevelItemCount();
        s.WriteInteger("Alerts", "Count", count);
        s.WriteBool("Alerts", "Enable", cbAlerts->isChecked());
        s.WriteString("Alerts", "Port", S(edtAlertPort->text()));
        for (int i = 0; i < count; ++i)
            if (const TAlertAction* action = AlertOfRow(lvAlerts->topLevelItem(i)))
                action->SaveToReg(s, i);

        tx.Commit();
    }

    Ini.reset();

    RestartKiovaApp();
    ServiceSteps();
}

void TfrmKiovaConfig::rgRoundMethodClick() { RoundingExamples(); }

void TfrmKiovaConfig::rgSmallCoinClick() { RoundingExamples(); }

void TfrmKiovaConfig::RoundingExamples() {
    static const int coins[] = {1, 5, 10, 25};
    const int coinIndex = rgSmallCoin->ItemIndex();
    if (coinIndex < 0 || coinIndex > 3)
        return;
    const int coin = coins[coinIndex];
    const auto method = static_cast<TRoundMethod>(rgRoundMethod->ItemIndex());
    try {
        lblRoundExample1->setText(QStringLiteral("1 -> %1").arg(RoundAmount(1, method, coin)));
        lblRoundExample99->setText(QStringLiteral("99 -> %1").arg(RoundAmount(99, method, coin)));
    } catch (const std::exception&) {
        // Both examples are small amounts of a valid coin: nothing to report.
    }
}
