// The configuration form offscreen: loaded from a seeded store, worked through its controls with
// QTest, saved, and the store read back key by key; secrets; a save that fails; the device list.
#include "ConfigFixture.h"
#include "DatabaseThreadStandIn.h"
#include "ScriptedServer.h"
#include "SiteBackend.h"

#include "../support/SettingsTestDb.h"
#include "devices/DeviceModels.h"
#include "devices/Encoders.h"
#include "engine/Startup.h"
#include "engine/alerts/AlertAction.h"
#include "engine/alerts/AlertListener.h"
#include "engine/host/HostPorts.h"
#include "engine/sitedb/DBFuncs.h"
#include "engine/state/EngineState.h"
#include "support/Locations.h"
#include "support/TraceStuff.h"
#include "support/uCiaComport.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QToolButton>
#include <QTreeWidget>
#include <algorithm>
#include <filesystem>
#include <gmock/gmock.h>
#include <map>
#include <optional>
#include <tuple>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// The model list's items: each model's name with its number beside it.
const char* const kSigPad = "Topaz Signature Pad (model 11)";
// Choose selects a list item by its full text, so each of these names must carry its model number
// exactly as the list captions it; a caption that differs by one character makes Choose fail.
const char* const kNeuron = "Neuron CH-494 (model 2)";
const char* const kNullDev = "None (Data is processed but no encoder) (model 10)";
const char* const kCamera = "Video for Windows camera (model 13)";
const char* const kScanner = "Scanshell license/OCR capture (model 5)";

// The controls that follow the device's model.
std::vector<QWidget*> ModelControls(TfrmKiovaConfig& f) {
    // These are the controls whose visibility the chosen model decides. The tests compare each one
    // against a list of expected controls, so a control left out of this list is never checked for
    // any model.
    return {f.cbBarcode, f.pnlATMKey,      f.cbCapture,   f.edtCamName,  f.lblCamName,
            f.Label5,    f.cbInstanceName, f.leISTimeout, f.gbScanShell, f.rgEncoderSerial,
            f.pnlSigPad, f.cbPrint,        f.cbPrinter,   f.cbVFWlist};
}

// Copies each item text of the box in its current order, so matchers can check both the contents
// and the order the box presents.
std::vector<std::string> Items(QComboBox* box) {
    std::vector<std::string> items;
    for (int i = 0; i < box->count(); ++i)
        items.push_back(box->itemText(i).toStdString());
    return items;
}

// The in-place editor of the current row. An editor closed earlier may linger, hidden, until its
// deferred deletion runs: it is not the one.
QLineEdit* RowEditor(QListWidget* list) {
    // This is the current row's rectangle in viewport coordinates. An editor belongs to the
    // current row when its geometry overlaps it, which picks the right line edit even when other
    // line edits sit in the same viewport.
    const QRect row = list->visualRect(list->currentIndex());
    for (QLineEdit* editor : list->viewport()->findChildren<QLineEdit*>())
        if (!editor->isHidden() && editor->geometry().intersects(row))
            return editor;
    return nullptr;
}

// Renames the open in-place editor's text and commits it.
void TypeName(QListWidget* list, const QString& name) {
    // When no editor overlaps the current row, this records a fatal failure and returns from the
    // helper. That happens when no rename was opened by Add or F2.
    QLineEdit* editor = RowEditor(list);
    ASSERT_NE(editor, nullptr) << "no name editor is open";
    TypeInto(editor, name);
    // The guard turns null once the editor is deleted. The wait below therefore never touches a
    // freed widget, and it also ends when the view only hides the editor.
    QPointer<QLineEdit> open(editor);
    QTest::keyClick(editor, Qt::Key_Return);
    // The view commits and closes its editor on its next turn.
    ASSERT_TRUE(PumpUntil([&] { return open.isNull() || !open->isVisible(); }));
}

} // namespace

// An empty settings store: the form opens on its defaults, lists the offered models and drivers,
// and writes nothing but its seeding marker.
TEST_F(ConfigTest, AnEmptyStoreShowsTheDefaults) {
    TfrmKiovaConfig& f = Open();

    EXPECT_EQ(f.windowTitle(), "KiovaHub Configuration");
    // The tabs are checked by index, so a tab added or moved changes each of these expectations.
    ASSERT_EQ(f.PageControl1->count(), 5);
    EXPECT_EQ(f.PageControl1->tabText(0), "Encoders");
    EXPECT_EQ(f.PageControl1->tabText(1), "Snapora");
    EXPECT_EQ(f.PageControl1->tabText(2), "Coin Dispenser");
    EXPECT_EQ(f.PageControl1->tabText(3), "Database Settings");
    EXPECT_EQ(f.PageControl1->tabText(4), "Alerts");
    EXPECT_EQ(f.PageControl1->currentWidget(), f.tsEncoders);

    // With no device records, nothing is selected and KiovaAppPort stays 0, because no device
    // qualifies and alerts are off.
    EXPECT_EQ(f.ListBox1->count(), 0);
    EXPECT_EQ(f.CurDev, nullptr);
    EXPECT_EQ(f.NumDevices, 0);
    EXPECT_EQ(f.KiovaAppPort, 0);
    for (QWidget* w : ModelControls(f))
        EXPECT_FALSE(Shown(w, f)) << w->metaObject()->className();
    for (QWidget* w : std::vector<QWidget*>{f.rgPortType, f.GroupBox1, f.Label4, f.edtTCPPort,
                                            f.cbDeviceTypeSorted, f.Label20})
        EXPECT_FALSE(Shown(w, f)) << w->metaObject()->className();

    // The alert port shows its default 3444 even though alerts are off and its group is hidden.
    EXPECT_EQ(f.edtAlertPort->text(), "3444");
    EXPECT_FALSE(f.cbAlerts->isChecked());
    EXPECT_FALSE(Shown(f.gbAlerts, f));
    // root.at maps a path into the test's root folder, so the default viewer path is that root's
    // copy of /opt/snapora.
    EXPECT_EQ(f.edtXqPath->text().toStdString(), root.at("/opt/snapora"));
    EXPECT_EQ(f.rgSmallCoin->SelectedText(), "Penny");
    EXPECT_EQ(f.rgRoundMethod->SelectedText(), "Always Round UP");
    // With "Always Round UP" and the penny, every amount is already a whole number of coins, so
    // both examples stay as they are: 1 stays 1 and 99 stays 99.
    EXPECT_EQ(f.lblRoundExample1->text(), "1 -> 1");
    EXPECT_EQ(f.lblRoundExample99->text(), "99 -> 99");
    EXPECT_EQ(f.edtCoinDevID->text(), "0");
    EXPECT_EQ(f.edtcPort->text(), "1");
    EXPECT_EQ(f.cbcBitRate->currentText(), "9600");
    EXPECT_EQ(f.rgCoinOptions->ItemIndex(), 0);
    EXPECT_FALSE(Shown(f.gbCoinDispenser, f));
    EXPECT_EQ(f.rgDatabaseType->SelectedText(), "None");
    EXPECT_FALSE(Shown(f.pnlLogin, f));
    EXPECT_FALSE(f.cbDupes->isChecked()); // SendDupes defaults to on
    // GMail is the default mail route, so the own-server fields stay hidden.
    EXPECT_TRUE(f.rbGMail->isChecked());
    EXPECT_FALSE(Shown(f.edtSMTPServer, f));

    // Every offered model by name with its number beside it, sorted; model 0 is not offered.
    std::vector<std::string> models = Items(f.cbDeviceTypeSorted);
    std::vector<std::string> offered;
    // The expected items come from the model table itself: only rows marked Offered, each
    // captioned the way the list captions it. A model added to the table is then expected without
    // changing this test.
    for (const TDeviceModel* row : DeviceModels())
        if (row->Offered)
            offered.push_back(DeviceModelCaption(*row));
    // This compares contents regardless of order. The order is checked separately below with the
    // same locale-aware comparison.
    EXPECT_THAT(models, ::testing::UnorderedElementsAreArray(offered));
    auto listOrder = [](const std::string& a, const std::string& b) {
        return QString::localeAwareCompare(QString::fromStdString(a), QString::fromStdString(b)) < 0;
    };
    EXPECT_TRUE(std::is_sorted(models.begin(), models.end(), listOrder));
    // No item may begin with "Magtek MT-80", whatever number follows it.
    EXPECT_TRUE(std::none_of(models.begin(), models.end(),
                             [](const std::string& m) { return m.rfind("Magtek MT-80", 0) == 0; }));
    // The camera model appears exactly once, not once per capture driver.
    EXPECT_EQ(std::count(models.begin(), models.end(), kCamera), 1);
    // The card-encoder instances of the driver library and the capture drivers.
    EXPECT_THAT(Items(f.cbInstanceName), ElementsAre("Lane1", "Lane2"));
    // The capture drivers are sorted the same way, and each of the two drivers the test root
    // provides is listed exactly once.
    std::vector<std::string> drivers = Items(f.cbVFWlist);
    EXPECT_TRUE(std::is_sorted(drivers.begin(), drivers.end(), listOrder));
    EXPECT_EQ(std::count(drivers.begin(), drivers.end(), "Door camera"), 1);
    EXPECT_EQ(std::count(drivers.begin(), drivers.end(), "Lobby camera"), 1);

    // An empty store opens without any error and without any message box.
    EXPECT_THAT(prompts.errors, IsEmpty());
    EXPECT_THAT(prompts.shown, IsEmpty());
    // Seeding ran; nothing else was written.
    EXPECT_EQ(Read("Settings", "CopiedFromIni"), "1");
    // Read gives "<absent>" for a key the store lacks. Opening the form does not write the device
    // count.
    EXPECT_EQ(Read("Settings", "Devices"), "<absent>");
}

