// A host's ticket requests against the real kiovaapp program, on the embedded database and on a
// PostgreSQL server.
#include "KioskSeeds.h"
#include "PgKiosk.h"
#include "ProgramRun.h"
#include "TestPort.h"
#include "TestRoot.h"

#include <QDate>
#include <QDir>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>
#include <gtest/gtest.h>

namespace {

// Status and available amount of the only card, as text ("AC 12.34").
using CardReader = std::function<std::string()>;

void runTicketRoad(const std::string& rootPath, int port, const CardReader& card) {
    ProgramRun app("kiovaapp", rootPath);
    auto host = ConnectWhenListening(port, 20000);
    ASSERT_TRUE(host) << app.output();
    // Requests before the database has opened are answered as failures.
    ASSERT_TRUE(WaitForFileText(rootPath + "/var/log/kiovahub/Kiovaapp.txt", "Database open.", 20000));
    const std::string day = QDate::currentDate().toString("yyyy-MM-dd").toStdString();
    const std::string pairs = "PAYMENT_NBR=<123456>AMOUNT=<12.34>DATE=<" + day + ">!";

    std::string first = AskForReply(*host, "ENCODE " + pairs);
    ASSERT_EQ(first.size(), 20u) << first;
    ASSERT_EQ(first.substr(0, 8), "SUCCESS ");
    const std::string barcode = first.substr(8, 10);
    EXPECT_EQ(card(), "AC 12.34");
    EXPECT_EQ(AskForReply(*host, "ENCODE " + pairs), "DUPLICATE " + barcode + "\r\n");
    EXPECT_EQ(AskForReply(*host, "VOID " + pairs), "SUCCESS\r\n");
    EXPECT_EQ(card(), "VD 12.34");
    EXPECT_EQ(AskForReply(*host, "VOID " + pairs), "SUCCESS\r\n");
    EXPECT_EQ(AskForReply(*host, "ENCODE " + pairs), "FAILED Duplicate receipt detected.\r\n");

    // The command processor's own replies: no amount, an amount that is not one, and silence for a
    // request without a payment number (the next reply is the one that follows it).
    EXPECT_EQ(AskForReply(*host, "ENCODE PAYMENT_NBR=<1>!"), "FAILED\r\n");
    EXPECT_EQ(AskForReply(*host, "VOID PAYMENT_NBR=<1>AMOUNT=<abc>!"), "FAILED\r\n");
    EXPECT_EQ(AskForReply(*host, "ENCODE AMOUNT=<5>!ENCODE PAYMENT_NBR=<2>!"), "FAILED\r\n");

    SendText(*host, "TERMINATE!");
    EXPECT_TRUE(app.waitForExit(10000));
    EXPECT_EQ(app.exitCode(), 0) << app.output();
}

std::string money(const QVariant& v) {
    // The embedded database keeps 1/10000 units; PostgreSQL numeric text.
    long long units = v.toLongLong();
    return QString("%1.%2").arg(units / 10000).arg((units % 10000) / 100, 2, 10, QChar('0')).toStdString();
}

} // namespace

TEST(TicketsEndToEnd, EmbeddedDatabase) {
    TestRoot root;
    const TestPort port = TestPort::ForListener();
    root.writeSeed(TicketDeviceSeed(port, "", true));
    runTicketRoad(root.path(), port, [&]() {
        QSqlDatabase db = QSqlDatabase::contains("e2e") ? QSqlDatabase::database("e2e")
                                                        : QSqlDatabase::addDatabase("QSQLITE", "e2e");
        db.setDatabaseName(QString::fromStdString(root.at("/var/lib/kiovahub/site.db")));
        if (!db.open())
            return std::string("no database");
        QSqlQuery q(db);
        if (!q.exec("select card_status, avail_amt from cards") || !q.next())
            return std::string("no card");
        std::string row = q.value(0).toString().toStdString() + " " + money(q.value(1));
        return q.next() ? std::string("more than one card") : row;
    });
    QSqlDatabase::removeDatabase("e2e");
}

TEST(TicketsEndToEnd, PostgreSqlServer) {
    PgKiosk kiosk;
    runTicketRoad(kiosk.root.path(), kiosk.port, [&]() {
        std::string out =
            kiosk.cluster.Sql("select card_status || ' ' || to_char(avail_amt, 'FM99990.00') from cards");
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
            out.pop_back();
        return out;
    });
}

// A kiosk without a printer of its own prints on the "PDF" printer: each receipt is a PDF file in the
// spool folder, as the demo shows.
TEST(TicketsEndToEnd, ReceiptsOnThePdfPrinterLandInTheSpoolFolder) {
    TestRoot root;
    const TestPort port = TestPort::ForListener();
    std::string seed = TicketDeviceSeed(port, "", true);
    seed.replace(seed.find("PrintFlag=1\r\n"), 13, "PrintFlag=1\r\nPrinterName=PDF\r\n");
    root.writeSeed(seed);
    ProgramRun app("kiovaapp", root.path());
    auto host = ConnectWhenListening(port, 20000);
    ASSERT_TRUE(host) << app.output();
    ASSERT_TRUE(WaitForFileText(root.at("/var/log/kiovahub/Kiovaapp.txt"), "Database open.", 20000));
    const std::string day = QDate::currentDate().toString("yyyy-MM-dd").toStdString();
    const std::string reply =
        AskForReply(*host, "ENCODE PAYMENT_NBR=<123456>AMOUNT=<12.34>DATE=<" + day + ">!");
    ASSERT_EQ(reply.substr(0, 8), "SUCCESS ") << reply;
    const std::string barcode = reply.substr(8, 10);
    SendText(*host, "TERMINATE!");
    ASSERT_TRUE(app.waitForExit(10000));
    EXPECT_EQ(app.exitCode(), 0) << app.output() << root.read("/var/log/kiovahub/Kiovaapp.txt");

    const QDir spool(QString::fromStdString(root.at("/var/spool/kiovahub/receipts")));
    const QStringList files = spool.entryList(QDir::Files | QDir::Hidden);
    ASSERT_EQ(files.size(), 1) << root.read("/var/log/kiovahub/Kiovaapp.txt");
    EXPECT_TRUE(files[0].endsWith(".pdf")) << files[0].toStdString();
    QProcess text;
    text.start("pdftotext", {"-layout", spool.filePath(files[0]), "-"});
    ASSERT_TRUE(text.waitForFinished(30000));
    EXPECT_EQ(text.exitCode(), 0);
    EXPECT_NE(text.readAllStandardOutput().toStdString().find(barcode), std::string::npos);
}
