// The site-database layer against both backends: the embedded SQLite file and a PostgreSQL cluster
// that this program starts on loopback. Every case runs on both.
#include "engine/sitedb/DBFuncs.h"

#include <QDir>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "DatabaseThreadStandIn.h"
#include "EnvGuard.h"
#include "Occurrences.h"
#include "PgCluster.h"
#include "SilentServers.h"
#include "TestRoot.h"
#include "devices/CoinDispenser.h"
#include "devices/Dispenser.h"
#include "engine/sitedb/DatabaseJob.h"
#include "engine/sitedb/EngineClock.h"
#include "engine/sitedb/PgInterrupt.h"
#include "engine/sitedb/PgService.h"
#include "support/Locations.h"
#include "support/SettingsStore.h"
#include "support/TraceStuff.h"

namespace {

using Row = std::vector<QVariant>;
using Rows = std::vector<Row>;

const QDateTime Now(QDate(2026, 3, 15), QTime(12, 0, 0));
// The clock the tests' connections date by: it stands at Now.
TEngineClock FixedClock() {
    return TEngineClock([] { return Now; });
}
QDateTime DaysAgo(int days, QTime at = QTime(12, 0, 0)) {
    return QDateTime(Now.date().addDays(-days), at);
}

constexpr TMoney Dollars(double d) {
    return static_cast<TMoney>(d * 10000.0 + (d >= 0 ? 0.5 : -0.5));
}

} // namespace

void PrintTo(TSqlBackend b, std::ostream* os) {
    *os << (b == TSqlBackend::SQLite ? "SQLite" : "PostgreSQL");
}
void PrintTo(TCardWrite w, std::ostream* os) {
    *os << (w == TCardWrite::Written ? "Written" : w == TCardWrite::Taken ? "Taken" : "Failed");
}
void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
void PrintTo(const QVariant& v, std::ostream* os) {
    *os << v.typeName() << ' ' << v.toString().toStdString();
}

namespace {

std::string BackendName(const ::testing::TestParamInfo<TSqlBackend>& info) {
    return info.param == TSqlBackend::SQLite ? "SQLite" : "PostgreSQL";
}

} // namespace

class DBFuncsTest : public ::testing::TestWithParam<TSqlBackend> {
protected:
    void SetUp() override {
        root = std::make_unique<TestRoot>();
        StartTrace(root->at("/trace.txt"), "");
        if (Pg()) {
            std::string error;
            cluster = SharedPgCluster(error);
            ASSERT_NE(cluster, nullptr) << "PostgreSQL cluster: " << error;
            cluster->Use();
            cluster->DropSiteTables();
        }
        db = std::make_unique<TCDDB>(Pg() ? cluster->Host() : std::string(), nullptr, FixedClock());
        ASSERT_TRUE(db->OpenDatabase(store)) << Trace();
        db->CheckCardsTable();
        db->EnsureCardSeq();
        OpenPeek();
    }

    void TearDown() override {
        ClosePeek();
        db.reset();
        if (cluster && !cluster->Running())
            cluster->Resume();
        if (cluster)
            cluster->Unuse();
    }

    bool Pg() const { return GetParam() == TSqlBackend::PostgreSQL; }
    const TSqlDialect& Dialect() const { return db->Dialect(); }

    // A second connection of the test's own, to arrange rows and read them back.
    void OpenPeek() {
        QSqlDatabase p = QSqlDatabase::addDatabase(Pg() ? "QPSQL" : "QSQLITE", peekName);
        if (Pg()) {
            p.setHostName(QString::fromStdString(cluster->Host()));
            p.setConnectOptions("service=paylonix");
        } else {
            p.setDatabaseName(QString::fromStdString(Locations::SiteDb()));
        }
        p.setNumericalPrecisionPolicy(QSql::HighPrecision);
        ASSERT_TRUE(p.open()) << p.lastError().text().toStdString();
    }
    void ClosePeek() {
        {
            QSqlDatabase p = QSqlDatabase::database(peekName, false);
            if (p.isValid())
                p.close();
        }
        QSqlDatabase::removeDatabase(peekName);
    }

    QSqlQuery Run(const QString& sql, const Row& params = {}) {
        QSqlQuery q(QSqlDatabase::database(peekName));
        q.setNumericalPrecisionPolicy(QSql::HighPrecision);
        if (params.empty()) {
            if (!q.exec(sql))
                throw std::runtime_error("exec: " + q.lastError().text().toStdString() + " in " +
                                         sql.toStdString());
            return q;
        }
        if (!q.prepare(sql))
            throw std::runtime_error("prepare: " + q.lastError().text().toStdString() + " in " +
                                     sql.toStdString());
        for (const QVariant& v : params)
            q.addBindValue(v);
        if (!q.exec())
            throw std::runtime_error("exec: " + q.lastError().text().toStdString() + " in " +
                                     sql.toStdString());
        return q;
    }
    void Exec(const QString& sql, const Row& params = {}) { Run(sql, params); }
    Rows Query(const QString& sql, const Row& params = {}) {
        QSqlQuery q = Run(sql, params);
        Rows rows;
        while (q.next()) {
            Row r;
            for (int i = 0; i < q.record().count(); ++i)
                r.push_back(q.value(i));
            rows.push_back(r);
        }
        return rows;
    }
    TMoney Money(const QVariant& v) const { return Dialect().MoneyValue(v); }
    int CardCount() { return Query("select count(*) from cards")[0][0].toInt(); }

    // A card row put straight into the table.
    void PutCard(const std::string& number, TMoney amount, const QDateTime& issued, TMoney avail = -1,
                 const std::string& status = "AC", const std::string& hash = "") {
        Exec("insert into cards (bank_id_nbr, card_nbr, card_amt, avail_amt, card_status, issued_date, "
             "barcodeHash, "
             "bank_code, dev_id) values (?, ?, ?, ?, ?, ?, ?, ?, ?)",
             {Dialect().MoneyParam(111101 * MoneyScale), QString::fromStdString(number),
              Dialect().MoneyParam(amount), Dialect().MoneyParam(avail < 0 ? amount : avail),
              QString::fromStdString(status), Dialect().DateTimeParam(issued), QString::fromStdString(hash),
              "BK", 5});
    }
    void PutCardWithoutNewColumns(const std::string& number) {
        Exec("insert into cards (bank_id_nbr, card_nbr, card_amt, avail_amt, card_status, issued_date) "
             "values (?, ?, ?, ?, 'AC', ?)",
             {Dialect().MoneyParam(111101 * MoneyScale), QString::fromStdString(number),
              Dialect().MoneyParam(MoneyScale), Dialect().MoneyParam(MoneyScale),
              Dialect().DateTimeParam(Now)});
    }
    void SetUniqueReceiptRule(int days) {
        Exec("insert into auth_params (param_name, val1, active_flag) values ('unique_receipt', ?, 1)",
             {QString::number(days)});
        db->ReadUniqueReceiptRule();
    }

    static tTran NewCard(const std::string& number, TMoney amount, const QDateTime& issued = Now) {
        tTran t(Now);
        t.Bin = "111101";
        t.Cardholder = number;
        t.AmountReq = amount;
        t.AmountAuth = 0;
        t.TypeCode = TranEncodeRequest;
        t.IssuedDate = issued;
        t.DeviceID = 5;
        t.SAIBankCode = "BANK1";
        return t;
    }
    static tTran Lookup(const std::string& number, TMoney amount = 0) {
        tTran t(Now);
        t.Bin = "111101";
        t.Cardholder = number;
        t.AmountReq = amount;
        return t;
    }

    std::string Trace() const { return ReadWholeFile(root->at("/trace.txt")); }
    int Count(const std::string& s) const {
        const std::string t = Trace();
        int n = 0;
        for (std::size_t at = t.find(s); at != std::string::npos; at = t.find(s, at + s.size()))
            ++n;
        return n;
    }

    // The test's thread drives the connections as the engine's database threads do theirs.
    const DatabaseThreadStandIn onDatabaseThread;
    std::unique_ptr<TestRoot> root;
    PgCluster* cluster = nullptr;
    TSettingsStore store;
    std::unique_ptr<TCDDB> db;
    const QString peekName = "dbfuncs_test_peek";
};

INSTANTIATE_TEST_SUITE_P(Backends, DBFuncsTest,
                         ::testing::Values(TSqlBackend::SQLite, TSqlBackend::PostgreSQL), BackendName);

TEST_P(DBFuncsTest, NewDatabaseGetsEveryTable) {
    QStringList tables = QSqlDatabase::database(peekName).tables();
    for (QString& t : tables)
        t = t.toLower();
    for (const char* t : {"cards", "transactions", "devices", "denoms", "bill_counts", "auth_params"})
        EXPECT_TRUE(tables.contains(t)) << t;
    const QSqlRecord cards = Run("select * from cards where 0=1").record();
    for (const char* c : {"receipt_nbr", "bank_code", "barcodeHash", "card_seq"})
        EXPECT_GE(cards.indexOf(c), 0) << c;
    EXPECT_EQ(Count("Exception"), 0) << Trace();
    EXPECT_FALSE(db->ReceiptRule().Unique);
    EXPECT_EQ(Count("Did not find Unique Receipt Rule"), 1);
    if (!Pg()) {
        EXPECT_TRUE(std::filesystem::is_regular_file(Locations::SiteDb()));
    }
}

