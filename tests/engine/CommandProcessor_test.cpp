#include "EngineFixture.h"
#include "PumpUntil.h"
#include "RecordingConnection.h"
#include "TestRoutes.h"
#include "devices/Encoders.h"
#include "engine/commands/CommandProcessor.h"
#include "support/TovyUtils.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <filesystem>
#include <optional>
#include <utility>

namespace {

// A device that writes cards, so that unverified tracks go to the card-writing worker.
class CardWriter : public TEncoder {};

struct Call {
    std::string route, ticket;
    TMoney amount = 0;
    QDateTime date;
    std::string track;
};

} // namespace

class CommandProcessorTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        seed("");
        TRouteDoubles& r = routes();
        r.KvEncode = [this](TEncoder&, const std::string& t, const THostConnectionPtr&, TMoney a,
                            const QDateTime& d) {
            calls.push_back({"KvEncode", t, a, d, ""});
        };
        r.VoidTicket = [this](TEncoder&, const std::string& t, TMoney a, const QDateTime& d,
                              const THostConnectionPtr&) {
            calls.push_back({"VoidTicket", t, a, d, ""});
        };
        r.StartCardWriter = [this](TEncoder&, const std::string& track, const THostConnectionPtr&, bool,
                                   const tTran*) -> std::uint64_t {
            calls.push_back({"StartCardWriter", "", 0, {}, track});
            return 42;
        };
        r.StartLicRead = [this](TEncoder&, const THostConnectionPtr&, int) -> std::uint64_t {
            calls.push_back({"StartLicRead", "", 0, {}, ""});
            return 43;
        };
        r.ProcessWizardCommand = [this](const THostCommand& c, const THostConnectionPtr&) {
            wizard.push_back(c.Text);
        };
        r.StartProgram = [this](const std::string& program, const std::vector<std::string>& args) {
            started.push_back(program);
            for (const auto& a : args)
                started.push_back(a);
            return true;
        };
    }
    void TearDown() override { EngineFixture::TearDown(); }

    // Adds a device and returns its index.
    int addDevice(std::unique_ptr<TEncoder> device) {
        device->ATMKey = kDeviceKey;
        engine().DeviceList.push_back(std::move(device));
        engine().PortList.emplace_back();
        return engine().DeviceCount() - 1;
    }

    // A fresh engine with one device that encodes nothing, a new host and no routes called; the device's
    // index.
    int startOnNullDevice() {
        resetEngine();
        const int dev = addDevice(std::make_unique<TNullDev>());
        host = std::make_shared<RecordingConnection>();
        buffer = {};
        calls.clear();
        return dev;
    }

    // The routes called so far, in order.
    std::vector<std::string> routesCalled() const {
        std::vector<std::string> routes;
        for (const auto& call : calls)
            routes.push_back(call.route);
        return routes;
    }

    // Feeds the chunks one by one, as reads of one host connection.
    std::string feed(int device, const std::vector<std::string>& chunks) {
        for (const auto& c : chunks) {
            buffer.strData += c;
            ProcessInput(engine(), host, buffer, device);
        }
        return host->sent;
    }

    std::shared_ptr<RecordingConnection> host = std::make_shared<RecordingConnection>();
    TInStr buffer;
    std::vector<Call> calls;
    std::vector<std::string> wizard, started;
};

