// The engine with a site database that stalls: a server that accepts connections and never answers,
// the embedded file held by another process, a server whose processes all stop. Everything that needs no
// database goes on, every request is answered within its 30 s, a request answered FAILED is never
// stored, and the program ends when told to.
#include "EnvGuard.h"
#include "HostRequests.h"
#include "KioskSeeds.h"
#include "PgKiosk.h"
#include "ProgramRun.h"
#include "SilentServers.h"
#include "TestPort.h"
#include "TestRoot.h"
#include "TraceFiles.h"

#include <QDate>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QThread>
#include <QVariant>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

// Ten hosts of one engine, each sending a ticket of its own per round.
struct HostRounds {
    std::vector<std::unique_ptr<QTcpSocket>> hosts;
    int ticket = 0;
    std::vector<int> succeeded, failed;
    std::vector<TLineArrival> replies; // of the last round, each timed from its send

    explicit HostRounds(int port, int firstTicket) : ticket(firstTicket) {
        for (int i = 0; i < 10; ++i)
            hosts.push_back(ConnectWhenListening(port, 20000));
    }
    bool connected() const {
        for (const auto& h : hosts)
            if (!h)
                return false;
        return true;
    }
    std::vector<QTcpSocket*> sockets() const {
        std::vector<QTcpSocket*> all;
        for (const auto& h : hosts)
            all.push_back(h.get());
        return all;
    }
    // Every host sends at once. Returns the tickets sent.
    std::vector<int> send() {
        std::vector<int> tickets;
        for (auto& h : hosts) {
            tickets.push_back(++ticket);
            SendText(*h, EncodeOfToday(ticket));
        }
        return tickets;
    }
    // The replies to Tickets, awaited from SentAgoMs after their send: each came within the 30 s of its
    // send (TicketReplyBoundMs), SUCCESS or FAILED. Returns the replies that succeeded.
    int sort(std::vector<TLineArrival> lines, const std::vector<int>& tickets, qint64 sentAgoMs = 0) {
        for (TLineArrival& l : lines)
            if (l.Ms >= 0)
                l.Ms += sentAgoMs;
        replies = lines;
        return SortTicketReplies(lines, tickets, succeeded, failed);
    }
    // Every host sends at once and waits up to WaitMs (past 31 s, so that a late reply shows as late).
    int round(int waitMs) {
        const std::vector<int> tickets = send();
        return sort(ReceiveLineEach(sockets(), waitMs), tickets);
    }
    // What the database has of the tickets: each that succeeded stored once, none that failed.
    template <class Count> void checkStored(Count&& count) const {
        for (int t : succeeded)
            EXPECT_EQ(count(t), 1) << t;
        for (int t : failed)
            EXPECT_EQ(count(t), 0) << t;
    }
};

// The desktop engine with a printing ticket device on the embedded database.
struct EmbeddedKiosk {
    TestRoot root;
    const TestPort port = TestPort::ForListener();
    ProgramRun app{"kiovaapp", (root.writeSeed(TicketDeviceSeed(port, "", true)), root.path())};
    // The engine has opened its database.
    bool opened() { return WaitForFileText(root.at(kAppTrace), "Database open.", 30000); }
    // The site file, opened by the test under the connection name Name.
    QSqlDatabase siteFile(const QString& Name) {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", Name);
        db.setDatabaseName(QString::fromStdString(root.at("/var/lib/kiovahub/site.db")));
        db.open();
        return db;
    }
};

// Takes the write lock of the site file, as another program's transaction would, and holds it until
// the query rolls back.
bool takeWriteLock(QSqlQuery& q) {
    return q.exec("pragma busy_timeout = 10000") && q.exec("begin exclusive");
}

} // namespace

