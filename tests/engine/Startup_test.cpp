/*
 * Checks what the start-up reads from the seeded INI text: which devices the desktop build and the
 * service build each take on, the device objects and port entries it makes for them, the listeners
 * it opens, and the engine, coin, alert and mail settings it copies. The EngineFixture helpers
 * seed the settings, run Startup on a fresh engine and search its trace. Several tests also check
 * that the device key and the mail password never reach the trace, and that a failing TCP port
 * stops the start-up part way.
 */
#include "EngineFixture.h"
#include "TestPort.h"
#include "devices/DeviceModels.h"
#include "devices/Encoders.h"
#include "engine/Startup.h"
#include "engine/alerts/AlertAction.h"
#include "engine/state/DeviceFactory.h"

#include <QTcpSocket>

namespace {

// One device per row of the split table; `desktop` only decides which of the two builds should not
// log "Not responsible" for it.
struct SplitCase {
    int model;
    bool printFlag;
    bool desktop; // served by KiovaApp (else by KiovaHub)
};

// The INI sections of device i; extra lines go into its [Device<i>] section.
std::string device(int i, int model, bool printFlag, const std::string& portType, int port,
                   const std::string& extra = "") {
    // Sections are joined with CRLF line ends, and `extra` goes in before the [Port<i>] header, so
    // its keys land in [Device<i>].
    std::string n = std::to_string(i);
    return "[Device" + n + "]\r\nModel=" + std::to_string(model) +
           "\r\nPrintFlag=" + (printFlag ? "1" : "0") + "\r\nNiceName=Dev" + n + "\r\n" + extra + "[Port" +
           n + "]\r\nType=" + portType + "\r\nPort=" + std::to_string(port) + "\r\n";
}

} // namespace

class StartupTest : public EngineFixture {};

TEST_F(StartupTest, BuildSplitInBothBuilds) {
    // Model 10 appears twice: with its print flag the desktop build serves it, and without it the
    // service build does.
    const SplitCase cases[] = {
        {1, false, false}, {2, false, false}, {3, false, true},  {5, false, true},   {6, false, true},
        {7, false, false}, {8, false, false}, {10, true, true},  {10, false, false}, {11, false, true},
        {12, false, true}, {13, false, true}, {0, false, false}, {14, false, false}, {20, false, false},
    };
    // The device count comes from the table, so adding a row needs no other change; here it is 15.
    std::string ini = "[Settings]\r\nDevices=" + std::to_string(std::size(cases)) + "\r\n";
    for (size_t k = 0; k < std::size(cases); ++k)
        ini += device(static_cast<int>(k) + 1, cases[k].model, cases[k].printFlag, "none", 0);
    seed(ini);

    // Both builds start from the same seed; resetEngine drops the first run's devices so the
    // counts below are per build.
    for (bool service : {false, true}) {
        resetEngine();
        const std::string name = service ? "hub.txt" : "app.txt";
        // Each build traces to its own file, and the log is read back from that file, so one run's
        // lines cannot satisfy the other's checks.
        StartTrace(Locations::TraceFile(name), "");
        Startup(engine(), service);
        std::string log = root.read("/var/log/kiovahub/" + name);
        for (size_t k = 0; k < std::size(cases); ++k) {
            // For example model 3 (desktop) is served when service is false, and model 1 when
            // service is true.
            bool served = cases[k].desktop != service;
            std::string line = "Not responsible for device Dev" + std::to_string(k + 1) + "\r\n";
            // The "Not responsible" line must be absent exactly when the device is served, and
            // present otherwise.
            EXPECT_EQ(log.find(line) == std::string::npos, served)
                << "model " << cases[k].model << " print " << cases[k].printFlag << " service " << service;
        }
        // Every served device whose model has a class gets an object and a port entry, in step.
        int expected = 0;
        for (const auto& c : cases)
            expected += (c.desktop != service) && HasDeviceClass(c.model) ? 1 : 0;
        // The device list and PortList must have the same length, since both are indexed by the
        // served device's position.
        EXPECT_EQ(engine().DeviceCount(), expected);
        EXPECT_EQ(engine().PortList.size(), static_cast<size_t>(expected));
    }
}

