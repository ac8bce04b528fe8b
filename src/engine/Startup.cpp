/*
 * Builds the engine's state from the settings store at start-up. Startup fills the store from the
 * INI file and reads the global settings. It then walks device sections 1 to Devices: each section
 * this build serves, and whose model has a device class, gets a host port entry (a TCP listener or
 * a serial line) and then a device object, so PortList and DeviceList grow together. The database
 * is opened only when at least one device object exists, and alert state is reset and read last.
 * engine.Shared must exist before any port opens, because both kinds of port attach their handlers
 * to it.
 */
#include "engine/Startup.h"

#include "devices/DeviceModels.h"
#include "devices/Encoders.h"
#include "engine/SerialHostLine.h"
#include "engine/SharedObject.h"
#include "engine/alerts/AlertAction.h"
#include "engine/alerts/AlertListener.h"
#include "engine/sitedb/DBFuncs.h"
#include "engine/sitedb/DatabaseThread.h"
#include "engine/sitedb/LocalZone.h"
#include "engine/sitedb/OdbcSource.h"
#include "engine/state/DeviceFactory.h"
#include "engine/state/EngineState.h"
#include "support/HandedListeners.h"
#include "support/Locations.h"
#include "support/SettingsKeys.h"
#include "support/SettingsStore.h"
#include "support/TovyUtils.h"
#include "support/TraceStuff.h"

#include <QThread>
#include <exception>
#include <memory>

namespace K = SettingsKeys;

