// A ticket's card inside and outside the look-back, with and without the unique-receipt rule, on the
// embedded database and on a PostgreSQL cluster that this program starts: an encode and a void find
// the same card, and a card number already stored is never a database error.
#include "EngineFixture.h"
#include "PgCluster.h"
#include "RecordingConnection.h"
#include "SerialPeer.h"
#include "TestRoutes.h"
#include "devices/Encoders.h"
#include "engine/Startup.h"
#include "engine/sitedb/DBFuncs.h"
#include "engine/tickets/TicketRoad.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace {

const QDate kToday = QDate::currentDate();

std::string backendName(const ::testing::TestParamInfo<TSqlBackend>& info) {
    return info.param == TSqlBackend::SQLite ? "SQLite" : "PostgreSQL";
}

} // namespace

class TicketLookBackTest : public EngineFixture, public ::testing::WithParamInterface<TSqlBackend> {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        std::string host;
        if (pg()) {
            std::string error;
            cluster = SharedPgCluster(error);
            ASSERT_NE(cluster, nullptr) << "PostgreSQL cluster: " << error;
            cluster->Use();
            cluster->DropSiteTables();
            host = cluster->Host();
        }
        seed("[Settings]\r\nDevices=1\r\nDatabase Type=1\r\nMTHostName=" + host +
             "\r\n[Device1]\r\nModel=10\r\nPrintFlag=1\r\nPrinterName=Front\r\nATMKey=" + kDeviceKey +
             "\r\n[Port1]\r\nType=none\r\n");
        routes().OpenPause = std::chrono::milliseconds(0);
        ASSERT_TRUE(Startup(engine(), false));
        settle();
        ASSERT_TRUE(engine().DBOpen) << trace();
        routes().PrintReceipt = [this](const TReceiptValues&) { ++receipts; };
    }
    void TearDown() override {
        routes().OpenPause.reset();
        {
            QSqlDatabase db = QSqlDatabase::database(peek, false);
            if (db.isValid())
                db.close();
        }
        QSqlDatabase::removeDatabase(peek);
        EngineFixture::TearDown();
        if (cluster)
            cluster->Unuse();
    }

    bool pg() const { return GetParam() == TSqlBackend::PostgreSQL; }

    // A statement on the site database beside the engine's own connection.
    void exec(const std::string& sql) {
        if (pg()) {
            cluster->Sql(sql);
            return;
        }
        QSqlDatabase db = QSqlDatabase::contains(peek) ? QSqlDatabase::database(peek)
                                                       : QSqlDatabase::addDatabase("QSQLITE", peek);
        db.setDatabaseName(QString::fromStdString(root.at("/var/lib/kiovahub/site.db")));
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec(QString::fromStdString(sql))) << sql << ": " << q.lastError().text().toStdString();
    }
    // A money value as the backend stores it: 1/10000 units on the embedded database.
    std::string stored(double dollars) const {
        return pg() ? std::to_string(dollars) : std::to_string(MoneyOf(dollars));
    }
    // The unique-receipt rule with a look-back of LookbackDays, or none (0).
    void useRule(int LookbackDays) {
        exec("delete from auth_params");
        if (LookbackDays > 0)
            exec("insert into auth_params (param_name, val1, active_flag) values ('unique_receipt', '" +
                 std::to_string(LookbackDays) + "', 1)");
        ASSERT_TRUE(
            engine().Database->Run([](TCDDB& db) { db.ReadUniqueReceiptRule(); }, std::chrono::seconds(60)));
    }
    int cardCount() {
        if (pg())
            return std::stoi(cluster->Sql("select count(*) from cards"));
        QSqlQuery q(QSqlDatabase::database(peek));
        return q.exec("select count(*) from cards") && q.next() ? q.value(0).toInt() : -1;
    }

    std::string encode(const std::string& ticket, const QDate& day) {
        auto host = std::make_shared<RecordingConnection>();
        KvEncode(engine(), *engine().Device(0), ticket, host, MoneyOf(6), QDateTime(day, QTime(0, 0)));
        return answerTo(*host);
    }
    std::string voidTicket(const std::string& ticket, const QDate& day) {
        auto host = std::make_shared<RecordingConnection>();
        VoidTicket(engine(), *engine().Device(0), ticket, MoneyOf(6), QDateTime(day, QTime(0, 0)), host);
        return answerTo(*host);
    }
    // The reply, once it has come and the database has nothing left to do; on a server the requests
    // run on lanes whose statements take round trips, for which settle() alone does not wait.
    std::string answerTo(const RecordingConnection& host) {
        EXPECT_TRUE(PumpUntil([&] { return !host.sent.empty() && engine().Database->Pending() == 0; }, 60000))
            << trace();
        settle();
        return host.sent;
    }
    int count(const std::string& text) const {
        const std::string t = trace();
        int n = 0;
        for (std::size_t at = t.find(text); at != std::string::npos; at = t.find(text, at + 1))
            ++n;
        return n;
    }

    PgCluster* cluster = nullptr;
    int receipts = 0;
    const QString peek = "lookback-peek";
};