TEST_F(CommandProcessorTest, HostChunksGiveTheExpectedRepliesAndCalls) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::string reply;
        std::vector<std::string> routes; // routes called, in order
        std::string left;                // what stays in the buffer
    };
    const Case cases[] = {
        {"split command",
         {"ENCODE PAYMENT_NBR=<123456>AM", "OUNT=<12.34>DATE=<2012-08-15>!"},
         "",
         {"KvEncode"},
         ""},
        {"two commands in one chunk",
         {"ENCODE PAYMENT_NBR=<1>AMOUNT=<1>!VOID PAYMENT_NBR=<2>AMOUNT=<2>!"},
         "",
         {"KvEncode", "VoidTicket"},
         ""},
        {"lower case", {"encode payment_nbr=<5>amount=<3.5>!"}, "", {"KvEncode"}, ""},
        {"missing amount", {"ENCODE PAYMENT_NBR=<123456>!"}, "FAILED\r\n", {}, ""},
        {"missing payment number", {"ENCODE AMOUNT=<5>!"}, "", {}, ""},
        {"amount not a number", {"VOID PAYMENT_NBR=<123456>AMOUNT=<abc>!"}, "FAILED\r\n", {}, ""},
        {"negative amount", {"ENCODE PAYMENT_NBR=<1>AMOUNT=<-5>!"}, "FAILED\r\n", {}, ""},
        {"amount too large", {"ENCODE PAYMENT_NBR=<1>AMOUNT=<100000.00>!"}, "FAILED\r\n", {}, ""},
        {"amount with exponent", {"ENCODE PAYMENT_NBR=<1>AMOUNT=<1e3>!"}, "FAILED\r\n", {}, ""},
        {"amount with comma", {"ENCODE PAYMENT_NBR=<1>AMOUNT=<1,5>!"}, "FAILED\r\n", {}, ""},
        {"date not yyyy-mm-dd", {"ENCODE PAYMENT_NBR=<1>AMOUNT=<5>DATE=<2012-8-15>!"}, "FAILED\r\n", {}, ""},
        {"date of no real day", {"ENCODE PAYMENT_NBR=<1>AMOUNT=<5>DATE=<2012-02-30>!"}, "FAILED\r\n", {}, ""},
        {"failed command does not stop the next",
         {"ENCODE PAYMENT_NBR=<1>!ENCODE PAYMENT_NBR=<2>AMOUNT=<2>!"},
         "FAILED\r\n",
         {"KvEncode"},
         ""},
        {"unfinished command waits",
         {"ENCODE PAYMENT_NBR=<1>AMOUNT=<2>"},
         "",
         {},
         "ENCODE PAYMENT_NBR=<1>AMOUNT=<2>"},
        {"other words ignored", {"HELLO there!"}, "", {}, ""},
        {"terminate followed by text", {"TERMINATE!x"}, "", {}, "x"},
        {"read request", {"READ\r\n"}, "", {"StartLicRead"}, ""},
        {"read request clears the rest",
         {"ENCODE PAYMENT_NBR=<1>AMOUNT=<1>READ\r\n"},
         "",
         {"StartLicRead"},
         ""},
        {"track with ? before ;", {"?123;"}, "FAILED\r\n", {}, ""},
        {"track with foreign characters", {";12a4?"}, "FAILED\r\n", {}, ""},
        {"image request on a ticket device", {"GET / HTTP/1.1\r\n\r\n"}, "", {}, ""},
        // A ticket number is stored as it came: one that is not printable ASCII would be stored changed.
        {"payment number with a Latin-1 byte",
         {"ENCODE PAYMENT_NBR=<1234\xe9>AMOUNT=<5>!"},
         "FAILED\r\n",
         {},
         ""},
        {"payment number with a UTF-8 letter",
         {"VOID PAYMENT_NBR=<12\xc3\xa9"
          "34>AMOUNT=<5>!"},
         "FAILED\r\n",
         {},
         ""},
        {"payment number with a control byte",
         {"ENCODE PAYMENT_NBR=<12\x01"
          "34>AMOUNT=<5>!"},
         "FAILED\r\n",
         {},
         ""},
        {"payment number with punctuation",
         {"ENCODE PAYMENT_NBR=<12-34/A>AMOUNT=<5>!"},
         "",
         {"KvEncode"},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int dev = startOnNullDevice();
        EXPECT_EQ(feed(dev, c.chunks), c.reply);
        EXPECT_EQ(routesCalled(), c.routes);
        EXPECT_EQ(buffer.strData, c.left);
        EXPECT_FALSE(engine().Terminate);
    }
}

TEST_F(CommandProcessorTest, EncodeHandsOverTicketAmountAndDay) {
    int dev = addDevice(std::make_unique<TNullDev>());
    feed(dev, {"ENCODE PAYMENT_NBR=<123456>AMOUNT=<12.34>DATE=<2012-08-15>!",
               "void payment_nbr=<77>amount=<0.5>!"});
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].ticket, "123456");
    EXPECT_EQ(calls[0].amount, 123400);
    EXPECT_EQ(calls[0].date, QDateTime(QDate(2012, 8, 15), QTime(0, 0, 0)));
    EXPECT_EQ(calls[1].route, "VoidTicket");
    EXPECT_EQ(calls[1].ticket, "77");
    EXPECT_EQ(calls[1].amount, 5000);
    // A ticket command holds no COMMAND pair: the coin dispenser never sees it.
    EXPECT_TRUE(wizard.empty());
    EXPECT_TRUE(traced("Pmt=123456, Amt=12.34"));
}

TEST_F(CommandProcessorTest, AmountThatIsNotANumberIsTracedInCapitals) {
    int dev = addDevice(std::make_unique<TNullDev>());
    feed(dev, {"VOID PAYMENT_NBR=<123456>AMOUNT=<abc>!"});
    EXPECT_TRUE(traced("Could not convert amount ABC"));
}

