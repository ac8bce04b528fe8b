// The engine with a site database server that accepts connections and never answers: everything
// that needs no database goes on, a request that needs it waits its bounded time for the open under
// way and is then answered, and the program ends when told to.
#include "FreePort.h"
#include "ProgramRun.h"
#include "TestRoot.h"

#include <QDate>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

std::string ask(QTcpSocket& host, const std::string& request, int ms = 5000) {
    SendText(host, request);
    return ReceiveUntil(host, "\r\n", ms);
}

} // namespace

TEST(DatabaseStallEndToEnd, EngineServesWhileTheServerNeverAnswers) {
    TestRoot root;
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    std::vector<QTcpSocket*> held; // accepted, never read, never answered
    QObject::connect(&silent, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* s = silent.nextPendingConnection())
            held.push_back(s);
    });
    root.write("/etc/pg_service.conf",
               "[paylonix]\nport=" + std::to_string(silent.serverPort()) + "\ndbname=site\nuser=kiova\n");
    ::setenv("PGSERVICEFILE", root.at("/etc/pg_service.conf").c_str(), 1);

    const int port = FreeTcpPort();
    root.writeSeed("[Settings]\r\nDevices=1\r\nDatabase Type=1\r\nMTHostName=127.0.0.1\r\n"
                   "[Coin Settings]\r\nType=1\r\n"
                   "[Device1]\r\nModel=10\r\nPrintFlag=1\r\nATMKey=4929117703815562\r\n"
                   "[Port1]\r\nType=tcp\r\nPort=" +
                   std::to_string(port) + "\r\n");
    ProgramRun app("kiovaapp", root.path());
    ::unsetenv("PGSERVICEFILE");
    auto host = ConnectWhenListening(port, 20000);
    ASSERT_TRUE(host) << app.output();
    ASSERT_TRUE(
        WaitForFileText(root.at("/var/log/kiovahub/Kiovaapp.txt"), "Connecting to middle tier on 127.0.0.1"));

    const std::string day = QDate::currentDate().toString("yyyy-MM-dd").toStdString();
    // A road that needs no database: an amount that encodes to nothing.
    EXPECT_EQ(ask(*host, "ENCODE PAYMENT_NBR=<5>AMOUNT=<0.99>DATE=<" + day + ">!"),
              "FAILED Cannot encode 0 amount.\r\n");
    // One that needs it waits for the open under way, and is answered as a database failure once its
    // 30 s have passed.
    EXPECT_EQ(ask(*host, "ENCODE PAYMENT_NBR=<123456>AMOUNT=<12.34>DATE=<" + day + ">!", 60000),
              "FAILED\r\n");
    const std::string trace = ReadWholeFile(root.at("/var/log/kiovahub/Kiovaapp.txt"));
    EXPECT_NE(trace.find("The database is being opened; the request waits for it."), std::string::npos);
    EXPECT_NE(trace.find("The request waited too long for the database; sending FAILED."), std::string::npos);

    SendText(*host, "TERMINATE!");
    EXPECT_TRUE(app.waitForExit(5000)) << "the engine did not end while the database hung";
    EXPECT_EQ(app.exitCode(), 0) << app.output();
}