TEST_P(DBFuncsTest, CardLifecycle) {
    // Insert.
    tTran t = NewCard("1234561234", Dollars(12.34));
    ASSERT_EQ(db->InsertUpdateCard(t), TCardWrite::Written) << Trace();
    EXPECT_GT(t.CardSeq, 0);
    EXPECT_EQ(Count("  Inserting..."), 1);
    EXPECT_EQ(Count("Posted."), 1);
    EXPECT_EQ(Count("InsertUpdateCard: Amount req=12.34, auth=0.00"), 1);
    Rows rows = Query(
        "select card_nbr, card_amt, avail_amt, card_status, receipt_nbr, bank_code, dev_id, card_seq, " +
        Dialect().DateTimeColumn("issued_date") + " from cards");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].toString(), "1234561234");
    EXPECT_EQ(Money(rows[0][1]), Dollars(12.34));
    EXPECT_EQ(Money(rows[0][2]), Dollars(12.34));
    EXPECT_EQ(rows[0][3].toString(), "AC");
    EXPECT_EQ(rows[0][4].toString(), "123456");
    EXPECT_EQ(rows[0][5].toString(), "BANK1");
    EXPECT_EQ(rows[0][6].toInt(), 5);
    EXPECT_EQ(rows[0][7].toInt(), t.CardSeq);
    EXPECT_EQ(rows[0][8].toString(), "2026-03-15 12:00:00");

    // Found within the window, with the row's values.
    tTran l = Lookup("1234561234", Dollars(99));
    ASSERT_EQ(db->LoadCard(l, false), TLookup::Found) << Trace();
    EXPECT_EQ(l.AmountReq, Dollars(12.34));
    EXPECT_EQ(l.AmountAuth, Dollars(12.34));
    EXPECT_EQ(l.CardAmt, Dollars(12.34));
    EXPECT_EQ(l.CardStatus, "AC");
    EXPECT_EQ(l.SAIBankCode, "BANK1");
    EXPECT_EQ(l.IssuedDate, Now);
    EXPECT_EQ(l.CardSeq, t.CardSeq);
    EXPECT_EQ(Count("Avail amt=12.34"), 1);

    // Update (a void): status changes, the available amount stays, no second row.
    l.CardStatus = "VD";
    l.AmountAuth = 0;
    l.TypeCode = TranCompleted;
    ASSERT_EQ(db->InsertUpdateCard(l), TCardWrite::Written) << Trace();
    rows = Query("select card_status, avail_amt, card_amt from cards");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].toString(), "VD");
    EXPECT_EQ(Money(rows[0][1]), Dollars(12.34));
    EXPECT_EQ(Money(rows[0][2]), Dollars(12.34));

    // A completed transaction that uses the whole card closes it.
    tTran c = NewCard("3333332222", Dollars(20));
    ASSERT_EQ(db->InsertUpdateCard(c), TCardWrite::Written);
    tTran paid = Lookup("3333332222");
    ASSERT_EQ(db->LoadCard(paid, false), TLookup::Found);
    paid.TypeCode = TranCompleted;
    ASSERT_EQ(paid.AmountReq, paid.AmountAuth);
    ASSERT_EQ(db->InsertUpdateCard(paid), TCardWrite::Written) << Trace();
    EXPECT_EQ(paid.CardStatus, "CL");
    rows = Query("select card_status, avail_amt from cards where card_nbr = ?", {"3333332222"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].toString(), "CL");
    EXPECT_EQ(Money(rows[0][1]), 0);
    EXPECT_EQ(Count("Exception"), 0) << Trace();
}

TEST_P(DBFuncsTest, LookBackWindowIsTheStartOfTheDayThirtyDaysAgo) {
    PutCard("2222220000", Dollars(5), DaysAgo(30, QTime(0, 0, 0))); // on the boundary: not later than it
    PutCard("2222220001", Dollars(5), DaysAgo(30, QTime(0, 0, 1)));
    PutCard("2222220002", Dollars(5), DaysAgo(31));
    tTran a = Lookup("2222220000"), b = Lookup("2222220001"), c = Lookup("2222220002"),
          d = Lookup("2222220003");
    EXPECT_EQ(db->LoadCard(b, false), TLookup::Found);
    // Outside the window the row that holds the number is still the ticket's card, and said to be
    // older.
    EXPECT_EQ(db->LoadCard(a, false), TLookup::FoundOutsideLookBack);
    EXPECT_EQ(db->LoadCard(c, false), TLookup::FoundOutsideLookBack);
    EXPECT_EQ(c.AmountReq, Dollars(5));
    EXPECT_EQ(c.IssuedDate, DaysAgo(31));
    EXPECT_GT(c.CardSeq, 0);
    EXPECT_EQ(Count("No card within the look-back; card 2222220002, issued " +
                    DaysAgo(31).toString("yyyy-MM-dd").toStdString() + ", status AC, holds the number."),
              1);
    EXPECT_EQ(db->LoadCard(d, false), TLookup::NotFound);
    EXPECT_EQ(d.Cardholder, "2222220003");
    EXPECT_EQ(d.AmountReq, 0); // unchanged when nothing was found
}

TEST_P(DBFuncsTest, UpdateFindsTheCardTheLookupFound) {
    // Issued 30 days ago at 06:00: inside the lookup's window, more than 30 x 24 hours ago.
    PutCard("4444441111", Dollars(8), DaysAgo(30, QTime(6, 0)));
    tTran l = Lookup("4444441111");
    ASSERT_EQ(db->LoadCard(l, false), TLookup::Found);
    l.AmountAuth = Dollars(3);
    ASSERT_EQ(db->InsertUpdateCard(l), TCardWrite::Written) << Trace();
    EXPECT_EQ(Count("Using card seq " + std::to_string(l.CardSeq)), 1);

    // The same ticket again as a new card: the stored row is another writer's, so the insert is taken
    // by it and nothing of it changes; the row is handed back for the caller to judge.
    tTran again = NewCard("4444441111", Dollars(8));
    again.AmountAuth = Dollars(8);
    EXPECT_EQ(db->InsertUpdateCard(again), TCardWrite::Taken) << Trace();
    EXPECT_EQ(again.CardSeq, l.CardSeq);
    EXPECT_EQ(again.CardStatus, "AC");
    EXPECT_EQ(again.CardAmt, Dollars(8));
    EXPECT_EQ(again.AmountReq, Dollars(5)); // what is still available
    Rows rows = Query("select avail_amt from cards where card_nbr = ?", {"4444441111"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(Money(rows[0][0]), Dollars(5));
    EXPECT_EQ(Count("Exception"), 0) << Trace();

    // Known by its hash when the ticket has one.
    PutCard("5555550000", Dollars(4), Now, -1, "AC", "ABCDEF0123456789");
    tTran h = NewCard("5555550000", Dollars(4));
    h.BarcodeHash = "ABCDEF0123456789";
    h.AmountAuth = Dollars(1);
    EXPECT_EQ(db->InsertUpdateCard(h), TCardWrite::Taken);
    EXPECT_EQ(Count("Using hash..."), 1);
    EXPECT_EQ(Money(Query("select avail_amt from cards where card_nbr = ?", {"5555550000"})[0][0]),
              Dollars(4));
}

// Two kiosks on one database, the same ticket at the same moment: both look the card up and find
// none, both insert. The second insert loses and is never turned into an update of the first's row.
TEST_P(DBFuncsTest, InsertThatLosesToAnotherWriterIsTaken) {
    struct Case {
        const char* name;
        std::string hash;
    } const cases[] = {{"by card number", ""}, {"by barcode hash", "0123456789ABCDEF"}};
    TCDDB other(db->Address(), nullptr, FixedClock());
    ASSERT_TRUE(other.OpenDatabase(store));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Exec("delete from cards");
        tTran mine = NewCard("7777771234", Dollars(6)), theirs = NewCard("7777771234", Dollars(6));
        mine.BarcodeHash = theirs.BarcodeHash = c.hash;
        tTran lookMine = Lookup("7777771234"), lookTheirs = Lookup("7777771234");
        lookMine.BarcodeHash = lookTheirs.BarcodeHash = c.hash;
        auto lookup = [&](TCDDB& d, tTran& t) {
            return c.hash.empty() ? d.LoadCard(t, false) : d.LoadCardbyBarcode(t);
        };
        ASSERT_EQ(lookup(*db, lookMine), TLookup::NotFound);
        ASSERT_EQ(lookup(other, lookTheirs), TLookup::NotFound);
        ASSERT_EQ(other.InsertUpdateCard(theirs), TCardWrite::Written) << Trace();
        EXPECT_EQ(db->InsertUpdateCard(mine), TCardWrite::Taken) << Trace();
        EXPECT_EQ(CardCount(), 1);
        Rows rows = Query("select card_seq, avail_amt, card_status from cards");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0].toInt(), theirs.CardSeq);
        EXPECT_EQ(Money(rows[0][1]), Dollars(6));
        EXPECT_EQ(rows[0][2].toString(), "AC");
    }
}

// The same card number as a new card, its row older than every look-back: the insert gives way to
// it without an error (no exception, no new connection) and hands it back.
TEST_P(DBFuncsTest, InsertThatMeetsAnOlderCardIsTakenWithoutAnError) {
    PutCard("6666661111", Dollars(5), DaysAgo(200), Dollars(2), "CL");
    tTran t = NewCard("6666661111", Dollars(5));
    EXPECT_EQ(db->InsertUpdateCard(t), TCardWrite::Taken) << Trace();
    EXPECT_EQ(t.CardStatus, "CL");
    EXPECT_EQ(t.AmountReq, Dollars(2));
    EXPECT_EQ(t.CardAmt, Dollars(5));
    EXPECT_EQ(t.IssuedDate, DaysAgo(200));
    EXPECT_EQ(CardCount(), 1);
    EXPECT_EQ(Count("Exception"), 0) << Trace();
    EXPECT_EQ(Count("The card was stored first by another writer: status CL, 2.00 available of 5.00."), 1);
}

