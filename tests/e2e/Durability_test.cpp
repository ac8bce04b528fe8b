// The real kiovahub on the embedded database, killed outright while eight hosts send tickets: every
// ticket a host was told is stored is in the site database afterwards.
#include "FreePort.h"
#include "ProgramRun.h"
#include "TestRoot.h"

#include <QCoreApplication>
#include <QDate>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QVariant>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// One host connection with at most one request in flight; got gathers the bytes read until a
// "\r\n" ends a reply.
struct Host {
    std::unique_ptr<QTcpSocket> socket;
    int next = 0;      // ticket number of the request in flight
    std::string got;
};

}  // namespace

TEST(DurabilityEndToEnd, EveryAcknowledgedTicketSurvivesAKill) {
    TestRoot root;
    const int port = FreeTcpPort();
    root.writeSeed("[Settings]\r\nDevices=1\r\nDatabase Type=1\r\n"
                   "[Device1]\r\nModel=10\r\nPrintFlag=0\r\nATMKey=4929117703815562\r\n"
                   "[Port1]\r\nType=tcp\r\nPort=" + std::to_string(port) + "\r\n");
    ProgramRun hub("kiovahub", root.path());
    std::vector<Host> hosts(8);
    for (auto& h : hosts) {
        h.socket = ConnectWhenListening(port, 20000);
        ASSERT_TRUE(h.socket) << hub.output();
    }
    ASSERT_TRUE(WaitForFileText(root.at("/var/log/kiovahub/kiovahub.txt"), "Database open.", 20000)) << hub.output();

    const std::string day = QDate::currentDate().toString("yyyy-MM-dd").toStdString();
    // The ticket is recorded before the write, so that the host's next reply can be matched to it:
    // each host waits for its reply before sending again.
    auto send = [&](Host& h, int ticket) {
        h.next = ticket;
        const std::string text = "ENCODE PAYMENT_NBR=<" + std::to_string(ticket) + ">AMOUNT=<3.25>DATE=<" + day + ">!";
        h.socket->write(text.data(), static_cast<qint64>(text.size()));
    };
    // Ticket numbers rise by one with every send across all hosts, so no two requests share a
    // receipt number.
    int ticket = 100000;
    for (auto& h : hosts)
        send(h, ticket++);

    // Acknowledged tickets until the engine is killed in the middle of the hosts' traffic.
    std::set<int> acknowledged;
    QElapsedTimer t;
    t.start();
    // The loop ends after 400 acknowledged tickets or 120 s; the check after it fails the test if
    // time ran out first.
    while (acknowledged.size() < 400 && t.elapsed() < 120000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        for (auto& h : hosts) {
            // A zero wait lets the socket take in what has arrived without blocking the other
            // hosts; at most one reply per host is handled each pass.
            h.socket->waitForReadyRead(0);
            h.got += h.socket->readAll().toStdString();
            const auto end = h.got.find("\r\n");
            if (end == std::string::npos)
                continue;
            const std::string reply = h.got.substr(0, end);
            h.got.erase(0, end + 2);
            // Any reply but SUCCESS stops the test at once, since the hosts' later traffic would
            // no longer show durability.
            ASSERT_EQ(reply.rfind("SUCCESS ", 0), 0u) << reply;
            acknowledged.insert(h.next);
            send(h, ticket++);
        }
    }
    ASSERT_GE(acknowledged.size(), 400u) << "the hosts were not served";
    hub.kill();
    ASSERT_TRUE(hub.waitForExit(10000));
    EXPECT_EQ(hub.exitCode(), -1);
    // Replies that were on their way when the engine died count too.
    for (auto& h : hosts) {
        h.socket->waitForReadyRead(100);
        h.got += h.socket->readAll().toStdString();
        // Only a buffer that already starts with the whole "SUCCESS " counts; a reply cut off
        // before that is not taken as acknowledged.
        if (h.got.rfind("SUCCESS ", 0) == 0)
            acknowledged.insert(h.next);
    }

    std::set<std::string> stored;
    {
        // The query lives in this inner scope so that it and the connection are gone before
        // removeDatabase is called below.
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "after-kill");
        db.setDatabaseName(QString::fromStdString(root.at("/var/lib/kiovahub/site.db")));
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec("select receipt_nbr from cards"));
        while (q.next())
            stored.insert(q.value(0).toString().toStdString());
    }
    QSqlDatabase::removeDatabase("after-kill");
    // Receipt numbers are read back as text, so each acknowledged ticket is looked up by its
    // decimal string.
    for (int n : acknowledged)
        EXPECT_TRUE(stored.count(std::to_string(n))) << "ticket " << n << " was acknowledged and is not stored";
}
