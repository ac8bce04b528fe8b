// The site database's schema: opening it, its tables and keys, the cards' sequence column, the receipt rule.
#include "engine/sitedb/DBFuncs.h"
#include "engine/sitedb/DBFuncsShared.h"

#include <QStringList>

#include "engine/sitedb/PgService.h"
#include "support/Locations.h"
#include "support/SettingsStore.h"
#include "support/ThreadRole.h"

using namespace DBFuncsShared;

namespace {

// Turns an EDBError into false. Any other exception passes through to the caller.
bool TryRun(TSqlConnection& db, const QString& sql) {
    try {
        Run(db, sql);
        return true;
    } catch (const EDBError&) {
        return false;
    }
}

// The where clause is never true, so no rows come back, but the record still carries the columns
// of cards for lookups by name.
QSqlRecord CardsColumns(TSqlConnection& db) {
    TSqlRun q = Run(db, QStringLiteral("select * from cards where 0=1"));
    return q.record();
}

} // namespace

// On a failed connect or table creation, the reason goes into Why when one is given, and false is
// returned. The receipt rule is read only after a successful open, and its own failure does not
// change the result.
bool TCDDB::OpenDatabase(TSettingsStore& /*MyIni*/, std::string* Why) {
    ExpectThread(TThreadRole::Database);
    // A service entry that names its hosts is where the connection goes, whatever MTHostName names.
    TraceWrite("Connecting to middle tier on " +
               (address.empty() ? Locations::SiteDb() : PgHostsUsed("paylonix", address)));
    try {
        Db();
        CreateMissingTables();
    } catch (const std::exception& e) {
        TraceWrite(std::string("Exception opening db: ") + e.what());
        if (Why)
            *Why = e.what();
        return false;
    }
    ReadUniqueReceiptRule();
    return true;
}

// Each missing table is made in its own transaction. A table that fails is traced and rolled back,
// and the rest are still attempted.
void TCDDB::CreateMissingTables() {
    TSqlConnection& db = Db();
    QStringList have = db.Database().tables();
    // Table names are lowercased before comparing, so a def's Name must be lower case to be
    // recognised.
    for (QString& t : have)
        t = t.toLower();
    for (const TTableDef& def : dialect.OtherTables()) {
        if (have.contains(def.Name))
            continue;
        try {
            TTransaction tx(db);
            for (const QString& sql : def.Statements)
                Run(db, sql);
            tx.Commit();
            TraceWrite("Created table " + def.Name.toStdString());
        } catch (const std::exception& e) {
            TraceWrite("Could not create table " + def.Name.toStdString() + ": " + e.what());
        }
    }
}

// Makes the cards table if it is absent, then its card_nbr key. It then adds receipt_nbr,
// bank_code and barcodeHash as text columns of 10, 10 and 32 when they are missing. Errors are
// traced or dropped, never thrown.
void TCDDB::CheckCardsTable() {
    ExpectThread(TThreadRole::Database);
    TraceWrite("Entering CheckCardsTable");
    try {
        TSqlConnection& db = Db();
        // On a database that has the table the first statement fails and nothing here happens.
        for (const QString& sql : dialect.CreateCards())
            if (!TryRun(db, sql))
                break;
    } catch (const std::exception&) {
    }
    // Runs whether or not the create statements succeeded.
    CheckCardNumberKey();
    try {
        QSqlRecord rec = CardsColumns(Db());
        struct {
            const char* name;
            int length;
        } const columns[] = {{"receipt_nbr", 10}, {"bank_code", 10}, {"barcodeHash", 32}};
        // Each missing column is added on its own, and a failed add is ignored, so the remaining
        // columns are still tried.
        for (const auto& c : columns)
            if (rec.indexOf(QLatin1String(c.name)) < 0)
                TryRun(Db(), dialect.AddCardsTextColumn(QLatin1String(c.name), c.length));
    } catch (const std::exception& e) {
        TraceWrite(std::string("Exception in CheckCardsTable: ") + e.what());
    }
}

// If a key already exists, it returns at once. Otherwise it creates the index. A failed create
// counts as done only when a key exists by then; any other failure is traced, not thrown.
void TCDDB::CheckCardNumberKey() {
    // Without it, one ticket sent to two kiosks at once is stored, and paid, twice.
    auto keyed = [&](TSqlConnection& db) {
        TSqlRun q = Run(db, dialect.CountCardNumberKeys());
        return q.next() && IntValue(q.value(0)) > 0;
    };
    try {
        TSqlConnection& db = Db();
        if (keyed(db))
            return;
        try {
            Run(db, dialect.CreateCardsPrimaryIndex());
        } catch (const EDBError&) {
            if (keyed(db))
                return; // another engine opening the same database made it meanwhile
            throw;
        }
        TraceWrite("Created the unique index cards_pri on cards (card_nbr).");
    } catch (const std::exception& e) {
        TraceWrite(
            std::string("***The cards table has no unique index on card_nbr and none could be made (") +
            e.what() + "): a ticket sent to two kiosks at once can be stored twice.");
    }
}

// An active unique_receipt row turns the rule on, with val1 as the number of days: a val1 of 30
// gives {true, 30}. When there is no such row, the rule is off with 0 days. Only the first row
// returned is used.
void TCDDB::ReadUniqueReceiptRule() {
    ExpectThread(TThreadRole::Database);
    TraceWrite("Reading Unique Receipt Rule...");
    // The result is discarded. If every attempt fails, the rule keeps whatever value it had
    // before.
    Retry("ReadUniqueReceiptRule", [&] {
        TSqlRun q = Run(Db(), QStringLiteral("select val1 from auth_params where param_name='unique_receipt' "
                                             "and active_flag=1"));
        if (q.next()) {
            const std::int64_t days = IntValue(q.value(0));
            rule->Set({true, static_cast<std::int32_t>(days)});
            TraceWrite("Found Unique Receipt Rule");
        } else {
            rule->Set({false, 0});
            TraceWrite("Did not find Unique Receipt Rule");
        }
        return true;
    });
}

// Does nothing when card_seq already exists. Otherwise the dialect's statements run in one
// transaction, so all of them land or none do. Errors are not caught here.
void TCDDB::EnsureCardSeq() {
    ExpectThread(TThreadRole::Database);
    TSqlConnection& db = Db();
    QSqlRecord rec = CardsColumns(db);
    if (rec.indexOf(QStringLiteral("card_seq")) >= 0)
        return;
    TTransaction tx(db);
    for (const QString& sql : dialect.AddCardSeq())
        Run(db, sql);
    tx.Commit();
}
