// The service's stop marks the coin dispenser offline: the real kiovahub program with the simulated
// coin-hopper control and the embedded database, stopped with SIGTERM (systemd) or SIGINT (Ctrl-C).
#include "CaseName.h"
#include "ProgramRun.h"
#include "ServiceRun.h"
#include "TestPort.h"
#include "TestRoot.h"
#include "TraceFiles.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

// One statement on the site database, or the value of a one-column query (-1 when there is none).
int siteDb(const std::string& root, const QString& sql, bool query = false) {
    const QString name = "coin-offline";
    int result = -1;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", name);
        db.setDatabaseName(QString::fromStdString(root + "/var/lib/kiovahub/site.db"));
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec(sql))
                result = query ? (q.next() ? q.value(0).toInt() : -1) : 0;
            else
                ADD_FAILURE() << q.lastError().text().toStdString();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return result;
}

struct Case {
    const char* name;
    int coinType;
    int coinDevID;
    int onlineAfterStart; // of the devices row dev_id = coinDevID, which starts at 5
    int onlineAfterStop;
    int stopSignal = SIGTERM;
};
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class CoinOfflineTest : public ::testing::TestWithParam<Case> {};

} // namespace

TEST_P(CoinOfflineTest, StopWritesTheDevicesRow) {
    const Case c = GetParam();
    TestRoot root;
    const TestPort port = TestPort::ForListener();
    root.writeSeed("[Settings]\r\nDevices=1\r\nDatabase Type=1\r\n[Coin Settings]\r\nType=" +
                   std::to_string(c.coinType) + "\r\nCoinDevID=" + std::to_string(c.coinDevID) +
                   "\r\n[Device1]\r\nModel=10\r\nPrintFlag=0\r\n[Port1]\r\nType=tcp\r\nPort=" +
                   std::to_string(port) + "\r\n");
    std::filesystem::create_directories(root.at("/var/lib/kiovahub"));
    ASSERT_EQ(siteDb(root.path(), "create table devices (dev_id integer not null primary key, "
                                  "encryption_key varchar(64), jpg_bank_code varchar(10), online integer, "
                                  "dev_group varchar(50))"),
              0);
    ASSERT_EQ(
        siteDb(root.path(), QString("insert into devices (dev_id, online) values (%1, 5)").arg(c.coinDevID)),
        0);
    const QString online = QString("select online from devices where dev_id = %1").arg(c.coinDevID);

    ServiceRun hub(root.path(), {}, {{"KIOVAHUB_DRIVERS", SimDir()}});
    // The dispenser is set up once the database has opened.
    ASSERT_TRUE(WaitForFileText(root.at(kHubTrace),
                                c.coinType == 2 ? "Coin dispenser ready." : "Database open.", 20000))
        << hub.err();
    ASSERT_TRUE(hub.running()) << root.read(kHubTrace);
    EXPECT_EQ(siteDb(root.path(), online, true), c.onlineAfterStart) << root.read(kHubTrace);

    hub.signal(c.stopSignal);
    ASSERT_TRUE(hub.waitForExit(10000));
    EXPECT_EQ(hub.exitCode(), 0) << hub.err();
    EXPECT_NE(root.read(kHubTrace).find("kiovahub terminating..."), std::string::npos);
    EXPECT_EQ(siteDb(root.path(), online, true), c.onlineAfterStop) << root.read(kHubTrace);
}

// A dispenser with a database id goes offline; one without an id, or no dispenser at all, is left as
// it was.
INSTANTIATE_TEST_SUITE_P(Dispensers, CoinOfflineTest,
                         ::testing::Values(Case{"WithAnId", 2, 7, 1, 0}, Case{"WithoutAnId", 2, 0, 1, 1},
                                           Case{"NoDispenser", 0, 7, 5, 5},
                                           Case{"WithAnIdStoppedByInterrupt", 2, 7, 1, 0, SIGINT}),
                         CaseName{});
