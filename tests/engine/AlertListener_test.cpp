// The alert listener on real TCP: an engine started with alert actions in its store, XML alerts sent
// by a test client on loopback, a camera server on loopback that serves the preview's picture, and
// the kiovaapp program run with alert actions only.
#include "AlertWindowSteps.h"
#include "EngineFixture.h"
#include "Occurrences.h"
#include "ProgramRun.h"
#include "PumpUntil.h"
#include "TestPort.h"
#include "TestRoutes.h"
#include "engine/Startup.h"
#include "engine/alerts/AlertAction.h"
#include "engine/alerts/AlertListener.h"
#include "engine/alerts/AlertMsg.h"
#include "engine/alerts/ImagePreview.h"
#include "fetch/FetchThread.h"
#include "support/SettingsStore.h"
#include "support/TovyUtils.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QImage>
#include <QNetworkInterface>
#include <QPushButton>
#include <QScreen>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace {

// Returns the top-level widgets of type T that are visible. A window that was closed but not yet
// deleted is hidden, so it is left out and never counts as an open pop-up or preview.
template <class T> std::vector<T*> OpenWindows() {
    std::vector<T*> found;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* frm = qobject_cast<T*>(w); frm && frm->isVisible())
            found.push_back(frm);
    return found;
}

// Closes every alert pop-up and image preview so that the next case or test counts windows from
// zero. It is called between the cases of a table and again in TearDown.
void CloseAlertWindows() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<TfrmAlertMsg*>(w) || qobject_cast<TfrmImagePreview*>(w))
            w->close();
    // Runs the deleteLater calls that are already queued, such as those posted while windows were
    // closed, at once. Without this they would wait for a later pass of the event loop, and a
    // count of all top-level widgets could still include them.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Counts non-overlapping matches, because after a hit the search resumes past the whole match. For
// example, "aaaa" searched for "aa" finds matches at 0 and 2, giving 2. The tests use it on trace
// text to check that a line was written exactly once, or not at all.
int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// The alert document the monitoring software writes.
struct Alert {
    // The type number 1 is the one the filter table below sends for camera alerts, so a default
    // Alert is taken by CameraAction().
    std::string type = "1";
    std::string object = "Lane 2 cam";
    std::string online = "True";
    std::string statusChanged; // "" leaves the element out
    std::string alwaysShow;
    // Name and value pairs, written in this order as child elements of AUXDATA. The element is
    // left out when the list is empty.
    std::vector<std::pair<std::string, std::string>> aux;

    // Builds the alert text by plain concatenation. Values are inserted verbatim, so a test that
    // needs an entity such as "&amp;" must write it itself. Empty type, object, STATUSCHANGED and
    // ALWAYSSHOW values drop their elements, but ONLINE is written even when empty. For example,
    // Alert{"1","Cam 3","False","True"} gives ALERTTYPE 1, OBJECTNAME Cam 3, ONLINE False and
    // STATUSCHANGED True inside ALERTDATA.
    std::string Xml() const {
        std::string x = "<?xml version=\"1.0\"?>\r\n<ALERT><ALERTDATA>";
        if (!type.empty())
            x += "<ALERTTYPE>" + type + "</ALERTTYPE>";
        if (!object.empty())
            x += "<OBJECTNAME>" + object + "</OBJECTNAME>";
        x += "<ONLINE>" + online + "</ONLINE>";
        if (!statusChanged.empty())
            x += "<STATUSCHANGED>" + statusChanged + "</STATUSCHANGED>";
        if (!alwaysShow.empty())
            x += "<ALWAYSSHOW>" + alwaysShow + "</ALWAYSSHOW>";
        x += "</ALERTDATA>";
        if (!aux.empty()) {
            x += "<AUXDATA>";
            for (const auto& [n, v] : aux)
                x += "<" + n + ">" + v + "</" + n + ">";
            x += "</AUXDATA>";
        }
        // The CR LF after the closing tag belongs to the text that follows. When several alerts
        // are sent in one write, the line end stays with the next, unfinished alert, as the
        // ordering test checks.
        return x + "</ALERT>\r\n";
    }
};

// The camera server: answers every request ending in "FETCH BLOB!" with the picture.
class FakeCameraServer : public QObject {
public:
    // Listens on loopback on a port chosen by the system (port 0); Port() reports it. Each
    // accepted connection gets its own heap buffer, because a request may arrive over several
    // reads.
    explicit FakeCameraServer(QByteArray picture) : jpeg(std::move(picture)) {
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = server.nextPendingConnection()) {
                auto* got = new std::string;
                // The buffer lives exactly as long as its socket. It is freed when the socket is
                // destroyed, and that happens through the deleteLater connected below.
                connect(s, &QObject::destroyed, this, [got] { delete got; });
                connect(s, &QTcpSocket::readyRead, this, [this, s, got] {
                    *got += s->readAll().toStdString();
                    // Answers only once the gathered text ends with the 11-byte marker "FETCH
                    // BLOB!", comparing the last 11 bytes. A request split across reads is
                    // therefore answered once, when its final piece arrives.
                    if (got->size() >= 11 && got->compare(got->size() - 11, 11, "FETCH BLOB!") == 0) {
                        // Keeps the whole request so that tests can compare the exact query that
                        // was built from the alert's values.
                        requests.push_back(*got);
                        // The reply is a size header carrying the picture's byte count, then the
                        // picture bytes, then a close. Qt's disconnectFromHost first writes any
                        // pending data, so the picture is sent in full.
                        std::string head = "JPEG_IMAGE=<SIZE=" + std::to_string(jpeg.size()) + ">!";
                        s->write(head.data(), static_cast<qint64>(head.size()));
                        s->write(jpeg);
                        s->disconnectFromHost();
                    }
                });
                // Deleting the socket after disconnect fires its destroyed signal, which frees the
                // buffer above.
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    int Port() const { return server.serverPort(); }
    // Every complete request received, in arrival order. An empty vector proves that nothing
    // reached the camera server.
    std::vector<std::string> requests;

private:
    QTcpServer server;
    QByteArray jpeg;
};

// An action for every camera alert, with no pop-up, mail or image set here. Tests switch on what
// they need before calling StartWith.
TAlertAction CameraAction() {
    TAlertAction a;
    a.AlertType = TAlertType::alrtCamera;
    a.AllCameras = true;
    return a;
}

class AlertListenerTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        // The viewer program is never really launched. Each start request is recorded with its
        // arguments in `started` and reported as successful.
        routes().StartProgram = [this](const std::string& program, const std::vector<std::string>& args) {
            started.emplace_back(program, args);
            return true;
        };
    }
    void TearDown() override {
        // Closes windows first, then waits up to 10 s for fetch threads (image fetches, mail) to
        // end. It then processes events so that their queued results are delivered before the
        // engine is torn down.
        CloseAlertWindows();
        TFetchThread::WaitForAll(10000);
        QCoreApplication::processEvents();
        EngineFixture::TearDown();
    }

    // Starts the desktop engine with no device, alerts enabled, an empty mail server and these
    // actions written into the store the way the configuration tool saves them.
    void StartWith(const std::vector<TAlertAction>& actions, const std::string& extraIni = "") {
        // `held` keeps the TestPort object alive for the whole test, and alertPort copies its
        // number for the seed and for client connections.
        held.emplace(TestPort::ForListener());
        alertPort = *held;
        // The camera server address is loopback at cameraPort. That is the refusing port unless
        // the test started a FakeCameraServer and set cameraPort before calling StartWith, because
        // the seed is written here.
        seed("[Settings]\r\nDevices=0\r\nSnaporaAddr=127.0.0.1\r\nSnaporaPort=" + std::to_string(cameraPort) +
             "\r\nSnaporaPath=" + root.at("/opt/cam/") +
             "\r\n[SMTP]\r\nUseGMail=0\r\n[Alerts]\r\nEnable=1\r\nPort=" + std::to_string(alertPort) +
             "\r\n" + extraIni);
        {
            // The block closes the transaction and the store before Startup reads the settings.
            TSettingsStore store;
            CopyToRegistry("kiovahub.INI", "kiovahub", store, false);
            TSettingsTransaction save(store);
            // Each action is saved under its own index, and Count is set to the number of actions.
            // Startup loads actions only as far as Count says, and with no Count it loads none.
            for (size_t i = 0; i < actions.size(); ++i)
                actions[i].SaveToReg(store, static_cast<int>(i));
            store.WriteInteger("Alerts", "Count", static_cast<int>(actions.size()));
            save.Commit();
        }
        // The false argument selects the desktop build. The start-up test shows that the other
        // build loads no alert actions at all.
        ASSERT_TRUE(Startup(engine(), false));
        ASSERT_NE(engine().AlertListener, nullptr);
        ASSERT_TRUE(engine().AlertListener->isListening());
    }

    // A new connection to the alert port, held open by the caller.
    std::unique_ptr<QTcpSocket> ConnectPeer() {
        // Uses EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in
        // functions that return void. A failed connect is reported, and the socket is returned
        // anyway.
        auto c = std::make_unique<QTcpSocket>();
        c->connectToHost(QHostAddress::LocalHost, static_cast<quint16>(alertPort));
        EXPECT_TRUE(c->waitForConnected(5000));
        return c;
    }

    // Sends text on a new connection and runs the event loop until the listener has dealt with it;
    // returns the trace written meanwhile.
    std::string Send(const std::string& text, const std::string& until = "Processing alert ") {
        // Only the trace written after this mark is examined and returned, so earlier alerts in
        // the same test do not satisfy the wait.
        const size_t mark = trace().size();
        // A fresh connection for each call. It closes when `client` leaves scope, and the listener
        // then drops that connection's buffer.
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(alertPort));
        EXPECT_TRUE(client.waitForConnected(5000));
        client.write(text.data(), static_cast<qint64>(text.size()));
        client.waitForBytesWritten(5000);
        // The result of the wait is ignored: callers check the returned trace themselves. With the
        // default marker, the wait ends at the first "Processing alert " line.
        SpinUntil([&] { return trace().substr(mark).find(until) != std::string::npos; }, 5000);
        // Gives the work that follows the marker line (filters, pop-ups, starting a mail) 20 ms to
        // be traced before the text is cut.
        Spin(20);
        return trace().substr(mark);
    }

    // Writes one value into the (already seeded) store.
    void WriteSetting(const std::string& section, const std::string& ident, const std::string& value) {
        // Changes one value in a store that was already seeded, without a transaction. The tests
        // call it between resetEngine and Startup, so the next start reads the new value.
        TSettingsStore store;
        CopyToRegistry("kiovahub.INI", "kiovahub", store, false);
        store.WriteString(section, ident, value);
    }

    std::optional<TestPort> held;
    int alertPort = 0;
    // A port on which nothing accepts, so that an image fetch in a test without a camera server
    // fails at once.
    const TestPort noCamera = TestPort::Refusing();
    int cameraPort = noCamera; // nothing listens there unless a test starts its camera server
    // Program and arguments of every start request made through the StartProgram route, in order.
    std::vector<std::pair<std::string, std::vector<std::string>>> started;
};