TEST_F(StartupTest, ServedDeviceGetsObjectListenerAndSettings) {
    // A port taken from TestPort, so that the listener can bind and the connect below can reach
    // it.
    const TestPort port = TestPort::ForListener();
    seed("[Settings]\r\nDevices=2\r\nSnaporaPort=4444\r\n[Coin "
         "Settings]\r\nSmallCoinIndex=2\r\nRoundMethod=2\r\n" +
         device(1, 1, false, "tcp", 1) +
         device(2, 10, true, "tcp", port,
                "CamName=ABCDEFGHIJKLMNOPQRSTUVWXYZ1234\r\nDoLaunch=1\r\nATMKey=1234567890123456\r\n"
                "PrinterName=Front\r\n"));
    ASSERT_TRUE(Startup(engine(), false));

    TEngineState& engine = this->engine();
    ASSERT_EQ(engine.DeviceCount(), 1);
    ASSERT_EQ(engine.PortList.size(), 1u);
    TEncoder* dev = engine.Device(0);
    // Device 1 (model 1, no print flag) is not served by the desktop build, so index 0 is the
    // model 10 device, set up as TNullDev.
    ASSERT_NE(dynamic_cast<TNullDev*>(dev), nullptr);
    // SmallCoinIndex=2 gives 10, as in the index table of SmallestCoinFromItsIndex.
    EXPECT_EQ(engine.SmallCoin, 10);
    EXPECT_EQ(engine.SnaporaPort, 4444);
    // Only SnaporaPort is seeded; the address comes out as the loopback one.
    EXPECT_EQ(engine.SnaporaAddr, "127.0.0.1");
    EXPECT_EQ(dev->RoundMethod, rmDown); // the coin settings' default
    EXPECT_EQ(dev->ATMKey, "1234567890123456");
    EXPECT_EQ(dev->PrinterName, "Front");
    EXPECT_TRUE(dev->PrintFlag);
    ASSERT_TRUE(dev->ZkSettings);
    // The 30-character CamName is cut to its first 25 characters, here the letters A to Y.
    EXPECT_EQ(dev->ZkSettings->CamName, "ABCDEFGHIJKLMNOPQRSTUVWXY");
    EXPECT_TRUE(dev->ZkSettings->DoLaunch);
    EXPECT_TRUE(traced("Not responsible for device Dev1"));
    EXPECT_TRUE(traced("Model 1 is type None (Data is processed but no encoder)"));
    EXPECT_TRUE(traced("Encoder 1 CamName=ABCDEFGHIJKLMNOPQRSTUVWXY, DoLaunch=1"));
    EXPECT_TRUE(traced("No database use."));
    EXPECT_TRUE(traced("Finished with Startup."));
    // The device key is stored on the device but must not appear anywhere in the trace.
    EXPECT_FALSE(traced("1234567890123456"));

    ASSERT_TRUE(engine.PortList[0].Listener);
    QTcpSocket host;
    host.connectToHost("127.0.0.1", static_cast<quint16>(port));
    // Proves the listener really accepts connections on the seeded port, within 3 s.
    EXPECT_TRUE(host.waitForConnected(3000));
}

TEST_F(StartupTest, TwoDevicesOnOneTcpPortStopTheStart) {
    const TestPort port = TestPort::ForListener();
    const TestPort third = TestPort::ForListener();
    // Devices 1 and 2 ask for the same TCP port, so the second cannot open it; device 3 has a port
    // of its own.
    seed("[Settings]\r\nDevices=3\r\n" + device(1, 10, true, "tcp", port) + device(2, 10, true, "tcp", port) +
         device(3, 10, true, "tcp", third));
    try {
        Startup(engine(), false);
        FAIL() << "the start-up went on";
    } catch (const EATMWriterError& e) {
        // rfind(..., 0) == 0 checks that the error message starts with the port text, whatever
        // follows the colon.
        EXPECT_EQ(std::string(e.what()).rfind("Could not open TCP port " + std::to_string(port) + ":", 0),
                  0u);
    }
    EXPECT_TRUE(traced("Could not open TCP port " + std::to_string(port) + ":"));
    EXPECT_EQ(engine().DeviceCount(), 1); // nothing after the failing device is set up
    EXPECT_FALSE(traced("Finished with Startup."));
}

TEST_F(StartupTest, DevicesWithoutClassKeepTheListsParallel) {
    const TestPort port = TestPort::ForListener();
    // Models 0 and 14 have no device class and 99 is outside the table: none of them is served, so the
    // ticket device after them is index 0 in both lists.
    const TestPort first = TestPort::ForListener(), second = TestPort::ForListener(),
                   third = TestPort::ForListener();
    seed("[Settings]\r\nDevices=4\r\n" + device(1, 0, false, "tcp", first) +
         device(2, 14, false, "tcp", second) + device(3, 99, false, "tcp", third) +
         device(4, 10, false, "tcp", port));
    ASSERT_TRUE(Startup(engine(), true));
    EXPECT_EQ(engine().DeviceCount(), 1);
    ASSERT_EQ(engine().PortList.size(), 1u);
    // The single port entry belongs to device 4, the only model with a device class.
    EXPECT_EQ(engine().PortList[0].Listener->serverPort(), port);
    EXPECT_TRUE(traced("Model 2 is type \r\n")); // no name outside the table
    EXPECT_TRUE(traced("Device 1 has model 0, which has no device class; not served."));
    EXPECT_TRUE(traced("Device 3 has model 99, which has no device class; not served."));
}