// Seeds keys for every tab and checks that each control shows them. Along the way it traces how
// stored numbers map to the choices shown.
TEST_F(ConfigTest, EveryTabIsLoadedFromTheStore) {
    Seed({{"Settings/Devices", "3"},
          {"Settings/SendDupes", "0"},
          {"Settings/SecureBarcodes", "1"},
          {"Settings/NoPartialPay", "1"},
          {"Settings/SnaporaPath", "/srv/panomira"},
          {"Settings/Database Type", "2"},
          {"Settings/MTHostName", "127.0.0.1"},
          {"Coin Settings/Type", "2"},
          {"Coin Settings/PortType", "1"},
          {"Coin Settings/Port", "3"},
          {"Coin Settings/Baud", "19200"},
          {"Coin Settings/Data", "8"},
          {"Coin Settings/Stop", "2"},
          {"Coin Settings/Parity", "3"},
          {"Coin Settings/RoundMethod", "1"},
          {"Coin Settings/SmallCoinIndex", "3"},
          {"Coin Settings/CoinDevID", "77"},
          {"Alerts/Enable", "1"},
          {"Alerts/Port", "4555"},
          {"SMTP/Server", "smtp.site"},
          {"SMTP/Login", "kiosk"},
          {"SMTP/UseGMail", "0"},
          {"Device1/Model", "11"},
          {"Device1/NiceName", "Pad"},
          {"Port1/Type", "tcp"},
          {"Port1/Port", "5001"},
          {"Device1/Location", "Lobby"},
          {"Device1/Timeout", "45"},
          {"Device1/ReturnResult", "1"},
          {"Device1/UseTCPTrigger", "1"},
          {"Device1/TriggerHost", "trigger.site"},
          {"Device1/TriggerPort", "9100"},
          {"Device2/Model", "10"},
          {"Device2/NiceName", "Tickets"},
          {"Device2/PrintFlag", "1"},
          {"Port2/Type", "tcp"},
          {"Port2/Port", "5002"},
          {"Device3/Model", "2"},
          {"Port3/Type", "comm"},
          {"Port3/Port", "4"},
          {"Port3/Baud", "4800"},
          {"Port3/Data", "8"},
          {"Port3/Stop", "2"},
          {"Port3/Parity", "4"},
          {"Port3/EncPort", "6"},
          {"Port3/EncBaud", "2400"},
          {"Port3/EncParity", "1"}});
    // The SMTP password goes in through the store's own writer rather than through Seed, like the
    // ATM key in the secrets test.
    store->WriteString("SMTP", "Password", "mail-secret");
    TfrmKiovaConfig& f = Open();

    // The middle tier cannot be reached: the form says so and opens.
    EXPECT_THAT(prompts.shown,
                ElementsAre("There is a problem with Paylonix database settings. Unable to load "
                            "devices and descritpions."));
    // The unreachable middle tier produces a plain message, not an error, and the form still
    // loads.
    EXPECT_THAT(prompts.errors, IsEmpty());

    // SendDupes 0 shows as a checked box: the box is checked when duplicates are not sent. The
    // save test shows the reverse direction: checking the box writes SendDupes 0.
    EXPECT_TRUE(f.cbDupes->isChecked());
    EXPECT_TRUE(f.cbSecureBarcodes->isChecked());
    EXPECT_TRUE(f.cbNoPartialPay->isChecked());
    EXPECT_EQ(f.edtXqPath->text(), "/srv/panomira");

    // Coin type 2 shows the dispenser group. PortType 1 selects "Telequip Serial", which also
    // shows the coin's serial line settings.
    EXPECT_EQ(f.rgCoinOptions->ItemIndex(), 2);
    EXPECT_TRUE(Shown(f.gbCoinDispenser, f));
    EXPECT_TRUE(Shown(f.rgCoinPortType, f));
    EXPECT_EQ(f.rgCoinPortType->SelectedText(), "Telequip Serial");
    EXPECT_TRUE(Shown(f.gbCoinSerial, f));
    EXPECT_EQ(f.edtcPort->text(), "3");
    EXPECT_EQ(f.cbcBitRate->currentText(), "19200");
    EXPECT_EQ(f.rgcData->SelectedText(), "8");
    EXPECT_EQ(f.rgcStop->SelectedText(), "2");
    // Coin parity 3 shows as "Odd". The save test stores a device line's "Odd" as 3 as well.
    EXPECT_EQ(f.cbcParity->currentText(), "Odd");
    EXPECT_EQ(f.rgRoundMethod->SelectedText(), "Normal rounding");
    EXPECT_EQ(f.rgSmallCoin->SelectedText(), "Quarter");
    // Normal rounding to a quarter: 1 is nearer 0 than 25, so it gives 0; 99 is nearer 100 than
    // 75, so it gives 100.
    EXPECT_EQ(f.lblRoundExample1->text(), "1 -> 0");
    EXPECT_EQ(f.lblRoundExample99->text(), "99 -> 100");
    EXPECT_EQ(f.edtCoinDevID->text(), "77");

    EXPECT_EQ(f.rgDatabaseType->SelectedText(), "Paylonix"); // 2 shows as the last item
    // Any database type other than None shows the login panel with the middle-tier host.
    EXPECT_TRUE(Shown(f.pnlLogin, f));
    EXPECT_EQ(f.edtMTHostName->text(), "127.0.0.1");

    EXPECT_TRUE(f.cbAlerts->isChecked());
    EXPECT_EQ(f.edtAlertPort->text(), "4555");
    EXPECT_TRUE(Shown(f.gbAlerts, f));
    // UseGMail 0 selects the own server and shows its fields. The password field keeps password
    // echo even when a password is loaded.
    EXPECT_TRUE(f.rbOtherSMTP->isChecked());
    EXPECT_TRUE(Shown(f.edtSMTPServer, f));
    EXPECT_EQ(f.edtSMTPServer->text(), "smtp.site");
    EXPECT_EQ(f.edtSMTPLogin->text(), "kiosk");
    EXPECT_EQ(f.edtSMTPPassword->text(), "mail-secret");
    EXPECT_EQ(f.edtSMTPPassword->echoMode(), QLineEdit::Password);

    // The device list, the first device selected with its editors.
    EXPECT_EQ(f.NumDevices, 3);
    ASSERT_EQ(f.ListBox1->count(), 3);
    EXPECT_EQ(f.ListBox1->item(0)->text(), "Pad");
    EXPECT_EQ(f.ListBox1->item(1)->text(), "Tickets");
    EXPECT_EQ(f.ListBox1->item(2)->text(), "Device3"); // no stored name
    // The first device is a pad on TCP port 5001, and that is the port the form takes as
    // KiovaAppPort.
    EXPECT_EQ(f.KiovaAppPort, 5001);
    ASSERT_NE(f.CurDev, nullptr);
    // Loading selects the first row, and CurDev is the record behind that row.
    EXPECT_EQ(f.CurDev, f.DeviceItem(0)->Data());
    EXPECT_EQ(f.cbDeviceTypeSorted->currentText(), kSigPad);
    EXPECT_EQ(f.rgPortType->SelectedText(), "TCP port");
    EXPECT_TRUE(Shown(f.edtTCPPort, f));
    // The TCP port type hides the serial group and shows only the TCP port box.
    EXPECT_FALSE(Shown(f.GroupBox1, f));
    EXPECT_EQ(f.edtTCPPort->text(), "5001");
    EXPECT_TRUE(Shown(f.pnlSigPad, f));
    EXPECT_EQ(f.leLocation->text(), "Lobby");
    EXPECT_EQ(f.leTimeout->text(), "45");
    EXPECT_TRUE(f.cbSuccess->isChecked());
    // ShowSig was not seeded, so it loads unchecked while ReturnResult 1 checks cbSuccess.
    EXPECT_FALSE(f.cbShowSig->isChecked());
    EXPECT_TRUE(f.cbTCPTrigger->isChecked());
    // UseTCPTrigger 1 checks the box, and that shows the trigger destination with its host and
    // port.
    EXPECT_TRUE(Shown(f.gbTCPTriggerDest, f));
    EXPECT_EQ(f.leTriggerHost->text(), "trigger.site");
    EXPECT_EQ(f.leTriggerPort->text(), "9100");

    // The third device: a Neuron on a serial line, with its own line.
    ClickRow(f.ListBox1, 2);
    // Clicking the third row makes its record current and refills every editor from it, including
    // the port type and model.
    ASSERT_EQ(f.CurDev, f.DeviceItem(2)->Data());
    EXPECT_EQ(f.cbDeviceTypeSorted->currentText(), kNeuron);
    EXPECT_EQ(f.rgPortType->SelectedText(), "Serial port");
    EXPECT_TRUE(Shown(f.GroupBox1, f));
    EXPECT_FALSE(Shown(f.edtTCPPort, f));
    EXPECT_EQ(f.edtPort->text(), "4");
    EXPECT_EQ(f.cbBitRate->currentText(), "4800");
    // The stored parity 4 shows as "Space" here, and EncParity 1 shows as "Mark" below.
    EXPECT_EQ(f.cbParity->currentText(), "Space");
    EXPECT_EQ(f.rgData->SelectedText(), "8");
    EXPECT_EQ(f.rgStop->SelectedText(), "2");
    EXPECT_TRUE(Shown(f.rgEncoderSerial, f));
    EXPECT_EQ(f.edtEncPort->text(), "6");
    EXPECT_EQ(f.cbEncBitrate->currentText(), "2400");
    EXPECT_EQ(f.cbEncParity->currentText(), "Mark");
    // EncData and EncStop were not seeded, so they show 7 and 1, the same values a new device
    // starts with.
    EXPECT_EQ(f.rgEncDataBits->SelectedText(), "7");
    EXPECT_EQ(f.rgEncStopBits->SelectedText(), "1");
    // A Neuron shows the key panel and its encoder line, not the pad panel. The trigger
    // destination is hidden because this device has no trigger set.
    EXPECT_TRUE(Shown(f.pnlATMKey, f));
    EXPECT_FALSE(Shown(f.pnlSigPad, f));
    EXPECT_FALSE(Shown(f.gbTCPTriggerDest, f));

    // Nothing was written by loading but the seeding marker and the middle-tier host.
    EXPECT_EQ(Read("Settings", "Devices"), "3");
    // The third device shows "Device3" in the list, but loading does not write that name back to
    // the store.
    EXPECT_EQ(Read("Device3", "NiceName"), "<absent>");
}

// Each case writes a fresh store and builds a form. For example, "pad on a serial line" skips the
// comm pad and takes the printing ticket device on 5002. A ticket device that does not print never
// counts, so that case falls back to the alert port 3444 when alerts are on and to 0 when they are
// off.
TEST_F(ConfigTest, KiovaAppPortIsTheFirstTcpDeviceKiovaAppServesOrTheAlertPort) {
    struct Dev {
        int model;
        const char* type;
        int port;
        bool print;
    };
    struct Case {
        const char* name;
        std::vector<Dev> devices;
        bool alerts;
        int expected;
    } cases[] = {
        {"pad first",
         {{11, "tcp", 5001, false}, {10, "tcp", 5002, true}, {3, "tcp", 5003, false}},
         false,
         5001},
        {"pad on a serial line",
         {{11, "comm", 5001, false}, {10, "tcp", 5002, true}, {3, "tcp", 5003, false}},
         false,
         5002},
        {"printing ticket device only", {{1, "tcp", 5010, false}, {10, "tcp", 5011, true}}, true, 5011},
        {"ticket device that does not print",
         {{10, "tcp", 5002, false}, {3, "comm", 5003, false}},
         true,
         3444},
        {"nothing qualifies, alerts off", {{10, "tcp", 5002, false}, {3, "comm", 5003, false}}, false, 0},
        {"service devices only",
         {{1, "tcp", 5020, false}, {2, "tcp", 5021, false}, {7, "tcp", 5022, false}},
         false,
         0},
        {"other port text is no TCP port", {{11, "TCP", 5030, false}, {13, "tcp/ip", 5031, false}}, false, 0},
        {"camera", {{13, "tcp", 5040, false}}, true, 5040},
    };
    // Releases the fixture's store, so each case writes through its own store and the next form
    // reads only what that case wrote.
    store.reset();
    for (const Case& c : cases) {
        {
            TSettingsStore s;
            s.Open(Locations::SettingsDb());
            // Sections 1 to 3 are erased for every case, so a key from an earlier case, such as a
            // PrintFlag or a Type, cannot carry over into a case with fewer devices.
            for (int n = 1; n <= 3; ++n) {
                s.EraseSection("Device" + std::to_string(n));
                s.EraseSection("Port" + std::to_string(n));
            }
            // The device count limits which Device and Port sections the form reads.
            s.WriteInteger("Settings", "Devices", static_cast<int>(c.devices.size()));
            for (std::size_t i = 0; i < c.devices.size(); ++i) {
                const std::string n = std::to_string(i + 1);
                s.WriteInteger("Device" + n, "Model", c.devices[i].model);
                s.WriteBool("Device" + n, "PrintFlag", c.devices[i].print);
                // The port type is written as given. The "other port text" case shows that only
                // the exact text "tcp" counts, while "TCP" and "tcp/ip" do not.
                s.WriteString("Port" + n, "Type", c.devices[i].type);
                s.WriteInteger("Port" + n, "Port", c.devices[i].port);
            }
            s.WriteBool("Alerts", "Enable", c.alerts);
            // The alert port is always 3444 and only Enable changes. So 3444 is the answer only
            // when alerts are on and no device qualifies.
            s.WriteString("Alerts", "Port", "3444");
        }
        // The form is built directly, not through Open. KiovaAppPort is already set once
        // construction ends.
        TfrmKiovaConfig f;
        EXPECT_EQ(f.KiovaAppPort, c.expected) << c.name;
    }
}