TEST(DatabaseStallEndToEnd, EngineServesWhileTheServerNeverAnswers) {
    TestRoot root;
    SilentServers silent;
    root.write("/etc/pg_service.conf",
               "[paylonix]\nport=" + std::to_string(silent.port()) + "\ndbname=site\nuser=kiova\n");
    const EnvGuard serviceFile("PGSERVICEFILE", root.at("/etc/pg_service.conf"));

    const TestPort port = TestPort::ForListener();
    root.writeSeed("[Settings]\r\nDevices=1\r\nDatabase Type=1\r\nMTHostName=127.0.0.1\r\n"
                   "[Coin Settings]\r\nType=1\r\n"
                   "[Device1]\r\nModel=10\r\nPrintFlag=1\r\nATMKey=4929117703815562\r\n"
                   "[Port1]\r\nType=tcp\r\nPort=" +
                   std::to_string(port) + "\r\n");
    ProgramRun app("kiovaapp", root.path());
    auto host = ConnectWhenListening(port, 20000);
    ASSERT_TRUE(host) << app.output();
    ASSERT_TRUE(
        WaitForFileText(root.at("/var/log/kiovahub/Kiovaapp.txt"), "Connecting to middle tier on 127.0.0.1"));

    const std::string day = QDate::currentDate().toString("yyyy-MM-dd").toStdString();
    // A road that needs no database: an amount that encodes to nothing.
    EXPECT_EQ(AskForReply(*host, "ENCODE PAYMENT_NBR=<5>AMOUNT=<0.99>DATE=<" + day + ">!", 5000),
              "FAILED Cannot encode 0 amount.\r\n");
    // One that needs it waits for the open under way, and is answered as a database failure once its
    // 30 s have passed.
    EXPECT_EQ(AskForReply(*host, "ENCODE PAYMENT_NBR=<123456>AMOUNT=<12.34>DATE=<" + day + ">!", 60000),
              "FAILED\r\n");
    const std::string trace = ReadWholeFile(root.at("/var/log/kiovahub/Kiovaapp.txt"));
    EXPECT_NE(trace.find("The database is being opened; the request waits for it."), std::string::npos);
    EXPECT_NE(trace.find("The request waited too long for the database; sending FAILED."), std::string::npos);

    SendText(*host, "TERMINATE!");
    EXPECT_TRUE(app.waitForExit(5000)) << "the engine did not end while the database hung";
    EXPECT_EQ(app.exitCode(), 0) << app.output();
}

// The embedded file held by another process (a transaction that took the write lock) for longer than
// a request's 30 s: ten hosts wait, each until its time is nearly up and no longer (a commit group
// that cannot begin does not give each of its requests another 15 s after), nothing answered FAILED
// is stored, and once the file is free every ticket is stored again.
TEST(DatabaseStallEndToEnd, EmbeddedFileHeldByAnotherProcess) {
    EmbeddedKiosk kiosk;
    ASSERT_TRUE(kiosk.opened()) << kiosk.app.output() << kiosk.root.read(kAppTrace);
    HostRounds rounds(kiosk.port, 700000);
    ASSERT_TRUE(rounds.connected());
    EXPECT_EQ(rounds.round(31000), 10);

    {
        QSqlDatabase holder = kiosk.siteFile("holder");
        ASSERT_TRUE(holder.isOpen());
        QSqlQuery q(holder);
        ASSERT_TRUE(takeWriteLock(q));
        // Held until every host has its answer, or well past the 31 s. Each request waits for the file
        // until its time is nearly up (its bound is a second before its 30 s), not for a number of
        // tries that gives up while there is time left.
        EXPECT_EQ(rounds.round(45000), 0);
        for (const TLineArrival& reply : rounds.replies)
            EXPECT_GE(reply.Ms, 25000) << "a request gave up waiting for the file with time left";
        ASSERT_TRUE(q.exec("rollback"));
        q.finish();
        holder.close();
    }
    QSqlDatabase::removeDatabase("holder");
    EXPECT_EQ(rounds.round(31000), 10);

    QSqlDatabase db = kiosk.siteFile("reader");
    ASSERT_TRUE(db.isOpen());
    {
        QSqlQuery q(db);
        rounds.checkStored([&](int t) {
            q.prepare("select count(*) from cards where receipt_nbr = ?");
            q.addBindValue(QString::number(t));
            return q.exec() && q.next() ? q.value(0).toInt() : -1;
        });
    }
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase("reader");
    // Whether the requests of the held round waited as one commit group or one by one depends on how
    // they reached the database thread; either way each was answered within its own time, as checked.

    SendText(*rounds.hosts[0], "TERMINATE!");
    EXPECT_TRUE(kiosk.app.waitForExit(10000));
    EXPECT_EQ(kiosk.app.exitCode(), 0) << kiosk.app.output();
}