TEST_F(StartupTest, PortTypeOtherThanTcpOrCommGivesNoHostPort) {
    seed("[Settings]\r\nDevices=1\r\n" + device(1, 10, true, "Tcp", 5000));
    ASSERT_TRUE(Startup(engine(), false)); // "Tcp" is not "tcp": case matters
    ASSERT_EQ(engine().DeviceCount(), 1);
    // A port type that is neither "tcp" nor "comm" leaves the entry with neither a listener nor a
    // serial line.
    EXPECT_FALSE(engine().PortList[0].Listener);
    EXPECT_FALSE(engine().PortList[0].Line);
}

TEST_F(StartupTest, MissingSeedFileStartsEmpty) {
    StartTrace(Locations::TraceFile("Kiovaapp.txt"), "");
    // With no seed file Startup returns false, yet it still traces its defaults: no devices, no
    // coin dispenser, no alerts, and no database open.
    EXPECT_FALSE(Startup(engine(), false));
    EXPECT_TRUE(traced("Devices defined=0"));
    EXPECT_TRUE(traced("No coin dispenser."));
    EXPECT_TRUE(traced("No Alerts."));
    EXPECT_FALSE(traced("Opening Database..."));
}

TEST_F(StartupTest, SmallestCoinFromItsIndex) {
    // Index to smallest coin in cents: 0 gives 1, 1 gives 5, 2 gives 10 and 3 gives 25;
    // out-of-range 4 and -1 fall back to 1.
    const std::pair<int, int> cases[] = {{0, 1}, {1, 5}, {2, 10}, {3, 25}, {4, 1}, {-1, 1}};
    for (auto [index, cents] : cases) {
        // Each case writes its own seed into a fresh TestRoot on a reset engine; Startup's result
        // is ignored because only SmallCoin is checked.
        TestRoot own;
        resetEngine();
        own.writeSeed("[Coin Settings]\r\nSmallCoinIndex=" + std::to_string(index) + "\r\n");
        Startup(engine(), true);
        EXPECT_EQ(engine().SmallCoin, cents) << index;
    }
}

// The password is copied into the engine for sending mail but is never written to the trace.
TEST_F(StartupTest, MailSettingsAreReadButThePasswordNeverTraced) {
    seed("[Alerts]\r\nEnable=1\r\n[SMTP]\r\nUseGMail=0\r\nServer=mail.example.test\r\nLogin=kiosk\r\n"
         "Password=Secret-Pass-42\r\n");
    Startup(engine(), false);
    EXPECT_EQ(engine().MailServer, "mail.example.test");
    EXPECT_EQ(engine().MailLogin, "kiosk");
    EXPECT_EQ(engine().MailPassword, "Secret-Pass-42");
    // UseGMail=0 is traced as the word False.
    EXPECT_TRUE(traced("Using Gmail=False"));
    EXPECT_TRUE(traced("SMTP Server=mail.example.test"));
    EXPECT_FALSE(traced("Secret-Pass-42"));
}

TEST_F(StartupTest, AnUnreadableScheduleTimeIsTracedAndTheStartGoesOn) {
    const TestPort alertPort = TestPort::ForListener();
    const TestPort devicePort = TestPort::ForListener();
    // Two alerts with an alert port, and two schedule start times for day 2: "9h00" cannot be
    // read, while "9:00:00 a.m." can.
    seed("[Settings]\r\nDevices=1\r\n" + device(1, 11, false, "tcp", devicePort) +
         "[Alerts]\r\nEnable=1\r\nCount=2\r\nPort=" + std::to_string(alertPort) +
         "\r\nAlertType0=1\r\nAlertType1=3\r\n[Schedules]\r\nSchedule0_2_start=9h00\r\nSchedule1_2_start=9:"
         "00:00 a.m.\r\n");
    // One bad time does not fail the start-up.
    ASSERT_TRUE(Startup(engine(), false)) << trace();
    EXPECT_EQ(engine().DeviceCount(), 1);
    ASSERT_EQ(engine().AlertActions.size(), 2u);
    // The unreadable time falls back to 00:00 and is traced as an error; the second alert keeps
    // 09:00.
    EXPECT_EQ(engine().AlertActions[0]->Schedule.Days[2].start, QTime(0, 0));
    EXPECT_EQ(engine().AlertActions[1]->Schedule.Days[2].start, QTime(9, 0));
    EXPECT_TRUE(engine().AlertListener) << trace();
    EXPECT_TRUE(traced("***Error: Schedules Schedule0_2_start '9h00' is not a valid time; read as 00:00."))
        << trace();
}