TEST_F(ConfigTest, EachModelShowsItsOwnEditors) {
    TfrmKiovaConfig& f = Open();
    Click(f.Button1);
    ASSERT_NE(f.CurDev, nullptr);
    // The new device is renamed first, and the end of the test checks that the name survives every
    // change of model.
    TypeName(f.ListBox1, "Probe");

    // The editors each model shows beside the host side (none for a model not named here).
    using W = std::vector<QWidget*>;
    // These are the controls each model number shows beside the host side. A model missing from
    // this map expects none of the model controls.
    const std::map<int, W> shownFor = {
        {1,
         {f.pnlATMKey, f.cbCapture, f.edtCamName, f.lblCamName, f.Label5, f.cbInstanceName, f.leISTimeout}},
        {2, {f.pnlATMKey, f.cbCapture, f.edtCamName, f.lblCamName, f.rgEncoderSerial}},
        {4, {f.pnlATMKey, f.cbCapture, f.edtCamName, f.lblCamName}},
        {5, {f.gbScanShell}},
        {6, {f.rgEncoderSerial}},
        {7, {f.rgEncoderSerial}},
        {8, {f.rgEncoderSerial}},
        {10, {f.cbBarcode, f.pnlATMKey, f.cbCapture, f.edtCamName, f.lblCamName, f.cbPrint, f.cbPrinter}},
        {11, {f.pnlSigPad}},
        {13, {f.cbVFWlist}},
    };
    struct Case {
        std::string model;
        int ordinal;
        W shown;
    };
    std::vector<Case> cases;
    // One case per offered row of the model table, with its number read from the table. A new
    // model therefore gets a case without any edit here.
    for (const TDeviceModel* row : DeviceModels()) {
        if (!row->Offered)
            continue;
        const int number = static_cast<int>(row->Model);
        const auto shown = shownFor.find(number);
        cases.push_back({row->Name, number, shown == shownFor.end() ? W{} : shown->second});
    }
    // The list must hold exactly the offered models before each one is chosen by its caption.
    ASSERT_EQ(cases.size(), Items(f.cbDeviceTypeSorted).size());
    for (const Case& c : cases) {
        // The list names the number the settings store beside each name.
        const QString item = QString::fromStdString(c.model + " (model " + std::to_string(c.ordinal) + ")");
        // After the model is chosen by its caption, the record's Model must equal the number in
        // that caption.
        ASSERT_TRUE(Choose(f.cbDeviceTypeSorted, item)) << c.model;
        EXPECT_EQ(static_cast<int>(f.CurDev->Model), c.ordinal) << c.model;
        // Each model control's visibility is compared with the expected set. The failure message
        // names the control and its position in ModelControls.
        for (QWidget* w : ModelControls(f)) {
            const bool expected = std::find(c.shown.begin(), c.shown.end(), w) != c.shown.end();
            EXPECT_EQ(Shown(w, f), expected)
                << c.model << ": " << w->metaObject()->className() << " " << w->objectName().toStdString()
                << " #"
                << (std::find(ModelControls(f).begin(), ModelControls(f).end(), w) -
                    ModelControls(f).begin());
        }
        // The host side shows for every model.
        EXPECT_TRUE(Shown(f.rgPortType, f)) << c.model;
        // The new device's port type is TCP, so the TCP port box shows whatever the model.
        EXPECT_TRUE(Shown(f.edtTCPPort, f)) << c.model;
    }
    // Renaming happened once at the start, and no change of model may reset the name.
    EXPECT_EQ(f.CurDev->NiceName, "Probe");
}

TEST_F(ConfigTest, AddRenameAndDeleteKeepTheListAndItsSelectionStraight) {
    Seed({{"Settings/Devices", "2"},
          {"Device1/NiceName", "A"},
          {"Device2/NiceName", "B"},
          {"Device2/Model", "3"}});
    TfrmKiovaConfig& f = Open();

    // "Add" on a list of two.
    Click(f.Button1);
    // Add appends a row after the two stored devices and selects it.
    ASSERT_EQ(f.ListBox1->count(), 3);
    EXPECT_EQ(f.ListBox1->item(2)->text(), "Device3");
    EXPECT_TRUE(f.ListBox1->item(2)->isSelected());
    ASSERT_EQ(f.CurDev, f.DeviceItem(2)->Data());
    // A new record is named from its position, so the third is "Device3". It starts on TCP with
    // model 0, and model 0 is not offered, so the model list shows no selection.
    EXPECT_EQ(f.CurDev->NiceName, "Device3");
    EXPECT_EQ(f.CurDev->PortType, "tcp");
    EXPECT_EQ(static_cast<int>(f.CurDev->Model), 0);
    EXPECT_EQ(f.rgPortType->SelectedText(), "TCP port");
    EXPECT_EQ(f.cbDeviceTypeSorted->currentIndex(), -1);
    for (QWidget* w : ModelControls(f))
        EXPECT_FALSE(Shown(w, f));
    // The new name is open for editing; what is typed becomes the record's name.
    TypeName(f.ListBox1, "Lobby pad");
    EXPECT_EQ(f.ListBox1->item(2)->text(), "Lobby pad");
    EXPECT_EQ(f.CurDev->NiceName, "Lobby pad");

    // Deleting the first of three selects the former second.
    TDeviceData* second = f.DeviceItem(1)->Data();
    ClickRow(f.ListBox1, 0);
    Click(f.Button2);
    ASSERT_EQ(f.ListBox1->count(), 2);
    EXPECT_EQ(f.CurDev, second);
    EXPECT_TRUE(f.ListBox1->item(0)->isSelected());
    // The record now selected is stored as model 3, so the model list follows the new selection.
    EXPECT_EQ(f.cbDeviceTypeSorted->currentText(), "Keyboard emulator (IDTech, etc.) (model 3)");

    // Deleting the last selects the one before it.
    ClickRow(f.ListBox1, 1);
    // Deleting row 1 of 2 leaves row 0, which is still the kept record.
    Click(f.Button2);
    ASSERT_EQ(f.ListBox1->count(), 1);
    EXPECT_EQ(f.CurDev, second);

    // Deleting the only one leaves nothing selected and no device controls.
    Click(f.Button2);
    EXPECT_EQ(f.ListBox1->count(), 0);
    EXPECT_EQ(f.CurDev, nullptr);
    for (QWidget* w : ModelControls(f))
        EXPECT_FALSE(Shown(w, f));
    // With nothing selected, the port controls and the model list hide along with the model
    // controls.
    for (QWidget* w :
         std::vector<QWidget*>{f.rgPortType, f.GroupBox1, f.edtTCPPort, f.cbDeviceTypeSorted, f.Label20})
        EXPECT_FALSE(Shown(w, f));
    // Delete with nothing selected does nothing.
    Click(f.Button2);
    // Delete with no selection leaves the count at zero and raises no error.
    EXPECT_EQ(f.ListBox1->count(), 0);
}