// Three ticket requests pipelined in one write while another process holds the embedded file past
// their 30 s: each counts from when that write was read, not from its turn behind the others, so all
// three are answered FAILED within the 30 s of the write, and the VOID among them is never carried out.
TEST(DatabaseStallEndToEnd, PipelinedRequestsCountFromTheirArrival) {
    EmbeddedKiosk kiosk;
    ASSERT_TRUE(kiosk.opened()) << kiosk.app.output() << kiosk.root.read(kAppTrace);
    auto host = ConnectWhenListening(kiosk.port, 20000);
    ASSERT_TRUE(host);
    ASSERT_EQ(AskForReply(*host, EncodeOfToday(910001), 31000).rfind("SUCCESS ", 0), 0u);

    QSqlDatabase holder = kiosk.siteFile("holder");
    ASSERT_TRUE(holder.isOpen());
    {
        QSqlQuery q(holder);
        ASSERT_TRUE(takeWriteLock(q));
        const std::string voidOf = "VOID PAYMENT_NBR=<910001>AMOUNT=<12.34>DATE=<" +
                                   QDate::currentDate().toString("yyyy-MM-dd").toStdString() + ">!";
        QElapsedTimer sent;
        sent.start();
        SendText(*host, EncodeOfToday(910002) + EncodeOfToday(910003) + voidOf);
        std::string got;
        // Held until all three are answered, or well past the 31 s.
        while (std::count(got.begin(), got.end(), '\n') < 3 && sent.elapsed() < 45000) {
            if (host->waitForReadyRead(100))
                got += host->readAll().toStdString();
            else if (host->state() != QAbstractSocket::ConnectedState)
                break;
        }
        const qint64 answered = sent.elapsed();
        ASSERT_TRUE(q.exec("rollback"));
        EXPECT_EQ(got, "FAILED\r\nFAILED\r\nFAILED\r\n");
        EXPECT_LE(answered, TicketReplyBoundMs)
            << "the last reply came " << answered << " ms after the write";

        auto cards = [&](const char* where) {
            QSqlQuery c(holder);
            return c.exec(QString("select count(*) from cards where ") + where) && c.next()
                       ? c.value(0).toInt()
                       : -1;
        };
        EXPECT_EQ(cards("receipt_nbr = '910001' and card_status = 'AC'"), 1)
            << "the late VOID was carried out";
        EXPECT_EQ(cards("receipt_nbr in ('910002', '910003')"), 0);
    }
    holder.close();
    holder = QSqlDatabase();
    QSqlDatabase::removeDatabase("holder");
    EXPECT_TRUE(
        WaitForFileText(kiosk.root.at(kAppTrace), "The request's 30 s from its arrival have passed", 10000));

    SendText(*host, "TERMINATE!");
    EXPECT_TRUE(kiosk.app.waitForExit(10000));
    EXPECT_EQ(kiosk.app.exitCode(), 0) << kiosk.app.output();
}

namespace {

// Server processes stopped by the test (SIGSTOP); they go on at the end, whatever happened.
struct StoppedProcesses {
    std::vector<int> pids;
    void stop(const std::vector<int>& list) {
        for (int pid : list)
            if (::kill(pid, SIGSTOP) == 0)
                pids.push_back(pid);
    }
    void resume() {
        for (int pid : pids)
            ::kill(pid, SIGCONT);
        pids.clear();
    }
    ~StoppedProcesses() { resume(); }
};

} // namespace

// Every process of the server stopped (SIGSTOP: no server timeout ends a statement or a connect, and
// the kernel still acknowledges the connections and takes new ones into the backlog), while two waves
// of hosts send: the first holds the lanes until its statements are cut at their bound; the second,
// 5 s later, waits behind it and then connects again, with only the rest of its time left for that.
// Each request is answered within 31 s of its send, nothing answered FAILED is stored, even once the
// processes go on, and the engine serves again.
TEST(DatabaseStallEndToEnd, PostgreSQLServerProcessesStopped) {
    PgKiosk kiosk;
    ProgramRun app("kiovaapp", kiosk.root.path());
    ASSERT_TRUE(WaitForFileText(kiosk.root.at(kAppTrace), "Database open.", 30000))
        << app.output() << kiosk.root.read(kAppTrace);
    HostRounds first(kiosk.port, 720000), second(kiosk.port, 740000);
    ASSERT_TRUE(first.connected() && second.connected());
    EXPECT_EQ(first.round(31000), 10);
    EXPECT_EQ(second.round(31000), 10);

    StoppedProcesses stopped;
    stopped.stop(kiosk.cluster.ServerProcesses());
    ASSERT_GT(stopped.pids.size(), 1u);
    const std::vector<int> firstTickets = first.send();
    QElapsedTimer sinceFirst;
    sinceFirst.start();
    // Not a wait for an event: the second wave's place in the stall is what this case is about.
    QThread::msleep(5000);
    const std::vector<int> secondTickets = second.send();
    const qint64 gap = sinceFirst.elapsed();
    std::vector<QTcpSocket*> all = first.sockets();
    for (QTcpSocket* s : second.sockets())
        all.push_back(s);
    std::vector<TLineArrival> lines = ReceiveLineEach(all, 45000);
    first.sort({lines.begin(), lines.begin() + 10}, firstTickets, gap);
    second.sort({lines.begin() + 10, lines.end()}, secondTickets);
    EXPECT_FALSE(first.failed.empty()) << "no request met a stopped server process";
    stopped.resume();
    // Whatever the stopped processes still had runs now; then the engine serves every host again.
    int served = 0;
    for (int i = 0; i < 5 && served < 10; ++i)
        served = first.round(31000);
    EXPECT_EQ(served, 10);

    for (const HostRounds* r : {&first, &second})
        r->checkStored([&](int t) {
            return std::stoi(kiosk.cluster.Sql("select count(*) from cards where receipt_nbr = '" +
                                               std::to_string(t) + "'"));
        });

    SendText(*first.hosts[0], "TERMINATE!");
    EXPECT_TRUE(app.waitForExit(10000));
    EXPECT_EQ(app.exitCode(), 0) << app.output();
}