TEST_P(DBFuncsTest, WritesThatFailAreFailures) {
    // A row the lookup found that has gone since: no row updated is a failure.
    PutCard("6666661111", Dollars(5), DaysAgo(1));
    tTran gone = Lookup("6666661111");
    gone.CardSeq = 987654;
    EXPECT_EQ(db->InsertUpdateCard(gone), TCardWrite::Failed);
    EXPECT_EQ(Count("Exception in InsertUpdateCard: "), 3);
    EXPECT_EQ(Count("no row was written: card update"), 3);
}

TEST_P(DBFuncsTest, InvalidCardWritesNothing) {
    struct Case {
        std::string bin, number;
    } const cases[] = {{"", "1234561234"}, {"111101", ""}, {"11x101", "1234561234"}};
    for (const Case& c : cases) {
        tTran t = NewCard(c.number, Dollars(5));
        t.Bin = c.bin;
        EXPECT_EQ(db->InsertUpdateCard(t), TCardWrite::Failed) << c.bin << "/" << c.number;
    }
    EXPECT_EQ(Count("Invalid card; exiting InsertUpdateCard."), 3);
    EXPECT_EQ(CardCount(), 0);
}

struct RuleCase {
    const char* name;
    std::vector<std::tuple<const char*, double, int>> cards; // number, amount, days ago
    const char* request;
    double amount;
    bool voiding;
    TLookup found;
    const char* status;     // expected CardStatus after the lookup
    const char* cardholder; // expected Cardholder after the lookup
};

TEST_P(DBFuncsTest, UniqueReceiptRule) {
    constexpr TLookup found = TLookup::Found, none = TLookup::NotFound, older = TLookup::FoundOutsideLookBack;
    const RuleCase cases[] = {
        {"two cards in the block, encode",
         {{"1234560001", 10, 1}, {"1234569999", 5, 2}},
         "1234560001",
         10,
         false,
         found,
         "DP",
         "1234560001"},
        {"two cards in the block, void",
         {{"1234560001", 10, 1}, {"1234569999", 5, 2}},
         "1234560001",
         10,
         true,
         found,
         "DP",
         "1234560001"},
        {"other check digits, encode",
         {{"1234565555", 10, 1}},
         "1234560001",
         10,
         false,
         found,
         "DP",
         "1234560001"},
        {"other check digits, void",
         {{"1234565555", 10, 1}},
         "1234560001",
         10,
         true,
         found,
         "AC",
         "1234565555"},
        {"other amount, encode", {{"1234560001", 10, 1}}, "1234560001", 12, false, found, "DP", "1234560001"},
        {"stored amount 0 matches",
         {{"1234565555", 0, 1}},
         "1234560001",
         7,
         false,
         found,
         "AC",
         "1234560001"},
        {"exact match", {{"1234560001", 10, 1}}, "1234560001", 10, false, found, "AC", "1234560001"},
        // Outside the look-back only the row of the very number is the ticket's card.
        {"outside the look-back",
         {{"1234560001", 10, 11}},
         "1234560001",
         10,
         false,
         older,
         "AC",
         "1234560001"},
        {"outside the look-back, void",
         {{"1234560001", 10, 40}},
         "1234560001",
         3,
         true,
         older,
         "AC",
         "1234560001"},
        {"other check digits outside the look-back",
         {{"1234565555", 10, 11}},
         "1234560001",
         10,
         false,
         none,
         "AC",
         "1234560001"},
        {"inside the look-back", {{"1234560001", 10, 9}}, "1234560001", 10, false, found, "AC", "1234560001"},
        {"another block", {{"1234570001", 10, 1}}, "1234560001", 10, false, none, "AC", "1234560001"},
    };
    SetUniqueReceiptRule(10);
    ASSERT_TRUE(db->ReceiptRule().Unique);
    EXPECT_EQ(db->ReceiptRule().LookbackDays, 10);
    EXPECT_EQ(Count("Found Unique Receipt Rule"), 1);
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.name);
        Exec("delete from cards");
        for (const auto& [number, amount, days] : c.cards)
            PutCard(number, Dollars(amount), DaysAgo(days));
        tTran t = Lookup(c.request, Dollars(c.amount));
        EXPECT_EQ(db->LoadCard(t, c.voiding), c.found);
        EXPECT_EQ(t.CardStatus, c.status);
        EXPECT_EQ(t.Cardholder, c.cardholder);
    }
    EXPECT_EQ(Count("CardCount=2"), 2);
    EXPECT_EQ(Count("Encode #=1234560001; DB#=1234565555; Card # Match=False"), 3);
    EXPECT_EQ(Count("Req$=$7.00; DB$=$0.00; Amount Match=True"), 1);
    EXPECT_EQ(Count("Req$=$12.00; DB$=$10.00; Amount Match=False"), 1);
    EXPECT_EQ(Count("Duplicate cards; setting card status to DP"), 3);
    EXPECT_EQ(Count("Exception"), 0) << Trace();

    // A card number that is not a number is refused before any statement.
    tTran bad = Lookup("12AB560001", Dollars(10));
    EXPECT_EQ(db->LoadCard(bad, false), TLookup::Failed);
    EXPECT_EQ(Count("Exception"), 0);
    EXPECT_EQ(Count("is not a number"), 1);
}

TEST_P(DBFuncsTest, LoadCardbyBarcode) {
    PutCard("7777770000", Dollars(9.5), DaysAgo(2), Dollars(4.5), "AC", "00FF00FF00FF00FF");
    PutCard("7777771111", Dollars(3), DaysAgo(2), -1, "AC", "");
    tTran t = Lookup("7777770000");
    t.BarcodeHash = "00FF00FF00FF00FF";
    t.Bin = "0";
    t.Cardholder = "0";
    ASSERT_EQ(db->LoadCardbyBarcode(t), TLookup::Found) << Trace();
    EXPECT_EQ(t.Cardholder, "7777770000");
    EXPECT_EQ(t.Bin, "111101");
    EXPECT_EQ(t.AmountReq, Dollars(4.5));
    EXPECT_EQ(t.AmountAuth, Dollars(4.5));
    EXPECT_EQ(t.CardAmt, Dollars(9.5));
    EXPECT_GT(t.CardSeq, 0);
    EXPECT_EQ(Count("Entering LoadCardbyBarcode"), 1);
    EXPECT_EQ(Count("Using BarcodeHash: 00FF00FF00FF00FF"), 1);
    EXPECT_EQ(Count("Avail amt=$4.50; status=AC"), 1);

    // An empty hash matches no card, not the cards stored without one.
    tTran none = Lookup("7777771111");
    EXPECT_EQ(db->LoadCardbyBarcode(none), TLookup::NotFound);

    // With the unique-receipt rule the card number is tried first.
    SetUniqueReceiptRule(5);
    tTran byNumber = Lookup("7777771111");
    ASSERT_EQ(db->LoadCardbyBarcode(byNumber), TLookup::Found);
    EXPECT_EQ(byNumber.CardAmt, Dollars(3));
    EXPECT_EQ(Count("Checking for cards matching 7777771111..."), 1);
}

// Outside the look-back a card is known by its number and its hash together: the number alone is the
// ticket's number, which another amount or day shares.
TEST_P(DBFuncsTest, LoadCardbyBarcodeOutsideTheLookBack) {
    PutCard("0012340000", Dollars(7), DaysAgo(40), -1, "AC", "1111222233334444");
    tTran same = Lookup("0012340000");
    same.BarcodeHash = "1111222233334444";
    ASSERT_EQ(db->LoadCardbyBarcode(same), TLookup::FoundOutsideLookBack) << Trace();
    EXPECT_EQ(same.CardAmt, Dollars(7));
    EXPECT_EQ(same.IssuedDate, DaysAgo(40));
    tTran otherAmount = Lookup("0012340000");
    otherAmount.BarcodeHash = "9999222233334444";
    EXPECT_EQ(db->LoadCardbyBarcode(otherAmount), TLookup::NotFound);
    EXPECT_EQ(otherAmount.CardAmt, 0);
}