namespace {

std::string boolText(bool b) {
    return b ? "True" : "False";
}

// Maps the SmallCoinIndex setting to the smallest coin in cents: 0 gives 1, 1 gives 5, 2 gives 10
// and 3 gives 25. Any other index, e.g. 7, is traced and treated as 1 cent.
int smallestCoin(int index) {
    switch (index) {
    case 0:
        return 1;
    case 1:
        return 5;
    case 2:
        return 10;
    case 3:
        return 25;
    default:
        TraceDev("SmallCoinIndex " + std::to_string(index) + " is not 0 to 3; using 1 cent.");
        return 1;
    }
}

void readGlobalSettings(TEngineState& engine, TSettingsStore& s) {
    engine.SendDupes = s.ReadBool(K::Global::Section, K::Global::SendDupes, true);
    TraceDev("SendDupes=" + boolText(engine.SendDupes));
    engine.SecureBarcodes = s.ReadBool(K::Global::Section, K::Global::SecureBarcodes, false);
    engine.CoinType = s.ReadInteger(K::Coin::Section, K::Coin::Type, 0);
    engine.CoinDevID = s.ReadInteger(K::Coin::Section, K::Coin::CoinDevID, 0);
    engine.NoPartialPay = s.ReadBool(K::Global::Section, K::Global::NoPartialPay, false);
    engine.SmallCoin = smallestCoin(s.ReadInteger(K::Coin::Section, K::Coin::SmallCoinIndex, 0));
    engine.SnaporaAddr = s.ReadString(K::Global::Section, K::Global::SnaporaAddr, "127.0.0.1");
    engine.SnaporaPort = s.ReadInteger(K::Global::Section, K::Global::SnaporaPort, 3333);
}

// Opens a served device's host port as entry r of the port list.
void openHostPort(TEngineState& engine, TSettingsStore& s, const std::string& section, THostPort& entry) {
    // A section with no port Type is treated as TCP; a type other than "tcp" or "comm" leaves the
    // entry empty without error.
    std::string type = s.ReadString(K::Port::Section(section), K::Port::Type, "tcp");
    int port = s.ReadInteger(K::Port::Section(section), K::Port::Port, 0);
    if (type == "tcp") {
        // The listener is owned by the port entry, and its handlers are attached before it opens.
        entry.Listener = std::make_unique<TDeviceListener>();
        engine.Shared->AttachListener(entry.Listener.get());
        TraceDev("Opening listen port " + std::to_string(port));
        // The range test runs first, so OpenListener is never called with 0, a negative number or
        // a value above 65535.
        if (port <= 0 || port > 65535 || !OpenListener(*entry.Listener, port)) {
            // The reason names the bad number when the port is out of range, else it is the
            // listener's own error text; e.g. port 0 gives "Could not open TCP port 0:not a valid
            // port number".
            std::string reason = port <= 0 || port > 65535 ? std::string("not a valid port number")
                                                           : entry.Listener->errorString().toStdString();
            std::string msg = "Could not open TCP port " + std::to_string(port) + ":" + reason;
            TraceDev(msg);
            // The exception leaves Startup, so a TCP port that cannot open stops the whole
            // start-up, unlike a serial line.
            throw EATMWriterError(msg);
        }
    } else if (type == "comm") {
        auto* line = new TMyCiaComPort;
        // The raw line is handed to the entry at once, so the entry owns it even if a later setter
        // throws.
        entry.Line.reset(line);
        line->SetPort(port);
        // Serial defaults are 9600 baud, 7 data bits, parity setting 0 and stop setting 1.
        line->SetBaudrate(s.ReadInteger(K::Port::Section(section), K::Port::Baud, 9600));
        line->SetByteSize(
            static_cast<std::uint8_t>(s.ReadInteger(K::Port::Section(section), K::Port::Data, 7)));
        line->SetParity(ParityFromSetting(s.ReadInteger(K::Port::Section(section), K::Port::Parity, 0)));
        // Received data is delivered to the shared handler object, which receives it in
        // ComPortRxData.
        line->AttachComPortRxData(engine.Shared.get());
        line->FlowCtrl().SetRxDtrControl(dtrDisable);
        line->FlowCtrl().SetRxRtsControl(rtsDisable);
        line->SetStopBits(StopBitsFromSetting(s.ReadInteger(K::Port::Section(section), K::Port::Stop, 1)));
        TraceDev("Opening port COM" + std::to_string(port));
        // A failed open is only traced: start-up continues and the line stays in the list, left to
        // the timer's reopen attempts.
        try {
            line->OpenLine();
        } catch (const std::exception& e) {
            TraceDev("Could not open COM" + std::to_string(port) + ":" + e.what());
        }
    }
}

// Creates the device object of section i and gives it its settings. Errors are traced and the
// start-up goes on; the device list then holds an empty place so that the lists stay parallel.
void setUpDevice(TEngineState& engine, TSettingsStore& s, int i, int model) {
    const std::string section = std::to_string(i);
    const std::string dev = K::Device::Section(section);
    std::unique_ptr<TEncoder> object;
    try {
        TraceDev("Model #" + std::to_string(s.ReadInteger(dev, K::Device::Model, 1)));
        // A null result for a model is turned into an exception, so it is reported through the
        // same trace as other set-up errors.
        object = CreateDeviceObject(model, i, s, engine);
        if (!object)
            throw EATMWriterError("no device object for model " + std::to_string(model));
        object->ATMKey = s.ReadString(dev, K::Device::ATMKey, "");
        object->ATMDevID = s.ReadInteger(dev, K::Device::KeyDevID, 0);
        object->PrintFlag = s.ReadBool(dev, K::Device::PrintFlag, false);
        object->PrinterName = s.ReadString(dev, K::Device::PrinterName, "");
        // The per-device RoundMethod falls back to the global Coin RoundMethod, which itself
        // defaults to 0.
        int defaultRound = s.ReadInteger(K::Coin::Section, K::Coin::RoundMethod, 0);
        object->RoundMethod = static_cast<TRoundMethod>(s.ReadInteger(dev, "RoundMethod", defaultRound));
        // Only devices that carry camera settings have the capture keys read.
        if (TSnaporaSettings* zk = object->ZkSettings.get()) {
            zk->SetCamName(s.ReadString(dev, K::Device::CamName, ""));
            zk->DoCapture = s.ReadBool(dev, K::Device::DoCapture, false);
            zk->DoLaunch = s.ReadBool(dev, K::Device::DoLaunch, false);
            zk->Barcode = s.ReadBool(dev, K::Device::Barcode, false);
            // The trace numbers devices from 0, so section 1 appears as Encoder 0.
            TraceDev("Encoder " + std::to_string(i - 1) + " CamName=" + zk->CamName +
                     ", DoLaunch=" + (zk->DoLaunch ? "1" : "0"));
        }
    } catch (const std::exception& e) {
        // An exception thrown after the object was made keeps that object in the list, with only
        // the fields set so far.
        TraceDev(std::string("***Exception: ") + e.what());
    }
    // The push happens in every case, null included, so the device keeps the same index as the
    // port entry made just before it.
    engine.DeviceList.push_back(std::move(object));
}

void openDatabase(TEngineState& engine, TSettingsStore& s) {
    // A DatabaseType of 0 or below leaves engine.Database null; encodes then go straight to the
    // card writer, and voids answer FAILED.
    if (s.ReadInteger(K::Global::Section, K::Global::DatabaseType, 0) <= 0) {
        TraceDev("No database use.");
        return;
    }
    // This runs before MTHostName is read.
    FillHostFromOdbc(s);
    std::string host = s.ReadString(K::Global::Section, K::Global::MTHostName, "");
    engine.Database = std::make_unique<TDatabaseThread>(host, -1, engine.Clock);
    TraceDev("Opening Database...");
    engine.DBOpen = false;
    // DBOpen is cleared first, and encodes and voids answer FAILED while it is false; both
    // timestamps start at this open attempt.
    engine.LastDBTime = engine.LastDBTry = engine.Now();
    OpenSiteDatabase(engine, {}, 3);
}

// True when alert actions were loaded (desktop build).
bool readAlertSettings(TEngineState& engine, TSettingsStore& s) {
    // When alerts are disabled, even the mail settings are not read.
    engine.AlertsEnabled = s.ReadBool(K::Alerts::Section, K::Alerts::Enable, false);
    if (!engine.AlertsEnabled) {
        TraceDev("No Alerts.");
        return false;
    }
    engine.UseGMail = s.ReadBool(K::Smtp::Section, K::Smtp::UseGMail, true);
    // The mail account comes from one of two key sets: the fixed "SMTP" keys when UseGMail is set
    // (the default), else the Smtp section keys.
    if (engine.UseGMail) {
        engine.MailServer = s.ReadString("SMTP", "GmailServer", "");
        engine.MailLogin = s.ReadString("SMTP", "GmailUser", "");
        engine.MailPassword = s.ReadString("SMTP", "GmailPassword", "");
    } else {
        engine.MailServer = s.ReadString(K::Smtp::Section, K::Smtp::Server, "");
        engine.MailLogin = s.ReadString(K::Smtp::Section, K::Smtp::Login, "");
        engine.MailPassword = s.ReadString(K::Smtp::Section, K::Smtp::Password, "");
    }
    TraceDev("Using Gmail=" + boolText(engine.UseGMail));
    TraceDev("SMTP Server=" + engine.MailServer);

    // The service build reads the mail settings but loads no alert actions, so it returns false.
    if (engine.IsService)
        return false;
    // Actions are numbered 0 to Count-1; a Count of 0 or less loads none.
    int count = s.ReadInteger(K::Alerts::Section, K::Alerts::Count, 0);
    for (int j = 0; j < count; ++j) {
        auto action = std::make_unique<TAlertAction>();
        action->LoadFromReg(s, j);
        engine.AlertActions.push_back(std::move(action));
    }
    // With no actions, no alert listener port is opened.
    if (engine.AlertActions.empty())
        return false;
    engine.AlertListener = OpenAlertListener(engine, s.ReadInteger(K::Alerts::Section, K::Alerts::Port, 0));
    return true;
}

} // namespace