TEST_F(CommandProcessorTest, TerminateOnlyAsTheWholeBufferAndOnlyFromThisMachine) {
    int dev = addDevice(std::make_unique<TNullDev>());
    feed(dev, {"TERMI"});
    EXPECT_FALSE(engine().Terminate);
    feed(dev, {"NATE!"});
    EXPECT_TRUE(engine().Terminate);

    resetEngine();
    dev = addDevice(std::make_unique<TNullDev>());
    host = std::make_shared<RecordingConnection>(false);
    buffer = {};
    feed(dev, {"TERMINATE!"});
    EXPECT_FALSE(engine().Terminate);
    EXPECT_TRUE(traced("TERMINATE! from 192.0.2.7 ignored"));
}

TEST_F(CommandProcessorTest, VerifiedTrackIsEncodedAsItsTicket) {
    int dev = addDevice(std::make_unique<CardWriter>());
    std::string track;
    EncodeTicketTrack2("5512", kDeviceKey, 123400, QDateTime(QDate(2012, 8, 15), QTime(9, 7)), track);
    feed(dev, {"xx" + track.substr(0, 20), track.substr(20)});
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].route, "KvEncode");
    EXPECT_EQ(calls[0].ticket, "005512");
    EXPECT_EQ(calls[0].amount, 123400);
    EXPECT_EQ(calls[0].date.date(), QDate(2012, 8, 15));
    EXPECT_EQ(buffer.strData, "");
    // The trace shows the track's length and ticket, never its digits.
    EXPECT_FALSE(traced(track.substr(1, 37)));
    EXPECT_TRUE(traced("<track of 37 characters, ticket 005512>"));
}

TEST_F(CommandProcessorTest, UnverifiedTrackGoesToTheCardWriterOrIsRefused) {
    std::string track;
    EncodeTicketTrack2("5512", kDeviceKey, 123400, QDateTime(QDate(2012, 8, 15), QTime(9, 7)), track);
    std::string data = track.substr(1, track.size() - 2);
    data[14] = data[14] == '9' ? '0' : static_cast<char>(data[14] + 1); // a check digit changed

    int writer = addDevice(std::make_unique<CardWriter>());
    feed(writer, {";" + data + "?"});
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].route, "StartCardWriter");
    EXPECT_EQ(calls[0].track, data);
    EXPECT_TRUE(traced("Thread 42 created."));
    EXPECT_EQ(host->sent, "");
    // A track that does not verify under the device's key shows its length only; a bank card's
    // track likewise.
    feed(writer, {";4000123456789010=25121010000000000000?"});
    EXPECT_TRUE(traced("Processing on device " + std::to_string(writer) + ":<track of 37 characters>"))
        << trace();
    EXPECT_FALSE(traced(", ticket ")) << trace();

    int ticketDevice = addDevice(std::make_unique<TNullDev>());
    calls.clear();
    EXPECT_EQ(feed(ticketDevice, {";" + data + "?"}), "FAILED\r\n");
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(traced("Cannot continue...invalid barcode"));
    EXPECT_FALSE(traced(data));
}

TEST_F(CommandProcessorTest, CameraServerGetsMapAndUnverifiedTrackCaptures) {
    QTcpServer camera;
    ASSERT_TRUE(camera.listen(QHostAddress::LocalHost, 0));
    engine().SnaporaAddr = "127.0.0.1";
    engine().SnaporaPort = camera.serverPort();
    auto device = std::make_unique<CardWriter>();
    device->ZkSettings->SetCamName("Lane 1");
    device->ZkSettings->DoCapture = true;
    int dev = addDevice(std::move(device));

    auto receive = [&camera]() {
        std::string got;
        QElapsedTimer t;
        t.start();
        while (!camera.hasPendingConnections() && t.elapsed() < 5000)
            camera.waitForNewConnection(100);
        if (QTcpSocket* s = camera.nextPendingConnection()) {
            while (s->state() == QAbstractSocket::ConnectedState && t.elapsed() < 5000)
                if (s->waitForReadyRead(100))
                    got += s->readAll().toStdString();
            got += s->readAll().toStdString();
            delete s;
        }
        return got;
    };

    feed(dev, {"  MAP TICKET_NBR=<004711> CAMERA=<2> !"});
    EXPECT_EQ(receive(), "MAP TICKET_NBR=<004711> CAMERA=<2>!");

    feed(dev, {";1111010055120000=0907?"});
    EXPECT_EQ(receive(), "capture camera_name=<Lane 1>receipt_nbr=<005512>!");
}