// Drives every tab through its controls, then saves and reads back each key. This shows which
// control writes which key and what a new record writes when nothing was chosen for it.
TEST_F(ConfigTest, EditedThroughItsControlsAndSavedKeyByKey) {
    Seed({{"Settings/Devices", "2"},
          {"Device1/Model", "1"},
          {"Device1/NiceName", "Lane"},
          {"Port1/Type", "tcp"},
          {"Port1/Port", "5001"},
          {"Mag1/Instance", "Lane1"},
          {"Device2/Model", "11"},
          {"Device2/NiceName", "Pad"},
          {"Port2/Type", "tcp"},
          {"Port2/Port", "5002"},
          {"Coin Settings/Port", "9"}});
    TfrmKiovaConfig& f = Open();
    ASSERT_EQ(f.CurDev, f.DeviceItem(0)->Data());

    // Device 1: renamed in place, another port, instance, key, capture.
    QTest::keyClick(f.ListBox1, Qt::Key_F2);
    TypeName(f.ListBox1, "Front lane");
    TypeInto(f.edtTCPPort, "6001");
    ASSERT_TRUE(Choose(f.cbInstanceName, "Lane2"));
    TypeInto(f.leISTimeout, "25");
    TypeInto(f.edtdevATMKey, "1234567890123456");
    TypeInto(f.edtdevDevID, "42");
    // Checking capture lets the camera name typed next be saved as Device1's CamName.
    Click(f.cbCapture);
    TypeInto(f.edtCamName, "Front");
    // The launch box sits on the Snapora tab but is stored per device. Device 1 is still selected,
    // so DoLaunch goes to Device1 and Device2 keeps 0.
    f.PageControl1->setCurrentWidget(f.tsSnapora);
    Click(f.cbLaunch);
    f.PageControl1->setCurrentWidget(f.tsEncoders);

    // Device 2: the signature pad moved to a serial line.
    ClickRow(f.ListBox1, 1);
    ASSERT_EQ(f.CurDev, f.DeviceItem(1)->Data());
    // Button 0 of the port type is the serial line, which shows GroupBox1 and hides the TCP box.
    Click(f.rgPortType->Button(0));
    EXPECT_TRUE(Shown(f.GroupBox1, f));
    EXPECT_FALSE(Shown(f.edtTCPPort, f));
    TypeInto(f.edtPort, "7");
    ASSERT_TRUE(Choose(f.cbBitRate, "19200"));
    ASSERT_TRUE(Choose(f.cbParity, "Odd"));
    // Button 1 of data bits is 8 and button 1 of stop bits is 2, as Port2's saved keys show.
    Click(f.rgData->Button(1));
    Click(f.rgStop->Button(1));
    Click(f.cbSuccess);
    Click(f.cbShowSig);
    Click(f.cbHideClear);
    TypeInto(f.leLocation, "Lobby");
    TypeInto(f.leTimeout, "45");
    EXPECT_FALSE(Shown(f.gbTCPTriggerDest, f));
    // The trigger destination appears only once the box is checked, and the host and port are
    // typed after that.
    Click(f.cbTCPTrigger);
    EXPECT_TRUE(Shown(f.gbTCPTriggerDest, f));
    TypeInto(f.leTriggerHost, "trigger.site");
    TypeInto(f.leTriggerPort, "9100");

    // Device 3: a camera on a capture driver.
    Click(f.Button1);
    TypeName(f.ListBox1, "Camera");
    ASSERT_TRUE(Choose(f.cbDeviceTypeSorted, kCamera));
    // The capture driver's name is saved under Mag3/Instance, the same key that holds Device 1's
    // card-encoder instance.
    ASSERT_TRUE(Choose(f.cbVFWlist, "Door camera"));
    TypeInto(f.edtTCPPort, "5003");

    // Device 4: the ticket device that prints and returns barcodes.
    Click(f.Button1);
    // Device 4 is not renamed, so its saved name stays "Device4".
    ASSERT_TRUE(Choose(f.cbDeviceTypeSorted, kNullDev));
    Click(f.cbBarcode);
    Click(f.cbPrint);
    TypeInto(f.edtTCPPort, "5004");

    // Device 5: a Neuron with its own serial line.
    Click(f.Button1);
    ASSERT_TRUE(Choose(f.cbDeviceTypeSorted, kNeuron));
    TypeInto(f.edtEncPort, "3");
    ASSERT_TRUE(Choose(f.cbEncBitrate, "4800"));
    ASSERT_TRUE(Choose(f.cbEncParity, "Space"));
    Click(f.rgEncDataBits->Button(1));
    Click(f.rgEncStopBits->Button(1));
    TypeInto(f.edtTCPPort, "5005");

    // Device 6: the ID scanner, Canadian documents.
    Click(f.Button1);
    ASSERT_TRUE(Choose(f.cbDeviceTypeSorted, kScanner));
    Click(f.rgDefaultRegion->Button(1));
    TypeInto(f.edtTCPPort, "5006");

    // The global settings.
    Click(f.cbDupes);
    Click(f.cbSecureBarcodes);
    Click(f.cbNoPartialPay);
    f.PageControl1->setCurrentWidget(f.tsSnapora);
    TypeInto(f.edtSnaporaAddr, "cams.site");
    TypeInto(f.edtSnaporaPort, "3340");
    TypeInto(f.edtXqPath, "/opt/viewer");
    f.PageControl1->setCurrentWidget(f.tsCoin);
    // Coin type 2 shows the dispenser group, but its serial group shows only after port type 1 is
    // chosen.
    Click(f.rgCoinOptions->Button(2));
    EXPECT_TRUE(Shown(f.gbCoinDispenser, f));
    EXPECT_FALSE(Shown(f.gbCoinSerial, f));
    Click(f.rgCoinPortType->Button(1));
    EXPECT_TRUE(Shown(f.gbCoinSerial, f));
    TypeInto(f.edtcPort, "5");
    ASSERT_TRUE(Choose(f.cbcBitRate, "2400"));
    ASSERT_TRUE(Choose(f.cbcParity, "None"));
    Click(f.rgcData->Button(1));
    Click(f.rgcStop->Button(1));
    Click(f.rgRoundMethod->Button(2));
    Click(f.rgSmallCoin->Button(2));
    TypeInto(f.edtCoinDevID, "12");
    f.PageControl1->setCurrentWidget(f.tsDatabase);
    // Database type 1 shows the login panel where the middle-tier host is typed.
    Click(f.rgDatabaseType->Button(1));
    EXPECT_TRUE(Shown(f.pnlLogin, f));
    TypeInto(f.edtMTHostName, "db.site");
    f.PageControl1->setCurrentWidget(f.tsAlerts);
    Click(f.cbAlerts);
    EXPECT_TRUE(Shown(f.gbAlerts, f));
    TypeInto(f.edtAlertPort, "3555");
    Click(f.rbOtherSMTP);
    EXPECT_TRUE(Shown(f.edtSMTPServer, f));
    TypeInto(f.edtSMTPServer, "smtp.site");
    TypeInto(f.edtSMTPLogin, "kiosk");
    TypeInto(f.edtSMTPPassword, "s3cret-pass");

    // A successful save closes the form and leaves it holding no Ini.
    Save();
    EXPECT_THAT(prompts.errors, IsEmpty());
    EXPECT_FALSE(f.isVisible()); // the form closes after a save
    EXPECT_EQ(f.Ini, nullptr);

    struct Key {
        const char* section;
        const char* ident;
        const char* value;
    } keys[] = {
        {"Settings", "SnaporaAddr", "cams.site"},
        {"Settings", "SnaporaPort", "3340"},
        {"Settings", "SnaporaPath", "/opt/viewer"},
        {"Settings", "Devices", "6"},
        {"Settings", "Database Type", "1"},
        {"Settings", "MTHostName", "db.site"},
        {"Settings", "SendDupes", "0"},
        {"Settings", "SecureBarcodes", "1"},
        {"Settings", "NoPartialPay", "1"},
        // Device 1
        {"Port1", "Type", "tcp"},
        {"Port1", "Port", "6001"},
        {"Port1", "Baud", "9600"},
        {"Port1", "Data", "7"},
        {"Port1", "Stop", "1"},
        {"Port1", "Parity", "0"},
        {"Mag1", "Instance", "Lane2"},
        {"Device1", "NiceName", "Front lane"},
        {"Device1", "CamName", "Front"},
        {"Device1", "Location", ""},
        {"Device1", "DoCapture", "1"},
        {"Device1", "DoLaunch", "1"},
        {"Device1", "Barcode", "0"},
        {"Device1", "ReturnResult", "0"},
        {"Device1", "Model", "1"},
        {"Port1", "EncPort", "0"},
        {"Port1", "EncBaud", "9600"},
        {"Port1", "EncData", "7"},
        {"Port1", "EncStop", "1"},
        {"Port1", "EncParity", "0"},
        {"Device1", "DefaultRegion", "0"},
        {"Device1", "ShowSig", "0"},
        {"Device1", "ATMKey", "1234567890123456"},
        {"Device1", "KeyDevID", "42"},
        {"Device1", "Timeout", "25"},
        {"Device1", "UseTCPTrigger", "0"},
        {"Device1", "TriggerHost", ""},
        {"Device1", "TriggerPort", "0"},
        {"Device1", "HideClear", "0"},
        {"Device1", "PrintFlag", "0"},
        {"Device1", "PrinterName", ""},
        // Device 2
        {"Port2", "Type", "comm"},
        {"Port2", "Port", "7"},
        {"Port2", "Baud", "19200"},
        {"Port2", "Data", "8"},
        {"Port2", "Stop", "2"},
        {"Port2", "Parity", "3"},
        {"Device2", "NiceName", "Pad"},
        {"Device2", "Model", "11"},
        {"Device2", "ReturnResult", "1"},
        {"Device2", "ShowSig", "1"},
        {"Device2", "HideClear", "1"},
        {"Device2", "Location", "Lobby"},
        {"Device2", "Timeout", "45"},
        {"Device2", "UseTCPTrigger", "1"},
        {"Device2", "TriggerHost", "trigger.site"},
        {"Device2", "TriggerPort", "9100"},
        {"Device2", "DoLaunch", "0"},
        // Device 3: a new record keeps the engine's defaults where nothing was chosen.
        {"Port3", "Type", "tcp"},
        {"Port3", "Port", "5003"},
        {"Port3", "Baud", "9600"},
        {"Port3", "Data", "7"},
        {"Port3", "Stop", "1"},
        {"Port3", "EncBaud", "9600"},
        {"Mag3", "Instance", "Door camera"},
        {"Device3", "NiceName", "Camera"},
        {"Device3", "Model", "13"},
        {"Device3", "Timeout", "15"},
        // Device 4
        {"Device4", "NiceName", "Device4"},
        {"Device4", "Model", "10"},
        {"Device4", "Barcode", "1"},
        {"Device4", "PrintFlag", "1"},
        {"Port4", "Port", "5004"},
        // Device 5
        {"Device5", "Model", "2"},
        {"Port5", "EncPort", "3"},
        {"Port5", "EncBaud", "4800"},
        {"Port5", "EncData", "8"},
        {"Port5", "EncStop", "2"},
        {"Port5", "EncParity", "4"},
        // Device 6
        {"Device6", "Model", "5"},
        {"Device6", "DefaultRegion", "1"},
        // Coin dispenser
        {"Coin Settings", "Type", "2"},
        {"Coin Settings", "PortType", "1"},
        {"Coin Settings", "CoinDevID", "12"},
        {"Coin Settings", "Port", "5"},
        {"Coin Settings", "Baud", "2400"},
        {"Coin Settings", "Data", "8"},
        {"Coin Settings", "Stop", "2"},
        {"Coin Settings", "Parity", "2"},
        {"Coin Settings", "RoundMethod", "2"},
        {"Coin Settings", "SmallCoinIndex", "2"},
        // Mail and alerts
        {"SMTP", "Server", "smtp.site"},
        {"SMTP", "Login", "kiosk"},
        {"SMTP", "Password", "s3cret-pass"},
        {"SMTP", "UseGMail", "0"},
        {"Alerts", "Count", "0"},
        {"Alerts", "Enable", "1"},
        {"Alerts", "Port", "3555"},
    };
    // Each key is compared as stored text. "<absent>" would show a key the save did not write.
    for (const Key& k : keys)
        EXPECT_EQ(Read(k.section, k.ident), k.value) << k.section << "/" << k.ident;
    // Every device key is written for every device, whatever its model.
    for (const char* ident : {"Type", "Port", "Baud", "Data", "Stop", "Parity", "EncPort", "EncBaud",
                              "EncData", "EncStop", "EncParity"})
        EXPECT_NE(Read("Port6", ident), "<absent>") << ident;
    // The scanner device, which never touched these fields, still has every Device key.
    for (const char* ident :
         {"NiceName", "CamName", "Location", "DoCapture", "DoLaunch", "Barcode", "ReturnResult", "Model",
          "DefaultRegion", "ShowSig", "ATMKey", "KeyDevID", "Timeout", "UseTCPTrigger", "TriggerHost",
          "TriggerPort", "HideClear", "PrintFlag", "PrinterName"})
        EXPECT_NE(Read("Device6", ident), "<absent>") << ident;
    // Even the scanner gets a Mag section with an Instance key.
    EXPECT_NE(Read("Mag6", "Instance"), "<absent>");
}

