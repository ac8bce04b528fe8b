// The device listeners' connection handling over real TCP on loopback.
#include "EngineFixture.h"
#include "Occurrences.h"
#include "PumpUntil.h"
#include "TestPort.h"
#include "TestRoutes.h"
#include "engine/Startup.h"
#include "support/TovyTicket.h"

#include <QCoreApplication>
#include <QDate>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <functional>
#include <future>
#include <thread>

#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A plain socket, for what QTcpSocket cannot do: finishing sending while still reading.
int rawConnect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
}

// Reads until the engine closes the connection, with the event loop running; false on time-out.
bool readToEnd(int fd, std::string& got, int ms = 10000) {
    bool ended = false;
    PumpUntil(
        [&] {
            char buf[4096];
            ssize_t n;
            while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
                got.append(buf, static_cast<size_t>(n));
            ended = n == 0;
            return ended;
        },
        ms);
    return ended;
}

} // namespace

class HostPortsTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        held.emplace(TestPort::ForListener());
        port = *held;
        seed("[Settings]\r\nDevices=1\r\n[Device1]\r\nModel=10\r\nPrintFlag=1\r\nATMKey=1234567890123456\r\n"
             "[Port1]\r\nType=tcp\r\nPort=" +
             std::to_string(port) + "\r\n");
        ASSERT_TRUE(Startup(engine(), false));
    }
    std::unique_ptr<QTcpSocket> connectHost() {
        auto s = std::make_unique<QTcpSocket>();
        s->connectToHost("127.0.0.1", static_cast<quint16>(port));
        EXPECT_TRUE(s->waitForConnected(3000));
        PumpFor(50);
        return s;
    }
    void TearDown() override { EngineFixture::TearDown(); }
    std::optional<TestPort> held;
    int port = 0;
};

TEST_F(HostPortsTest, OversizedUnfinishedInputIsDroppedWithItsSizeAndTheConnectionGoesOn) {
    auto host = connectHost();
    host->write(QByteArray(70000, 'A'));
    ASSERT_TRUE(PumpUntil([&] { return traced("bytes without a command (more than 65536); dropped."); }));
    EXPECT_TRUE(std::regex_search(
        trace(), std::regex("Input from 127\\.0\\.0\\.1 on device 0: (6[5-9]|70)[0-9]{3} bytes")))
        << trace();

    // Whatever of it came after the drop ends as an ignored command.
    host->write("!ENCODE PAYMENT_NBR=<1>!");
    EXPECT_EQ(PumpReadUntil(*host, "\r\n"), "FAILED\r\n");
}

TEST_F(HostPortsTest, EveryCompleteCommandOfALargeWriteIsAnswered) {
    auto host = connectHost();
    const std::string command = "ENCODE PAYMENT_NBR=<000001>AMOUNT=<x>DATE=<2012-08-15>!";
    std::string all;
    for (int i = 0; i < 3000; ++i)
        all += command;
    ASSERT_GT(all.size(), 160000u);
    host->write(all.data(), static_cast<qint64>(all.size()));

    std::string got;
    auto replies = [&] {
        size_t n = 0;
        for (size_t at = got.find("FAILED\r\n"); at != std::string::npos; at = got.find("FAILED\r\n", at + 1))
            ++n;
        return n;
    };
    PumpUntil(
        [&] {
            got += host->readAll().toStdString();
            return replies() >= 3000;
        },
        30000);
    EXPECT_EQ(replies(), 3000u);
    EXPECT_FALSE(traced("dropped.")) << "nothing was unfinished";
}