TEST_P(DBFuncsTest, TransactionInsertedAndEdited) {
    tTran t(Now);
    t.TranDT = Now.addMSecs(700); // stored to the whole second
    t.DeviceID = 7;
    t.Cardholder = "1234561234";
    t.Bin = "111101";
    t.TypeCode = TranEncodeRequest;
    t.AmountReq = Dollars(12.34);
    t.CoinDisp = Dollars(0.34);
    t.Track2Data = ";1234=5678?";
    for (int i = 1; i <= 8; ++i) {
        t.CannDisp[i] = i;
        t.CoinBin[i] = 10 + i;
    }
    ASSERT_TRUE(db->InsertUpdateTran(t)) << Trace();
    EXPECT_EQ(Count("Inserting record"), 1);
    EXPECT_EQ(Count("  Cassette disp=1 2 3 4 5 6"), 1);
    EXPECT_EQ(Count("Date/Time=2026-03-15 12:00:00, dev=7"), 1);

    t.TypeCode = TranCompleted;
    t.AmountAuth = Dollars(0.34);
    ASSERT_TRUE(db->InsertUpdateTran(t)) << Trace();
    EXPECT_EQ(Count("Editing record"), 1);

    const QString columns =
        Dialect().DateTimeColumn("date_time") +
        ", dev_id, tran_code, tran_status, error_code, amt_req, amt_auth, cassette_3_disp, "
        "coin_6_disp, track2, bank_id_nbr, card_nbr, coin_disp, receipt_nbr";
    Rows rows = Query("select " + columns + " from transactions");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].toString(), "2026-03-15 12:00:00");
    EXPECT_EQ(rows[0][1].toInt(), 7);
    EXPECT_EQ(rows[0][2].toString(), "WDL");
    EXPECT_EQ(rows[0][3].toInt(), 12);
    EXPECT_EQ(rows[0][4].toInt(), 0);
    EXPECT_EQ(Money(rows[0][5]), Dollars(12.34));
    EXPECT_EQ(Money(rows[0][6]), Dollars(0.34));
    EXPECT_EQ(rows[0][7].toInt(), 3);
    EXPECT_EQ(rows[0][8].toInt(), 16);
    EXPECT_EQ(rows[0][9].toString(), ";1234=5678?");
    EXPECT_EQ(rows[0][10].toString(), "111101");
    EXPECT_EQ(rows[0][11].toString(), "1234561234");
    EXPECT_EQ(Money(rows[0][12]), Dollars(0.34));
    EXPECT_EQ(rows[0][13].toString(), "123456");

    // Same second and device, but another card, or another transaction code: separate rows.
    tTran other = t;
    other.Cardholder = "9999991234";
    ASSERT_TRUE(db->InsertUpdateTran(other));
    tTran code = t;
    code.PriTranCode = "DEP";
    ASSERT_TRUE(db->InsertUpdateTran(code));
    EXPECT_EQ(Query("select count(*) from transactions")[0][0].toInt(), 3);
    EXPECT_EQ(Count("Inserting record"), 3);
    EXPECT_EQ(Count("Exception"), 0) << Trace();
    EXPECT_EQ(Trace().find("1234=5678"), std::string::npos); // track data never traced
}

TEST_P(DBFuncsTest, MoneyIsReadBackExactly) {
    const TMoney amounts[] = {Dollars(0.01), Dollars(12.34), Dollars(99999.99)};
    int n = 0;
    for (TMoney a : amounts) {
        const std::string number = "88888800" + std::to_string(10 + n++);
        tTran t = NewCard(number, a);
        ASSERT_EQ(db->InsertUpdateCard(t), TCardWrite::Written);
        tTran l = Lookup(number);
        ASSERT_EQ(db->LoadCard(l, false), TLookup::Found);
        EXPECT_EQ(l.CardAmt, a);
        EXPECT_EQ(l.AmountReq, a);
        tTran tr = t;
        tr.AmountReq = a;
        tr.AmountAuth = a;
        tr.CoinDisp = a;
        ASSERT_TRUE(db->InsertUpdateTran(tr));
        Rows rows = Query("select amt_req, amt_auth, coin_disp from transactions where card_nbr = ?",
                          {QString::fromStdString(number)});
        ASSERT_EQ(rows.size(), 1u);
        for (const QVariant& v : rows[0])
            EXPECT_EQ(Money(v), a);
    }
    if (Pg()) {
        EXPECT_EQ(cluster->Sql("select card_amt from cards where card_nbr = '8888880011'"), "12.3400\n");
    } else {
        EXPECT_EQ(Query("select card_amt from cards where card_nbr = '8888880011'")[0][0].toLongLong(),
                  123400);
    }
}

TEST_P(DBFuncsTest, TextTravelsAsUtf8BothWays) {
    const std::string name = "Caf\xC3\xA9 Zo\xC3\xAB"; // "Café Zoë" in UTF-8
    const QString shown = QString::fromUtf8(name.c_str());

    // Written by the engine: the database holds the characters, as any other reader of it sees them.
    tTran t = NewCard("1234561234", Dollars(1));
    t.SAIBankCode = name;
    ASSERT_EQ(db->InsertUpdateCard(t), TCardWrite::Written) << Trace();
    EXPECT_EQ(Query("select bank_code from cards")[0][0].toString(), shown);
    tTran l = Lookup("1234561234");
    ASSERT_EQ(db->LoadCard(l, false), TLookup::Found) << Trace();
    EXPECT_EQ(l.SAIBankCode, name);

    // Written by someone else: the engine reads the characters back as UTF-8.
    Exec("insert into devices (dev_id, encryption_key, jpg_bank_code, online, dev_group) values (7, '', ?, "
         "0, ?)",
         {shown, shown});
    TCoinBase d;
    d.DeviceID = 7;
    ASSERT_TRUE(db->ReadATMKey(d)) << Trace();
    EXPECT_EQ(d.BankCode, name);
    TATMList groups;
    db->LoadGroups(groups);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].Group, name);
}

// Values are data whatever they hold: quotes, markers, backslashes and a statement's end are stored as
// sent, and a host's barcode that reads as SQL matches nothing.
TEST_P(DBFuncsTest, ValuesThatLookLikeSqlAreData) {
    const std::string code = "O'N?\\\"$1;";
    tTran t = NewCard("2468024680", Dollars(2));
    t.SAIBankCode = code;
    t.BarcodeHash = "AB'CD?";
    ASSERT_EQ(db->InsertUpdateCard(t), TCardWrite::Written) << Trace();
    EXPECT_EQ(Query("select bank_code, barcodeHash from cards"),
              (Rows{{QString::fromStdString(code), QStringLiteral("AB'CD?")}}));

    tTran byHash = Lookup("0");
    byHash.BarcodeHash = "AB'CD?";
    ASSERT_EQ(db->LoadCardbyBarcode(byHash), TLookup::Found) << Trace();
    EXPECT_EQ(byHash.Cardholder, "2468024680");

    tTran injected = Lookup("0");
    injected.BarcodeHash = "x' or '1'='1";
    EXPECT_EQ(db->LoadCardbyBarcode(injected), TLookup::NotFound) << Trace();
    EXPECT_EQ(CardCount(), 1);
}

TEST_P(DBFuncsTest, DispenserStatements) {
    Exec("insert into devices (dev_id, encryption_key, jpg_bank_code, online, dev_group) values (9, ?, "
         "'BK9', 0, 'North')",
         {"1234567890123456"});
    Exec("insert into devices (dev_id, encryption_key, jpg_bank_code, online, dev_group) values (3, '', '', "
         "0, 'South')");
    Exec("insert into denoms (dev_id, cassette_id, denomination) values (9, 1, ?), (9, 2, ?), (9, 12, ?), "
         "(4, 1, ?)",
         {Dialect().MoneyParam(Dollars(0.25)), Dialect().MoneyParam(Dollars(0.10)),
          Dialect().MoneyParam(Dollars(1)), Dialect().MoneyParam(Dollars(5))});
    Exec("insert into bill_counts (dev_id, cassette_id, host_start_count, host_cycle_count, dev_cycle_count, "
         "dev_divert_count, added_count, status) values (9, 1, 100, 20, 30, 2, 5, 4), (9, 3, 1, 1, 1, 1, 1, "
         "0), "
         "(9, 20, 7, 7, 7, 7, 7, 0)");

    TCoinBase d;
    d.DeviceID = 9;
    ASSERT_TRUE(db->ReadATMKey(d));
    EXPECT_EQ(d.Key, "1234567890123456");
    EXPECT_EQ(d.BankCode, "BK9");
    EXPECT_EQ(Trace().find("1234567890123456"), std::string::npos); // the key is never traced

    TDispenser missing;
    missing.DeviceID = 10;
    EXPECT_FALSE(db->ReadATMKey(missing));
    EXPECT_EQ(Count("Exception in ReadATMKey"), 0);

    db->SetOnline(d, true);
    EXPECT_EQ(Query("select online from devices where dev_id = 9")[0][0].toInt(), 1);
    db->SetOnline(d, false);
    EXPECT_EQ(Query("select online from devices where dev_id = 9")[0][0].toInt(), 0);
    db->SetOnline(missing, true);
    EXPECT_EQ(Count("Exception in SetOnline: "), 1);

    ASSERT_TRUE(db->LoadCashSat(d)) << Trace();
    TCannister* c1 = d.CanByID(1);
    TCannister* c2 = d.CanByID(2);
    EXPECT_EQ(c1->HostStartCount, 100);
    EXPECT_EQ(c1->HostCycleCount(), 20);
    EXPECT_EQ(c1->TermDivertCount, 2);
    EXPECT_EQ(c1->AddCount, 5);
    EXPECT_EQ(c1->Denom, Dollars(0.25));
    EXPECT_EQ(c1->State(), canLow);
    EXPECT_EQ(c1->TermCycleCount, 0); // not loaded
    EXPECT_EQ(c2->Denom, Dollars(0.10));
    EXPECT_EQ(c2->HostStartCount, 0);
    EXPECT_EQ(c2->State(), canOK);
    EXPECT_EQ(Count("Entering LoadCashSat for device 9"), 1);
    EXPECT_EQ(Count("  Can in pos 0 (id 1) has denom 0.25 and status \"Low\""), 1);
    EXPECT_EQ(Count("  Can in pos 0 (id 2) has denom 0.10 and status \"OK\""), 1);
    EXPECT_EQ(Count("(id 12)"), 0);

    c1->HostStartCount = 200;
    c1->SetHostCycleCount(21);
    c1->TermCycleCount = 44;
    c1->TermDivertCount = 3;
    c1->AddCount = 6;
    c1->SetState(canEmpty);
    ASSERT_TRUE(db->UpdateHostTotals(d)) << Trace();
    Rows r = Query(
        "select host_start_count, host_cycle_count, dev_cycle_count, dev_divert_count, added_count, status "
        "from bill_counts where dev_id = 9 and cassette_id = 1");
    EXPECT_EQ((std::vector<int>{r[0][0].toInt(), r[0][1].toInt(), r[0][2].toInt(), r[0][3].toInt(),
                                r[0][4].toInt(), r[0][5].toInt()}),
              (std::vector<int>{200, 21, 30, 3, 6, canEmpty}));
    ASSERT_TRUE(db->UpdateAllTotals(d));
    EXPECT_EQ(
        Query("select dev_cycle_count from bill_counts where dev_id = 9 and cassette_id = 1")[0][0].toInt(),
        44);
    EXPECT_EQ(
        Query("select host_start_count from bill_counts where dev_id = 9 and cassette_id = 3")[0][0].toInt(),
        0);
    EXPECT_EQ(
        Query("select host_start_count from bill_counts where dev_id = 9 and cassette_id = 20")[0][0].toInt(),
        7);
    EXPECT_EQ(Count("Entering UpdateHostTotals."), 2);

    c1->Denom = Dollars(0.05);
    c2->Denom = 0;
    ASSERT_TRUE(db->UpdateDenoms(d));
    EXPECT_EQ(Money(Query("select denomination from denoms where dev_id = 9 and cassette_id = 1")[0][0]),
              Dollars(0.05));
    EXPECT_EQ(Money(Query("select denomination from denoms where dev_id = 9 and cassette_id = 2")[0][0]),
              Dollars(0.10));
    EXPECT_EQ(Money(Query("select denomination from denoms where dev_id = 4 and cassette_id = 1")[0][0]),
              Dollars(5));
    EXPECT_EQ(Count("Entering UpdateDenoms."), 1);

    TATMList groups = {{99, "stale"}};
    db->LoadGroups(groups);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].DevID, 3);
    EXPECT_EQ(groups[0].Group, "South");
    EXPECT_EQ(groups[1].DevID, 9);
    EXPECT_EQ(groups[1].Group, "North");
    EXPECT_EQ(Count("Exception"), 1) << Trace(); // only SetOnline's missing row
}