// A device added in the tool starts on the line settings and the card write limit the engine assumes
// when a key is absent; a host port the engine cannot open is refused at Save, naming the device,
// before anything is written; once it is set, the same form saves and the engine serves the device.
TEST_F(ConfigTest, ANewDeviceStartsOnUsableSettingsAndAPortZeroIsRefused) {
    // Adds a pad and checks the numbers it starts with before any line setting is touched.
    TfrmKiovaConfig& f = Open();
    Click(f.Button1);
    TypeName(f.ListBox1, "Lobby pad");
    ASSERT_TRUE(Choose(f.cbDeviceTypeSorted, kSigPad));
    ASSERT_NE(f.CurDev, nullptr);
    // The record is kept by pointer so the test can later check that a refusal selects this same
    // device.
    TDeviceData* pad = f.CurDev;
    // A new device starts at 9600 baud with 7 data bits and 1 stop bit, on both its own line and
    // its encoder line, with a 15-second Timeout.
    EXPECT_EQ(pad->BaudRate, 9600);
    EXPECT_EQ(pad->ByteSize, 7);
    EXPECT_EQ(pad->iStopBits, 1);
    EXPECT_EQ(pad->Timeout, 15);
    EXPECT_EQ(pad->EncBaudRate, 9600);
    EXPECT_EQ(pad->EncByteSize, 7);
    EXPECT_EQ(pad->EncStopBits, 1);
    // The serial line's controls show them.
    Click(f.rgPortType->Button(0));
    EXPECT_EQ(f.cbBitRate->currentText(), "9600");
    EXPECT_EQ(f.rgData->SelectedText(), "7");
    EXPECT_EQ(f.rgStop->SelectedText(), "1");
    EXPECT_EQ(f.leTimeout->text(), "15");
    Click(f.rgPortType->Button(1));
    Click(f.Button1); // a second device, left selected
    TypeName(f.ListBox1, "Spare");
    ASSERT_TRUE(Choose(f.cbDeviceTypeSorted, kSigPad));
    // The second device gets a port a listener can take, so it never clashes with device 1 and
    // never causes a refusal itself.
    const TestPort sparePort = TestPort::ForListener();
    TypeInto(f.edtTCPPort, QString::number(sparePort));
    // A snapshot of the whole store, used to show that a refused save writes nothing.
    const std::map<std::string, std::string> before = Dump();

    struct Case {
        int portType; // 0 serial, 1 TCP
        const char* port;
        const char* says;
    } cases[] = {
        {1, "0", "Device 1 (\"Lobby pad\") has TCP port 0"},
        {1, "70000", "Device 1 (\"Lobby pad\") has TCP port 70000"},
        {0, "0", "Device 1 (\"Lobby pad\") has serial port 0"},
    };
    // Each case puts a bad port on device 1 and then selects device 2 before saving, so the jump
    // back to device 1 shows which device was refused. 70000 is above the highest TCP port, 65535.
    for (const Case& c : cases) {
        ClickRow(f.ListBox1, 0);
        Click(f.rgPortType->Button(c.portType));
        TypeInto(c.portType == 0 ? f.edtPort : f.edtTCPPort, c.port);
        ClickRow(f.ListBox1, 1);
        prompts.errors.clear();
        Save();
        // Each refused save raises exactly one error.
        ASSERT_EQ(prompts.errors.size(), 1u) << c.says;
        EXPECT_THAT(prompts.errors[0], HasSubstr(c.says));
        EXPECT_THAT(prompts.errors[0], HasSubstr("Nothing was saved."));
        EXPECT_EQ(f.CurDev, pad) << "the device the refusal is about is selected";
        EXPECT_TRUE(f.isVisible());
        EXPECT_EQ(Dump(), before) << c.says;
        EXPECT_THAT(prompts.asked, IsEmpty()) << "no restart after a refused save";
    }

    // Device 1 gets a port a listener can take, and the same form then saves and closes.
    const TestPort padPort = TestPort::ForListener();
    ClickRow(f.ListBox1, 0);
    Click(f.rgPortType->Button(1));
    TypeInto(f.edtTCPPort, QString::number(padPort));
    prompts.errors.clear();
    Save();
    ASSERT_THAT(prompts.errors, IsEmpty());
    EXPECT_FALSE(f.isVisible());
    // The starting line settings are written out as numbers, so the engine reads 9600, 7 and 1
    // rather than an absent key.
    for (const auto& [ident, value] : std::map<std::string, std::string>{{"Port", std::to_string(padPort)},
                                                                         {"Baud", "9600"},
                                                                         {"Data", "7"},
                                                                         {"Stop", "1"},
                                                                         {"EncBaud", "9600"},
                                                                         {"EncData", "7"},
                                                                         {"EncStop", "1"}})
        EXPECT_EQ(Read("Port1", ident), value) << ident;
    EXPECT_EQ(Read("Device1", "Timeout"), "15");
    // The form is destroyed before the engine starts from the same store.
    form.reset();

    TEngineState engine;
    StartTrace(Locations::TraceFile("Kiovaapp.txt"), "");
    // On a failed start-up, the assertion message prints the engine's trace file.
    ASSERT_TRUE(Startup(engine, false)) << root.read("/var/log/kiovahub/Kiovaapp.txt");
    ASSERT_GE(engine.DeviceCount(), 1);
    ASSERT_TRUE(engine.PortList[0].Listener);
    // The first port entry listens on exactly the port typed for the pad.
    EXPECT_EQ(engine.PortList[0].Listener->serverPort(), padPort);
}

// What cannot work is refused at Save, naming the device and the field, before anything is written:
// two devices on one TCP port (only one can listen), a Timeout that is no whole number of seconds from
// 1 to 300 (never stored as some other number). A served device that takes a key and has none is saved,
// with a warning the technician sees.
TEST_F(ConfigTest, SaveRefusesWhatCannotWorkAndWarnsOfADeviceWithoutKey) {
    // Five devices cover the cases: two TCP clash candidates, a comm device whose port number
    // equals a TCP port, a device with a KeyDevID and no key, and a keyed model that is not
    // served.
    Seed({{"Settings/Devices", "5"},
          {"Device1/Model", "1"},
          {"Device1/NiceName", "Lane"},
          {"Device1/ATMKey", "1234567890123456"},
          {"Device1/Timeout", "15"},
          {"Port1/Type", "tcp"},
          {"Port1/Port", "5001"},
          {"Device2/Model", "11"},
          {"Device2/NiceName", "Pad"},
          {"Device2/Timeout", "60"},
          {"Port2/Type", "tcp"},
          {"Port2/Port", "5002"},
          {"Device3/Model", "2"},
          {"Device3/NiceName", "Spare lane"},
          {"Port3/Type", "tcp"},
          {"Port3/Port", "5003"},
          {"Device4/Model", "10"},
          {"Device4/NiceName", "Tickets"},
          {"Device4/KeyDevID", "7"},
          {"Port4/Type", "comm"},
          {"Port4/Port", "5001"},
          // A model that takes a key but is not served: it never encodes.
          {"Device5/Model", "4"},
          {"Device5/NiceName", "Unserved"},
          {"Port5/Type", "comm"},
          {"Port5/Port", "2"}});
    TfrmKiovaConfig& f = Open();
    const std::map<std::string, std::string> before = Dump();
    // The closing sentence the Timeout refusals end with.
    const std::string range = "Enter the seconds it waits, a whole number from 1 to 300.";

    struct Case {
        int row;
        QLineEdit* edit;
        const char* text;
        const char* good; // put back after the refusal
        std::string says;
    } cases[] = {
        {1, f.edtTCPPort, "5001", "5002",
         "Device 2 (\"Pad\") has the same Port as Device 1 (\"Lane\"), TCP port 5001: only one of them can "
         "listen on it. Enter another Port for one of them."},
        {0, f.edtTCPPort, "5003", "5001",
         "Device 3 (\"Spare lane\") has the same Port as Device 1 (\"Lane\"), TCP port 5003"},
        {0, f.leISTimeout, "-5", "15", "Device 1 (\"Lane\") has Timeout -5, outside 1 to 300. " + range},
        {0, f.leISTimeout, "0", "15", "Device 1 (\"Lane\") has Timeout 0, outside 1 to 300. " + range},
        {0, f.leISTimeout, "100000", "15", "Device 1 (\"Lane\") has Timeout 100000, outside"},
        {0, f.leISTimeout, "abc", "15",
         "Device 1 (\"Lane\") has Timeout \"abc\", which is not a whole number. " + range},
        {0, f.leISTimeout, "", "15", "Device 1 (\"Lane\") has Timeout \"\", which is not"},
        {1, f.leTimeout, "301", "60", "Device 2 (\"Pad\") has Timeout 301, outside 1 to 300."},
        {1, f.leTimeout, "abc", "60", "Device 2 (\"Pad\") has Timeout \"abc\""},
    };
    // Each case types a bad value on its row, selects device 4, saves, and checks the error text,
    // the selection, the unchanged store and that no restart prompt appears.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        QLineEdit* edit = c.edit;
        ClickRow(f.ListBox1, c.row);
        TypeInto(edit, c.text);
        // Device 4 is selected before saving, so the refusal's jump to the named device can be
        // observed.
        ClickRow(f.ListBox1, 3);
        prompts.errors.clear();
        Save();
        ASSERT_EQ(prompts.errors.size(), 1u);
        EXPECT_THAT(prompts.errors[0], HasSubstr(c.says));
        EXPECT_THAT(prompts.errors[0], HasSubstr("Nothing was saved."));
        // The device the refusal is about is selected and shows what was typed.
        const int refused = c.says.find("Device 3") == 0 ? 2 : c.row;
        EXPECT_EQ(f.CurDev, f.DeviceItem(refused)->Data());
        if (refused == c.row) {
            EXPECT_EQ(edit->text().toStdString(), c.text);
        }
        EXPECT_TRUE(f.isVisible());
        EXPECT_EQ(Dump(), before);
        EXPECT_THAT(prompts.asked, IsEmpty()) << "no restart after a refused save";
        // The good value is put back on the same row, so the next case starts from a form that
        // would save.
        ClickRow(f.ListBox1, c.row);
        TypeInto(edit, c.good);
    }

    // The bounds are accepted; the one device that takes a key and has none is saved, and named.
    ClickRow(f.ListBox1, 0);
    // 1 and 300 are the bounds and are accepted, on the key-encoder editor and on the pad's editor
    // alike.
    TypeInto(f.leISTimeout, "1");
    ClickRow(f.ListBox1, 1);
    TypeInto(f.leTimeout, "300");
    prompts.errors.clear();
    Save();
    ASSERT_THAT(prompts.errors, IsEmpty());
    EXPECT_FALSE(f.isVisible());
    EXPECT_EQ(Read("Device1", "Timeout"), "1");
    EXPECT_EQ(Read("Device2", "Timeout"), "300");
    EXPECT_EQ(Read("Port4", "Port"), "5001") << "a serial line's number is no TCP port";
    // Only prompts mentioning "ATM Key" are collected. Device 3 has neither a key nor a Device ID,
    // so it is warned about. Device 4 has Device ID 7, and Device 5's model is not served, so
    // neither is named.
    std::vector<std::string> keyWarnings;
    for (const std::string& text : prompts.shown)
        if (text.find("ATM Key") != std::string::npos)
            keyWarnings.push_back(text);
    EXPECT_THAT(keyWarnings,
                ElementsAre("The settings are saved.\n\nDevice 3 (\"Spare lane\") has no ATM Key and "
                            "no Device ID to take its key from: it cannot encode or void a ticket "
                            "until it has one."));
}

// Secrets load into password-echo fields and appear in no other control. After a save they are
// stored with a prefix and without their plain text.
TEST_F(ConfigTest, SecretsAreShownOnlyMaskedAndStoredProtected) {
    const std::string key = "9876543210123456";
    const std::string password = "mail-Secret-77";
    Seed({{"Settings/Devices", "1"},
          {"Device1/Model", "1"},
          {"Port1/Port", "1"},
          {"SMTP/UseGMail", "0"},
          {"Alerts/Enable", "1"}});
    store->WriteString("Device1", "ATMKey", key);
    store->WriteString("SMTP", "Password", password);
    TfrmKiovaConfig& f = Open();

    EXPECT_EQ(f.edtdevATMKey->echoMode(), QLineEdit::Password);
    EXPECT_EQ(f.edtSMTPPassword->echoMode(), QLineEdit::Password);
    // The key field takes at most 16 characters, the length of the keys used here.
    EXPECT_EQ(f.edtdevATMKey->maxLength(), 16);
    EXPECT_EQ(f.edtdevATMKey->text().toStdString(), key);
    EXPECT_EQ(f.edtSMTPPassword->text().toStdString(), password);
    // No other control holds either secret in clear.
    auto holds = [&](const QString& text) {
        return text.contains(QString::fromStdString(key)) || text.contains(QString::fromStdString(password));
    };
    EXPECT_FALSE(holds(f.windowTitle()));
    // Every other line edit is checked in both its text and its displayed text.
    for (QLineEdit* e : f.findChildren<QLineEdit*>())
        if (e != f.edtdevATMKey && e != f.edtSMTPPassword) {
            EXPECT_FALSE(holds(e->text()) || holds(e->displayText()));
        }
    // The masked fields hold the secrets, but what they display never contains them.
    EXPECT_FALSE(holds(f.edtdevATMKey->displayText()));
    EXPECT_FALSE(holds(f.edtSMTPPassword->displayText()));
    for (QLabel* l : f.findChildren<QLabel*>())
        EXPECT_FALSE(holds(l->text()));
    for (QAbstractButton* b : f.findChildren<QAbstractButton*>())
        EXPECT_FALSE(holds(b->text()) || holds(b->toolTip()));
    for (QComboBox* c : f.findChildren<QComboBox*>())
        for (int i = 0; i < c->count(); ++i)
            EXPECT_FALSE(holds(c->itemText(i)));
    for (int i = 0; i < f.ListBox1->count(); ++i)
        EXPECT_FALSE(holds(f.ListBox1->item(i)->text()));

    // A new key typed in, then saved: stored protected, read back plain.
    const std::string typed = "1111222233334444";
    // A new key is typed in while the password is left as loaded, so both a changed and an
    // unchanged secret go through the save.
    TypeInto(f.edtdevATMKey, QString::fromStdString(typed));
    Save();
    ASSERT_THAT(prompts.errors, IsEmpty());
    // Reads the stored rows directly, without the store's decoding.
    SettingsTestDb raw(Locations::SettingsDb());
    for (const auto& [section, ident, plain] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"Device1", "ATMKey", typed}, {"SMTP", "Password", password}}) {
        const std::optional<std::string> stored = raw.stored(section, ident);
        ASSERT_TRUE(stored.has_value()) << ident;
        // Each stored value begins with "enc1:" and contains no plain text, yet Read returns the
        // plain value. The password, which was not retyped, is stored the same way.
        EXPECT_EQ(stored->rfind("enc1:", 0), 0u) << ident;
        EXPECT_EQ(stored->find(plain), std::string::npos) << ident;
        EXPECT_EQ(Read(section, ident), plain) << ident;
    }
}