std::vector<std::string> OnlyDesktopDevices(TSettingsStore& s) {
    std::vector<std::string> names;
    const int devices = s.ReadInteger(K::Global::Section, K::Global::Devices, 0);
    // The loop stops at the first section this build would not serve; with Devices 0 it never
    // runs.
    for (int i = 1; i <= devices; ++i) {
        const std::string section = std::to_string(i);
        if (!SectionDevice(s, i, /*IsService=*/false).ThisBuild)
            return {};
        // A missing NiceName defaults to "Device" plus the section number, e.g. Device3.
        names.push_back(s.ReadString(K::Device::Section(section), K::Device::NiceName, "Device" + section));
    }
    return names;
}

bool Startup(TEngineState& engine, bool IsService) {
    TraceDev("Entering Startup...");
    PinLocalZone();
    // IsService is stored before the loop because readAlertSettings reads it from the engine.
    engine.IsService = IsService;
    // This is created before any port opens; openHostPort attaches both listeners and serial lines
    // to it.
    engine.Shared = std::make_unique<TSharedObject>(engine);
    // The lists are cleared so that a repeated Startup builds them afresh.
    engine.DeviceList.clear();
    engine.GroupList.clear();
    TraceDev("Calling IdIOHanderStack.Create");
    engine.LastInputTime = engine.Now();
    engine.PortList.clear();
    // The store lives in the engine for the run, and CopyToRegistry fills it from kiovahub.INI
    // before any setting is read.
    engine.Settings = std::make_unique<TSettingsStore>();
    TSettingsStore& s = *engine.Settings;
    TraceDev("Calling CopyToRegistry.");
    CopyToRegistry("kiovahub.INI", "kiovahub", s, false);
    TraceDev("Starting service.");

    readGlobalSettings(engine, s);
    int devices = s.ReadInteger(K::Global::Section, K::Global::Devices, 0);
    TraceDev("Devices defined=" + std::to_string(devices));

    for (int i = 1; i <= devices; ++i) {
        const std::string section = std::to_string(i);
        const TSectionDevice device = SectionDevice(s, i, IsService);
        TraceDev("Model " + std::to_string(i - 1) + " is type " + DeviceModelNames(device.Model));
        // A section skipped here gets neither a port entry nor a device entry, so both lists index
        // served devices only.
        if (!device.ThisBuild) {
            TraceDev("Not responsible for device " +
                     s.ReadString(K::Device::Section(section), K::Device::NiceName, "Device" + section));
            continue;
        }
        if (!device.HasClass) {
            TraceDev("Device " + std::to_string(i) + " has model " + std::to_string(device.Model) +
                     ", which has no device class; not served.");
            continue;
        }
        // The entry is added first so that openHostPort fills it in place.
        engine.PortList.emplace_back();
        openHostPort(engine, s, section, engine.PortList.back());
        setUpDevice(engine, s, i, device.Model);
    }

    // Null places left by failed device set-ups do not count.
    bool anyDevice = false;
    for (const auto& d : engine.DeviceList)
        anyDevice = anyDevice || d != nullptr;

    // Without a device object no database is opened, and Database stays null.
    if (anyDevice)
        openDatabase(engine, s);

    // The coin dispenser is set up once the database opens.
    if (!(IsService && engine.CoinType == 2 && engine.Database))
        TraceDev("No coin dispenser.");
    TraceDev("Creating Alert List");
    // The alert listener and actions are dropped before reading, so a repeated Startup keeps none
    // of the old ones.
    engine.AlertListener.reset();
    engine.AlertActions.clear();
    TraceDev("Reading Viewer Path");
    // SnaporaPath defaults to /opt/snapora under the install root.
    engine.SnaporaPath =
        s.ReadString(K::Global::Section, K::Global::SnaporaPath, Locations::UnderRoot("/opt/snapora"));

    bool alertsLoaded = readAlertSettings(engine, s);

    TraceDev("Finished with Startup.");
    // Either a device object or a loaded alert action is enough for the engine to have work.
    return anyDevice || alertsLoaded;
}