TEST_F(CommandProcessorTest, ViewerStartedOnlyForANumericTicket) {
    auto device = std::make_unique<TNullDev>();
    device->ZkSettings->DoLaunch = true;
    int dev = addDevice(std::move(device));
    engine().SnaporaAddr = ""; // no camera server: the forward goes nowhere

    feed(dev, {"MAP TICKET_NBR=<4711>!"});
    EXPECT_TRUE(started.empty());
    EXPECT_TRUE(traced("Snapora viewer not found in " + root.at("/opt/snapora")));

    root.write("/opt/snapora/snaporaviewer", "");
    feed(dev, {"MAP TICKET_NBR=<4711>!", "MAP TICKET_NBR=<47;rm>!", "MAP CAMERA=<1>!"});
    EXPECT_EQ(started, (std::vector<std::string>{root.at("/opt/snapora/snaporaviewer"), "-t", "4711"}));
    EXPECT_TRUE(traced("Ticket_nbr not found."));
}

TEST_F(CommandProcessorTest, ReadRequestTracesWhatItDrops) {
    int dev = addDevice(std::make_unique<TNullDev>());
    feed(dev, {"HELLO READ\r\n"});
    EXPECT_TRUE(traced("READ request: 6 other bytes of input dropped with it."));
    EXPECT_TRUE(traced("License read Thread 43 created."));
}

// One lookup finds every command: the coin dispenser's by their COMMAND pair (a pair's name is all the
// text before its value, so "HELLO command" is none), handed on with the whole trimmed text; the ticket
// commands by their word; a command holding both is both.
TEST_F(CommandProcessorTest, CoinAndTicketCommandsAreFoundByOneLookup) {
    int dev = addDevice(std::make_unique<TNullDev>());
    feed(dev, {" COMMAND=<TOTALS> !ENCODE PAYMENT_NBR=<1>AMOUNT=<1>!HELLO command=<x>!ADD1=<4>command=<x>!",
               "encode payment_nbr=<2>command=<down>amount=<2>!MAP TICKET_NBR=<3>!"});
    EXPECT_EQ(wizard, (std::vector<std::string>{"COMMAND=<TOTALS>", "ADD1=<4>command=<x>",
                                                "encode payment_nbr=<2>command=<down>amount=<2>"}));
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].ticket, "1");
    EXPECT_EQ(calls[1].ticket, "2");
}

// The coin dispenser answers on the command's place: with no dispenser, an answered action fails.
TEST_F(CommandProcessorTest, CoinCommandIsAnsweredInItsTurn) {
    routes().ProcessWizardCommand = nullptr; // the engine's own coin dispenser road
    int dev = addDevice(std::make_unique<TNullDev>());
    EXPECT_EQ(feed(dev, {"ENCODE PAYMENT_NBR=<1>!COMMAND=<TOTALS>!COMMAND=<ADDCASH>ADD1=<5>!"}),
              "FAILED\r\nFAILED\r\n");
    EXPECT_TRUE(traced("Entering ProcessWizardCommand: COMMAND=<TOTALS>"));
    EXPECT_TRUE(traced("No coin dispenser; ADDCASH not carried out."));
    EXPECT_FALSE(traced("Entering ProcessWizardCommand: ENCODE"));
}