INSTANTIATE_TEST_SUITE_P(Backends, TicketLookBackTest,
                         ::testing::Values(TSqlBackend::SQLite, TSqlBackend::PostgreSQL), backendName);

// Each ticket is encoded, its card given a status, then encoded, voided and encoded again. A card is
// found the same way by the encode and the void, however old it is: within the look-back the encode
// takes an active card of the same amount and day for the same ticket; outside it, the row that holds
// the number is a repeat only while its whole amount is on it.
TEST_P(TicketLookBackTest, CardInsideAndOutsideTheLookBack) {
    const std::string duplicateReceipt = "FAILED Duplicate receipt detected.\r\n";
    struct Status {
        const char* name;
        std::string change; // applied to the stored card after the first encode
        bool repeatInside, repeatOutside;
        std::string voidReply;
        const char* finalStatus;
    };
    const Status statuses[] = {
        {"active, whole amount", "", true, true, "SUCCESS\r\n", "VD"},
        {"partly paid", "update cards set avail_amt = " + stored(2), true, false,
         "PARTIALPAY 4.00 of 6.00\r\n", "VD"},
        {"voided", "update cards set card_status = 'VD'", false, false, "SUCCESS\r\n", "VD"},
        {"closed", "update cards set card_status = 'CL', avail_amt = 0", false, false, "REJECTED\r\n", "CL"},
    };
    struct Rule {
        const char* name;
        int lookback; // the unique-receipt rule's, 0 without the rule
        int window;   // the days of the look-back that applies
    };
    const Rule rules[] = {{"no unique-receipt rule", 0, 30}, {"unique-receipt rule of 1 day", 1, 1}};
    struct Age {
        const char* name;
        int days; // before today; negative: counted from the window
        bool inside;
    };
    const Age ages[] = {{"inside the look-back", -1, true},
                        {"just outside the look-back", 0, false},
                        {"40 days back", 40, false},
                        {"200 days back", 200, false}};

    int ticket = 700100;
    for (const Rule& rule : rules) {
        useRule(rule.lookback);
        ASSERT_FALSE(HasFatalFailure());
        for (const Age& age : ages) {
            const int days = age.days < 0 ? rule.window + age.days : age.days == 0 ? rule.window : age.days;
            const QDate day = kToday.addDays(-days);
            for (const Status& status : statuses) {
                SCOPED_TRACE(std::string(rule.name) + ", " + age.name + " (" + std::to_string(days) +
                             " days), " + status.name);
                const std::string number = std::to_string(++ticket);
                exec("delete from cards");
                const std::string first = encode(number, day);
                ASSERT_EQ(first.rfind("SUCCESS ", 0), 0u) << first << trace();
                const std::string barcode = first.substr(8);
                if (!status.change.empty())
                    exec(status.change);
                const int printedBefore = receipts;

                const bool repeat = age.inside ? status.repeatInside : status.repeatOutside;
                EXPECT_EQ(encode(number, day), repeat ? "DUPLICATE " + barcode : duplicateReceipt);
                EXPECT_EQ(receipts - printedBefore, repeat ? 1 : 0) << "a receipt only for a repeat";
                EXPECT_EQ(voidTicket(number, day), status.voidReply);
                EXPECT_EQ(encode(number, day), duplicateReceipt);
                EXPECT_EQ(cardCount(), 1);
                const std::string stat = pg() ? cluster->Sql("select card_status from cards") : [&] {
                    QSqlQuery q(QSqlDatabase::database(peek));
                    return q.exec("select card_status from cards") && q.next()
                               ? q.value(0).toString().toStdString()
                               : std::string();
                }();
                EXPECT_EQ(stat.substr(0, 2), status.finalStatus);
            }
        }
    }
    // A number already stored is met by the lookup, or given way to by the insert: never an error, so
    // the connection is never rebuilt.
    EXPECT_EQ(count("Exception in"), 0) << trace();
    EXPECT_GT(count("No card within the look-back; card "), 0);
}