// A coin field that does not convert to a number stops the whole save, with the form still open
// and the store unchanged.
TEST_F(ConfigTest, AFailedConversionSavesNothingAndKeepsTheFormOpen) {
    Seed({{"Settings/Devices", "1"},
          {"Device1/NiceName", "Lane"},
          {"Port1/Port", "1"},
          {"Coin Settings/Type", "2"},
          {"Coin Settings/PortType", "1"},
          {"Coin Settings/Port", "4"}});
    TfrmKiovaConfig& f = Open();
    const std::map<std::string, std::string> before = Dump();

    struct Case {
        const char* port;
        const char* baud; // "" selects no bit rate
        const char* error;
    } cases[] = {
        {"x", "9600", "'x' is not a valid integer value"},
        {"", "9600", "'' is not a valid integer value"},
        {"5", "", "'' is not a valid integer value"},
    };
    // A rename and a new device are pending, so the unchanged store shows that those edits are
    // held back too.
    QTest::keyClick(f.ListBox1, Qt::Key_F2);
    TypeName(f.ListBox1, "Renamed");
    Click(f.Button1); // a device more
    TypeName(f.ListBox1, "New");
    TypeInto(f.edtTCPPort, "5002");
    f.PageControl1->setCurrentWidget(f.tsCoin);
    for (const Case& c : cases) {
        prompts.errors.clear();
        TypeInto(f.edtcPort, c.port);
        // An empty baud text clears the box's selection, which converts as the empty text ''.
        if (*c.baud)
            ASSERT_TRUE(Choose(f.cbcBitRate, c.baud));
        else
            f.cbcBitRate->setCurrentIndex(-1);
        Save();
        // Exactly one error, quoting the text that failed to convert.
        EXPECT_THAT(prompts.errors, ElementsAre(c.error)) << c.port << "/" << c.baud;
        EXPECT_TRUE(f.isVisible()) << c.port;
        EXPECT_EQ(Dump(), before) << c.port;
        // The save button stays enabled, so the same form can save again once the field is put
        // right.
        EXPECT_TRUE(f.Button4->isEnabled());
    }
    // Put right, the same form saves.
    TypeInto(f.edtcPort, "6");
    ASSERT_TRUE(Choose(f.cbcBitRate, "1200"));
    prompts.errors.clear();
    Save();
    EXPECT_THAT(prompts.errors, IsEmpty());
    // Once put right, the save writes everything pending: the count of 2, the rename and the coin
    // line.
    EXPECT_EQ(Read("Settings", "Devices"), "2");
    EXPECT_EQ(Read("Device1", "NiceName"), "Renamed");
    EXPECT_EQ(Read("Coin Settings", "Port"), "6");
    EXPECT_EQ(Read("Coin Settings", "Baud"), "1200");
}

// A store that refuses one write undoes the whole save, and the restart steps are skipped.
TEST_F(ConfigTest, AStoreThatRefusesAWriteKeepsEveryEarlierWriteOut) {
    Seed({{"Settings/Devices", "1"},
          {"Device1/NiceName", "Lane"},
          {"Port1/Port", "1"},
          {"Alerts/Port", "3444"}});
    TfrmKiovaConfig& f = Open();
    const std::map<std::string, std::string> before = Dump();
    // A database trigger aborts the insert of Alerts/Port. Comparing with lower() matches that key
    // whatever its case.
    SettingsTestDb raw(Locations::SettingsDb());
    // The last keys of a save are refused.
    raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON settings WHEN lower(NEW.section) = 'alerts' "
             "AND lower(NEW.ident) = 'port' BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");

    QTest::keyClick(f.ListBox1, Qt::Key_F2);
    TypeName(f.ListBox1, "Renamed");
    f.PageControl1->setCurrentWidget(f.tsAlerts);
    Click(f.cbAlerts);
    TypeInto(f.edtAlertPort, "3999");
    Save();
    ASSERT_EQ(prompts.errors.size(), 1u);
    EXPECT_THAT(prompts.errors[0], HasSubstr("refused by the test"));
    EXPECT_TRUE(f.isVisible());
    // The store equals the snapshot, so the rename written earlier in the same save was undone as
    // well.
    EXPECT_EQ(Dump(), before);
    // The restart and service steps did not run.
    EXPECT_THAT(prompts.asked, IsEmpty());

    raw.exec("DROP TRIGGER refuse");
    Save();
    // The errors were not cleared since the refused save, so this shows that the second save added
    // none.
    EXPECT_THAT(prompts.errors, ElementsAre(prompts.errors[0]));
    EXPECT_EQ(Read("Device1", "NiceName"), "Renamed");
    EXPECT_EQ(Read("Alerts", "Port"), "3999");
    EXPECT_EQ(Read("Alerts", "Enable"), "1");
}

// Deleting device 2 of 4 moves C and D down one number. Device 4's old section stays with its
// extra key.
TEST_F(ConfigTest, DeletedDeviceMovesTheOthersUpAndLeavesTheLastSectionBehind) {
    Seed({{"Settings/Devices", "4"},
          {"Device1/NiceName", "A"},
          {"Device2/NiceName", "B"},
          {"Device3/NiceName", "C"},
          {"Device4/NiceName", "D"},
          {"Port1/Port", "1"},
          {"Port2/Port", "2"},
          {"Port3/Port", "3"},
          {"Port4/Port", "4"},
          {"Device4/Extra", "kept"}});
    TfrmKiovaConfig& f = Open();
    ClickRow(f.ListBox1, 1);
    // Deleting B selects C, which now sits at row 1.
    Click(f.Button2);
    ASSERT_EQ(f.CurDev, f.DeviceItem(1)->Data());
    EXPECT_EQ(f.CurDev->NiceName, "C");
    Save();
    EXPECT_THAT(prompts.errors, IsEmpty());
    // The count drops to 3, and each later device is written one number lower together with its
    // port.
    EXPECT_EQ(Read("Settings", "Devices"), "3");
    EXPECT_EQ(Read("Device1", "NiceName"), "A");
    EXPECT_EQ(Read("Port1", "Port"), "1");
    EXPECT_EQ(Read("Device2", "NiceName"), "C");
    EXPECT_EQ(Read("Port2", "Port"), "3");
    EXPECT_EQ(Read("Device3", "NiceName"), "D");
    EXPECT_EQ(Read("Port3", "Port"), "4");
    // The old fourth device stays in the store, unread by the engine.
    EXPECT_EQ(Read("Device4", "NiceName"), "D");
    // The stale Port4 section keeps its old value as well.
    EXPECT_EQ(Read("Port4", "Port"), "4");
    EXPECT_EQ(Read("Device4", "Extra"), "kept");
}

// Shows what each editor keeps when its text is no number, the length limits on text fields, a
// truncated port type and a model the list does not offer.
TEST_F(ConfigTest, FieldsKeepTheirLimitsAndFallbacks) {
    Seed({{"Settings/Devices", "3"},
          {"Device1/Model", "11"},
          {"Port1/Type", "serial"},
          {"Port1/Port", "5001"},
          {"Device2/Model", "1"},
          {"Port2/Port", "2"},
          {"Device3/Model", "14"},
          {"Port3/Port", "3"},
          {"Device3/CamName", std::string(45, 'c')}});
    TfrmKiovaConfig& f = Open();

    // A stored Type other than "comm" shows "TCP port"; it is cut to 4 characters and kept.
    EXPECT_EQ(f.CurDev->PortType, "seri");
    EXPECT_EQ(f.rgPortType->SelectedText(), "TCP port");
    // KiovaAppPort is 0: "seri" is not "tcp", so the pad on 5001 does not count, and alerts are
    // off.
    EXPECT_EQ(f.KiovaAppPort, 0);

    struct Case {
        QLineEdit* edit;
        const char* text;
        // A pointer to a member lets one table check different fields of the current record.
        std::int32_t TDeviceData::*field;
        std::int32_t expected;
    } padCases[] = {
        // A Timeout that is no number is not stored as one (Save refuses it): the last number stays.
        {f.leTimeout, "abc", &TDeviceData::Timeout, 60},
        {f.leTimeout, "33", &TDeviceData::Timeout, 33},
        {f.leTimeout, "", &TDeviceData::Timeout, 33},
        {f.leTimeout, "34", &TDeviceData::Timeout, 34},
        {f.edtTCPPort, "5005", &TDeviceData::Port, 5005},
        {f.edtTCPPort, "abc", &TDeviceData::Port, 5005},
        // Each keystroke counts: the number typed so far stays while the text is no number.
        {f.edtTCPPort, "50x", &TDeviceData::Port, 50},
        {f.leTriggerPort, "-1", &TDeviceData::TriggerPort, -1},
        {f.leTriggerPort, "99999999999", &TDeviceData::TriggerPort, 999999999},
    };
    // Each text is typed one key at a time. For the trigger port, 999999999 fits a 32-bit integer,
    // but the tenth nine would exceed 2147483647, so the field keeps 999999999.
    for (const Case& c : padCases) {
        TypeInto(c.edit, c.text);
        EXPECT_EQ(f.CurDev->*c.field, c.expected) << c.text;
    }
    // The location is capped at 25 characters, so 30 typed characters keep 25.
    TypeInto(f.leLocation, QString(30, 'L'));
    EXPECT_EQ(f.CurDev->Location, std::string(25, 'L'));

    // Device 2 is model 1, whose Timeout is edited through leISTimeout, with the same fallback
    // rules as the pad's editor.
    ClickRow(f.ListBox1, 1);
    for (const Case& c : std::vector<Case>{{f.leISTimeout, "x", &TDeviceData::Timeout, 60},
                                           {f.leISTimeout, "20", &TDeviceData::Timeout, 20},
                                           {f.leISTimeout, "", &TDeviceData::Timeout, 20},
                                           {f.leISTimeout, "21", &TDeviceData::Timeout, 21}}) {
        TypeInto(c.edit, c.text);
        EXPECT_EQ(f.CurDev->*c.field, c.expected) << c.text;
    }
    // The camera name is capped at 40 characters.
    TypeInto(f.edtCamName, QString(50, 'n'));
    EXPECT_EQ(f.CurDev->CamName, std::string(40, 'n'));

    // A model the list does not offer: no model shown, no model controls, written back unchanged.
    ClickRow(f.ListBox1, 2);
    EXPECT_EQ(f.cbDeviceTypeSorted->currentIndex(), -1);
    for (QWidget* w : ModelControls(f))
        EXPECT_FALSE(Shown(w, f));
    // A stored 45-character camera name loads cut to 40 characters, even for a model the list does
    // not offer.
    EXPECT_EQ(f.CurDev->CamName, std::string(40, 'c'));

    Save();
    EXPECT_THAT(prompts.errors, IsEmpty());
    EXPECT_EQ(Read("Port1", "Type"), "seri");
    // The port saved is the 50 kept from "50x", not the 5005 typed earlier.
    EXPECT_EQ(Read("Port1", "Port"), "50");
    EXPECT_EQ(Read("Device1", "Timeout"), "34");
    EXPECT_EQ(Read("Device1", "Location"), std::string(25, 'L'));
    EXPECT_EQ(Read("Device2", "Timeout"), "21");
    EXPECT_EQ(Read("Device2", "CamName"), std::string(40, 'n'));
    // The unoffered model 14 is written back unchanged.
    EXPECT_EQ(Read("Device3", "Model"), "14");
    EXPECT_EQ(Read("Device3", "CamName"), std::string(40, 'c'));
}