TEST_F(HostPortsTest, EachInputIsTracedOnceEscapedAndWithoutTrackDigits) {
    auto host = connectHost();
    // Trickled: every piece is traced when it comes, never again with the pieces after it.
    for (int k = 0; k < 40; ++k) {
        char piece[32];
        std::snprintf(piece, sizeof piece, "PIECE%03d-abcdefghij ", k);
        host->write(piece);
        ASSERT_TRUE(PumpUntil([&] { return traced(std::string(piece, 8)); })) << k;
    }
    const std::string t = trace();
    for (int k = 0; k < 40; ++k) {
        char mark[16];
        std::snprintf(mark, sizeof mark, "PIECE%03d", k);
        size_t first = t.find(mark);
        EXPECT_EQ(t.find(mark, first + 1), std::string::npos) << mark << " traced more than once";
    }

    // A host cannot write lines of its own into the trace.
    const char forged[] = "!HELLO\r\n12:00:00 Engine stopped\0!";
    host->write(forged, sizeof forged - 1);
    ASSERT_TRUE(PumpUntil([&] { return traced("Engine stopped"); }));
    EXPECT_TRUE(traced("HELLO\\r\\n12:00:00 Engine stopped\\0!")) << trace();
    EXPECT_FALSE(traced("\n12:00:00 Engine stopped"));

    // A value code without its sentinel, left unfinished in the buffer and read again with later input.
    std::string code;
    EncodeTicketTrack2("5512", "1234567890123456", 123400, QDateTime(QDate(2012, 8, 15), QTime(9, 7)), code);
    host->write(("xx" + code.substr(1)).c_str());
    ASSERT_TRUE(PumpUntil([&] { return traced("<track of 37 characters, ticket 005512>"); })) << trace();
    host->write("MORE");
    ASSERT_TRUE(PumpUntil([&] { return traced("MORE"); }));
    EXPECT_FALSE(traced(code.substr(13, 25))) << trace();
    EXPECT_FALSE(traced(code.substr(22, 16))) << trace();
}

TEST_F(HostPortsTest, EachConnectionHasItsOwnBufferAndReply) {
    auto a = connectHost();
    auto b = connectHost();
    a->write("ENCODE PAYMENT_");
    a->waitForBytesWritten(3000);
    b->write("ENCODE PAYMENT_NBR=<2>AMOUNT=<x>!");
    EXPECT_EQ(PumpReadUntil(*b, "\r\n"), "FAILED\r\n");
    PumpFor(100);
    EXPECT_EQ(a->readAll().toStdString(), "");
    a->write("NBR=<1>!");
    EXPECT_EQ(PumpReadUntil(*a, "\r\n"), "FAILED\r\n");
}

TEST_F(HostPortsTest, ClosedConnectionLeavesTheListenerOnceNoWorkerHoldsIt) {
    auto host = connectHost();
    auto& list = engine().PortList[0].Listener->ActiveConnections;
    ASSERT_EQ(list.size(), 1u);
    auto handle = list[0]; // as a worker holds it
    host->write("READ");
    host->disconnectFromHost();
    ASSERT_TRUE(PumpUntil([&] { return handle->PeerDoneSending(); }));
    EXPECT_EQ(list.size(), 1u) << "a worker may still answer";
    EXPECT_FALSE(handle->IsClosed());

    handle->Send("late reply"); // the host has gone: the write fails and the connection closes
    ASSERT_TRUE(PumpUntil([&] { return handle->IsClosed(); }));
    handle.reset();
    EXPECT_TRUE(PumpUntil([&] { return list.empty(); }));
}

TEST_F(HostPortsTest, ClosedConnectionWithNoWorkerLeavesAtOnce) {
    auto host = connectHost();
    auto& list = engine().PortList[0].Listener->ActiveConnections;
    ASSERT_EQ(list.size(), 1u);
    std::weak_ptr<TTcpHostConnection> handle = list[0];
    host->write("READ");
    host->disconnectFromHost();
    EXPECT_TRUE(PumpUntil([&] { return list.empty(); }));
    EXPECT_TRUE(handle.expired());
}