// ---------------------------------------------------------------------------------------------
// Pieces

TEST(AlertPieces, AlertTextTellsTheStateOrTheObjectAndListsEveryExtraField) {
    // With STATUSCHANGED present, the text is the object and its state chosen by ONLINE ("down"
    // for False, "OK" for True). Without it, the text is "Alert for" and the object, followed by a
    // CR LF and a "NAME: value" line for each extra field.
    TAlertMessage m;
    std::string error;
    ASSERT_TRUE(ParseAlertMessage(Alert{"1", "Cam 3", "False", "True", "", {}}.Xml(), m, error)) << error;
    EXPECT_EQ(AlertText(m), "Cam 3 is now down. ");

    ASSERT_TRUE(ParseAlertMessage(Alert{"1", "Cam 3", "True", "False", "", {}}.Xml(), m, error));
    EXPECT_EQ(AlertText(m), "Cam 3 is now OK. ")
        << "a present STATUSCHANGED tells the state whatever its value";

    ASSERT_TRUE(ParseAlertMessage(
        Alert{"1", "Cam 3", "True", "", "", {{"LOCATION", "Store 5"}, {"X_1", ""}}}.Xml(), m, error));
    // A field with an empty value is still listed, with nothing after its colon.
    EXPECT_EQ(AlertText(m), "Alert for Cam 3\r\nLOCATION: Store 5\r\nX_1: ");
}

TEST(AlertPieces, FieldsAndBooleans) {
    struct Case {
        std::string online, changed, always;
        bool isOnline, hasChanged, isChanged, isAlways;
    };
    // From these rows: ONLINE counts as on for "True" and "T" but not for "true", "False" or an
    // empty value. Any STATUSCHANGED element sets HasStatusChanged, and its value is true for
    // "True" or "tRuE" but not for "FALSE" or "yes". ALWAYSSHOW is true for the non-zero numbers
    // "1" and "-3". The last row sends no STATUSCHANGED or ALWAYSSHOW element at all, because
    // Xml() leaves empty values out.
    const Case cases[] = {
        {"True", "True", "1", true, true, true, true},
        {"true", "FALSE", "0", false, true, false, false}, // ONLINE needs a capital T
        {"T", "tRuE", "-3", true, true, true, true},
        {"False", "yes", "x", false, true, false, false},
        {"", "", "", false, false, false, false},
    };
    for (const Case& c : cases) {
        TAlertMessage m;
        std::string error;
        ASSERT_TRUE(
            ParseAlertMessage(Alert{"3", "ATM 12", c.online, c.changed, c.always, {}}.Xml(), m, error));
        EXPECT_EQ(m.Online, c.isOnline) << c.online;
        EXPECT_EQ(m.HasStatusChanged, c.hasChanged) << c.changed;
        EXPECT_EQ(m.StatusChanged, c.isChanged) << c.changed;
        EXPECT_EQ(m.AlwaysShow, c.isAlways) << c.always;
        EXPECT_TRUE(m.HasAlertType);
        EXPECT_EQ(m.AlertType, 3);
        EXPECT_EQ(m.ObjectName, "ATM 12");
    }
}

TEST(AlertPieces, AlertTypeAndBooleanNumbersAreWholeNumbersWithOneSign) {
    struct Case {
        std::string text;
        bool hasType;
        int type;
        bool flag; // the same text as ALWAYSSHOW
    };
    // Numbers may have surrounding blanks and at most one sign, followed by decimal digits only.
    // Double signs, hex, decimals and values beyond the int range ("99999999999") are refused.
    // "-0" parses as 0, so ALWAYSSHOW is false for it, and every refused text also leaves
    // ALWAYSSHOW false.
    const Case cases[] = {
        {"3", true, 3, true},
        {"+2", true, 2, true},
        {"-0", true, 0, false},
        {" 4 ", true, 4, true},
        {"+-5", false, 0, false},
        {"-+5", false, 0, false},
        {"+-0", false, 0, false},
        {"--1", false, 0, false},
        {"0x1", false, 0, false},
        {"1.0", false, 0, false},
        {"99999999999", false, 0, false},
    };
    for (const Case& c : cases) {
        TAlertMessage m;
        std::string error;
        ASSERT_TRUE(ParseAlertMessage(Alert{c.text, "ATM 12", "True", "", c.text, {}}.Xml(), m, error));
        EXPECT_EQ(m.HasAlertType, c.hasType) << '"' << c.text << '"';
        if (c.hasType) {
            EXPECT_EQ(m.AlertType, c.type) << '"' << c.text << '"';
        }
        EXPECT_EQ(m.AlwaysShow, c.flag) << '"' << c.text << '"';
    }
}