// Each row picks a method and a coin and checks the two examples. With coin 1, round up turns 1
// into 5. With coin 2, method 2 turns 99 into 90, and the engine test reads coin index 2 as 10.
// The penny, coin 0, leaves both amounts alone under every method.
TEST_F(ConfigTest, RoundingExamplesFollowTheMethodAndTheCoin) {
    TfrmKiovaConfig& f = Open();
    f.PageControl1->setCurrentWidget(f.tsCoin);
    // Coin option 2 shows the dispenser group that holds the rounding choices.
    Click(f.rgCoinOptions->Button(2));
    struct Case {
        int method, coin;
        const char* one;
        const char* ninetyNine;
    } cases[] = {
        {0, 1, "1 -> 5", "99 -> 100"}, {1, 3, "1 -> 0", "99 -> 100"}, {2, 2, "1 -> 0", "99 -> 90"},
        {0, 0, "1 -> 1", "99 -> 99"},  {1, 0, "1 -> 1", "99 -> 99"},  {2, 0, "1 -> 1", "99 -> 99"},
        {1, 1, "1 -> 0", "99 -> 100"},
    };
    for (const Case& c : cases) {
        Click(f.rgRoundMethod->Button(c.method));
        Click(f.rgSmallCoin->Button(c.coin));
        EXPECT_EQ(f.lblRoundExample1->text(), c.one) << c.method << "/" << c.coin;
        EXPECT_EQ(f.lblRoundExample99->text(), c.ninetyNine) << c.method << "/" << c.coin;
    }
}

TEST_F(ConfigTest, VisibilityOfTheGlobalControlsFollowsTheirChoices) {
    TfrmKiovaConfig& f = Open();
    f.PageControl1->setCurrentWidget(f.tsCoin);
    struct Coin {
        int option, portType;
        bool dispenser, portTypeShown, serial;
    } coins[] = {
        {0, 1, false, true, true}, {1, 0, false, true, false}, {2, 1, true, true, true},
        {2, 0, true, true, false}, {3, 1, true, false, false}, {2, 0, true, true, false},
    };
    // Option 2 is clicked first so that the port type is chosen while the dispenser group is
    // visible.
    for (const Coin& c : coins) {
        // The port type is chosen while the dispenser group shows.
        Click(f.rgCoinOptions->Button(2));
        Click(f.rgCoinPortType->Button(c.portType));
        Click(f.rgCoinOptions->Button(c.option));
        EXPECT_EQ(Shown(f.gbCoinDispenser, f), c.dispenser) << c.option << "/" << c.portType;
        // isHidden checks only the widget's own flag, so a control inside a hidden dispenser group
        // still counts as shown here. Option 3 hides the port type and the serial group; the last
        // row shows that returning to option 2 brings the port type back.
        EXPECT_EQ(!f.rgCoinPortType->isHidden(), c.portTypeShown) << c.option << "/" << c.portType;
        EXPECT_EQ(!f.gbCoinSerial->isHidden(), c.serial) << c.option << "/" << c.portType;
    }
    f.PageControl1->setCurrentWidget(f.tsDatabase);
    Click(f.rgDatabaseType->Button(1));
    EXPECT_TRUE(Shown(f.pnlLogin, f));
    Click(f.rgDatabaseType->Button(0));
    EXPECT_FALSE(Shown(f.pnlLogin, f));
    f.PageControl1->setCurrentWidget(f.tsAlerts);
    Click(f.cbAlerts);
    EXPECT_TRUE(Shown(f.edtAlertPort, f));
    EXPECT_TRUE(Shown(f.gbAlerts, f));
    Click(f.rbOtherSMTP);
    EXPECT_TRUE(Shown(f.edtSMTPPassword, f));
    Click(f.rbGMail);
    EXPECT_FALSE(Shown(f.edtSMTPServer, f));
    EXPECT_FALSE(Shown(f.edtSMTPLogin, f));
    EXPECT_FALSE(Shown(f.edtSMTPPassword, f));
    // Unchecking alerts hides both the alert group and the alert port.
    Click(f.cbAlerts);
    EXPECT_FALSE(Shown(f.gbAlerts, f));
    EXPECT_FALSE(Shown(f.edtAlertPort, f));

    // With GMail chosen the hidden SMTP fields are saved all the same.
    TypeInto(f.edtSMTPServer, "hidden.site");
    // The SMTP server typed while hidden is still saved, with UseGMail 1.
    Save();
    EXPECT_EQ(Read("SMTP", "UseGMail"), "1");
    EXPECT_EQ(Read("SMTP", "Server"), "hidden.site");
    // Login and password were never typed, so they are saved empty.
    EXPECT_EQ(Read("SMTP", "Login"), "");
    EXPECT_EQ(Read("SMTP", "Password"), "");
    // "Telequip USB" leaves the coin line's keys alone.
    EXPECT_EQ(Read("Coin Settings", "Port"), "<absent>");
    EXPECT_EQ(Read("Coin Settings", "Baud"), "<absent>");
}

TEST_F(ConfigTest, DeviceIdsAndGroupsComeFromTheSiteDatabase) {
    {
        // Seeds the site database the form reads, on its own connection name so the form's
        // connections are not affected.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("seed-site"));
        Locations::MakePath(root.at("/var/lib/kiovahub/"));
        db.setDatabaseName(QString::fromStdString(Locations::SiteDb()));
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec("create table devices (dev_id integer primary key, description varchar(50), "
                           "encryption_key varchar(64), dev_group varchar(50))"));
        ASSERT_TRUE(
            q.exec("insert into devices (dev_id, description, dev_group) values "
                   "(12, 'Door', 'East'), (3, 'Lobby', ''), (7, 'Hall', 'West'), (9, 'Gate', 'East')"));
        db.close();
    }
    // The connection is removed after its scope, when no QSqlDatabase copy for that name remains.
    QSqlDatabase::removeDatabase(QStringLiteral("seed-site"));
    TfrmKiovaConfig& f = Open();
    EXPECT_THAT(prompts.shown, IsEmpty());
    // Devices are sorted by id as numbers, so 12 comes after 9, and each appears as "id:
    // description". Groups are distinct, sorted and non-empty: "East" appears once, and Lobby's
    // empty group is left out.
    EXPECT_THAT(f.Devices, ElementsAre("3: Lobby", "7: Hall", "9: Gate", "12: Door"));
    EXPECT_THAT(f.Groups, ElementsAre("East", "West"));
}

// On a PostgreSQL server the tool reaches the site database as the engine does: through the service
// entry, which names its database and user.
TEST_F(ConfigTest, DeviceIdsComeFromAPostgreSQLSiteDatabaseThroughItsService) {
    // A PostgreSQL backend. The devices table is made fresh there and readable by the cluster's
    // user.
    const SiteBackend site{true};
    site.Cluster().DropSiteTables();
    site.Cluster().Sql("create table devices (dev_id integer primary key, description varchar(50), "
                       "encryption_key varchar(64), dev_group varchar(50));"
                       "insert into devices (dev_id, description, dev_group) values (5, 'Kiosk', 'North');"
                       "grant select on devices to " +
                       site.Cluster().User());
    // The backend's host is given as the middle-tier host the form reaches the site through.
    Seed({{"Settings/MTHostName", site.Host()}});
    TfrmKiovaConfig& f = Open();
    EXPECT_THAT(prompts.errors, IsEmpty());
    EXPECT_THAT(f.Devices, ElementsAre("5: Kiosk"));
    EXPECT_THAT(f.Groups, ElementsAre("North"));
}

// The tool reads the site database while an engine has it open in write-ahead-log mode and is in the
// middle of a write: it lists what is committed, without waiting for the engine.
TEST_F(ConfigTest, DeviceIdsComeFromASiteDatabaseThatAnEngineIsWriting) {
    StartTrace(root.at("/trace.txt"), "");
    TCDDB engine("");
    TSettingsStore unused;
    {
        const DatabaseThreadStandIn asTheEngine;
        ASSERT_TRUE(engine.OpenDatabase(unused)); // makes the tables
    }
    // The engine's connection uses write-ahead logging with full sync, the mode this test depends
    // on.
    ASSERT_EQ(engine.JournalSettings(), "journal_mode=wal synchronous=full");
    QSqlDatabase writer = QSqlDatabase::database(engine.ConnectionName());
    QSqlQuery q(writer);
    ASSERT_TRUE(q.exec("insert into devices (dev_id, description, dev_group) values (4, 'Lobby', 'East')"));
    // The open transaction holds row 8 uncommitted while the form opens and reads.
    ASSERT_TRUE(q.exec("begin immediate"));
    ASSERT_TRUE(q.exec("insert into devices (dev_id, description, dev_group) values (8, 'Hall', 'West')"));

    TfrmKiovaConfig& f = Open();
    EXPECT_THAT(prompts.shown, IsEmpty());
    EXPECT_THAT(prompts.errors, IsEmpty());
    // Only the committed row 4 is listed, and the form does not wait for the engine's write to
    // finish.
    EXPECT_THAT(f.Devices, ElementsAre("4: Lobby"));
    EXPECT_THAT(f.Groups, ElementsAre("East"));
    // Committing ends the engine's open transaction.
    EXPECT_TRUE(q.exec("commit"));
}

TEST_F(ConfigTest, AnEmptyMiddleTierHostIsFilledFromTheOdbcSourceAtOnce) {
    // The ODBC source names a server with an instance suffix. The host shown is the server without
    // its "\SQLEXPRESS" part.
    root.write("/etc/odbc.ini", "[paylonix]\nServer=127.0.0.1\\SQLEXPRESS\n");
    TfrmKiovaConfig& f = Open();
    EXPECT_EQ(f.edtMTHostName->text(), "127.0.0.1");
    // Written before any save.
    EXPECT_EQ(Read("Settings", "MTHostName"), "127.0.0.1");
}

// A stored schedule time that cannot be read does not stop the form from loading its devices and
// alerts.
TEST_F(ConfigTest, AnUnreadableScheduleTimeReadsAsMidnightAndTheFormLoadsEverything) {
    Seed({{"Settings/Devices", "1"},
          {"Device1/NiceName", "Lane"},
          {"Alerts/Count", "1"},
          {"Alerts/AlertSendEmail0", "1"},
          {"Schedules/Schedule0_2_check", "1"},
          {"Schedules/Schedule0_2_start", "99:99:99"},
          {"Schedules/Schedule0_2_end", "5:00:00 p.m."}});
    TfrmKiovaConfig& f = Open();
    EXPECT_THAT(prompts.errors, IsEmpty());
    EXPECT_EQ(f.ListBox1->count(), 1);
    EXPECT_EQ(f.edtAlertPort->text(), "3444");
    ASSERT_EQ(f.lvAlerts->topLevelItemCount(), 1);
    // Column 6 shows the schedule. The unreadable start reads as Midnight, and "5:00:00 p.m."
    // reads as 17:00.
    EXPECT_EQ(f.lvAlerts->topLevelItem(0)->text(6), "Mon Midnight-17:00");
}