TEST_P(DBFuncsTest, OlderCardsTableGetsTheMissingColumns) {
    Exec("drop table cards");
    const QString money = Pg() ? "numeric(12,2)" : "integer";
    const QString when = Pg() ? "timestamp" : "text";
    Exec(
        QString("create table cards (bank_id_nbr %1 not null, card_nbr varchar(12) not null, dev_id integer, "
                "card_amt %1, avail_amt %1, card_status char(2), issued_date %2, last_activity_date %2, "
                "receipt_nbr varchar(10))")
            .arg(money, when));
    Exec("create unique index cards_pri on cards (card_nbr)");
    PutCardWithoutNewColumns("1111110001");
    PutCardWithoutNewColumns("1111110002");

    db->CheckCardsTable();
    QSqlRecord rec = Run("select * from cards where 0=1").record();
    EXPECT_GE(rec.indexOf("bank_code"), 0);
    EXPECT_GE(rec.indexOf("barcodeHash"), 0);
    EXPECT_LT(rec.indexOf("card_seq"), 0);

    db->EnsureCardSeq();
    Rows seqs = Query("select card_seq from cards order by card_nbr");
    ASSERT_EQ(seqs.size(), 2u);
    EXPECT_FALSE(seqs[0][0].isNull());
    EXPECT_FALSE(seqs[1][0].isNull());
    EXPECT_NE(seqs[0][0].toInt(), seqs[1][0].toInt());

    tTran t = NewCard("1111110003", Dollars(1));
    ASSERT_EQ(db->InsertUpdateCard(t), TCardWrite::Written) << Trace();
    EXPECT_GT(t.CardSeq, 0);
    EXPECT_EQ(Query("select card_nbr from cards where card_seq = ?", {t.CardSeq})[0][0].toString(),
              "1111110003");
    tTran l = Lookup("1111110001");
    ASSERT_EQ(db->LoadCard(l, false), TLookup::Found);
    EXPECT_EQ(l.CardSeq, seqs[0][0].toInt());

    // A complete table is left as it is.
    db->CheckCardsTable();
    db->EnsureCardSeq();
    EXPECT_EQ(Run("select * from cards where 0=1").record().count(), rec.count() + 1);
    EXPECT_EQ(Count("Exception"), 0) << Trace();
}

TEST_P(DBFuncsTest, FailingConnectionFollowsTheRetryConvention) {
    tTran t = NewCard("1212121212", Dollars(2));
    ASSERT_EQ(db->InsertUpdateCard(t), TCardWrite::Written);
    ClosePeek();
    const std::string site = Locations::SiteDb();
    if (Pg()) {
        cluster->Stop();
    } else {
        db->Close();
        std::filesystem::rename(site, site + ".away");
        std::filesystem::create_directory(site); // a folder where the file should be
    }

    tTran l = Lookup("1212121212");
    EXPECT_EQ(db->LoadCard(l, false), TLookup::Failed);
    EXPECT_EQ(Count("Exception in LoadCard: "), 3) << Trace();
    l.BarcodeHash = "ABCDEF0123456789";
    EXPECT_EQ(db->LoadCardbyBarcode(l), TLookup::Failed);
    EXPECT_EQ(Count("Exception in LoadCard: "), 6);
    l.BarcodeHash.clear();
    EXPECT_FALSE(db->InsertUpdateTran(t));
    EXPECT_EQ(Count("Exception in UpdateTran: "), 3);
    TCoinBase d;
    d.DeviceID = 1;
    EXPECT_FALSE(db->UpdateAllTotals(d));
    EXPECT_EQ(Count("Exception in UpdateHostTotals: "), 3);
    EXPECT_EQ(Count("Entering UpdateHostTotals."), 3);
    db->SetOnline(d, true);
    EXPECT_EQ(Count("Exception in SetOnline: "), 1);
    EXPECT_FALSE(db->OpenDatabase(store));
    EXPECT_EQ(Count("Exception opening db: "), 1);
    EXPECT_EQ(l.AmountReq, 0);

    if (Pg()) {
        cluster->Resume();
    } else {
        std::filesystem::remove(site);
        std::filesystem::rename(site + ".away", site);
    }
    db->Reconnect();
    ASSERT_EQ(db->LoadCard(l, false), TLookup::Found) << Trace();
    EXPECT_EQ(l.CardAmt, Dollars(2));
    EXPECT_TRUE(db->OpenDatabase(store));
    EXPECT_EQ(Count("Exception in LoadCard: "), 6);
}

// A connection prepares each statement once and runs it again for every request. One that is opened
// again -- after a reconnect, a close, or (on a server) a connection cut under it -- prepares its own
// anew and answers as before.
TEST_P(DBFuncsTest, StatementsArePreparedOncePerConnection) {
    int next = 0;
    // A ticket encoded, found again and paid in part: every statement of a ticket's requests.
    auto ticket = [&] {
        const std::string number = std::to_string(7700000000LL + next++);
        SCOPED_TRACE(number);
        tTran l = Lookup(number);
        ASSERT_EQ(db->LoadCard(l, false), TLookup::NotFound) << Trace();
        tTran t = NewCard(number, Dollars(7));
        ASSERT_EQ(db->InsertUpdateCard(t), TCardWrite::Written) << Trace();
        tTran found = Lookup(number);
        ASSERT_EQ(db->LoadCard(found, false), TLookup::Found) << Trace();
        EXPECT_EQ(found.CardSeq, t.CardSeq);
        EXPECT_EQ(found.AmountReq, Dollars(7));
        found.AmountAuth = Dollars(2);
        ASSERT_EQ(db->InsertUpdateCard(found), TCardWrite::Written) << Trace();
        EXPECT_EQ(Money(Query("select avail_amt from cards where card_seq = ?", {t.CardSeq})[0][0]),
                  Dollars(5));
    };
    const TSqlConnection& conn = db->Connection();
    ticket();
    const std::uint64_t prepared = conn.Prepares();
    const std::size_t kept = conn.KeptStatements();
    EXPECT_GE(kept, 3u); // the lookup, the insert and the update at least
    for (int i = 0; i < 40; ++i)
        ticket();
    EXPECT_EQ(conn.Prepares(), prepared) << "requests prepared their statements again";
    EXPECT_EQ(conn.KeptStatements(), kept);

    struct Way {
        const char* name;
        std::function<void()> go;
        bool serverOnly;
    } const ways[] = {
        {"reconnect", [&] { db->Reconnect(); }, false},
        {"close", [&] { db->Close(); }, false},
        {"cut", [&] { db->Interrupt()->Cut(); }, true},
    };
    for (const Way& way : ways) {
        if (way.serverOnly && !Pg())
            continue;
        SCOPED_TRACE(way.name);
        way.go();
        const std::uint64_t before = conn.Prepares();
        ticket();
        EXPECT_GE(conn.Prepares(), before + kept) << "the connection did not prepare its statements again";
        const std::uint64_t again = conn.Prepares();
        for (int i = 0; i < 10; ++i)
            ticket();
        EXPECT_EQ(conn.Prepares(), again);
        EXPECT_EQ(conn.KeptStatements(), kept);
    }
    EXPECT_EQ(Count("Exception in LoadCard: "), Pg() ? 1 : 0) << Trace(); // the cut connection, once
}