TEST(AlertPieces, TextComesOutAsUtf8WhateverTheWriterSentAndBadXmlIsRefused) {
    TAlertMessage m;
    std::string error;
    const std::string name = "Caf\xC3\xA9 Zo\xC3\xAB"; // "Café Zoë" in UTF-8
    struct Case {
        const char* what;
        std::string declaration, object;
    };
    // The same name must come out as UTF-8 from each row. This covers UTF-8 bytes, Latin-1 bytes
    // with and without an encoding declaration, and numeric character references without any
    // prolog.
    const Case cases[] = {
        {"UTF-8, undeclared", "<?xml version=\"1.0\"?>", name},
        {"Latin-1, undeclared", "<?xml version=\"1.0\"?>", "Caf\xE9 Zo\xEB"},
        {"Latin-1, declared", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", "Caf\xE9 Zo\xEB"},
        {"character references", "", "Caf&#233; Zo&#235;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The object text goes into both OBJECTNAME and an AUXDATA field, so both the text path
        // and the extra-field path are decoded. The "&amp;" must come out as a plain "&".
        const std::string xml = c.declaration + "<ALERT><ALERTDATA><ALERTTYPE>1</ALERTTYPE><OBJECTNAME>" +
                                c.object + "</OBJECTNAME></ALERTDATA><AUXDATA><LOCATION>" + c.object +
                                " &amp; Co</LOCATION></AUXDATA></ALERT>";
        ASSERT_TRUE(ParseAlertMessage(xml, m, error)) << error;
        EXPECT_EQ(m.ObjectName, name);
        EXPECT_EQ(m.AuxValue("LOCATION"), name + " & Co");
    }

    // ALERTTYPE is never closed, so the parse fails and an error text is set.
    EXPECT_FALSE(ParseAlertMessage("<ALERT><ALERTDATA><ALERTTYPE>1</ALERTDATA></ALERT>", m, error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(ParseAlertMessage("not xml </ALERT>", m, error));

    // The document is well-formed, so it is accepted, but a type that is not a whole number leaves
    // HasAlertType false.
    ASSERT_TRUE(ParseAlertMessage("<ALERT><ALERTDATA><OBJECTNAME>x</OBJECTNAME><ALERTTYPE>one</ALERTTYPE>"
                                  "</ALERTDATA></ALERT>",
                                  m, error));
    EXPECT_FALSE(m.HasAlertType) << "a type that is not a number selects nothing";
}

TEST(AlertPieces, ImageRequestValidatesEveryValueFromTheMessage) {
    struct Case {
        std::string table, seq, location, request; // "" request: refused
    };
    // From these rows: TABLE must be a plain name of letters, digits and underscores.
    // CAPTURE_SEQ_NBR must be unsigned digits; 18 digits pass and 19 are refused. An empty
    // LOCATION adds no clause. Any other LOCATION is quoted with each single quote doubled
    // ("O'Hare" becomes 'O''Hare'), and it is refused if it holds "}", "!", "{" or a carriage
    // return. A refusal returns an empty request and sets the refusal text, and an accepted value
    // leaves the refusal text empty.
    const Case cases[] = {
        {"images", "88231", "", "fetch sql={select * from images where capture_seq_nbr=88231}!FETCH BLOB!"},
        {"Lane_2", "7", "Store 5",
         "fetch sql={select * from Lane_2 where capture_seq_nbr=7 and location='Store 5'}!FETCH BLOB!"},
        {"images", "7", "O'Hare <2>",
         "fetch sql={select * from images where capture_seq_nbr=7 and location='O''Hare <2>'}!FETCH BLOB!"},
        {"images;drop", "7", "", ""},
        {"images where 1=1 --", "7", "", ""},
        {"", "7", "", ""},
        {"images", "7 or 1=1", "", ""},
        {"images", "-7", "", ""},
        {"images", "", "", ""},
        {"images", "7", "a}!GET CAMNAMES", ""},
        {"images", "7", "a!b", ""},
        {"images", "7", "a{b", ""},
        {"images", "7", "a\rb", ""},
        {"images", "123456789012345678", "",
         "fetch sql={select * from images where capture_seq_nbr=123456789012345678}!FETCH BLOB!"},
        {"images", "1234567890123456789", "", ""},
    };
    for (const Case& c : cases) {
        std::string refusal;
        EXPECT_EQ(AlertImageRequest(c.table, c.seq, c.location, refusal), c.request)
            << c.table << " / " << c.seq << " / " << c.location;
        EXPECT_EQ(refusal.empty(), !c.request.empty());
    }
}

TEST(AlertPieces, PreviewOffsetRoundsHalvesToEven) {
    // The offset is cell times (screen minus window) divided by 2, rounded half to even. For
    // example, (800-424)/2 is 188, so cell 1 gives 188 and cell 2 gives 376. (600-383)/2 is 108.5,
    // which rounds to 108, while 109.5 rounds to 110.
    EXPECT_EQ(AlertPreviewOffset(800, 424, 0), 0);
    EXPECT_EQ(AlertPreviewOffset(800, 424, 1), 188);
    EXPECT_EQ(AlertPreviewOffset(800, 424, 2), 376);
    EXPECT_EQ(AlertPreviewOffset(600, 383, 1), 108); // 108.5
    EXPECT_EQ(AlertPreviewOffset(600, 381, 1), 110); // 109.5
    EXPECT_EQ(AlertPreviewOffset(100, 103, 1), -2);  // -1.5
}

TEST(AlertPieces, AtmInGroupNeedsDeviceAndExactGroup) {
    // Device 12 sits in two groups. A match needs both the device number and the exact,
    // case-sensitive group name, and an empty list matches nothing.
    TATMList groups{{12, "Lobby"}, {13, "Garage"}, {12, "North"}};
    EXPECT_TRUE(ATMinGroup(groups, 12, "Lobby"));
    EXPECT_TRUE(ATMinGroup(groups, 12, "North"));
    EXPECT_FALSE(ATMinGroup(groups, 12, "Garage"));
    EXPECT_FALSE(ATMinGroup(groups, 12, "lobby"));
    EXPECT_FALSE(ATMinGroup(groups, 14, "Lobby"));
    EXPECT_FALSE(ATMinGroup({}, 12, "Lobby"));
}

// ---------------------------------------------------------------------------------------------
// Start-up

TEST_F(AlertListenerTest, StartupWithOnlyAlertActionsRunsAndListens) {
    StartWith({CameraAction()});
    // The listener opens with one action and no devices, and Startup still succeeds.
    EXPECT_TRUE(traced("Opening Alert Listen port on " + std::to_string(alertPort)));
    EXPECT_EQ(engine().AlertActions.size(), 1u);
    EXPECT_EQ(engine().DeviceCount(), 0);
}

TEST_F(AlertListenerTest, StartupLoadsNoActionsWithoutCountOrInTheServiceBuild) {
    const TestPort port = TestPort::ForListener();
    // The seed holds action 0 but no Count, so nothing is loaded. With no devices and no listener,
    // Startup reports that there is nothing to run.
    seed("[Settings]\r\nDevices=0\r\n[Alerts]\r\nEnable=1\r\nPort=" + std::to_string(port) +
         "\r\nAlertType0=1\r\nAlertAllCameras0=1\r\n");
    EXPECT_FALSE(Startup(engine(), false)) << "Count 0: no action, no listener";
    EXPECT_EQ(engine().AlertListener, nullptr);
    EXPECT_FALSE(traced("Opening Alert Listen port"));

    resetEngine();
    WriteSetting("Alerts", "Count", "1");
    // True selects the service build, which loads no alert actions even with Count set to 1.
    EXPECT_FALSE(Startup(engine(), true));
    EXPECT_TRUE(engine().AlertActions.empty());
    EXPECT_EQ(engine().AlertListener, nullptr);

    // Same settings, desktop build: action 0 is read back from the store, and the listener takes
    // the configured port.
    resetEngine();
    EXPECT_TRUE(Startup(engine(), false));
    ASSERT_EQ(engine().AlertActions.size(), 1u);
    EXPECT_TRUE(engine().AlertActions[0]->AllCameras);
    ASSERT_NE(engine().AlertListener, nullptr);
    EXPECT_EQ(engine().AlertListener->serverPort(), port);
}

TEST_F(AlertListenerTest, ListenerThatCannotOpenIsTracedAndTheStartGoesOn) {
    QTcpServer busy;
    // Another server keeps this port busy. Together with 0 and 70000, which is beyond the 16-bit
    // port range, each row gives a port the listener fails to open.
    ASSERT_TRUE(busy.listen(QHostAddress::Any, 0));
    seed("[Alerts]\r\nEnable=1\r\nCount=1\r\nAlertType0=0\r\n");
    for (int port : {static_cast<int>(busy.serverPort()), 0, 70000}) {
        resetEngine();
        WriteSetting("Alerts", "Port", std::to_string(port));
        const size_t mark = trace().size();
        // A failed listener is only traced. Startup still succeeds because the action was loaded,
        // and AlertListener stays null.
        EXPECT_TRUE(Startup(engine(), false)) << "the actions are loaded even without a listener";
        const std::string t = trace().substr(mark);
        EXPECT_NE(t.find("Opening Alert Listen port on " + std::to_string(port)), std::string::npos);
        EXPECT_NE(t.find("***Exception opening alert listen port: "), std::string::npos) << port;
        EXPECT_NE(t.find("Finished with Startup."), std::string::npos);
        EXPECT_EQ(engine().AlertListener, nullptr);
    }
}

// ---------------------------------------------------------------------------------------------
// Filters, pop-up, schedule and e-mail

TEST_F(AlertListenerTest, FilterScheduleTable) {
    StartWith({CameraAction()});
    // Device 12 is in Lobby and 13 in Garage, for the group rows of the table.
    engine().GroupList = {{12, "Lobby"}, {13, "Garage"}};
    // The first two times are inside and outside the 9 to 17 window of the only ticked day. The
    // third falls on a day that is not ticked.
    const QDateTime wednesdayNoon(QDate(2024, 5, 15), QTime(12, 0));
    const QDateTime wednesdayEvening(QDate(2024, 5, 15), QTime(18, 0));
    const QDateTime saturdayNoon(QDate(2024, 5, 18), QTime(12, 0));

    auto make = [](TAlertType type, std::function<void(TAlertAction&)> set) {
        TAlertAction a;
        a.AlertType = type;
        a.DisplayPopup = true;
        a.SendEmail = true;
        a.EmailAddr = "ops@example.test";
        a.Schedule.Days[4] = {true, QTime(9, 0), QTime(17, 0)}; // Wednesday
        if (set)
            set(a);
        return a;
    };
    struct Case {
        const char* name;
        TAlertAction action;
        std::string type, object;
        QDateTime now;
        int filter; // 1 passes, 0 does not, -1 the action is not applied at all
        bool inSchedule;
    };
    using T = TAlertType;
    // The pop-up depends on the filter alone, while the mail also needs the schedule. The schedule
    // line is traced whenever the action applies, even when the filter fails, as the "filtered
    // out, out of hours" row shows. When the alert's kind differs from the action's, neither
    // filter nor schedule is traced.
    const Case cases[] = {
        {"database", make(T::alrtDatabase, {}), "0", "Main DB", wednesdayNoon, 1, true},
        {"service out of hours", make(T::alrtService, {}), "2", "Spooler", wednesdayEvening, 1, false},
        {"other on an unticked day", make(T::alrtOther, {}), "4", "UPS", saturdayNoon, 1, false},
        {"all cameras", make(T::alrtCamera, [](auto& a) { a.AllCameras = true; }), "1", "Lane 2 cam",
         wednesdayNoon, 1, true},
        {"camera in list, other case",
         make(T::alrtCamera,
              [](auto& a) {
                  // Camera names in the list are matched without regard to case.
                  a.CameraList = {"Door", "lane 2 CAM"};
              }),
         "1", "Lane 2 cam", wednesdayNoon, 1, true},
        {"camera not in list", make(T::alrtCamera, [](auto& a) { a.CameraList = {"Lane 3 cam"}; }), "1",
         "Lane 2 cam", wednesdayNoon, 0, true},
        {"atm, no filter", make(T::alrtATM, {}), "3", "ATM 99", wednesdayNoon, 1, true},
        {"atm device before the colon",
         make(T::alrtATM,
              [](auto& a) {
                  a.ATMFilter = TATMFilter::DevID;
                  // With DevID, the number before the colon in the setting is compared with the
                  // number after "ATM " in the object name, so 12 matches "ATM 12".
                  a.ATMorGroup = "12: Lobby kiosk";
              }),
         "3", "ATM 12", wednesdayNoon, 1, true},
        {"atm all devices",
         make(T::alrtATM,
              [](auto& a) {
                  a.ATMFilter = TATMFilter::DevID;
                  // This text matches any device number.
                  a.ATMorGroup = "(All Devices)";
              }),
         "3", "ATM 99", wednesdayNoon, 1, true},
        {"atm other device",
         make(T::alrtATM,
              [](auto& a) {
                  a.ATMFilter = TATMFilter::DevID;
                  a.ATMorGroup = "13: Garage kiosk";
              }),
         "3", "ATM 12", wednesdayNoon, 0, true},
        {"atm in group",
         make(T::alrtATM,
              [](auto& a) {
                  a.ATMFilter = TATMFilter::devGroup;
                  a.ATMorGroup = "Lobby";
              }),
         "3", "ATM 12", wednesdayNoon, 1, true},
        {"atm group of other devices",
         make(T::alrtATM,
              [](auto& a) {
                  a.ATMFilter = TATMFilter::devGroup;
                  a.ATMorGroup = "Garage";
              }),
         "3", "ATM 12", wednesdayNoon, 0, true},
        {"atm group, word not a number",
         make(T::alrtATM,
              [](auto& a) {
                  a.ATMFilter = TATMFilter::devGroup;
                  // The group holds device 12, but the object name carries no number, so the
                  // filter fails.
                  a.ATMorGroup = "Lobby";
              }),
         "3", "ATM twelve", wednesdayNoon, 0, true},
        {"atm filtered out, out of hours",
         make(T::alrtATM,
              [](auto& a) {
                  a.ATMFilter = TATMFilter::devGroup;
                  a.ATMorGroup = "Garage";
              }),
         "3", "ATM 12", saturdayNoon, 0, false},
        {"other kind of alert", make(T::alrtCamera, [](auto& a) { a.AllCameras = true; }), "2", "Spooler",
         wednesdayNoon, -1, true},
        {"kind outside the table", make(static_cast<T>(7), {}), "7", "Lane 2 cam", wednesdayNoon, -1, true},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The action list is replaced in the engine directly, without the store, and the running
        // listener uses the new action for the next alert.
        engine().AlertActions.clear();
        engine().AlertActions.push_back(std::make_unique<TAlertAction>(c.action));
        const QDateTime now = c.now;
        // The engine's clock returns the case's fixed time, so the schedule check does not depend
        // on when the test runs.
        setClock([now] { return now; });

        Alert alert;
        alert.type = c.type;
        alert.object = c.object;
        // A present STATUSCHANGED lets the pop-up and the mail go ahead. Without it or ALWAYSSHOW,
        // neither is made.
        alert.statusChanged = "True";
        const std::string t = Send(alert.Xml());
        EXPECT_EQ(Count(t, "Processing alert "), 1);
        EXPECT_EQ(Count(t, "Passes Filter"), c.filter == 1 ? 1 : 0);
        EXPECT_EQ(Count(t, "Did not pass filter"), c.filter == 0 ? 1 : 0);
        const bool applied = c.filter >= 0;
        EXPECT_EQ(Count(t, "Passes Schedule"), applied && c.inSchedule ? 1 : 0);
        EXPECT_EQ(Count(t, "Did not pass Schedule"), applied && !c.inSchedule ? 1 : 0);

        const auto popups = OpenWindows<TfrmAlertMsg>();
        EXPECT_EQ(popups.size(), c.filter == 1 ? 1u : 0u);
        for (TfrmAlertMsg* p : popups)
            EXPECT_EQ(p->Label1->text().toStdString(), c.object + " is now OK. ");

        EXPECT_EQ(Count(t, "Creating new email to ops@example.test; gmail=False"),
                  c.filter == 1 && c.inSchedule ? 1 : 0);
        // Pop-ups are closed between rows so that each row counts only its own.
        CloseAlertWindows();
    }
}

TEST_F(AlertListenerTest, TwoCameraActionsEachActOnOneAlert) {
    TAlertAction popupForAll = CameraAction();
    popupForAll.DisplayPopup = true;
    TAlertAction mailForList;
    mailForList.AlertType = TAlertType::alrtCamera;
    // The list holds the default object name, so both actions pass their filters for the one
    // alert.
    mailForList.CameraList = {"Lane 1 cam", "Lane 2 cam"};
    mailForList.SendEmail = true;
    mailForList.EmailAddr = "ops@example.test";
    StartWith({popupForAll, mailForList});

    Alert alert;
    alert.statusChanged = "True";
    alert.online = "False";
    alert.aux = {{"LOCATION", "Store 5"}};
    const std::string t = Send(alert.Xml());
    EXPECT_EQ(Count(t, "Passes Filter"), 2);
    auto popups = OpenWindows<TfrmAlertMsg>();
    ASSERT_EQ(popups.size(), 1u) << "only the first action shows a pop-up";
    // With extra fields, the state text is followed by a CR LF and one line for each field.
    EXPECT_EQ(popups[0]->Label1->text().toStdString(), "Lane 2 cam is now down. \r\nLOCATION: Store 5");
    EXPECT_EQ(Count(t, "Creating new email to ops@example.test; gmail=False"), 1);
    // The mail thread runs on its own; with no mail server it ends at its first step.
    EXPECT_TRUE(SpinUntil([&] { return traced("EMAIL Exception: "); }));

    // A second alert opens a second pop-up beside the first.
    Send(alert.Xml());
    // No duplicates are suppressed: the identical alert opens another window.
    EXPECT_EQ(OpenWindows<TfrmAlertMsg>().size(), 2u);
}

TEST_F(AlertListenerTest, WithoutStatusChangeOrAlwaysShowNoPopupNoMail) {
    TAlertAction a = CameraAction();
    a.DisplayPopup = true;
    a.SendEmail = true;
    a.EmailAddr = "ops@example.test";
    StartWith({a});

    Alert quiet;
    quiet.statusChanged = "";
    // The filter passes, but with neither STATUSCHANGED nor ALWAYSSHOW present, no pop-up or mail
    // is made.
    std::string t = Send(quiet.Xml());
    EXPECT_EQ(Count(t, "Passes Filter"), 1);
    EXPECT_TRUE(OpenWindows<TfrmAlertMsg>().empty());
    EXPECT_EQ(Count(t, "Creating new email"), 0);

    Alert always;
    always.alwaysShow = "1";
    always.online = "False"; // the pop-up and the mail do not depend on ONLINE
    t = Send(always.Xml());
    auto popups = OpenWindows<TfrmAlertMsg>();
    ASSERT_EQ(popups.size(), 1u);
    // ALWAYSSHOW without STATUSCHANGED gives the "Alert for" text, not the state text.
    EXPECT_EQ(popups[0]->Label1->text().toStdString(), "Alert for Lane 2 cam");
    EXPECT_EQ(Count(t, "Creating new email to ops@example.test"), 1);
}

TEST_F(AlertListenerTest, NonAsciiCameraNameIsMatchedWithoutCaseAndShownAsSent) {
    TAlertAction a = CameraAction();
    a.AllCameras = false;
    // The list holds the name in upper case, including its non-ASCII letters. The match must fold
    // their case too, and the pop-up shows the name as it was sent.
    a.CameraList = {"CAF\xC3\x89 ZO\xC3\x8B"}; // "CAFÉ ZOË"
    a.DisplayPopup = true;
    StartWith({a});
    Alert alert;
    alert.object = "Caf\xC3\xA9 Zo\xC3\xAB"; // "Café Zoë"
    alert.statusChanged = "True";
    const std::string t = Send(alert.Xml());
    EXPECT_EQ(Count(t, "Passes Filter"), 1) << t;
    auto popups = OpenWindows<TfrmAlertMsg>();
    ASSERT_EQ(popups.size(), 1u);
    EXPECT_EQ(popups[0]->Label1->text(), QString::fromUtf8("Caf\xC3\xA9 Zo\xC3\xAB is now OK. "));
}

TEST_F(AlertListenerTest, MessageInPiecesIsHandledOnceWhenItsClosingTagArrives) {
    TAlertAction a = CameraAction();
    a.DisplayPopup = true;
    StartWith({a});
    Alert alert;
    alert.object = "Lane 2 cam";
    alert.statusChanged = "True";
    const std::string xml = alert.Xml();
    const size_t cut = xml.find("Lane ") + 5; // split right after a blank inside a value

    const size_t mark = trace().size();
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(alertPort));
    ASSERT_TRUE(client.waitForConnected(5000));
    // Only the first part is written. The closing tag has not arrived, so the listener must keep
    // the text and wait.
    client.write(xml.substr(0, cut).c_str());
    client.waitForBytesWritten(5000);
    // The listener holds the first part, and has made nothing of it.
    ASSERT_TRUE(SpinUntil([&] { return engine().AlertListener->AlertInList.size() == 1; }));
    EXPECT_EQ(Count(trace().substr(mark), "Processing alert "), 0);
    client.write(xml.substr(cut).c_str());
    client.waitForBytesWritten(5000);
    // The filter line shows the alert was handled. PumpQueued then runs work still queued from it
    // before the window and trace are checked.
    ASSERT_TRUE(SpinUntil([&] { return Count(trace().substr(mark), "Passes Filter") == 1; }));
    PumpQueued();
    EXPECT_EQ(Count(trace().substr(mark), "Processing alert "), 1);
    auto popups = OpenWindows<TfrmAlertMsg>();
    ASSERT_EQ(popups.size(), 1u);
    EXPECT_EQ(popups[0]->Label1->text().toStdString(), "Lane 2 cam is now OK. ");
    // Once the alert is complete, the connection's entry is removed, because no unfinished text is
    // left.
    EXPECT_TRUE(engine().AlertListener->AlertInList.empty());
}

TEST_F(AlertListenerTest, MissingFieldsBadXmlAndOversizedInputAreDropped) {
    TAlertAction a = CameraAction();
    a.DisplayPopup = true;
    StartWith({a});

    Alert noType;
    noType.type = "";
    noType.statusChanged = "True";
    std::string t = Send(noType.Xml());
    // An alert without ALERTTYPE is processed but selects no action, so no filter is passed.
    EXPECT_EQ(Count(t, "Processing alert "), 1);
    EXPECT_EQ(Count(t, "Passes Filter"), 0);

    Alert noObject;
    noObject.object = "";
    noObject.statusChanged = "True";
    t = Send(noObject.Xml());
    EXPECT_EQ(Count(t, "Passes Filter"), 0);

    // ALERTDATA is not closed, but the closing ALERT tag ends the message, so it is parsed, found
    // malformed and dropped. The wait is for the drop line because no "Processing" line follows.
    t = Send("<ALERT><ALERTDATA><ALERTTYPE>1</ALERTTYPE></ALERT>", "; dropped.");
    EXPECT_EQ(Count(t, "Alert message is not well-formed XML: "), 1) << t;

    // About 70 KiB with no closing tag, more than the 65536-byte cap on unfinished text, so the
    // listener drops it and traces the peer's address.
    const std::string huge = "<ALERT><ALERTDATA><OBJECTNAME>" + std::string(70 * 1024, 'x');
    t = Send(huge, "bytes without a closing tag (more than 65536); dropped.");
    EXPECT_EQ(Count(t, "bytes without a closing tag (more than 65536); dropped."), 1) << t;
    EXPECT_EQ(Count(t, "Alert input from 127.0.0.1: "), 1) << t;

    // The listener goes on.
    Alert good;
    good.statusChanged = "True";
    t = Send(good.Xml());
    EXPECT_EQ(Count(t, "Passes Filter"), 1);
    EXPECT_EQ(OpenWindows<TfrmAlertMsg>().size(), 1u);
    // Each Send closes its connection when it returns, and each closed connection's buffer must
    // go.
    EXPECT_TRUE(SpinUntil([this] { return engine().AlertListener->AlertInList.empty(); }))
        << "closed connections leave no buffer behind";
}

TEST_F(AlertListenerTest, EveryAlertOfOneReadIsHandledInOrderAndAnUnfinishedOneWaits) {
    TAlertAction a = CameraAction();
    a.DisplayPopup = true;
    StartWith({a});
    Alert down;
    down.object = "ATM 12";
    down.online = "False";
    down.statusChanged = "True";
    Alert up = down;
    up.online = "True";
    Alert third = down;
    third.object = "ATM 13";
    const std::string next = third.Xml();
    // The third alert is cut in half and its first half is sent with the two whole alerts, all in
    // a single write.
    const size_t cut = next.size() / 2;

    const size_t mark = trace().size();
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(alertPort));
    ASSERT_TRUE(client.waitForConnected(5000));
    const std::string first = down.Xml() + up.Xml() + next.substr(0, cut);
    client.write(first.data(), static_cast<qint64>(first.size()));
    // Each alert opens its own pop-up, so two windows mean both whole alerts were handled.
    ASSERT_TRUE(SpinUntil([&] { return OpenWindows<TfrmAlertMsg>().size() == 2; })) << trace().substr(mark);
    std::string t = trace().substr(mark);
    EXPECT_EQ(Count(t, "Processing alert "), 2);
    // The two alerts differ only in ONLINE, so the position of each value in the trace shows which
    // was processed first.
    const size_t downAt = t.find("<ONLINE>False</ONLINE>");
    const size_t upAt = t.find("<ONLINE>True</ONLINE>");
    ASSERT_NE(downAt, std::string::npos) << t;
    ASSERT_NE(upAt, std::string::npos) << t;
    EXPECT_LT(downAt, upAt) << "in the order they were sent";
    ASSERT_EQ(engine().AlertListener->AlertInList.size(), 1u);
    EXPECT_EQ(engine().AlertListener->AlertInList[0]->strData, "\r\n" + next.substr(0, cut))
        << "the line end after the second alert stays with the unfinished third";

    // The rest of the third alert completes the kept text, and that alert is handled on its own.
    client.write(next.substr(cut).c_str());
    ASSERT_TRUE(SpinUntil([&] { return OpenWindows<TfrmAlertMsg>().size() == 3; })) << trace().substr(mark);
    t = trace().substr(mark);
    EXPECT_EQ(Count(t, "Processing alert "), 3);
    EXPECT_NE(t.find("ATM 13"), std::string::npos);
    EXPECT_TRUE(engine().AlertListener->AlertInList.empty());
}

TEST_F(AlertListenerTest, ConnectionsPastTheCapAreRefusedAndTheCapIsTraced) {
    TAlertAction a = CameraAction();
    a.DisplayPopup = true;
    StartWith({a});
    std::vector<std::unique_ptr<QTcpSocket>> held;
    // Fills every place. Each socket stays connected while it is held in the vector.
    for (int i = 0; i < MaxAlertConnections; ++i)
        held.push_back(ConnectPeer());
    auto refused = ConnectPeer();
    // The listener accepts one connection too many and then closes it, so the client side drops to
    // unconnected, with one trace line giving the cap.
    ASSERT_TRUE(SpinUntil([&] { return refused->state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_TRUE(traced("Alert connection from 127.0.0.1 refused: " + std::to_string(MaxAlertConnections) +
                       " connections are open"))
        << trace();
    for (const auto& c : held)
        EXPECT_EQ(c->state(), QAbstractSocket::ConnectedState);

    // One leaves; a new one is taken and its alert handled.
    held.front()->disconnectFromHost();
    held.erase(held.begin());
    // The listener's open connections are its direct QTcpSocket children. Their count falling to
    // one below the cap shows that the place of the peer that left has been freed.
    ASSERT_TRUE(SpinUntil([&] {
        return engine().AlertListener->findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly).size() ==
               static_cast<size_t>(MaxAlertConnections - 1);
    }));
    Alert alert;
    alert.statusChanged = "True";
    const std::string t = Send(alert.Xml());
    EXPECT_EQ(Count(t, "Processing alert "), 1) << t;
}

// Peers that went away without closing (a monitoring host that crashed) lose their places after the
// idle limit, so the cap never locks alerts out; a peer that keeps sending is never cut.
TEST_F(AlertListenerTest, IdleConnectionsAreClosedAndTheCapNeverLocksAlertsOut) {
    TAlertAction a = CameraAction();
    a.DisplayPopup = true;
    StartWith({a});
    // The idle limit starts at 60 s. It is lowered to 2 s so the test ends in seconds, and the
    // trace then reports the limit as "2 s".
    EXPECT_EQ(engine().AlertListener->IdleLimit, std::chrono::milliseconds(60000));
    engine().AlertListener->IdleLimit = std::chrono::milliseconds(2000);

    Alert slow;
    slow.statusChanged = "True";
    slow.object = "Slow cam";
    const std::string slowXml = slow.Xml();
    auto busy = ConnectPeer();
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < MaxAlertConnections - 1; ++i)
        idle.push_back(ConnectPeer());
    // One of them began an alert and fell silent: its text goes with it.
    SendText(*idle.back(), "<ALERT><ALERTDATA>");

    // The busy one sends a piece at a time, each well within the limit, for more than twice the limit.
    QElapsedTimer sending;
    sending.start();
    size_t sent = 0;
    // One byte every 100 ms or so, for 4.5 s: each gap is far below the 2 s limit, the whole run
    // is more than twice as long, and about 45 bytes are still fewer than the alert holds, so it
    // stays unfinished.
    while (sending.elapsed() < 4500) {
        SendText(*busy, slowXml.substr(sent, 1));
        ++sent;
        Spin(100);
    }
    // Every silent peer is closed, including the one holding part of an alert, while the busy one
    // stays connected.
    ASSERT_TRUE(SpinUntil([&] {
        return std::all_of(idle.begin(), idle.end(),
                           [](const auto& c) { return c->state() == QAbstractSocket::UnconnectedState; });
    })) << trace();
    EXPECT_EQ(busy->state(), QAbstractSocket::ConnectedState);
    EXPECT_EQ(Count(trace(), "closed: nothing received for 2 s."), MaxAlertConnections - 1) << trace();
    EXPECT_EQ(Count(trace(), "Alert connection from 127.0.0.1 closed: nothing received for 2 s.\r\n"),
              MaxAlertConnections - 1)
        << "one line per connection";

    // The rest of the slow alert completes it. It is processed once, and its object name appears
    // in the trace.
    SendText(*busy, slowXml.substr(sent));
    ASSERT_TRUE(SpinUntil([&] { return traced("Slow cam"); })) << trace();
    EXPECT_EQ(Count(trace(), "Processing alert "), 1);

    // Places are free again: a new monitor's alert is handled.
    Alert alert;
    alert.statusChanged = "True";
    const std::string t = Send(alert.Xml());
    EXPECT_EQ(Count(t, "Processing alert "), 1) << t;
    EXPECT_EQ(Count(t, "refused"), 0) << t;
    busy->disconnectFromHost();
    EXPECT_TRUE(SpinUntil([this] { return engine().AlertListener->AlertInList.empty(); }));
}

// Peers that trickle a byte now and then, each well within the idle limit, lose their places when
// their alert is not whole in time after its first byte; a peer whose alerts each come whole in time
// keeps its place however long it stays, and a new monitor is served once the places are free.
TEST_F(AlertListenerTest, AlertsThatDoNotComeWholeInTimeLoseTheirConnection) {
    TAlertAction a = CameraAction();
    a.DisplayPopup = true;
    StartWith({a});
    EXPECT_EQ(engine().AlertListener->MessageLimit, std::chrono::milliseconds(60000));
    // The limit on completing a message starts at 60 s and is lowered to 4 s. The idle limit stays
    // at 60 s, so no peer here can be closed for idleness.
    engine().AlertListener->MessageLimit = std::chrono::milliseconds(4000);

    Alert slow;
    slow.statusChanged = "True";
    slow.object = "Slow cam";
    const std::string slowXml = slow.Xml();
    // The steady peer's alerts each take about a fifth of the limit; it sends them for more than the
    // limit in all.
    auto steady = ConnectPeer();
    std::vector<std::unique_ptr<QTcpSocket>> trickling;
    for (int i = 0; i < MaxAlertConnections - 1; ++i)
        trickling.push_back(ConnectPeer());
    const std::string blanks(1000, ' ');
    // Peers at even indexes trickle the alert and those at odd indexes trickle blanks. A blank
    // starts the clock as well, so blanks alone also get the peer cut.
    const std::string texts[] = {slowXml, blanks}; // a peer that sends only blanks is cut as well

    QElapsedTimer sending;
    sending.start();
    size_t sent = 0, steadySent = 0, steadyAlerts = 0;
    auto allCut = [&] {
        return std::all_of(trickling.begin(), trickling.end(),
                           [](const auto& c) { return c->state() == QAbstractSocket::UnconnectedState; });
    };
    // Runs until every trickling peer is cut and the steady peer has sent at least six alerts
    // (about 4.8 s, past the 4 s limit), with a 60 s bound.
    while ((!allCut() || steadyAlerts < 6) && sending.elapsed() < 60000) {
        for (size_t i = 0; i < trickling.size(); ++i) {
            const std::string& text = texts[i % 2];
            // All trickling peers share one index, so each sends one byte per 200 ms round. Peers
            // that were already cut are skipped.
            if (trickling[i]->state() == QAbstractSocket::ConnectedState && sent < text.size())
                SendText(*trickling[i], text.substr(sent, 1));
        }
        ++sent;
        // A quarter of the alert plus one byte, so four pieces always cover it. For example, 150
        // bytes give pieces of 38, and four pieces reach 152. Each alert is whole in about 0.8 s,
        // far inside the limit.
        const size_t piece = slowXml.size() / 4 + 1;
        SendText(*steady, slowXml.substr(steadySent, piece));
        steadySent += piece;
        // After the last piece, which may be shorter, the steady peer starts the same alert again
        // from its first byte.
        if (steadySent >= slowXml.size()) {
            steadySent = 0;
            ++steadyAlerts;
        }
        Spin(200);
    }
    ASSERT_TRUE(allCut()) << trace();
    // The trickled index never reached the alert's length, so no trickled alert was ever whole,
    // and only the message limit could have cut them.
    EXPECT_LT(sent, slowXml.size()) << "no trickling alert was ever whole";
    EXPECT_EQ(Count(trace(), "Alert connection from 127.0.0.1 closed: no whole alert within 4 s of its "
                             "first byte; "),
              MaxAlertConnections - 1)
        << trace();
    EXPECT_EQ(Count(trace(), "closed: nothing received"), 0) << trace();

    EXPECT_EQ(steady->state(), QAbstractSocket::ConnectedState);
    EXPECT_GT(sending.elapsed(), 4000);
    // Every alert the steady peer completed is processed once, so the number of "Processing" lines
    // equals steadyAlerts.
    ASSERT_TRUE(SpinUntil([&] {
        return Count(trace(), "Processing alert ") == static_cast<int>(steadyAlerts);
    })) << trace();
    EXPECT_EQ(Count(trace(), "Slow cam"), static_cast<int>(steadyAlerts));

    // Places are free again: a new monitor's alert is handled.
    Alert alert;
    alert.statusChanged = "True";
    const std::string t = Send(alert.Xml());
    EXPECT_EQ(Count(t, "Processing alert "), 1) << t;
    EXPECT_EQ(Count(t, "refused"), 0) << t;
    steady->disconnectFromHost();
    EXPECT_TRUE(SpinUntil([this] { return engine().AlertListener->AlertInList.empty(); }));
}

// An unattended kiosk keeps at most MaxAlertPopups pop-ups: each new one past them closes the oldest.
TEST_F(AlertListenerTest, PopupsAreBoundedAndTheOldestMakesRoom) {
    TAlertAction a = CameraAction();
    a.DisplayPopup = true;
    StartWith({a});
    // Six more alerts than the cap, each with its own object name, all sent in one write.
    const int sent = MaxAlertPopups + 6;
    std::string all;
    for (int i = 1; i <= sent; ++i) {
        Alert alert;
        alert.statusChanged = "True";
        alert.object = "Cam " + std::to_string(i);
        all += alert.Xml();
    }
    // The marker is never written, so this Send just sends and then waits out its 5 s. The real
    // wait, for every alert to be processed, follows.
    Send(all, "never traced");
    ASSERT_TRUE(SpinUntil([&] { return Count(trace(), "Processing alert ") == sent; })) << trace();
    // Runs the queued deletions of the pop-ups that were closed to make room, so the count of all
    // top-level widgets includes only living ones.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    std::set<std::string> shown;
    for (TfrmAlertMsg* frm : OpenWindows<TfrmAlertMsg>())
        shown.insert(frm->Label1->text().toStdString());
    std::set<std::string> newest;
    // The newest MaxAlertPopups names. If the cap were 10, 16 alerts would be sent, and the set
    // would be Cam 7 to Cam 16.
    for (int i = sent - MaxAlertPopups + 1; i <= sent; ++i)
        newest.insert("Cam " + std::to_string(i) + " is now OK. ");
    EXPECT_EQ(shown, newest);
    int alive = 0;
    // Counts hidden windows too, so a closed pop-up that was not deleted would raise the count
    // above the cap.
    for (QWidget* w : QApplication::topLevelWidgets())
        alive += qobject_cast<TfrmAlertMsg*>(w) ? 1 : 0;
    EXPECT_EQ(alive, MaxAlertPopups) << "a closed pop-up is freed";

    // One the user closes makes room without closing another.
    OpenWindows<TfrmAlertMsg>().front()->Button1->click();
    Alert one;
    one.statusChanged = "True";
    one.object = "Cam last";
    Send(one.Xml());
    EXPECT_EQ(OpenWindows<TfrmAlertMsg>().size(), static_cast<size_t>(MaxAlertPopups));
}

// ---------------------------------------------------------------------------------------------
// Images

TEST_F(AlertListenerTest, PreviewFetchesTheCaptureAndSitsTopRight) {
    FakeCameraServer camera(JpegOf(64, 48, Qt::red));
    // Set before StartWith, because the seed written there carries the camera server's port.
    cameraPort = camera.Port();
    TAlertAction a = CameraAction();
    a.ShowImageFlag = true;
    a.ShowIndividualImage = true;
    a.ImageX = 2;
    a.ImageY = 0;
    a.WindowTimeout = 30;
    StartWith({a});

    Alert alert; // neither STATUSCHANGED nor ALWAYSSHOW: the preview still opens
    // No TABLE field is given, so the request uses the images table. The LOCATION holds a quote,
    // which appears doubled in the query below.
    alert.aux = {{"TICKET_NBR", "004711"}, {"CAPTURE_SEQ_NBR", "88231"}, {"LOCATION", "O'Hare 5"}};
    Send(alert.Xml());
    auto previews = OpenWindows<TfrmImagePreview>();
    ASSERT_EQ(previews.size(), 1u);
    TfrmImagePreview* p = previews[0];
    EXPECT_EQ(p->WindowTimeout, 30);
    // The test waits until the image's Tag property reaches 1, after which the request and the
    // pixmap are checked.
    ASSERT_TRUE(SpinUntil([&] { return p->Image1->property("Tag").toInt() == 1; })) << trace();
    ASSERT_EQ(camera.requests.size(), 1u);
    EXPECT_EQ(
        camera.requests[0],
        "fetch sql={select * from images where capture_seq_nbr=88231 and location='O''Hare 5'}!FETCH BLOB!");
    EXPECT_EQ(p->Image1->pixmap().size(), QSize(64, 48));

    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // ImageX 2 and ImageY 0 put the window against the right edge and at the top, following the
    // offset rule above.
    EXPECT_EQ(p->x(), screen.x() + screen.width() - p->width());
    EXPECT_EQ(p->y(), screen.y());
    // The action shows an image only: no pop-up is made and no viewer is started.
    EXPECT_TRUE(OpenWindows<TfrmAlertMsg>().empty());
    EXPECT_TRUE(started.empty());
}

TEST_F(AlertListenerTest, HiddenFramePreviewIsExactlyThePictureAtTheCentre) {
    FakeCameraServer camera(JpegOf(40, 30, Qt::blue));
    cameraPort = camera.Port();
    TAlertAction a = CameraAction();
    a.ShowImageFlag = true;
    a.ShowIndividualImage = true;
    a.ImageX = 1;
    a.ImageY = 1;
    a.HideFrame = true;
    StartWith({a});

    Alert alert;
    alert.aux = {{"TABLE", "lane_2_images"}, {"CAPTURE_SEQ_NBR", "5"}};
    Send(alert.Xml());
    auto previews = OpenWindows<TfrmImagePreview>();
    ASSERT_EQ(previews.size(), 1u);
    TfrmImagePreview* p = previews[0];
    // With the frame hidden, the window has no border or close button, and it is exactly the size
    // of the picture placed at its origin.
    EXPECT_TRUE(p->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_FALSE(p->Button1->isVisible());
    EXPECT_EQ(p->Image1->pos(), QPoint(0, 0));
    EXPECT_EQ(p->size(), p->Image1->size());
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // Cell 1 centres the window on both axes by the same rounding rule that the offset test
    // checks.
    EXPECT_EQ(p->x(), screen.x() + AlertPreviewOffset(screen.width(), p->width(), 1));
    EXPECT_EQ(p->y(), screen.y() + AlertPreviewOffset(screen.height(), p->height(), 1));
    ASSERT_TRUE(SpinUntil([&] { return camera.requests.size() == 1; }));
    EXPECT_EQ(camera.requests[0],
              "fetch sql={select * from lane_2_images where capture_seq_nbr=5}!FETCH BLOB!");
}

TEST_F(AlertListenerTest, RefusedValuesReachNeitherTheCameraServerNorTheViewer) {
    FakeCameraServer camera(JpegOf(8, 8, Qt::green));
    cameraPort = camera.Port();
    TAlertAction preview = CameraAction();
    preview.ShowImageFlag = true;
    preview.ShowIndividualImage = true;
    TAlertAction viewer = CameraAction();
    viewer.ShowImageFlag = true;
    viewer.ShowAllImages = true;
    // When an action has both settings, only the viewer is started.
    viewer.ShowIndividualImage = true; // the viewer wins
    StartWith({preview, viewer});

    struct Case {
        std::vector<std::pair<std::string, std::string>> aux;
        const char* refusal;
    };
    // Each row holds a value that is refused. Both the preview's refusal and the viewer's "not
    // started" line must be traced once for each alert.
    const Case cases[] = {
        {{{"TABLE", "images;drop table cards"}, {"CAPTURE_SEQ_NBR", "1"}, {"TICKET_NBR", "1"}},
         "TABLE is not a plain name"},
        {{{"CAPTURE_SEQ_NBR", "1 or 1=1"}, {"TICKET_NBR", "1 -x"}}, "CAPTURE_SEQ_NBR is not a number"},
        {{{"CAPTURE_SEQ_NBR", "1"}, {"LOCATION", "x'}!GET CAMNAMES"}, {"TICKET_NBR", "../../bin/sh"}},
         "LOCATION holds a character"},
        {{{"CAPTURE_SEQ_NBR", "1"}, {"LOCATION", "x!y"}, {"TICKET_NBR", "\"a b\""}},
         "LOCATION holds a character"},
    };
    for (const Case& c : cases) {
        Alert alert;
        alert.aux = c.aux;
        const std::string t = Send(alert.Xml());
        EXPECT_EQ(Count(t, std::string("Alert image not fetched: ") + c.refusal), 1) << t;
        EXPECT_EQ(Count(t, "viewer not started."), 1) << t;
    }
    // Gives any stray fetch time to reach the camera server before the test checks that nothing
    // arrived.
    Spin(200);
    EXPECT_TRUE(camera.requests.empty());
    EXPECT_TRUE(OpenWindows<TfrmImagePreview>().empty());
    EXPECT_TRUE(started.empty());

    // An offline camera shows no image at all, and says nothing about it.
    Alert offline;
    offline.online = "False";
    offline.aux = {{"CAPTURE_SEQ_NBR", "1"}, {"TICKET_NBR", "2"}};
    // With ONLINE False, neither action fetches or starts anything, and no refusal is traced.
    std::string t = Send(offline.Xml());
    EXPECT_EQ(Count(t, "not fetched"), 0);
    EXPECT_TRUE(started.empty());
    EXPECT_TRUE(OpenWindows<TfrmImagePreview>().empty());
}

TEST_F(AlertListenerTest, ViewerStartsByFullPathWithTableAndTicket) {
    TAlertAction viewer = CameraAction();
    viewer.ShowImageFlag = true;
    viewer.ShowAllImages = true;
    StartWith({viewer});

    Alert alert;
    alert.aux = {{"TICKET_NBR", "004711"}, {"CAPTURE_SEQ_NBR", "88231"}};
    Send(alert.Xml());
    ASSERT_EQ(started.size(), 1u);
    // The viewer is started by its full path inside the camera folder seeded by StartWith. Without
    // a TABLE field the table is images, and the ticket keeps its leading zeros.
    EXPECT_EQ(started[0].first, root.at("/opt/cam/panomira"));
    EXPECT_EQ(started[0].second, (std::vector<std::string>{"table=images", "value=004711"}));
    EXPECT_TRUE(OpenWindows<TfrmImagePreview>().empty()) << "the viewer wins over the single image";

    alert.aux = {{"TABLE", "Lane_7"}, {"TICKET_NBR", "12"}};
    Send(alert.Xml());
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[1].second, (std::vector<std::string>{"table=Lane_7", "value=12"}));

    // Without TICKET_NBR, no viewer is started and nothing about it is traced.
    alert.aux = {{"CAPTURE_SEQ_NBR", "1"}}; // no ticket: nothing, nothing traced
    const std::string t = Send(alert.Xml());
    EXPECT_EQ(started.size(), 2u);
    EXPECT_EQ(Count(t, "viewer"), 0);
}

// ---------------------------------------------------------------------------------------------
// TERMINATE!

TEST_F(AlertListenerTest, TerminateFromThisMachineSetsTheFlag) {
    StartWith({CameraAction()});
    struct Case {
        std::string text;
        bool ends;
    };
    // Only "TERMINATE!" alone sets the flag; surrounding blanks and line ends are allowed. Extra
    // text after it, or a missing "!", does not set it.
    const Case cases[] = {
        {"TERMINATE!x", false},
        {"TERMINATE", false},
        {"  TERMINATE!\r\n", true},
        {"TERMINATE!", true},
    };
    for (const Case& c : cases) {
        engine().Terminate = false;
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(alertPort));
        ASSERT_TRUE(client.waitForConnected(5000));
        client.write(c.text.data(), static_cast<qint64>(c.text.size()));
        client.waitForBytesWritten(5000);
        // A case that should not end the program waits only 300 ms, since the flag is not expected
        // to change.
        EXPECT_EQ(SpinUntil([this] { return engine().Terminate.load(); }, c.ends ? 5000 : 300), c.ends)
            << c.text;
    }
}

TEST_F(AlertListenerTest, TerminateFromAnotherMachineIsIgnored) {
    QHostAddress outside;
    // Uses the last non-loopback, non-link-local IPv4 address found. A connection to it from this
    // machine arrives from that address, not from loopback.
    for (const QHostAddress& a : QNetworkInterface::allAddresses())
        if (a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLoopback() && !a.isLinkLocal())
            outside = a;
    // Without such an address, no non-local peer can be made, so the test is skipped.
    if (outside.isNull())
        GTEST_SKIP() << "no address other than loopback on this machine";
    StartWith({CameraAction()});
    const size_t mark = trace().size();
    QTcpSocket client;
    client.connectToHost(outside, static_cast<quint16>(alertPort));
    ASSERT_TRUE(client.waitForConnected(5000));
    client.write("TERMINATE!");
    client.waitForBytesWritten(5000);
    // The listener traces the refusal and leaves Terminate unset.
    ASSERT_TRUE(SpinUntil(
        [&] { return trace().substr(mark).find("ignored: not a local peer.") != std::string::npos; }));
    EXPECT_FALSE(engine().Terminate.load());
    EXPECT_TRUE(traced("TERMINATE! from " + outside.toString().toStdString() + " ignored"));
}

// ---------------------------------------------------------------------------------------------
// The program

TEST(KiovaAppAlerts, RunsWithOnlyAlertActionsAndEndsOnTerminateAtTheAlertPort) {
    ASSERT_TRUE(QFileInfo::exists(QString::fromStdString(BinDir() + "/kiovaapp"))) << "build kiovaapp first";
    TestRoot root;
    const TestPort port = TestPort::ForListener();
    // One database action (type 0) and no devices, written to the seed file the program reads from
    // its root.
    root.writeSeed("[Settings]\r\nDevices=0\r\n[Alerts]\r\nEnable=1\r\nCount=1\r\nPort=" +
                   std::to_string(port) + "\r\nAlertType0=0\r\n[SMTP]\r\nUseGMail=0\r\n");
    ProgramRun app("kiovaapp", root.path());
    const std::string tracePath = root.at("/var/log/kiovahub/Kiovaapp.txt");

    // ConnectWhenListening waits for the program to open its port, so the alert is not sent before
    // the listener exists.
    auto monitor = ConnectWhenListening(port);
    ASSERT_TRUE(monitor) << app.output();
    SendText(*monitor, Alert{"0", "Main DB", "False", "True", "", {}}.Xml());
    ASSERT_TRUE(WaitForFileText(tracePath, "Passes Schedule")) << ReadWholeFile(tracePath);
    // A second alert is taken too: the first did not end the program.
    auto second = ConnectWhenListening(port);
    ASSERT_TRUE(second);
    SendText(*second, Alert{"0", "Main DB", "False", "True", "", {}}.Xml());
    // The second alert is handled as well, and the program keeps running.
    ASSERT_TRUE(PumpUntil([&] { return Count(ReadWholeFile(tracePath), "Passes Schedule") == 2; }))
        << ReadWholeFile(tracePath);
    EXPECT_TRUE(app.running());

    auto local = ConnectWhenListening(port);
    ASSERT_TRUE(local);
    // Loopback is a local peer, so this ends the program, with exit code 0.
    SendText(*local, "TERMINATE!");
    ASSERT_TRUE(app.waitForExit(10000)) << app.output();
    EXPECT_EQ(app.exitCode(), 0);

    const std::string trace = ReadWholeFile(tracePath);
    EXPECT_NE(trace.find("Opening Alert Listen port on " + std::to_string(port)), std::string::npos);
    EXPECT_NE(trace.find("Processing alert "), std::string::npos);
    // Alert actions alone keep the program running, so the trace has no line about exiting for
    // lack of devices.
    EXPECT_EQ(trace.find("No devices; exiting."), std::string::npos);
}

// A flood of pop-up alerts leaves the desktop engine's memory bounded: the pop-ups past the cap
// replace the oldest instead of piling up (each one holds a few hundred kilobytes).
TEST(KiovaAppAlerts, AFloodOfPopupsKeepsMemoryBounded) {
    ASSERT_TRUE(QFileInfo::exists(QString::fromStdString(BinDir() + "/kiovaapp"))) << "build kiovaapp first";
    TestRoot root;
    const TestPort port = TestPort::ForListener();
    root.writeSeed(
        "[Settings]\r\nDevices=0\r\n[Alerts]\r\nEnable=1\r\nCount=1\r\nPort=" + std::to_string(port) +
        "\r\nAlertType0=0\r\nAlertDisplayPopup0=1\r\n[SMTP]\r\nUseGMail=0\r\n");
    ProgramRun app("kiovaapp", root.path());
    const std::string tracePath = root.at("/var/log/kiovahub/Kiovaapp.txt");
    // Reads the program's resident memory from the VmRSS line in /proc, given in kB. std::stol
    // skips the leading blanks and stops at " kB". It returns -1 if the line is not found.
    auto rssKb = [&app] {
        std::ifstream status("/proc/" + std::to_string(app.pid()) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmRSS:", 0) == 0)
                return std::stol(line.substr(6));
        return -1L;
    };
    auto monitor = ConnectWhenListening(port);
    ASSERT_TRUE(monitor) << app.output();
    // Sends count alerts named "DB from" onwards in one write, then waits for the last name to
    // reach the trace. It returns false after 60 s, or if the program exits.
    auto flood = [&](int from, int count) {
        std::string all;
        for (int i = from; i < from + count; ++i)
            all += Alert{"0", "DB " + std::to_string(i), "False", "True", "", {}}.Xml();
        // Written whole: this thread runs no event loop that would write the rest later.
        monitor->write(all.data(), static_cast<qint64>(all.size()));
        QElapsedTimer writing;
        writing.start();
        // Blocks until the socket has written everything, since without an event loop nothing else
        // would send the rest.
        while (monitor->bytesToWrite() > 0 && writing.elapsed() < 60000)
            monitor->waitForBytesWritten(1000);
        // Waiting on the program reads what it writes (a pop-up on this platform warns on stderr),
        // so that its output pipe never fills and holds it.
        const std::string last = "DB " + std::to_string(from + count - 1) + "<";
        QElapsedTimer waited;
        waited.start();
        while (ReadWholeFile(tracePath).find(last) == std::string::npos) {
            // waitForExit(50) both checks whether the program ended and paces the loop between
            // reads of the trace file.
            if (waited.elapsed() > 60000 || app.waitForExit(50))
                return false;
            app.output();
        }
        return true;
    };
    // The cap's worth first, so that what follows only replaces.
    ASSERT_TRUE(flood(1, MaxAlertPopups)) << ReadWholeFile(tracePath);
    app.output();
    const long before = rssKb();
    ASSERT_GT(before, 0);
    // Four rounds of 200 alerts, each numbered on from the last, so no name repeats.
    for (int round = 0; round < 4; ++round)
        ASSERT_TRUE(flood(MaxAlertPopups + 1 + round * 200, 200));
    const long after = rssKb();
    // Growth must stay under 64 MiB (64 times 1024 kB) after 800 more pop-ups.
    EXPECT_LT(after - before, 64 * 1024) << "kB: " << before << " -> " << after;

    auto local = ConnectWhenListening(port);
    ASSERT_TRUE(local);
    // TERMINATE! from loopback ends the program, and the test waits up to 30 s for it to exit
    // cleanly.
    SendText(*local, "TERMINATE!");
    ASSERT_TRUE(app.waitForExit(30000)) << app.output();
    EXPECT_EQ(app.exitCode(), 0);
}

} // namespace