TEST_F(ConfigTest, AlertActionsAreLoadedAndSavedInListOrder) {
    Seed({{"Alerts/Enable", "1"}});
    TAlertAction camera, atm;
    camera.AlertType = TAlertType::alrtCamera;
    camera.AllCameras = true;
    atm.AlertType = TAlertType::alrtATM;
    atm.ATMFilter = TATMFilter::devGroup;
    atm.ATMorGroup = "East";
    atm.SendEmail = true;
    atm.EmailAddr = "ops@site";
    // Each action writes its keys at its own index, and Count tells the form how many to read.
    camera.SaveToReg(*store, 0);
    atm.SaveToReg(*store, 1);
    store->WriteInteger("Alerts", "Count", 2);
    TfrmKiovaConfig& f = Open();
    ASSERT_EQ(f.lvAlerts->topLevelItemCount(), 2);
    EXPECT_EQ(f.lvAlerts->topLevelItem(0)->text(0), "Camera");
    EXPECT_EQ(f.lvAlerts->topLevelItem(1)->text(0), "ATM");
    // Delete stays disabled until a row is selected.
    EXPECT_FALSE(f.btnDeleteAlert->isEnabled());

    // The first one deleted: the second is saved at index 0 and the old keys at index 1 stay.
    f.PageControl1->setCurrentWidget(f.tsAlerts);
    QTreeWidgetItem* first = f.lvAlerts->topLevelItem(0);
    // A click at the row's centre in the viewport selects the first action, which enables Delete.
    QTest::mouseClick(f.lvAlerts->viewport(), Qt::LeftButton, {}, f.lvAlerts->visualItemRect(first).center());
    ASSERT_TRUE(f.btnDeleteAlert->isEnabled());
    Click(f.btnDeleteAlert);
    ASSERT_EQ(f.lvAlerts->topLevelItemCount(), 1);
    Save();
    EXPECT_THAT(prompts.errors, IsEmpty());
    EXPECT_EQ(Read("Alerts", "Count"), "1");
    // The ATM action is now at index 0 with type 3, and its group "East" is stored under the
    // AlertCamName key.
    EXPECT_EQ(Read("Alerts", "AlertType0"), "3");
    EXPECT_EQ(Read("Alerts", "AlertCamName0"), "East");
    EXPECT_EQ(Read("Alerts", "AlertEmailAddr0"), "ops@site");
    EXPECT_EQ(Read("Alerts", "AlertType1"), "3"); // left as it was, unread by the engine
}

TEST_F(ConfigTest, CameraNamesAndTheViewerCheckReachTheForm) {
    // A camera server on loopback that answers the names request.
    ScriptedServer server(ScriptedServer::AnswerOnce("Lobby\r\nDoor!"));
    store->WriteString("Settings", "SnaporaPort", std::to_string(server.port));
    root.write("/viewer/panomira", "#!/bin/sh\n");
    std::filesystem::permissions(root.at("/viewer/panomira"), std::filesystem::perms::owner_all);
    TfrmKiovaConfig& f = Open();
    // The names request runs only after activation. The never-activated test shows that no request
    // is made without it.
    f.activateWindow();
    // Runs the event loop until both names arrive.
    ASSERT_TRUE(PumpUntil([&] { return f.CamNames.size() == 2; }));
    EXPECT_EQ(server.Received(), "GET CAMNAMES!");
    EXPECT_THAT(f.CamNames, ElementsAre("Lobby", "Door"));

    f.PageControl1->setCurrentWidget(f.tsSnapora);
    // Label11 follows the viewer path: a folder without the viewer gives "Not found.", and the
    // folder holding the executable panomira gives "Found.".
    TypeInto(f.edtXqPath, QString::fromStdString(root.at("/nowhere")));
    EXPECT_EQ(f.Label11->text(), "Not found.");
    TypeInto(f.edtXqPath, QString::fromStdString(root.at("/viewer")));
    EXPECT_EQ(f.Label11->text(), "Found.");
}

// All three bit-rate boxes, the device line, the encoder line and the coin line, offer the same
// six rates, and each is one the line code supports.
TEST_F(ConfigTest, OnlyBitRatesALineCanTakeAreOffered) {
    TfrmKiovaConfig& f = Open();
    for (QComboBox* box : {f.cbBitRate, f.cbEncBitrate, f.cbcBitRate}) {
        EXPECT_THAT(Items(box), ElementsAre("300", "1200", "2400", "4800", "9600", "19200"));
        for (const std::string& rate : Items(box))
            EXPECT_TRUE(LineSpeedSupported(std::stoi(rate))) << rate;
    }
}

// The engine's start-up on what the tool saved: each key the tool writes is one the engine reads.
TEST_F(ConfigTest, TheEngineStartsFromAStoreTheToolSaved) {
    // Three ports a listener can take: the pad, the ticket device and the alert listener each get
    // their own.
    const TestPort padPort = TestPort::ForListener(), ticketPort = TestPort::ForListener(),
                   alertPort = TestPort::ForListener();
    Seed({{"Settings/Devices", "2"},
          {"Settings/SendDupes", "0"},
          {"Settings/SecureBarcodes", "1"},
          {"Settings/SnaporaPath", "/srv/panomira"},
          {"Device1/Model", "11"},
          {"Device1/NiceName", "Pad"},
          {"Device1/Timeout", "45"},
          {"Device1/Location", "Lobby"},
          {"Device1/ShowSig", "1"},
          {"Port1/Type", "tcp"},
          {"Port1/Port", std::to_string(padPort)},
          {"Device2/Model", "10"},
          {"Device2/NiceName", "Tickets"},
          {"Device2/PrintFlag", "1"},
          {"Device2/PrinterName", "PDF"},
          {"Device2/ATMKey", "4929117703815562"},
          {"Device2/CamName", "Lane"},
          {"Device2/DoCapture", "1"},
          {"Port2/Type", "tcp"},
          {"Port2/Port", std::to_string(ticketPort)},
          {"Coin Settings/SmallCoinIndex", "2"},
          {"Coin Settings/CoinDevID", "7"},
          {"SMTP/UseGMail", "0"},
          {"SMTP/Server", "mail.site.test"},
          {"SMTP/Login", "alerts@site.test"},
          {"Alerts/Enable", "1"},
          {"Alerts/Port", std::to_string(alertPort)},
          {"Alerts/Count", "1"},
          {"Alerts/AlertType0", "3"}});
    // Opening and saving without edits rewrites the store through the tool, so the engine reads
    // only what the tool wrote.
    Open();
    Save();
    ASSERT_THAT(prompts.errors, IsEmpty());
    // The form is destroyed before the engine starts from the saved store.
    form.reset();

    TEngineState engine;
    StartTrace(Locations::TraceFile("Kiovaapp.txt"), "");
    ASSERT_TRUE(Startup(engine, false)) << root.read("/var/log/kiovahub/Kiovaapp.txt");
    TEngineState& e = engine;
    ASSERT_EQ(e.DeviceCount(), 2);
    EXPECT_FALSE(e.SendDupes);
    EXPECT_TRUE(e.SecureBarcodes);
    // SmallCoinIndex 2 is read by the engine as a coin of 10.
    EXPECT_EQ(e.SmallCoin, 10);
    EXPECT_EQ(e.CoinDevID, 7);
    EXPECT_EQ(e.SnaporaAddr, "127.0.0.1");
    EXPECT_EQ(e.SnaporaPort, std::stoi(closedPort));
    EXPECT_EQ(e.SnaporaPath, "/srv/panomira");
    // The first device must be built as the pad class, which carries Timeout, Location and
    // ShowSig.
    auto* pad = dynamic_cast<TTopaz*>(e.DeviceList[0].get());
    ASSERT_NE(pad, nullptr);
    EXPECT_EQ(pad->Timeout, 45);
    EXPECT_EQ(pad->Location, "Lobby");
    EXPECT_TRUE(pad->ShowSig);
    ASSERT_TRUE(e.PortList[0].Listener);
    EXPECT_EQ(e.PortList[0].Listener->serverPort(), padPort);
    TEncoder* tickets = e.DeviceList[1].get();
    ASSERT_NE(tickets, nullptr);
    EXPECT_TRUE(tickets->PrintFlag);
    EXPECT_EQ(tickets->PrinterName, "PDF");
    EXPECT_EQ(tickets->ATMKey, "4929117703815562");
    // The ticket device's capture settings come through with its camera name and capture flag.
    ASSERT_TRUE(tickets->ZkSettings);
    EXPECT_EQ(tickets->ZkSettings->CamName, "Lane");
    EXPECT_TRUE(tickets->ZkSettings->DoCapture);
    ASSERT_TRUE(e.PortList[1].Listener);
    EXPECT_EQ(e.PortList[1].Listener->serverPort(), ticketPort);
    EXPECT_FALSE(e.UseGMail);
    EXPECT_EQ(e.MailServer, "mail.site.test");
    EXPECT_EQ(e.MailLogin, "alerts@site.test");
    ASSERT_EQ(e.AlertActions.size(), 1u);
    // AlertType 3 is read as an ATM alert.
    EXPECT_EQ(e.AlertActions[0]->AlertType, TAlertType::alrtATM);
    ASSERT_TRUE(e.AlertListener);
    EXPECT_EQ(e.AlertListener->serverPort(), alertPort);
}

// Without a window manager the form is never activated: it still shows and saves every field, and
// the engine starts from what it saved.
TEST_F(ConfigTest, AFormNeverActivatedLoadsAndSavesEveryField) {
    // Deleting the Snapora keys leaves the form on its defaults for them.
    store->DeleteKey("Settings", "SnaporaAddr");
    store->DeleteKey("Settings", "SnaporaPort");
    // Releases the fixture's store before the form is built directly, without Open.
    store.reset();
    form = std::make_unique<TfrmKiovaConfig>();
    form->ProgramFolder = root.at("/tool/");
    TfrmKiovaConfig& f = *form;
    ASSERT_FALSE(f.isVisible());
    EXPECT_EQ(f.edtSnaporaAddr->text(), "127.0.0.1");
    EXPECT_EQ(f.edtSnaporaPort->text(), "3333");
    EXPECT_EQ(f.edtXqPath->text().toStdString(), root.at("/opt/snapora"));
    // Clicking Button4 saves a form that was never shown or activated.
    f.Button4->click();
    EXPECT_THAT(prompts.errors, IsEmpty());
    EXPECT_EQ(Read("Settings", "SnaporaAddr"), "127.0.0.1");
    EXPECT_EQ(Read("Settings", "SnaporaPort"), "3333");
    EXPECT_TRUE(f.CamNames.empty()); // nothing was asked of a camera server
    form.reset();

    TEngineState engine;
    StartTrace(Locations::TraceFile("Kiovaapp.txt"), "");
    // Only the Snapora settings are checked from this start-up.
    Startup(engine, false);
    EXPECT_EQ(engine.SnaporaAddr, "127.0.0.1");
    EXPECT_EQ(engine.SnaporaPort, 3333);
}