TEST_P(DBFuncsTest, EachObjectHasItsOwnConnection) {
    TCDDB second(db->Address(), nullptr, FixedClock());
    EXPECT_NE(second.ConnectionName(), db->ConnectionName());
    ASSERT_TRUE(second.OpenDatabase(store));
    tTran t = NewCard("3434343434", Dollars(1));
    ASSERT_EQ(second.InsertUpdateCard(t), TCardWrite::Written);
    second.Close();
    EXPECT_FALSE(second.Connected());
    tTran l = Lookup("3434343434");
    EXPECT_EQ(db->LoadCard(l, false), TLookup::Found);
    EXPECT_EQ(second.LoadCard(l, false), TLookup::Found); // connects again on first use
    EXPECT_TRUE(second.Connected());
}

// The unique key on the card number is what keeps two kiosks from storing one ticket twice: each open
// makes it when it is missing, and says so when it cannot.
TEST_P(DBFuncsTest, CardNumberKeyIsCheckedAtEachOpen) {
    struct Case {
        const char* name;
        std::vector<const char*> arrange; // after the key was dropped
        bool made;                        // the open makes cards_pri
        bool keyed;                       // a second row of a stored card number is refused afterwards
    } const cases[] = {
        {"key dropped", {}, true, true},
        {"unique under another name",
         {"create unique index cards_by_number on cards (card_nbr)"},
         false,
         true},
        {"an index that is not unique", {"create index cards_number on cards (card_nbr)"}, true, true},
        {"unique over two columns",
         {"create unique index cards_two on cards (card_nbr, bank_id_nbr)"},
         true,
         true},
        {"a card number stored twice",
         {"insert into cards (bank_id_nbr, card_nbr) values (1, '5555550000')",
          "insert into cards (bank_id_nbr, card_nbr) values (1, '5555550000')"},
         false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Exec("drop table cards");
        db->CheckCardsTable();
        Exec("drop index cards_pri");
        for (const char* sql : c.arrange)
            Exec(sql);
        const int made = Count("Created the unique index cards_pri on cards (card_nbr).");
        const int refused = Count("***The cards table has no unique index on card_nbr");

        ASSERT_TRUE(db->OpenDatabase(store)) << Trace();
        db->CheckCardsTable();
        EXPECT_EQ(Count("Created the unique index cards_pri on cards (card_nbr).") - made, c.made ? 1 : 0)
            << Trace();
        EXPECT_EQ(Count("***The cards table has no unique index on card_nbr") - refused, c.keyed ? 0 : 1)
            << Trace();
        Exec("insert into cards (bank_id_nbr, card_nbr) values (1, '4444440000')");
        bool second = true;
        try {
            Exec("insert into cards (bank_id_nbr, card_nbr) values (2, '4444440000')");
        } catch (const std::runtime_error&) {
            second = false;
        }
        EXPECT_EQ(second, !c.keyed);

        // The next open finds the key and leaves it.
        db->CheckCardsTable();
        EXPECT_EQ(Count("Created the unique index cards_pri on cards (card_nbr).") - made, c.made ? 1 : 0);
    }
    EXPECT_EQ(Count("Exception"), 0) << Trace();
}

// Two kiosks send the same tickets at once to a site database that had lost the key: after the open
// each ticket is stored once, and the writer that lost learns the card was taken.
TEST_P(DBFuncsTest, RacingWritersStoreEachTicketOnceAfterTheKeyWasDropped) {
    Exec("drop index cards_pri");
    ASSERT_TRUE(db->OpenDatabase(store));
    db->CheckCardsTable();

    constexpr int tickets = 50;
    std::barrier meet(2);
    std::vector<TCardWrite> results[2];
    auto writer = [&](int w) {
        const DatabaseThreadStandIn onItsThread;
        TCDDB mine(db->Address(), nullptr, FixedClock()); // a connection belongs to the thread that made it
        for (int i = 0; i < tickets; ++i) {
            const std::string number = std::to_string(8800000000LL + i);
            tTran look = Lookup(number);
            const TLookup found = mine.LoadCard(look, false);
            meet.arrive_and_wait(); // both have looked the card up before either stores it
            tTran t = NewCard(number, Dollars(3));
            results[w].push_back(found == TLookup::NotFound ? mine.InsertUpdateCard(t) : TCardWrite::Failed);
        }
    };
    std::thread first(writer, 0), second(writer, 1);
    first.join();
    second.join();

    ASSERT_EQ(results[0].size(), static_cast<std::size_t>(tickets));
    ASSERT_EQ(results[1].size(), static_cast<std::size_t>(tickets));
    for (int i = 0; i < tickets; ++i) {
        SCOPED_TRACE(i);
        const std::set<TCardWrite> both = {results[0][i], results[1][i]};
        EXPECT_EQ(both, (std::set<TCardWrite>{TCardWrite::Written, TCardWrite::Taken}));
    }
    EXPECT_EQ(CardCount(), tickets);
    EXPECT_EQ(Query("select count(distinct card_nbr) from cards")[0][0].toInt(), tickets);
}

// The cases that only a database server has.
class DBFuncsServerTest : public DBFuncsTest {};
INSTANTIATE_TEST_SUITE_P(Backends, DBFuncsServerTest, ::testing::Values(TSqlBackend::PostgreSQL),
                         BackendName);

// Once its connection has prepared them, a ticket's lookup and insert reach the server as one
// statement each, the EXECUTE of the prepared statement: a statement prepared, run and dropped for each
// request would cost three round trips.
TEST_P(DBFuncsServerTest, LookupAndInsertAreOneStatementEach) {
    cluster->Sql("alter role " + cluster->User() + " set log_statement = 'all'");
    TCDDB logged(cluster->Host(), nullptr,
                 FixedClock()); // a session takes its role's settings when it starts
    const bool opened = logged.OpenDatabase(store);
    cluster->Sql("alter role " + cluster->User() + " reset log_statement");
    ASSERT_TRUE(opened) << Trace();
    tTran first = Lookup("1357913570");
    ASSERT_EQ(logged.LoadCard(first, false), TLookup::NotFound) << Trace();
    tTran firstCard = NewCard("1357913570", Dollars(5));
    ASSERT_EQ(logged.InsertUpdateCard(firstCard), TCardWrite::Written) << Trace();
    const std::size_t before = ReadWholeFile(cluster->LogFile()).size();

    tTran l = Lookup("1357913579");
    ASSERT_EQ(logged.LoadCard(l, false), TLookup::NotFound) << Trace();
    tTran t = NewCard("1357913579", Dollars(5));
    ASSERT_EQ(logged.InsertUpdateCard(t), TCardWrite::Written) << Trace();

    // Each EXECUTE is logged with the statement it runs ("DETAIL:  prepare: PREPARE ... AS <text>").
    std::vector<std::string> statements, prepared;
    std::istringstream log(ReadWholeFile(cluster->LogFile()).substr(before));
    for (std::string line; std::getline(log, line);) {
        if (const std::size_t at = line.find("statement: "); at != std::string::npos)
            statements.push_back(line.substr(at + 11, 20));
        if (const std::size_t at = line.find("prepare: PREPARE "); at != std::string::npos) {
            const std::size_t as = line.find(" AS ", at);
            prepared.push_back(as == std::string::npos ? line : line.substr(as + 4, 17));
        }
    }
    ASSERT_EQ(statements.size(), 2u) << ReadWholeFile(cluster->LogFile()).substr(before);
    EXPECT_EQ(statements[0].rfind("EXECUTE ", 0), 0u) << statements[0];
    EXPECT_EQ(statements[1].rfind("EXECUTE ", 0), 0u) << statements[1];
    ASSERT_EQ(prepared.size(), 2u);
    EXPECT_EQ(prepared[0].rfind("select ", 0), 0u) << prepared[0];
    EXPECT_EQ(prepared[1], "insert into cards");
}

// What is stored does not follow a server setting. The server is switched to read backslashes in
// quoted text as escapes while connections are open (one of them with options of its own in the
// service file): backslashes, quotes and comment marks are still stored and found exactly as sent.
TEST_P(DBFuncsServerTest, ValuesAreStoredAsSentWhenTheServerChangesHowItReadsBackslashes) {
    struct Restore {
        PgCluster* c;
        ~Restore() {
            c->Sql("alter system reset standard_conforming_strings; select pg_reload_conf();");
            for (int i = 0; i < 500 && c->Sql("show standard_conforming_strings") != "on\n"; ++i)
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(10)); // a bounded poll, not a wait for time
        }
    } restore{cluster};

    TCDDB plain(cluster->Host(), nullptr, FixedClock());
    ASSERT_TRUE(plain.OpenDatabase(store)) << Trace();
    // The site's own options in the service file: kept beside the engine's.
    root->write("/pg_service.conf",
                ReadWholeFile(cluster->ServiceFile()) + "options=-c application_name=kiosk\\ 7\n");
    std::optional<EnvGuard> ownServiceFile(std::in_place, "PGSERVICEFILE", root->at("/pg_service.conf"));
    TCDDB ownOptions(cluster->Host(), nullptr, FixedClock());
    ASSERT_TRUE(ownOptions.OpenDatabase(store)) << Trace();
    ownServiceFile.reset();
    EXPECT_EQ(cluster->Sql("select count(*) from pg_stat_activity where application_name = 'kiosk 7'"),
              "1\n");

    cluster->Sql("alter system set standard_conforming_strings = off; select pg_reload_conf();");
    bool off = false;
    for (int i = 0; i < 500 && !off; ++i) {
        off = cluster->Sql("show standard_conforming_strings") ==
              "off\n"; // a new session reads the reloaded file
        if (!off)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(off);
    ClosePeek();
    OpenPeek(); // the test's own connection learns the new reading when it connects
    TCDDB fresh(cluster->Host(), nullptr,
                FixedClock()); // connected while the server reads backslashes as escapes
    ASSERT_TRUE(fresh.OpenDatabase(store)) << Trace();

    const std::string values[] = {"A\\B", "\\'--", "\\\\'\\"};
    // A card outside the look-back that a lookup cut short by a comment mark would find.
    PutCard("'", Dollars(9), DaysAgo(40));
    int n = 0;
    for (TCDDB* d : {&plain, &ownOptions, &fresh}) {
        for (const std::string& v : values) {
            SCOPED_TRACE(d->ConnectionName().toStdString() + " " + v);
            const std::string number = v + std::to_string(++n);
            tTran l = Lookup(number);
            ASSERT_EQ(d->LoadCard(l, false), TLookup::NotFound) << Trace();
            tTran t = NewCard(number, Dollars(2));
            t.SAIBankCode = v;
            t.BarcodeHash = v + "#" + std::to_string(n);
            ASSERT_EQ(d->InsertUpdateCard(t), TCardWrite::Written) << Trace();
            EXPECT_EQ(Query("select bank_code, barcodeHash from cards where card_seq = ?", {t.CardSeq}),
                      (Rows{{QString::fromStdString(v), QString::fromStdString(t.BarcodeHash)}}));
            tTran found = Lookup(number);
            ASSERT_EQ(d->LoadCard(found, false), TLookup::Found) << Trace();
            EXPECT_EQ(found.CardSeq, t.CardSeq);
            EXPECT_EQ(found.SAIBankCode, v);
            tTran byHash = Lookup("0");
            byHash.BarcodeHash = t.BarcodeHash;
            ASSERT_EQ(d->LoadCardbyBarcode(byHash), TLookup::Found) << Trace();
            EXPECT_EQ(byHash.Cardholder, number);
            t.TranDT = Now.addSecs(n);
            t.Track2Data = v;
            ASSERT_TRUE(d->InsertUpdateTran(t)) << Trace();
            EXPECT_EQ(Query("select card_nbr, track2 from transactions where date_time = ?",
                            {Dialect().DateTimeParam(t.TranDT)}),
                      (Rows{{QString::fromStdString(number), QString::fromStdString(v)}}));
        }
    }
    EXPECT_EQ(CardCount(), n + 1);
}

TEST(DBFuncsPostgres, PasswordComesFromThePassFileAndIsNeverTraced) {
    const DatabaseThreadStandIn onDatabaseThread;
    TestRoot root;
    StartTrace(root.at("/trace.txt"), "");
    std::string error;
    PgCluster* cluster = SharedPgCluster(error);
    ASSERT_NE(cluster, nullptr) << "PostgreSQL cluster: " << error;
    const PgClusterInUse inUse(*cluster);
    TSettingsStore store;
    const std::string pass = ReadWholeFile(cluster->PassFile());
    const std::string password = pass.substr(pass.rfind(':') + 1, pass.size() - pass.rfind(':') - 2);
    ASSERT_GE(password.size(), 16u);
    {
        const EnvGuard noPassFile("PGPASSFILE", root.at("/no-such-pgpass"));
        TCDDB db(cluster->Host());
        EXPECT_FALSE(db.OpenDatabase(store));
    }
    const std::string trace = ReadWholeFile(root.at("/trace.txt"));
    EXPECT_NE(trace.find("Connecting to middle tier on 127.0.0.1"), std::string::npos);
    EXPECT_NE(trace.find("Exception opening db: "), std::string::npos);
    {
        TCDDB db(cluster->Host());
        EXPECT_TRUE(db.OpenDatabase(store));
    }
    EXPECT_EQ(ReadWholeFile(root.at("/trace.txt")).find(password), std::string::npos);
}

// The embedded file changes to its write-ahead log when the engine connects. While another program
// holds a transaction on it past the busy timeout it cannot change: the engine says so and works on
// its rollback journal, and the next connection changes it.
TEST(DBFuncsEmbedded, JournalChangesOnceNoOtherTransactionHoldsTheFile) {
    const DatabaseThreadStandIn onDatabaseThread;
    TestRoot root;
    StartTrace(root.at("/trace.txt"), "");
    TSettingsStore store;
    {
        TCDDB made("");
        ASSERT_TRUE(made.OpenDatabase(store));
        made.CheckCardsTable();
        made.EnsureCardSeq();
    }
    {
        // Another program that sets the file back to a rollback journal and holds it in a read.
        QSqlDatabase other = QSqlDatabase::addDatabase("QSQLITE", "other-program");
        other.setDatabaseName(QString::fromStdString(Locations::SiteDb()));
        ASSERT_TRUE(other.open());
        QSqlQuery q(other);
        ASSERT_TRUE(q.exec("pragma journal_mode = delete") && q.next());
        ASSERT_EQ(q.value(0).toString(), "delete");
        ASSERT_TRUE(q.exec("begin"));
        ASSERT_TRUE(q.exec("select count(*) from cards") && q.next());

        TCDDB db("");
        db.ReadUniqueReceiptRule(); // connects
        EXPECT_EQ(db.JournalSettings(), "journal_mode=delete synchronous=full");
        EXPECT_NE(ReadWholeFile(root.at("/trace.txt")).find("The site database keeps journal_mode=delete: "),
                  std::string::npos);
        q.finish();
        ASSERT_TRUE(q.exec("commit"));

        tTran t;
        t.Bin = "111101";
        t.Cardholder = "1234561111";
        t.AmountReq = 5 * MoneyScale;
        ASSERT_EQ(db.InsertUpdateCard(t), TCardWrite::Written);
        db.Reconnect();
        tTran l;
        l.Bin = "111101";
        l.Cardholder = "1234561111";
        EXPECT_EQ(db.LoadCard(l, false), TLookup::Found);
        EXPECT_EQ(db.JournalSettings(), "journal_mode=wal synchronous=full");
        EXPECT_EQ(ReadWholeFile(root.at("/trace.txt")).find("Exception"), std::string::npos);
        other.close();
    }
    QSqlDatabase::removeDatabase("other-program");
}

// The service file gives the server; the engine adds the bounds on waiting unless the file sets its own.
// The server options are merged: the engine's statement timeout first (the service's own settings
// come later and win), the reading of backslashes last (nothing may change it).
TEST(PgConnectOptions, BoundsUnlessTheServiceSetsThem) {
    TestRoot root;
    const std::string file = root.at("/pg_service.conf");
    const EnvGuard serviceFile("PGSERVICEFILE", file);
    struct Case {
        const char* name;
        std::string service;
        std::vector<std::string> present, absent;
        int cap = 0; // the most a request's time left allows per address
    } const cases[] = {
        {"no file",
         "",
         {"service=paylonix", "connect_timeout=15", "keepalives=1", "tcp_user_timeout=10000",
          "target_session_attrs=read-write",
          "options='-c statement_timeout=30000 -c standard_conforming_strings=on'"},
         {}},
        {"service without bounds",
         "[other]\nconnect_timeout=2\n[paylonix]\nhost=db.site\nport=5433\n",
         {"connect_timeout=15", "keepalives_idle=10",
          "options='-c statement_timeout=30000 -c standard_conforming_strings=on'"},
         {"host=", "port="}},
        {"service with its own",
         "# site\n[paylonix]\n connect_timeout = 4\nkeepalives_idle=60\noptions=-c x=1\n"
         "target_session_attrs=any\ntcp_user_timeout=0\n",
         {"keepalives=1", "keepalives_count=3",
          "options='-c statement_timeout=30000 -c x=1 -c standard_conforming_strings=on'"},
         {"connect_timeout", "keepalives_idle", "target_session_attrs", "tcp_user_timeout"}},
        {"service options that need quoting",
         "[paylonix]\noptions=-c standard_conforming_strings=off -c application_name=O'Hare\\ 2\n",
         {"options='-c statement_timeout=30000 -c standard_conforming_strings=off "
          "-c application_name=O\\'Hare\\\\ 2 -c standard_conforming_strings=on'"},
         {}},
        // A request's connect takes only its time left, whatever the service says.
        {"a request with less time than our bound", "", {"connect_timeout=4;"}, {"connect_timeout=15"}, 4},
        {"a request with more time than our bound", "", {"connect_timeout=15;"}, {}, 20},
        {"a service that waits longer",
         "[paylonix]\nconnect_timeout=60\n",
         {"connect_timeout=4;"},
         {"connect_timeout=60"},
         4},
        {"a service that waits without end",
         "[paylonix]\nconnect_timeout=0\n",
         {"connect_timeout=4;"},
         {"connect_timeout=0"},
         4},
        {"a service that waits less",
         "[paylonix]\nconnect_timeout=3\n",
         {"connect_timeout=3;"},
         {"connect_timeout=4"},
         4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(file);
        if (!c.service.empty())
            root.write("/pg_service.conf", c.service);
        const std::string options = PgConnectOptions("paylonix", c.cap).toStdString();
        for (const auto& p : c.present)
            EXPECT_NE(options.find(p), std::string::npos) << options;
        for (const auto& a : c.absent)
            EXPECT_EQ(options.find(a), std::string::npos) << options;
    }
}

// MTHostName names the hosts unless the service entry names its own (a primary and its standbys):
// then the entry's list stands, whatever MTHostName says. A request's time left for a connect is shared
// out among the addresses of the hosts that stand.
TEST(PgConnectOptions, HostsOfTheServiceEntryStand) {
    TestRoot root;
    const std::string file = root.at("/pg_service.conf");
    const EnvGuard serviceFile("PGSERVICEFILE", file);
    struct Case {
        const char* service;
        const char* address;
        const char* host;
        int addresses; // that a connect may try, each for a connect_timeout of its own
    } const cases[] = {
        {"[paylonix]\nport=5432\n", "127.0.0.1", "127.0.0.1", 1},
        {"[paylonix]\nport=5432,5433\n", "127.0.0.1,127.0.0.2", "127.0.0.1,127.0.0.2", 2},
        {"[paylonix]\nhost=127.0.0.1,127.0.0.2\nport=5432,5433\n", "127.0.0.1", "", 2},
        {"[paylonix]\nhostaddr=10.0.0.5\n", "db.site", "", 1},
        {"[paylonix]\nhost=db1,db2\nhostaddr=10.0.0.5,10.0.0.6\n", "db.site", "", 2},
        {"[paylonix]\nhost=/run/postgresql\n", "db.site", "", 1},
        {"[other]\nhost=db1\n[paylonix]\nport=5432\n", "127.0.0.1", "127.0.0.1", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.service);
        root.write("/pg_service.conf", c.service);
        const std::string host = PgHostName("paylonix", c.address);
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(PgAddressCount("paylonix", host), c.addresses);
    }
}

// A server that accepts the connection and never answers: the open fails instead of waiting forever.
TEST(DBFuncsPostgres, ServerThatNeverAnswersFailsTheOpen) {
    const DatabaseThreadStandIn onDatabaseThread;
    TestRoot root;
    StartTrace(root.at("/trace.txt"), "");
    SilentServers silent;
    // The kernel completes the handshake from the backlog while this thread waits in the connect; the
    // service sets no timeout of its own, so the engine's 15 s bound ends the wait.
    root.write("/pg_service.conf",
               "[paylonix]\nport=" + std::to_string(silent.port()) + "\ndbname=none\nuser=none\n");
    TSettingsStore store;
    {
        const EnvGuard serviceFile("PGSERVICEFILE", root.at("/pg_service.conf"));
        TCDDB db("127.0.0.1");
        EXPECT_FALSE(db.OpenDatabase(store));
    }
    EXPECT_NE(ReadWholeFile(root.at("/trace.txt")).find("Exception opening db: "), std::string::npos);
}

namespace {

using Clock = TJobDeadline::Clock;

long long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// What the tests allow a bounded wait of the engine on a busy machine past the bound it was given.
constexpr long long LoadSlackMs = 2000;

} // namespace

// A request's connect ends by the request's bound, however long the server keeps it waiting: the time
// left is shared out among the addresses the connection may try (libpq times each apart), and a connect
// whose share would be under libpq's shortest time-out is not started.
TEST(DBFuncsPostgres, AConnectEndsByTheRequestsBound) {
    const DatabaseThreadStandIn onDatabaseThread;
    TestRoot root;
    StartTrace(root.at("/trace.txt"), "");
    struct Case {
        const char* name;
        int servers;
        int leftMs;
        int tried; // addresses connected to
    } const cases[] = {
        {"one address", 1, 4000, 1},
        {"two addresses share the time", 2, 6000, 2},
        {"too little time for a connect", 1, 1500, 0},
    };
    TSettingsStore store;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SilentServers silent(c.servers);
        root.write("/pg_service.conf", silent.service());
        EnvGuard service("PGSERVICEFILE", root.at("/pg_service.conf"));
        TCDDB db("127.0.0.1");
        const std::size_t traced = ReadWholeFile(root.at("/trace.txt")).size();
        const Clock::time_point start = Clock::now();
        {
            TJobRunScope bound(start + std::chrono::milliseconds(c.leftMs));
            tTran t;
            t.Cardholder = "1234567890";
            EXPECT_EQ(db.LoadCard(t, false), TLookup::Failed);
        }
        EXPECT_LE(MsSince(start), c.leftMs + LoadSlackMs);
        EXPECT_EQ(silent.connected(), c.tried);
        // Time left only shrinks: a connect found to have too little of it is not tried again.
        if (c.tried == 0) {
            EXPECT_EQ(Count(ReadWholeFile(root.at("/trace.txt")).substr(traced),
                            "too little of the request's time is left to connect"),
                      1u);
        }
    }
    EXPECT_NE(ReadWholeFile(root.at("/trace.txt"))
                  .find("Exception in LoadCard: too little of the request's time is left to connect"),
              std::string::npos);
}

// A write whose connection broke is read back within the request's time: the connects of the read-back
// end by then too, and the outcome stays unknown (the host gets no reply) rather than late.
TEST_P(DBFuncsServerTest, AReadBackEndsByTheRequestsBound) {
    tTran first = Lookup("2468024680");
    ASSERT_EQ(db->LoadCard(first, false), TLookup::NotFound) << Trace();
    // Every connect from here on goes to a server that never answers; the open connection is ended by
    // its server, so that the write below is sent on a connection that breaks.
    SilentServers silent(1);
    root->write("/silent_service.conf", silent.service());
    ClosePeek();
    {
        EnvGuard service("PGSERVICEFILE", root->at("/silent_service.conf"));
        cluster->Sql("select pg_terminate_backend(pid, 10000) from pg_stat_activity where usename = '" +
                     cluster->User() + "'");
        const Clock::time_point start = Clock::now();
        constexpr int leftMs = 4000;
        TJobRunScope bound(start + std::chrono::milliseconds(leftMs));
        tTran t = NewCard("2468024680", Dollars(4));
        EXPECT_EQ(db->InsertUpdateCard(t), TCardWrite::Unknown) << Trace();
        EXPECT_LE(MsSince(start), leftMs + CutAfterBoundMs + LoadSlackMs);
        EXPECT_GE(silent.connected(), 1) << "the write was not read back";
    }
    EXPECT_NE(Trace().find("the write is read back"), std::string::npos) << Trace();
    OpenPeek();
    EXPECT_EQ(CardCount(), 0);
}

namespace {

PGconn* PgConnectionOf(const TCDDB& db) {
    const QVariant handle = db.Connection().Database().driver()->handle();
    return *static_cast<PGconn* const*>(handle.constData());
}

} // namespace

// The cut of a request past its bound holds the socket it was armed for. libpq lets go of its
// descriptor when the server ends the connection, and opens another socket under the same connection
// when it resets it; either way the kernel hands the number on (here: to libpq's new socket, or to a
// socket of the test's own), and the cut leaves that socket alone. The connection the object uses next
// is the one its next cut reaches.
TEST_P(DBFuncsServerTest, ACutReachesOnlyTheConnectionItWasArmedFor) {
    ClosePeek();
    struct Case {
        const char* name;
        std::function<void(PGconn*)> letGo;
    } const cases[] = {
        {"the server ended the connection",
         [&](PGconn* c) {
             cluster->Sql("select pg_terminate_backend(pid, 10000) from pg_stat_activity where usename = '" +
                          cluster->User() + "'");
             PQclear(PQexec(c, "select 1"));
             ASSERT_EQ(PQsocket(c), -1) << "libpq kept its socket";
         }},
        {"libpq reset the connection",
         [](PGconn* c) {
             PQreset(c);
             ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tTran l = Lookup("1357924680");
        ASSERT_NE(db->LoadCard(l, false), TLookup::Failed) << Trace(); // connected, and the cut armed
        PGconn* conn = PgConnectionOf(*db);
        const int number = PQsocket(conn);
        ASSERT_GE(number, 0);
        c.letGo(conn);

        // The socket that has the number now: libpq's new one, when it took the number again, or one
        // end of a pair of the test's own, the other end of which (peer) talks to it.
        int pair[2] = {-1, -1};
        int other = number, peer = -1;
        if (PQsocket(conn) != number) {
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
            // The kernel gives out the lowest free number: the pair, or a copy of it, takes it.
            peer = pair[0] == number ? pair[1] : pair[0];
            if (pair[1] != number && pair[0] != number)
                other = ::fcntl(pair[0], F_DUPFD_CLOEXEC, number);
            ASSERT_EQ(other, number) << "the number went elsewhere before the test could take it";
        }
        db->Interrupt()->Cut();
        pollfd p{other, POLLIN | POLLRDHUP, 0};
        EXPECT_EQ(::poll(&p, 1, 0), 0) << "the cut reached another socket";
        if (other == PQsocket(conn)) {
            PGresult* r = PQexec(conn, "select 1");
            EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQerrorMessage(conn);
            PQclear(r);
        } else {
            EXPECT_EQ(::write(peer, "x", 1), 1);
            char got = 0;
            EXPECT_EQ(::read(other, &got, 1), 1);
            EXPECT_EQ(got, 'x');
            EXPECT_EQ(::write(other, "y", 1), 1);
            for (int fd : std::set<int>{pair[0], pair[1], other})
                ::close(fd);
        }

        // The next statement finds the connection changed (connecting again when it was lost), and
        // the cut is armed for the one it uses: a cut ends its next statement, once.
        ASSERT_NE(db->LoadCard(l, false), TLookup::Failed) << Trace();
        const int failed = Count("Exception in LoadCard: ");
        db->Interrupt()->Cut();
        ASSERT_NE(db->LoadCard(l, false), TLookup::Failed) << Trace();
        EXPECT_EQ(Count("Exception in LoadCard: "), failed + 1) << Trace();
    }
}