TEST_F(HostPortsTest, HostThatFinishesSendingStillGetsEveryReply) {
    // Answered on the event thread: the command and the half-close come together.
    for (int i = 0; i < 5; ++i) {
        int fd = rawConnect(port);
        const std::string command = "ENCODE PAYMENT_NBR=<1>!";
        ASSERT_EQ(::send(fd, command.data(), command.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(command.size()));
        ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
        std::string got;
        EXPECT_TRUE(readToEnd(fd, got)) << "the engine closes once it has answered";
        EXPECT_EQ(got, "FAILED\r\n") << i;
        ::close(fd);
    }
    EXPECT_TRUE(PumpUntil([this] { return engine().PortList[0].Listener->ActiveConnections.empty(); }));

    // Answered by a worker that replies only after the engine has seen the half-close.
    std::promise<void> halfClosed;
    std::weak_ptr<THostConnection> seen;
    std::thread worker;
    routes().StartLicRead = [&](TEncoder&, const THostConnectionPtr& connection, int) -> std::uint64_t {
        seen = connection;
        worker = std::thread(
            [connection = THostConnectionPtr(connection), done = halfClosed.get_future()]() mutable {
                done.wait();
                connection->Send("SUCCESS\r\n");
                connection.reset();
            });
        return 1;
    };
    int fd = rawConnect(port);
    ASSERT_EQ(::send(fd, "READ\r\n", 6, MSG_NOSIGNAL), 6);
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    // The worker holds the READ's place in the replies; the connection itself is the listener's.
    const bool sawHalfClose = PumpUntil([&] {
        const auto& active = engine().PortList[0].Listener->ActiveConnections;
        return !seen.expired() && active.size() == 1 && active.front()->PeerDoneSending();
    });
    halfClosed.set_value();
    std::string got;
    const bool ended = readToEnd(fd, got);
    if (worker.joinable())
        worker.join();
    ::close(fd);
    EXPECT_TRUE(sawHalfClose);
    EXPECT_TRUE(ended) << "closed once the worker let go of it";
    EXPECT_EQ(got, "SUCCESS\r\n");
    EXPECT_TRUE(PumpUntil([this] { return engine().PortList[0].Listener->ActiveConnections.empty(); }));
}

TEST_F(HostPortsTest, ConnectionsPastTheCapAreRefusedAndTheRestAreServed) {
    std::vector<std::unique_ptr<QTcpSocket>> hosts;
    for (size_t i = 0; i < MaxHostConnections; ++i)
        hosts.push_back(connectHost());
    auto& list = engine().PortList[0].Listener->ActiveConnections;
    ASSERT_TRUE(PumpUntil([&] { return list.size() == MaxHostConnections; }));

    auto refused = connectHost();
    ASSERT_TRUE(PumpUntil([&] { return refused->state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_TRUE(traced("refused: " + std::to_string(MaxHostConnections) + " connections are open"))
        << trace();
    EXPECT_EQ(list.size(), MaxHostConnections);

    // Those taken are served; when one leaves, a new one is taken.
    hosts.back()->write("ENCODE PAYMENT_NBR=<1>!");
    EXPECT_EQ(PumpReadUntil(*hosts.back(), "\r\n"), "FAILED\r\n");
    hosts.front()->disconnectFromHost();
    ASSERT_TRUE(PumpUntil([&] { return list.size() == MaxHostConnections - 1; }));
    auto late = connectHost();
    late->write("ENCODE PAYMENT_NBR=<1>!");
    EXPECT_EQ(PumpReadUntil(*late, "\r\n"), "FAILED\r\n");
}

// At the cap, a new host takes the place of the connection idle longest; a host that has just sent
// something keeps its connection.
TEST_F(HostPortsTest, NewHostAtTheCapTakesThePlaceOfTheIdlest) {
    TDeviceListener& listener = *engine().PortList[0].Listener;
    listener.IdleCut = 300;
    std::vector<std::unique_ptr<QTcpSocket>> hosts;
    for (size_t i = 0; i < MaxHostConnections; ++i)
        hosts.push_back(connectHost());
    auto& list = listener.ActiveConnections;
    ASSERT_TRUE(PumpUntil([&] { return list.size() == MaxHostConnections; }));
    std::weak_ptr<TTcpHostConnection> oldest = list.front();
    ASSERT_TRUE(PumpUntil([&] { return list.back()->IdleMs() >= 300; }));
    // The first host speaks: it is no longer idle; the second has been idle longest.
    hosts.front()->write("ENCODE PAYMENT_");
    ASSERT_TRUE(PumpUntil([&] { return oldest.lock() && oldest.lock()->IdleMs() < 300; }));
    std::weak_ptr<TTcpHostConnection> idlest = list[1];

    auto late = connectHost();
    ASSERT_TRUE(PumpUntil([&] { return idlest.expired() || idlest.lock()->IsClosed(); }));
    ASSERT_TRUE(PumpUntil([&] { return hosts[1]->state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_TRUE(traced("closed to make room for a new one")) << trace();
    EXPECT_FALSE(traced("refused: "));
    EXPECT_EQ(list.size(), MaxHostConnections);
    late->write("ENCODE PAYMENT_NBR=<1>!");
    EXPECT_EQ(PumpReadUntil(*late, "\r\n"), "FAILED\r\n");
    hosts.front()->write("NBR=<1>!");
    EXPECT_EQ(PumpReadUntil(*hosts.front(), "\r\n"), "FAILED\r\n");
}

// With the site database: a host's commands are answered one after the other, in order, and a host
// that sends without reading fills neither the engine's memory nor the database queue, nor holds
// another host up.
class HostPortsDatabaseTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        held.emplace(TestPort::ForListener());
        port = *held;
        seed("[Settings]\r\nDevices=1\r\nDatabase Type=1\r\n[Device1]\r\nModel=10\r\nPrintFlag=1\r\n"
             "PrinterName=PDF\r\nATMKey=1234567890123456\r\n"
             "[Port1]\r\nType=tcp\r\nPort=" +
             std::to_string(port) + "\r\n");
        routes().OpenPause = std::chrono::milliseconds(0);
        ASSERT_TRUE(Startup(engine(), false));
        ASSERT_TRUE(PumpUntil([this] { return engine().DBOpen; }, 60000)) << trace();
        routes().PrintReceipt = [](const TReceiptValues&) {};
    }
    void TearDown() override {
        routes().OpenPause.reset();
        EngineFixture::TearDown();
    }
    std::optional<TestPort> held;
    int port = 0;
};

TEST_F(HostPortsDatabaseTest, HostThatSendsWithoutReadingIsHeldBackNotStored) {
    const std::string day = QDate::currentDate().toString("yyyy-MM-dd").toStdString();
    const std::string command = "ENCODE PAYMENT_NBR=<246810>AMOUNT=<4.5>DATE=<" + day + ">!";
    const int count = 4000;
    std::string all;
    for (int i = 0; i < count; ++i)
        all += command;

    int flood = rawConnect(port);
    ::fcntl(flood, F_SETFL, ::fcntl(flood, F_GETFL) | O_NONBLOCK);
    std::size_t sent = 0;
    auto& list = engine().PortList[0].Listener->ActiveConnections;
    std::size_t mostQueued = 0, mostBuffered = 0;
    auto pushAndWatch = [&] {
        while (sent < all.size()) {
            const ssize_t n = ::send(flood, all.data() + sent, all.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
        mostQueued = std::max(mostQueued, engine().Database->Pending());
        for (const auto& c : list)
            mostBuffered = std::max(mostBuffered, c->InStr.strData.size());
    };
    ASSERT_TRUE(PumpUntil(
        [&] {
            pushAndWatch();
            return engine().Database->Finished() > 10;
        },
        60000));

    // Another host is served while the first one's commands still wait.
    QTcpSocket other;
    other.connectToHost("127.0.0.1", static_cast<quint16>(port));
    ASSERT_TRUE(other.waitForConnected(3000));
    other.write(("ENCODE PAYMENT_NBR=<135790>AMOUNT=<2>DATE=<" + day + ">!").c_str());
    std::string answer;
    ASSERT_TRUE(PumpUntil(
        [&] {
            pushAndWatch();
            answer += other.readAll().toStdString();
            return answer.find("\r\n") != std::string::npos;
        },
        60000));
    EXPECT_EQ(answer.rfind("SUCCESS ", 0), 0u) << answer;

    // Every command of the first host is answered, in order, once it reads.
    std::string got;
    auto lines = [&] { return static_cast<int>(std::count(got.begin(), got.end(), '\n')); };
    EXPECT_TRUE(PumpUntil(
        [&] {
            pushAndWatch();
            char buf[65536];
            ssize_t n;
            while ((n = ::recv(flood, buf, sizeof buf, MSG_DONTWAIT)) > 0)
                got.append(buf, static_cast<std::size_t>(n));
            return lines() >= count;
        },
        120000))
        << lines();
    ::close(flood);
    EXPECT_EQ(lines(), count);
    EXPECT_EQ(got.rfind("SUCCESS ", 0), 0u);
    EXPECT_EQ(got.find("SUCCESS ", 1), std::string::npos) << "one ticket, stored once";
    EXPECT_EQ(got.find("FAILED"), std::string::npos);
    // One command of each host in the road at most, and a held host's input stops at the cap.
    EXPECT_LE(mostQueued, 2u);
    EXPECT_LE(mostBuffered, MaxInputBuffer + 64 * 1024);
}

// A connection that ends before its commands are answered is traced with the cause and the commands;
// a reply that then comes is not told of as sent.
TEST_F(HostPortsTest, ConnectionResetWithACommandUnansweredIsTraced) {
    struct Case {
        std::string input, shown;
    };
    const Case cases[] = {{"READ\r\n", "READ"},
                          {"ENCODE PAYMENT_NBR=<55>AMOUNT=<2>!", "ENCODE PAYMENT_NBR=<55>AMOUNT=<2>"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        THostConnectionPtr place;
        routes().StartLicRead = [&](TEncoder&, const THostConnectionPtr& p, int) -> std::uint64_t {
            place = p;
            return 1;
        };
        routes().KvEncode = [&](TEncoder&, const std::string&, const THostConnectionPtr& p, TMoney,
                                const QDateTime&) { place = p; };
        const int fd = rawConnect(port);
        ASSERT_EQ(::send(fd, c.input.data(), c.input.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(c.input.size()));
        ASSERT_TRUE(PumpUntil([&] { return place != nullptr; }));
        linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
        const std::string line =
            "closed (the host reset the connection) with 1 command(s) unanswered: " + c.shown + ".";
        EXPECT_TRUE(PumpUntil([&] { return traced(line); })) << trace();
        place->Send("SUCCESS\r\n", "Sending the late reply");
        place.reset();
        // The connection is known closed: the reply is dropped where it is sent, nothing is queued.
        EXPECT_FALSE(traced("Sending the late reply"));
        EXPECT_TRUE(PumpUntil([this] { return engine().PortList[0].Listener->ActiveConnections.empty(); }));
    }
}

// Each byte of the input is known by the read that brought it, also once the front has been taken
// out; a byte put there without a read counts as read now.
TEST(InputArrivals, EachByteIsKnownByTheReadThatBroughtIt) {
    const TArrivalClock::time_point t0{};
    const auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
    TInStr in;
    in.Append("ab", at(1));
    in.Append("c", at(2));
    in.Append("defg", at(3));
    const std::vector<std::pair<std::size_t, int>> before = {{0, 1}, {1, 1}, {2, 2}, {3, 3}, {6, 3}};
    for (const auto& [offset, second] : before)
        EXPECT_EQ(in.ArrivalOf(offset), at(second)) << offset;
    const auto now = TArrivalClock::now();
    EXPECT_GE(in.ArrivalOf(7), now);

    in.strData.erase(0, 3);
    in.Consumed(3);
    EXPECT_EQ(in.ArrivalOf(0), at(3));
    EXPECT_EQ(in.ArrivalOf(3), at(3));
    in.Append("h", at(4));
    EXPECT_EQ(in.ArrivalOf(4), at(4));
    in.strData.clear();
    in.Consumed(5);
    EXPECT_GE(in.ArrivalOf(0), now);
}