// The input is looked at in the order of the table of host input: track, READ, commands, GET; each sees
// only what the ones before it left.
TEST_F(CommandProcessorTest, InputIsLookedAtInTheOrderOfTheTable) {
    struct Case {
        const char* name;
        std::string input;
        std::string reply;
        std::vector<std::string> routes;
    };
    const Case cases[] = {
        {"track input before READ", ";1234?READ\r\n", "FAILED\r\n", {}},
        {"READ before the commands", "ENCODE PAYMENT_NBR=<1>AMOUNT=<1>!READ\r\n", "", {"StartLicRead"}},
        {"commands before GET", "ENCODE PAYMENT_NBR=<1>AMOUNT=<1>!GET / HTTP/1.1\r\n\r\n", "", {"KvEncode"}},
        {"READ before GET", "GET / HTTP/1.1\r\n\r\nREAD\r\n", "", {"StartLicRead"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int dev = startOnNullDevice();
        EXPECT_EQ(feed(dev, {c.input}), c.reply);
        EXPECT_EQ(routesCalled(), c.routes);
        EXPECT_EQ(buffer.strData, "");
    }
}

namespace {

// A host connection on which a test acts right after a look finds a command still unanswered: what a
// worker ending the command at that moment would do.
class LookedAtConnection : public RecordingConnection {
public:
    std::function<void()> AfterHeldLook;
    bool InputHeld() const override {
        const bool held = RecordingConnection::InputHeld();
        if (held && AfterHeldLook)
            std::exchange(const_cast<LookedAtConnection*>(this)->AfterHeldLook, nullptr)();
        return held;
    }
};

} // namespace

// A command that is answered just after the processor saw it unanswered still lets the input that
// waits behind it go on: every pipelined command is taken, on a host connection and a serial line alike
// (both go through the same input buffer and release).
TEST_F(CommandProcessorTest, CommandEndingRightAfterTheLookStillReleasesTheInputBehindIt) {
    const int dev = startOnNullDevice();
    auto conn = std::make_shared<LookedAtConnection>();
    THostConnectionPtr pending;
    routes().KvEncode = [&](TEncoder&, const std::string& t, const THostConnectionPtr& place, TMoney,
                            const QDateTime&) {
        calls.push_back({"KvEncode", t, 0, {}, ""});
        pending = place; // the command is on its way
        conn->AfterHeldLook = [&] { pending.reset(); };
    };
    conn->OnReleased = [&] { ResumeInput(engine(), conn, buffer, dev, "test host"); };
    std::string input;
    for (int i = 1; i <= 5; ++i)
        input += "ENCODE PAYMENT_NBR=<" + std::to_string(i) + ">AMOUNT=<1>!";
    EXPECT_FALSE(TakeInput(engine(), conn, buffer, dev, input, "test host", false));
    EXPECT_TRUE(PumpUntil([&] { return calls.size() == 5; }, 5000)) << calls.size() << " of 5 taken";
    std::vector<std::string> tickets;
    for (const auto& c : calls)
        tickets.push_back(c.ticket);
    EXPECT_EQ(tickets, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
    EXPECT_EQ(buffer.strData, "");
}

// Each command's place carries when its last byte was read from the host: a command that waited for
// its turn keeps that time, not the time its turn came.
TEST_F(CommandProcessorTest, EachCommandCarriesWhenItsBytesWereRead) {
    const int dev = startOnNullDevice();
    std::vector<THostConnectionPtr> places;
    std::vector<TArrivalClock::time_point> stamps;
    routes().KvEncode = [&](TEncoder&, const std::string&, const THostConnectionPtr& place, TMoney,
                            const QDateTime&) {
        places.push_back(place);
        stamps.push_back(place->Arrived());
    };
    host->OnReleased = [&] { ResumeInput(engine(), host, buffer, dev, "test host"); };
    const auto first = TArrivalClock::now() - std::chrono::seconds(20);
    const auto second = first + std::chrono::seconds(5);
    // The second command's last bytes come with a later read.
    buffer.Append("ENCODE PAYMENT_NBR=<1>AMOUNT=<1>!ENCODE PAY", first);
    buffer.Append("MENT_NBR=<2>AMOUNT=<2>!", second);
    ProcessInput(engine(), host, buffer, dev);
    ASSERT_EQ(places.size(), 1u);
    EXPECT_TRUE(buffer.Waiting);
    places.clear(); // the first is answered: the second takes its turn
    ASSERT_TRUE(PumpUntil([&] { return places.size() == 1; }, 5000));
    ASSERT_EQ(stamps.size(), 2u);
    EXPECT_EQ(stamps[0], first);
    EXPECT_EQ(stamps[1], second);
}

// A refusal that the processor answers at once is told in the trace only when it goes out: not to a
// host whose connection has already closed.
TEST_F(CommandProcessorTest, RefusalToAClosedConnectionIsNotToldAsSent) {
    const int dev = startOnNullDevice();
    host->MarkClosed("test");
    EXPECT_EQ(
        feed(dev, {"ENCODE PAYMENT_NBR=<1>AMOUNT=<x>!", ";12?", "VOID PAYMENT_NBR=<1>AMOUNT=<1>DATE=<2x>!"}),
        "");
    EXPECT_TRUE(traced("Cannot continue...invalid barcode"));
    EXPECT_TRUE(traced("Could not convert amount"));
    EXPECT_TRUE(traced("Could not convert date"));
    EXPECT_FALSE(traced("Sending FAILED"));
    EXPECT_FALSE(traced("sending FAILED"));

    const int open = startOnNullDevice();
    EXPECT_EQ(feed(open, {"ENCODE PAYMENT_NBR=<1>AMOUNT=<x>!"}), "FAILED\r\n");
    EXPECT_TRUE(traced("Sending FAILED"));
}
